#include "status.hpp"

#include "endpoints.hpp"
#include "game_access.hpp"
#include "update/launcher_update.hpp"
#include "vorna/builtins.hpp"
#include "vorna/catalogue_json.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/placement.hpp"
#include "vorna/platform.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/text.hpp"

#include <algorithm>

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

// The settings' channel when the catalogue lists it, else the installed channel, else the first
// default channel, else the first; "" without channels.
std::string current_channel(const std::vector<Channel>& channels, const Settings& settings,
                            const std::string& installed) {
    auto listed = [&](const std::string& id) {
        return std::any_of(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == id; });
    };
    if (settings.channel && listed(*settings.channel)) return *settings.channel;
    if (!installed.empty() && listed(installed)) return installed;
    for (const auto& c : channels)
        if (c.default_) return c.id;
    return channels.empty() ? std::string() : channels.front().id;
}

// The player's channel that the catalogue no longer lists: the settings' channel when one is set, else the
// installed one; "" when it is listed or there is none.
std::string gone_channel(const std::vector<Channel>& channels, const Settings& settings,
                         const std::string& installed) {
    const std::string& own = settings.channel && !settings.channel->empty() ? *settings.channel : installed;
    if (own.empty()) return {};
    const bool listed =
        std::any_of(channels.begin(), channels.end(), [&](const Channel& c) { return c.id == own; });
    return listed ? std::string() : own;
}

// What the launcher cannot keep on disk, worth telling before anything else: it ends with the session.
// A folder that is not the player's own is neither read nor written (vorna/platform.hpp). What start-up
// set back or kept aside of settings.json is told for the session too.
std::string keeping_problems(const DataFolder& data) {
    std::string out;
    const auto add = [&out](const std::string& text) { out += (out.empty() ? "" : "; ") + text; };
    if (!data) {
        add(data.error() +
            " (the launcher reads and writes nothing there: settings last only until it closes)");
    } else {
        if (std::string found = settings_file_notice(*data); !found.empty()) add(found);
        if (std::string kept = settings_file_problem(*data); !kept.empty()) add(kept);
    }
    const DataFolder web[] = {web_view_data_dir(), web_view_cache_dir()};
    for (const auto& folder : web)
        if (!folder) add(folder.error() + " (the page keeps nothing on disk)");
    return out;
}

} // namespace

