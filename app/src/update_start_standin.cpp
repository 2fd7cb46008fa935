// STAND-IN until the update worker lands in the command layer: the update start's refusals, in
// their order, with the busy flag handled as the real start handles it. Where the real start would
// hand the run to the update worker, this one clears busy again and answers that updating is not
// available yet. Replace the body with the worker's start (or make it call it) when that lands.
#include "game_access.hpp"
#include "vorna/steam.hpp"

namespace vorna {

Result<nlohmann::json> request_update_start(AppHandle& handle, bool /*repair*/, bool /*components_only*/) {
    App& app = handle.app;
    if (auto guard = game_running_guard(app.game_running); !guard) return fail(guard.error());
    if (app.busy.exchange(true)) return fail("already running");
    if (!app.config.get()) {
        app.busy.store(false);
        return fail("no connection to the update server yet");
    }
    if (!app_game_dir(app)) {
        app.busy.store(false);
        return fail("game folder not found");
    }
    app.busy.store(false);
    return fail("start_update is not available in this version yet");
}

} // namespace vorna
