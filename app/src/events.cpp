#include "events.hpp"

#include <thread>

#include "endpoints.hpp"
#include "shell.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

namespace vorna {

void emit_net_event(AppHandle& handle, std::string_view text) { handle.shell.emit("net", std::string(text)); }

LogCallback net_log_sink(AppHandle& handle) {
    return [&handle](const std::string& line) { emit_net_event(handle, line); };
}

ProgressEmitter::ProgressEmitter(Shell& shell, Clock clock) : shell_(shell), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    last_ = clock_() - std::chrono::seconds(1);
}

bool ProgressEmitter::report(std::string_view phase, std::string payload_json) {
    const auto now = clock_();
    const bool send = phase == "done" || now - last_ > PROGRESS_MIN_GAP;
    if (!send) return false;
    shell_.emit_json_text("progress", std::move(payload_json));
    last_ = clock_();
    return true;
}

void on_reach_results(AppHandle& handle, const std::filesystem::path& data_folder, HostKind kind,
                      const ProbeList& probes) {
    handle.app.user_settings.with([&](Settings& s) {
        (kind == HostKind::Api ? s.net_api : s.net_data) = clone_probe_list(probes);
        (void)save_settings(data_folder, s); // a failed write keeps the ranking in memory
    });
    handle.shell.emit("net_rank", net_status_json());
}

bool check_game_running(AppHandle& handle, const std::function<bool()>& is_running) {
    const bool now = is_running();
    const bool before = handle.app.game_running.exchange(now);
    if (before == now) return false;
    handle.shell.emit("game_running", now);
    return true;
}

void watch_game_running(AppHandle& handle) {
    for (;;) {
        std::this_thread::sleep_for(GAME_WATCH_INTERVAL);
        check_game_running(handle, [] { return is_game_running(); });
    }
}

} // namespace vorna
