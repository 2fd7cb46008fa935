// The quick commands that edit the settings, choose the channel, switch add-ons and their options,
// open links and the game folder, answer the reachability status; and the folder pick.
#include "endpoints.hpp"
#include "game_access.hpp"
#include "game_commands.hpp"
#include "shell.hpp"
#include "status.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/ini_options.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/text.hpp"

#include <string>
#include <vector>

namespace vorna {

namespace {

std::optional<bool> flag_value(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
}

std::string text_value(const nlohmann::json& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// A JSON number that is a whole number 0 or above (a fraction or a sign clears the setting).
std::optional<std::uint64_t> count_value(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// One settings key by the coercion rules: a value of the wrong kind stores the key's empty state.
void apply_setting(Settings& s, const std::string& key, const nlohmann::json& value) {
    if (key == "lang") {
        s.lang = text_value(value);
    } else if (key == "extra_mirror") {
        s.extra_mirror = text_value(value);
    } else if (key == "dismiss") {
        if (value.is_string()) s.dismissed.push_back(value.get<std::string>());
    } else if (key == "cache_mb") {
        s.cache_mb = count_value(value);
    } else if (key == "usage_stats") {
        s.usage_stats = flag_value(value);
    } else if (key == "mute_mention") {
        s.mute_mention = flag_value(value);
    } else if (key == "close_quits") {
        s.close_quits = flag_value(value);
    } else if (key == "lan_share") {
        s.lan_share = flag_value(value);
        LAN_SHARE_ENABLED.store(s.lan_share.value_or(true));
    }
}

// A settings change that is saved at once; a save that fails is the command's answer.
template <class F> Result<nlohmann::json> store_setting(App& app, F&& change) {
    if (auto saved = change_settings(app, std::forward<F>(change)); !saved) return fail(saved.error());
    return nullptr;
}

// Stores an option's switch or pick, then writes the add-ons' ini values again when a game folder
// and a catalogue are known. A failed settings save and every ini file that could not be written
// are answered, each naming its file; the ini files are written even when the settings were not.
// An add-on that is not installed has no ini file to write yet: the answer says so ({"written":
// false}), and its install writes the choice.
template <class F> Result<nlohmann::json> change_option(AppHandle& h, const std::string& comp, F&& store) {
    App& app = h.app;
    if (auto guard = game_running_guard(app.game_running); !guard) return fail(guard.error());
    Settings copy;
    std::vector<std::string> problems;
    auto saved = change_settings(app, [&](Settings& s) {
        std::forward<F>(store)(s);
        copy = s;
    });
    if (!saved) problems.push_back(saved.error());
    const auto game = app_game_dir(app);
    const auto config = app.config.get();
    if (game && config) {
        // The choice is kept; the add-ons' ini files wait while another launcher writes the game folder.
        auto hold = hold_game_folder(app, *game);
        if (!hold) return fail(hold.error());
        for (std::string& problem : write_ini_options(*game, config->components, copy))
            problems.push_back(std::move(problem));
    }
    if (!problems.empty()) return fail(join_texts(problems, "; "));
    if (!game || !config ||
        load_state_shared(component_state_location(game->string(), comp))->version.empty())
        return nlohmann::json{{"written", false}};
    return nullptr;
}

} // namespace

bool is_web_link(std::string_view url) {
    if (url.size() > OPENABLE_LINK_MAX || !(url.starts_with("https://") || url.starts_with("http://")))
        return false;
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool is_openable_link(std::string_view url, const GameInfo& game) {
    if (is_web_link(url)) return true;
    const std::string own =
        game.store_url.starts_with("steam://") ? game.store_url : default_game_info().store_url;
    return url == own;
}

Result<nlohmann::json> cmd_set_setting(AppHandle& h, const CommandArgs& a) {
    const std::string& key = a.text("key");
    const nlohmann::json& value = a.value("value");
    return store_setting(h.app, [&](Settings& s) { apply_setting(s, key, value); });
}

Result<nlohmann::json> cmd_set_channel(AppHandle& h, const CommandArgs& a) {
    return store_setting(h.app, [&](Settings& s) { s.channel = a.text("id"); });
}

Result<nlohmann::json> cmd_set_component(AppHandle& h, const CommandArgs& a) {
    if (auto guard = game_running_guard(h.app.game_running); !guard) return fail(guard.error());
    return store_setting(h.app, [&](Settings& s) { s.components[a.text("id")] = a.flag("on"); });
}

Result<nlohmann::json> cmd_set_comp_option(AppHandle& h, const CommandArgs& a) {
    const std::string key = option_key(a.text("comp"), a.text("opt"));
    const bool on = a.flag("on");
    return change_option(h, a.text("comp"), [&](Settings& s) { s.comp_options[key] = on; });
}

Result<nlohmann::json> cmd_set_comp_value(AppHandle& h, const CommandArgs& a) {
    const std::string key = option_key(a.text("comp"), a.text("opt"));
    const std::string& value = a.text("value");
    return change_option(h, a.text("comp"), [&](Settings& s) { s.comp_values[key] = value; });
}

Result<nlohmann::json> cmd_open_url(AppHandle& h, const CommandArgs& a) {
    const std::string& url = a.text("url");
    // Only links: never a local file, a program or another scheme's handler.
    if (!is_openable_link(url, config_or_defaults(h.app).game)) return fail("unsupported link");
    if (auto opened = h.shell.open(url); !opened) return fail(opened.error());
    return nullptr;
}

Result<nlohmann::json> cmd_open_game_dir(AppHandle& h, const CommandArgs&) {
    auto game = app_game_dir(h.app);
    if (!game) return fail("game folder not found");
    if (auto opened = h.shell.open(game->string()); !opened) return fail(opened.error());
    return nullptr;
}

Result<nlohmann::json> cmd_net_status(AppHandle&, const CommandArgs&) {
    return net_status_json();
}

Result<nlohmann::json> cmd_pick_game_dir(AppHandle& h, const CommandArgs&) {
    // Blocks this task's thread (never the main thread) until the dialog ends.
    const auto picked = h.shell.pick_folder();
    // Only a plain absolute folder path counts as a choice; anything else is taken as a cancel.
    if (const auto chosen = picked ? absolute_path_of(*picked) : std::nullopt) {
        const std::filesystem::path& folder = *chosen;
        const std::string marker = config_or_defaults(h.app).game.marker;
        if (auto checked = check_picked_game_dir(folder, marker); !checked) return fail(checked.error());
        if (auto saved = change_settings(h.app, [&](Settings& s) { s.game_dir = folder; }); !saved)
            return fail(saved.error());
    }
    return build_status(h);
}

} // namespace vorna
