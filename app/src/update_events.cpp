#include "update_events.hpp"

#include "shell.hpp"
#include "vorna/text.hpp"

namespace vorna {

void emit_event(AppHandle& handle, std::string_view event, nlohmann::json payload) {
    try {
        handle.shell.emit(event, std::move(payload));
    } catch (...) {
        // A failed emit is dropped; the producer never retries.
    }
}

void emit_event_text(AppHandle& handle, std::string_view event, std::string payload_json) {
    try {
        handle.shell.emit_json_text(event, std::move(payload_json));
    } catch (...) {
        // A failed emit is dropped; the producer never retries.
    }
}

void emit_net_event(AppHandle& handle, const std::string& text) {
    emit_event(handle, "net", utf8_sanitize(text));
}

LogCallback net_log_sink(AppHandle& handle) {
    AppHandle* h = &handle;
    return [h](const std::string& line) { emit_net_event(*h, line); };
}

nlohmann::json summary_json(const SyncSummary& s) {
    nlohmann::json j = nlohmann::json::object();
    j["downloaded"] = s.downloaded;
    j["from_cache"] = s.from_cache;
    j["from_lan"] = s.from_lan;
    j["removed"] = s.removed;
    j["reused"] = s.reused;
    j["updated"] = s.updated;
    // Only when an update's add-on phase turned one on or off (the page names them).
    if (!s.addons_off.empty()) j["addons_off"] = s.addons_off;
    if (!s.addons_on.empty()) j["addons_on"] = s.addons_on;
    return j;
}

CoalescedEvent::CoalescedEvent(AppHandle& handle, std::string name, std::chrono::milliseconds interval,
                               Clock clock)
    : handle_(&handle), name_(std::move(name)), interval_(interval),
      clock_(clock ? clock : Clock([] { return std::chrono::steady_clock::now(); })),
      last_(clock_() - std::chrono::seconds(1)) {
    if (clock) return;
    try {
        timer_ = std::thread([this] { run_timer(); });
    } catch (...) {
        // Without the timer a held payload goes out with a later one or at the end of the run.
    }
}

CoalescedEvent::~CoalescedEvent() {
    {
        std::lock_guard g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable()) timer_.join();
}

void CoalescedEvent::send(std::string payload_json, std::chrono::steady_clock::time_point now) {
    emit_event_text(*handle_, name_, std::move(payload_json));
    last_ = now;
    held_.reset();
}

void CoalescedEvent::push(std::string payload_json, bool always) {
    std::lock_guard g(lock_);
    const auto now = clock_();
    if (!always && now - last_ <= interval_) {
        held_ = std::move(payload_json);
        wake_.notify_all();
        return;
    }
    send(std::move(payload_json), now);
}

void CoalescedEvent::send_due() {
    std::lock_guard g(lock_);
    const auto now = clock_();
    if (held_ && now - last_ > interval_) send(std::move(*held_), now);
}

void CoalescedEvent::flush() {
    std::lock_guard g(lock_);
    if (held_) send(std::move(*held_), clock_());
}

void CoalescedEvent::run_timer() {
    std::unique_lock g(lock_);
    while (!stop_) {
        if (!held_) {
            wake_.wait(g);
            continue;
        }
        const auto now = clock_();
        if (now - last_ > interval_) {
            send(std::move(*held_), now);
            continue;
        }
        // Just past the interval: a payload exactly at its end is still too soon.
        wake_.wait_until(g, last_ + interval_ + std::chrono::milliseconds(1));
    }
}

ProgressReporter::ProgressReporter(AppHandle& handle, Clock clock)
    : event_(handle, "progress", PROGRESS_INTERVAL, std::move(clock)) {}

void ProgressReporter::operator()(const SyncProgress& progress) {
    // Written as text so that the fields keep the record's order (a JSON value sorts them).
    event_.push(sync_progress_json(progress), progress.phase == "done");
}

LauncherProgress::LauncherProgress(AppHandle& handle, Clock clock)
    : event_(handle, "launcher_progress", PROGRESS_INTERVAL, std::move(clock)) {}

void LauncherProgress::operator()(std::uint64_t piece, std::optional<std::uint64_t> total) {
    done_ += piece;
    nlohmann::json j = nlohmann::json::object();
    j["done"] = done_;
    j["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
    event_.push(j.dump(), total && done_ >= *total);
}

} // namespace vorna
