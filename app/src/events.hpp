#pragma once
// Events the native side pushes to the page beside the answers of commands: "net" (update start and
// mirror log lines), the throttled "progress", "net_rank" after each ranking and each change a report
// makes between rankings, and "game_running" from
// the game watcher. ("update_done" comes from the update worker, "news" from the release news,
// "launcher_progress" from the self-update, "c_stream"/"c_ev" from the community event stream.)
#include "app_state.hpp"
#include "reach.hpp"
#include "update_events.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/mirror.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorna {

// The reachability listener: stores the kind's ranking in the settings (net_data or net_api) and
// writes settings.json while holding the settings lock, then sends "net_rank" with both kinds' state.
void on_reach_results(AppHandle& handle, const DataFolder& data_folder, HostKind kind,
                      const ProbeList& probes);

// The reachability change listener: a server lost or back between rankings is shown at once, with
// "net_rank" carrying both kinds' state (nothing is saved: the settings keep whole rankings only).
void on_reach_change(AppHandle& handle);

// One look of the game watcher: swaps the answer into App's flag and sends "game_running" when it
// changed. True when it changed.
bool check_game_running(AppHandle& handle, const std::function<bool()>& is_running);

inline constexpr std::chrono::seconds GAME_WATCH_INTERVAL{3};

// The game watcher thread's body: every 3 seconds (the first look 3 seconds after the start). Never
// answers.
[[noreturn]] void watch_game_running(AppHandle& handle);

} // namespace vorna
