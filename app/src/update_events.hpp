#pragma once
// The events of an update and of a catalogue fetch: "net" (the start of a run and every mirror log
// line), the throttled "progress" and "update_done". All go through the shell's event sink; a failed
// emit is dropped.
#include "app_state.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/sync.hpp"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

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
class ProgressReporter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressReporter(AppHandle& handle, Clock clock = {});
    void operator()(const SyncProgress& progress);

  private:
    AppHandle* handle_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace vorna
