// The game-folder commands outside the update and play cycle: the clean-up of stray add-on files,
// the lobby join request for the in-game room-join add-on, and the removal of the mod.
#include "game_access.hpp"
#include "game_commands.hpp"
#include "shell.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/clock.hpp"
#include "vorna/community_log.hpp"
#include "vorna/placement.hpp"
#include "vorna/platform.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"

#include <string>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// The title of the game's window (it runs under Wine/Proton as an X client).
inline constexpr std::string_view GAME_WINDOW_TITLE = "Dawn of War II";

Result<nlohmann::json> cmd_clean_junk(AppHandle& h, const CommandArgs&) {
    App& app = h.app;
    if (auto guard = game_running_guard(app.game_running); !guard) return fail(guard.error());
    // The update worker writes these folders: nothing is moved under its feet.
    if (app.busy.load()) return fail(std::string(UPDATE_RUNNING_TEXT));
    const auto found = app_game_dir(app);
    if (!found) return fail("game folder not found");
    const fs::path game = *found;
    auto hold = hold_game_folder(app, game);
    if (!hold) return fail(hold.error());
    const LauncherConfig config = config_or_defaults(app);
    const Settings settings = app.user_settings.get();

    std::vector<std::string> active;
    for (const auto& c : config.components)
        if (component_active(game, c, settings.components)) active.push_back(c.id);
    const KeepSet keep = build_keep_set(game, active);

    const StateLocation main_state = main_state_location(game);
    // A launch configuration that cannot be edited still lists a library that was moved away: the
    // answer names it (`problems`), as play's does.
    std::vector<std::string> problems;
    const JunkReport report = clean_junk(game, keep, unix_seconds_now(), [&](const std::string& name) {
        edit_launch_configs(game, main_state, name, false, problems);
    });
    nlohmann::json out = nlohmann::json::object();
    out["backup"] = page_text(report.backup.string());
    out["moved"] = page_texts(report.moved);
    // What it meant to move and could not, with why: the page shows it as a fault.
    out["not_done"] = page_texts(report.not_moved);
    out["problems"] = page_texts(problems);
    out["uninjected"] = page_texts(report.uninjected);
    return out;
}

Result<nlohmann::json> cmd_room_join(AppHandle& h, const CommandArgs& a) {
    App& app = h.app;
    const auto game = app_game_dir(app);
    if (!game) return fail("no game folder");
    auto hold = hold_game_folder(app, *game);
    if (!hold) return fail(hold.error());
    const std::uint64_t room = a.count("id");
    auto clean = write_join_request(*game, room, a.text("name"));
    if (!clean) return fail(clean.error());
    community_log(join_request_log_line(room, *clean));
    const bool running = app.game_running.load() || app.game_check();
    const bool front = running && raise_window_by_title(GAME_WINDOW_TITLE);
    nlohmann::json out = nlohmann::json::object();
    out["front"] = front;
    out["running"] = running;
    return out;
}

Result<nlohmann::json> cmd_uninstall_vorna(AppHandle& h, const CommandArgs&) {
    App& app = h.app;
    if (auto guard = game_running_guard(app.game_running); !guard) return fail(guard.error());
    if (app.busy.load()) return fail(std::string(UPDATE_RUNNING_TEXT));
    const auto found = app_game_dir(app);
    if (!found) return fail("game folder not found");
    const fs::path game = *found;
    if (auto checked = check_game_folder(game); !checked) return fail(checked.error());
    auto hold = hold_game_folder(app, game);
    if (!hold) return fail(hold.error());

    std::vector<std::string> ids;
    const LauncherConfig config = config_or_defaults(app);
    for (const auto& c : config.components)
        ids.push_back(c.id);
    const UninstallReport report =
        uninstall_mod_files(game, ids, [&](const std::string& id) { return restore_backup(game, id); });
    // The removal never fails, but what it could not do stays in the status line until the next
    // update or removal: the page shows the answer once, the player may look later.
    if (!report.not_removed.empty() || !report.not_restored.empty())
        app.last_error.set(uninstall_problems_text(report));

    const Status forgotten = change_settings(app, [](Settings& s) {
        s.channel.reset();
        s.prev_channel.reset();
    });
    // Steam checks the game's own files again; a failure to ask it is not the player's concern.
    (void)h.shell.open("steam://validate/56400");
    // The mod's files are gone either way; a channel the settings could not forget is the answer.
    if (!forgotten) return fail(forgotten.error());

    nlohmann::json out = nlohmann::json::object();
    out["files"] = report.files;
    out["removed"] = page_texts(report.removed);
    out["not_removed"] = page_texts(report.not_removed);
    out["not_restored"] = page_texts(report.not_restored);
    return out;
}

} // namespace vorna
