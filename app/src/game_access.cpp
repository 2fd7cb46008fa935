/*
 * Helpers through which commands reach the game folder and the shared records. Catalogue and
 * settings are read as copies made under their locks, so slow work such as the folder search runs
 * with no lock held. Failures come back as results or are gathered in a list for the caller to
 * show.
 */
#include "game_access.hpp"

#include "vorna/launchconfig.hpp"
#include "vorna/platform.hpp"
#include "vorna/steam.hpp"
#include "vorna/text.hpp"

#include <algorithm>

namespace vorna {

LauncherConfig config_or_defaults(App& app) {
    auto config = app.config.get();
    return config ? std::move(*config) : LauncherConfig{};
}

std::optional<std::filesystem::path>
app_game_dir(App& app, const GameInfo& game, const DataFolder& data_folder, const GameDirSearchFn& search) {
    const auto saved = app.user_settings.with([](const Settings& s) { return s.game_dir; });
    const GameDirSearch found =
        search ? search(saved, game.folder, game.marker) : search_game_dir(saved, game.folder, game.marker);
    if (found.found_by_search)
        app.user_settings.with([&](Settings& s) { store_found_game_dir(s, saved, found, data_folder); });
    return found.dir;
}

std::optional<std::filesystem::path> app_game_dir(App& app) {
    // The lambda returns the game description by value, so nothing refers into the catalogue once
    // its lock is released.
    const GameInfo game = app.config.with(
        [](const std::optional<LauncherConfig>& c) { return c ? c->game : default_game_info(); });
    return app_game_dir(app, game, data_dir());
}

Result<GameHold> hold_game_folder(App& app, const std::filesystem::path& game) {
    auto hold = GameHold::take(game);
    // Only the busy refusal is copied to the status line; other errors reach just the caller,
    // through the returned result.
    if (!hold && hold.error() == GAME_FOLDER_BUSY) app.last_error.set(hold.error());
    return hold;
}

Status save_settings_now(const Settings& settings) {
    // A data folder that is not the player's own is never written: the save fails with why.
    const auto data = data_dir();
    if (!data) return fail(data.error());
    return save_settings(*data, settings);
}

void edit_launch_configs(const std::filesystem::path& game, const StateLocation& main_state,
                         std::string_view inject, bool keep, std::vector<std::string>& problems,
                         std::vector<std::string>* changed_out) {
    auto changed = set_injected_file(game, inject, keep);
    if (!changed) {
        // An edit that fails twice with the same text leaves one entry in `problems`.
        // `changed_out` stays untouched on this path.
        if (std::find(problems.begin(), problems.end(), changed.error()) == problems.end())
            problems.push_back(std::move(changed.error()));
        return;
    }
    // The state entries are refreshed before the names are moved into `changed_out`, since the
    // move leaves the list without them.
    for (const auto& name : *changed)
        refresh_state_entry(main_state, name);
    if (changed_out) *changed_out = std::move(*changed);
}

nlohmann::json page_text(std::string_view text) {
    return utf8_sanitize(text);
}

nlohmann::json page_texts(const std::vector<std::string>& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : texts)
        out.push_back(utf8_sanitize(t));
    return out;
}

} // namespace vorna