nlohmann::json build_status(AppHandle& handle) {
    App& app = handle.app;
    const auto config = app.config.get();
    const bool have_config = config.has_value();
    // May save a folder found through Steam into the settings.
    const DataFolder data = data_dir();
    const auto game = app_game_dir(app, have_config ? config->game : default_game_info(), data);
    // Shared with every reader of the same file: a large state is parsed once, not per snapshot.
    std::shared_ptr<const State> installed = std::make_shared<const State>();
    if (game) installed = load_state_shared(main_state_location(*game));
    const Settings settings = app.user_settings.get();
    const bool busy = app.busy.load();
    const bool game_running = app.game_running.load();
    std::string last_error = app.last_error.get();
    // What cannot be kept on disk is worth telling before anything else: it ends with the session. The
    // page tells it even without a catalogue (when it would say "offline").
    const std::string kept = keeping_problems(data);
    if (!kept.empty()) last_error = last_error.empty() ? kept : kept + "; " + last_error;
    const auto news = app.release_news.get();
    const auto costs = app.costs.get();

    nlohmann::json s = nlohmann::json::object();
    // The page's stand-ins for the host of its links and pictures until a server of the online service has
    // answered: the built-in servers in their order (the catalogue's come later and may change).
    s["builtin_servers"] = default_server_list();
    s["busy"] = busy;
    s["cache_mb"] = settings.cache_mb.value_or(6144);
    const std::vector<Channel> no_channels;
    const auto& channels = have_config ? config->channels : no_channels;
    const std::string channel = current_channel(channels, settings, installed->channel);
    const Channel* current = nullptr;
    for (const auto& c : channels)
        if (c.id == channel) current = &c;
    s["channel"] = channel;
    // The fallback to another channel is said, not hidden: the player's own channel (the one chosen in the
    // settings, else the one installed) that the catalogue no longer lists is named.
    s["channel_gone"] = have_config ? gone_channel(channels, settings, installed->channel) : std::string();
    s["close_quits"] = settings.close_quits.value_or(false);
    nlohmann::json components = nlohmann::json::array();
    if (have_config) {
        for (const auto& comp : config->components) {
            std::vector<std::string> conflicts;
            std::string installed_version;
            if (game) {
                conflicts = conflicting_copies_on_disk(*game, comp);
                installed_version =
                    load_state_shared(component_state_location(game->string(), comp.id))->version;
            }
            components.push_back(component_status_to_json(comp, settings, conflicts, installed_version));
        }
    }
    s["components"] = std::move(components);
    s["config"] = have_config ? config_to_json(*config) : nlohmann::json(nullptr);
    s["config_loaded"] = have_config;
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [version, bytes] : costs)
        c[version] = bytes;
    s["costs"] = std::move(c);
    s["dismissed"] = settings.dismissed;
    s["extra_mirror"] = settings.extra_mirror;
    std::error_code ec;
    s["fazzelik_dll"] = game && fs::is_regular_file(resolve_icase(*game, "Vorna_DLLs/Fazzelik.dll"), ec);
    s["game_dir"] = game ? nlohmann::json(utf8_sanitize(game->string())) : nlohmann::json(nullptr);
    s["game_found"] = game.has_value();
    s["game_running"] = game_running;
    s["in_game_dir"] = launcher_in_game_dir();
    s["installed_channel"] = installed->channel;
    s["installed_version"] = installed->version;
    s["lan_share"] = settings.lan_share.value_or(true);
    s["lang"] = settings.lang;
    s["last_error"] = last_error;
    // While it runs, no job that writes the game folder may start: the page says why its buttons wait.
    s["launcher_installing"] = launcher_installing();
    s["launcher_update"] = have_config ? launcher_update_status(config->launcher_update, builtins().version)
                                       : nlohmann::json(nullptr);
    s["launcher_version"] = builtins().version;
    s["main_channel"] = have_config ? main_channel_id(*config) : std::string();
    // Counted from the list the mirror client would use; building it also refreshes the mirror
    // hosts that reachability ranks.
    s["mirror_count"] = mirror_list(settings, have_config ? &*config : nullptr).mirror_bases.size();
    s["mute_mention"] = settings.mute_mention.value_or(false);
    // Without a catalogue there are no add-ons, but the old copies found on disk still count.
    s["old_copies"] = game ? nlohmann::json(old_copies_on_disk(*game, have_config ? config->components
                                                                                  : std::vector<Component>{}))
                           : nlohmann::json::array();
    // The catalogue's launch commands are keyed by the game's own platform.
    s["os"] = "windows";
    const bool prev_listed = settings.prev_channel &&
                             std::any_of(channels.begin(), channels.end(),
                                         [&](const Channel& c) { return c.id == *settings.prev_channel; });
    s["prev_channel"] = prev_listed && *settings.prev_channel != channel
                            ? nlohmann::json(*settings.prev_channel)
                            : nlohmann::json(nullptr);
    s["release_news"] = news;
    s["settings_problem"] = kept;
    s["steam_found"] = !find_steam_roots().empty();
    s["target_version"] = current ? current->version : std::string();
    // A target older than the installed version (the player's channel retired, or a mirror that is behind
    // serving an older catalogue) takes the game back: never offered as an update.
    const bool older =
        !installed->version.empty() && current && compare_versions(current->version, installed->version) < 0;
    s["target_older"] = older;
    s["update_available"] =
        !installed->version.empty() && current && current->version != installed->version && !older;
    s["usage_stats"] = settings.usage_stats.value_or(true);
    return s;
}

} // namespace vorna
