#pragma once
// The events of an update and of a catalogue fetch: "net" (the start of a run and every mirror log
// line), the throttled "progress" and "update_done". All go through the shell's event sink; a failed
// emit is dropped.
#include "app_state.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/sync.hpp"

#include <chrono>
#include <condition_variable>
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

// The progress forwarder of one update run; its "progress" payload is the report's fields in record
// order (phase, file, files_done, files_total, bytes_done, bytes_total, downloaded, reused,
// from_cache, mirror). It starts with its last-sent time one second back, so the first report of a
// run goes out at once.
//
// A report that comes too soon is held, not dropped: a timer thread sends the latest held report once
// its interval has passed, so that a long wait after it (a slow peer, a slow mirror) does not leave the
// page showing an older one. With a clock of its own (tests) no timer runs; `send_due` does its work.
class ProgressReporter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressReporter(AppHandle& handle, Clock clock = {});
    ~ProgressReporter();
    ProgressReporter(const ProgressReporter&) = delete;
    ProgressReporter& operator=(const ProgressReporter&) = delete;

    void operator()(const SyncProgress& progress);
    // Sends the held report when its interval has passed.
    void send_due();
    // Sends the held report now: the run has ended and nothing later would carry it.
    void flush();

  private:
    void send(const SyncProgress& progress, std::chrono::steady_clock::time_point now);
    void run_timer();

    AppHandle* handle_;
    Clock clock_;
    std::mutex lock_; // guards what follows; events go out under it, so they keep their order
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point last_;
    std::optional<SyncProgress> held_;
    bool stop_ = false;
    std::thread timer_;
};

} // namespace vorna
