#include "status.hpp"

#include "vorna/builtins.hpp"

namespace vorna {

// Built from what exists so far: App's own fields and the settings. The catalogue, the game folder,
// the installed state and the mirror list join as those libraries land; until then their keys take
// the values that the snapshot gives when they are missing.
nlohmann::json build_status(AppHandle& handle) {
    App& app = handle.app;
    const bool have_config = app.config.get().has_value();
    const Settings settings = app.user_settings.get();
    const bool busy = app.busy.load();
    const bool game_running = app.game_running.load();
    const std::string last_error = app.last_error.get();
    const auto news = app.release_news.get();
    const auto costs = app.costs.get();

    nlohmann::json s = nlohmann::json::object();
    s["busy"] = busy;
    s["cache_mb"] = settings.cache_mb.value_or(6144);
    s["channel"] = "";
    s["close_quits"] = settings.close_quits.value_or(false);
    s["components"] = nlohmann::json::array();
    s["config"] = nullptr;
    s["config_loaded"] = have_config;
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [version, bytes] : costs) c[version] = bytes;
    s["costs"] = std::move(c);
    s["dismissed"] = settings.dismissed;
    s["extra_mirror"] = settings.extra_mirror;
    s["fazzelik_dll"] = false;
    s["game_dir"] = nullptr;
    s["game_found"] = false;
    s["game_running"] = game_running;
    s["in_game_dir"] = false;
    s["installed_channel"] = "";
    s["installed_version"] = "";
    s["lan_share"] = settings.lan_share.value_or(true);
    s["lang"] = settings.lang;
    s["last_error"] = last_error;
    s["launcher_update"] = nullptr;
    s["launcher_version"] = builtins().version;
    s["main_channel"] = "";
    s["mirror_count"] = builtins().default_mirrors.size();
    s["mute_mention"] = settings.mute_mention.value_or(false);
    s["old_copies"] = nlohmann::json::array();
    // The catalogue's launch commands are keyed by the game's own platform.
    s["os"] = "windows";
    s["prev_channel"] = nullptr;
    s["release_news"] = news;
    s["steam_found"] = false;
    s["target_version"] = "";
    s["update_available"] = false;
    s["usage_stats"] = settings.usage_stats.value_or(true);
    return s;
}

} // namespace vorna
