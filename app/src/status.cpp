#include "status.hpp"

#include <unistd.h>

#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/state.hpp"
#include "vorna/text.hpp"

namespace vorna {

namespace {

// The launcher's executable lies in, or up to two folders below, a folder holding "DOW2.exe".
bool launcher_in_game_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return false;
    fs::path dir = exe.parent_path();
    for (int i = 0; i < 3 && !dir.empty(); ++i) {
        auto hit = find_child_icase(dir, "DOW2.exe");
        if (hit && fs::is_regular_file(*hit, ec)) return true;
        if (dir == dir.root_path()) break;
        dir = dir.parent_path();
    }
    return false;
}

} // namespace

// Built from what exists so far: App's own fields, the settings, the game folder and the mod's
// installed state. The catalogue's keys (config, channels, components, launcher notice) and the
// ranked mirror list join when the catalogue's JSON form and reachability land; until then they take
// the values that the snapshot gives without a catalogue.
nlohmann::json build_status(AppHandle& handle) {
    App& app = handle.app;
    const auto config = app.config.get();
    const bool have_config = config.has_value();
    // May save a folder found through Steam into the settings.
    const auto game = app.user_settings.with([&](Settings& s) {
        return resolve_game_dir(s, have_config ? config->game : default_game_info(), data_dir());
    });
    State installed;
    if (game) installed = load_state_file(main_state_location(*game));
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
    std::error_code ec;
    s["fazzelik_dll"] = game && fs::is_regular_file(resolve_icase(*game, "Vorna_DLLs/Fazzelik.dll"), ec);
    s["game_dir"] = game ? nlohmann::json(utf8_sanitize(game->string())) : nlohmann::json(nullptr);
    s["game_found"] = game.has_value();
    s["game_running"] = game_running;
    s["in_game_dir"] = launcher_in_game_dir();
    s["installed_channel"] = installed.channel;
    s["installed_version"] = installed.version;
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
    s["steam_found"] = !find_steam_roots().empty();
    s["target_version"] = "";
    s["update_available"] = false;
    s["usage_stats"] = settings.usage_stats.value_or(true);
    return s;
}

} // namespace vorna
