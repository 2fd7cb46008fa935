#include "game_access.hpp"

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
    const GameInfo game = app.config.with(
        [](const std::optional<LauncherConfig>& c) { return c ? c->game : default_game_info(); });
    return app_game_dir(app, game, data_dir());
}

void save_settings_now(const Settings& settings) {
    if (const auto data = data_dir()) (void)save_settings(*data, settings);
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
