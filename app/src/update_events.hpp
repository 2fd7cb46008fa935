#pragma once
// The events of an update and of a catalogue fetch: "net" (the start of a run and every mirror log
// line), the throttled "progress" and "update_done". All go through the shell's event sink; a failed
// emit is dropped.
#include "app_state.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/sync.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace vorna {

// "progress" goes out at most this often; "done" always passes.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{120};

void emit_event(AppHandle& handle, std::string_view event, nlohmann::json payload);
// The same with a payload that is JSON text already, sent as written (a record's field order).
void emit_event_text(AppHandle& handle, std::string_view event, std::string payload_json);
void emit_net_event(AppHandle& handle, const std::string& text);

// A mirror client's log callback that forwards each line unchanged as a "net" event.
LogCallback net_log_sink(AppHandle& handle);

// The "summary" member of a successful "update_done".
nlohmann::json summary_json(const SyncSummary& summary);

// One event that only states how far something has come ("progress", "launcher_progress"), sent at most
// once per `interval` so that the page gets no more of them than it can draw. The first one goes out at
// once (the last-sent time starts one second back); one marked `always` (the end) passes whenever it
// comes.
//
// A payload that comes too soon is held, not dropped: a timer thread sends the latest held one once the
// interval has passed, so that a long wait after it (a slow peer, a slow mirror) does not leave the page
// showing an older one. With a clock of its own (tests) no timer runs; `send_due` does its work.
class CoalescedEvent {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    CoalescedEvent(AppHandle& handle, std::string name, std::chrono::milliseconds interval, Clock clock = {});
    ~CoalescedEvent();
    CoalescedEvent(const CoalescedEvent&) = delete;
    CoalescedEvent& operator=(const CoalescedEvent&) = delete;

    // The payload as JSON text, sent as written.
    void push(std::string payload_json, bool always = false);
    // Sends the held payload when its interval has passed.
    void send_due();
    // Sends the held payload now: the run has ended and nothing later would carry it.
    void flush();

  private:
    void send(std::string payload_json, std::chrono::steady_clock::time_point now);
    void run_timer();

    AppHandle* handle_;
    std::string name_;
    std::chrono::milliseconds interval_;
    Clock clock_;
    std::mutex lock_; // guards what follows; events go out under it, so they keep their order
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point last_;
    std::optional<std::string> held_;
    bool stop_ = false;
    std::thread timer_;
};

// The progress forwarder of one update run: "progress" every PROGRESS_INTERVAL at most, "done" always;
// its payload is the report's fields in record order (phase, file, files_done, files_total, bytes_done,
// bytes_total, downloaded, reused, from_cache, mirror).
class ProgressReporter {
  public:
    using Clock = CoalescedEvent::Clock;
    explicit ProgressReporter(AppHandle& handle, Clock clock = {});

    void operator()(const SyncProgress& progress);
    void send_due() { event_.send_due(); }
    void flush() { event_.flush(); }

  private:
    CoalescedEvent event_;
};

// The launcher installer's download as "launcher_progress" {"done": bytes so far, "total": the announced
// length or null}, every PROGRESS_INTERVAL at most; the piece that completes the announced length always
// passes, and `flush` sends the last one held once the download has ended.
class LauncherProgress {
  public:
    using Clock = CoalescedEvent::Clock;
    explicit LauncherProgress(AppHandle& handle, Clock clock = {});

    void operator()(std::uint64_t piece, std::optional<std::uint64_t> total);
    void send_due() { event_.send_due(); }
    void flush() { event_.flush(); }

  private:
    CoalescedEvent event_;
    std::uint64_t done_ = 0;
};

} // namespace vorna
