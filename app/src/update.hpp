#pragma once
// Starting an update: the refusals, the busy flag, the job handed to the worker thread, and the
// worker's report through the events "net", "progress" and "update_done".
#include "app_state.hpp"
#include "vorna/result.hpp"
#include "vorna/update_worker.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr std::string_view ALREADY_RUNNING = "already running";
inline constexpr std::string_view NO_CATALOGUE = "no connection to the update server yet";
inline constexpr std::string_view NO_GAME_DIR = "game folder not found";

// The channel to follow, read under the settings lock (see pick_channel).
std::string current_channel(App& app, const std::vector<Channel>& channels, std::string_view fallback);

// Starts `body` on a thread of its own that nobody joins; the error when no thread could be made.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
Status start_detached_thread(std::function<void()> body);
// For tests: how update threads are started (empty restores the default).
void set_update_thread_starter(ThreadStarter starter);

// Refuses with the game guard's text, "already running", "no connection to the update server yet"
// or "game folder not found"; otherwise starts the worker and answers at once. A worker thread that
// cannot be started clears `busy` again and answers "cannot start the update: {}".
Status start_update(AppHandle& handle, bool repair, bool components_only);

// The worker thread's body.
void update_worker(AppHandle& handle, UpdateJob job);

// The switch_to command: stores the channel (remembering the previous one when something else is
// installed) and starts an update.
Status switch_to(AppHandle& handle, const std::string& id);

// The "update_done" payload of a finished run.
nlohmann::json update_done_json(const CoreResult<SyncSummary>& result);

} // namespace vorna
