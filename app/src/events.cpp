/*
 * Turns new rankings, host changes and the game's start or end into page events. Rankings are also
 * stored in the settings, while the game's last known state lives in App's flag.
 */
#include "events.hpp"

#include "endpoints.hpp"
#include "shell.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

#include <thread>

namespace vorna {

void on_reach_results(AppHandle& handle, const DataFolder& data_folder, HostKind kind,
                      const ProbeList& probes) {
    handle.app.user_settings.with([&](Settings& s) {
        (kind == HostKind::Api ? s.net_api : s.net_data) = clone_probe_list(probes);
        // A failed write keeps the ranking in memory; the status tells of it.
        if (data_folder) (void)save_settings(*data_folder, s);
    });
    handle.shell.emit("net_rank", net_status_json());
}

void on_reach_change(AppHandle& handle) {
    handle.shell.emit("net_rank", net_status_json());
}

bool check_game_running(AppHandle& handle, const std::function<bool()>& is_running) {
    const bool now = is_running();
    // Storing the new state and reading the old one is a single step, so each change is sent once:
    // false then true sends true, and a second true sends nothing.
    const bool before = handle.app.game_running.exchange(now);
    if (before == now) return false;
    handle.shell.emit("game_running", now);
    return true;
}

void watch_game_running(AppHandle& handle) {
    for (;;) {
        std::this_thread::sleep_for(GAME_WATCH_INTERVAL);
        check_game_running(handle, handle.app.game_check);
    }
}

} // namespace vorna
