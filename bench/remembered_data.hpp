#pragma once
// The data folder of a returning player, for the window benchmarks: a full cached catalogue signed with
// the test key (the loopback built-ins trust it), a game folder with the mod's and the switched-on
// add-ons' installed state, and the settings that point at it. Start-up then verifies and reads the
// catalogue, the status snapshot is the full one and the page draws the whole home view, as on a usual
// start.
#include "gui_bench.hpp"
#include "test_keys.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace vorna::bench {

// A full catalogue, as the home view draws it on a usual start: two channels, 40 add-ons in the five
// groups (every fourth with options, six pinned on the home view, ten switched on and installed), 12 news
// posts and 3 events (one running, one starting within the hour, one in three days). The events are
// placed around the moment of the run, since the page shows only running and coming ones.
inline std::string remembered_catalogue() {
    using nlohmann::json;
    static constexpr const char* CATS[] = {"network", "interface", "gameplay", "experiment", "other"};
    json components = json::array();
    for (int i = 1; i <= 40; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "addon%02d", i);
        json c = {{"id", id},
                  {"version", std::string(id) + "-1.0." + std::to_string(i)},
                  {"name", {{"en", "Add-on " + std::to_string(i) + (i % 7 == 0 ? " (beta)" : "")}, {"ru", "Дополнение " + std::to_string(i)}}},
                  {"description", {{"en", "What add-on " + std::to_string(i) + " changes in the game, in a sentence or two."}}},
                  {"category", CATS[i % 5]},
                  {"default", i <= 10},
                  {"home", i % 7 == 1}};
        if (i % 4 == 0)
            c["settings"] = json::array(
                {{{"id", "mode"}, {"name", "Mode"}, {"group", "Network"}, {"ini", "Vorna_DLLs/x.ini"}, {"section", "s"},
                  {"key", "mode"}, {"choices", json::array({{{"value", "a"}, {"name", "Fast"}}, {{"value", "b"}, {"name", "Safe"}}})}},
                 {{"id", "log"}, {"name", "Write a log"}, {"group", "Network"}, {"ini", "Vorna_DLLs/x.ini"}, {"section", "s"},
                  {"key", "log"}, {"on", "1"}, {"off", "0"}}});
        components.push_back(std::move(c));
    }
    json news = json::array();
    for (int i = 1; i <= 12; ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "2025-05-%02d", i + 10);
        news.push_back({{"date", date},
                        {"title", {{"en", "News post " + std::to_string(i)}, {"ru", "Новость " + std::to_string(i)}}},
                        {"text", {{"en", "First line of the post.\nSecond line.\nThird line.\nFourth line.\nFifth line."}}},
                        {"url", "http://127.0.0.1:9/news/" + std::to_string(i)}});
    }
    const auto at = [](int minutes) {
        const std::time_t t = std::time(nullptr) + minutes * 60;
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        return std::string(text);
    };
    json events = json::array({{{"id", "cup"}, {"title", "Weekend cup"}, {"start", at(-60)}, {"end", at(120)}, {"place", "EU"}},
                               {{"id", "night"}, {"title", "2v2 night"}, {"start", at(40)}, {"info", json::array({"Sign up in the lobby"})}},
                               {{"id", "show"}, {"title", "Caster show"}, {"start", at(3 * 24 * 60)}}});
    json catalogue = {
        {"schema", 1},
        {"mirrors", json::array({"http://127.0.0.1:9/m1/"})},
        {"channels", json::array({{{"id", "beta"}, {"version", "2.2.0"}, {"name", "Vorna 2.2 beta"}, {"badge", "Beta"}},
                                  {{"id", "stable"}, {"version", "2.1.0"}, {"name", "Vorna 2.1"}, {"default", true}}})},
        {"components", std::move(components)},
        {"news", std::move(news)},
        {"events", std::move(events)},
        {"links", json::array({{{"url", "http://127.0.0.1:9/discord"}, {"title", "Discord"}},
                               {{"url", "http://127.0.0.1:9/ladder"}, {"title", "Ladder"}}})},
        {"launcher_update", {{"version", "1.4.7"}, {"text", ""}, {"urls", {{"all", "http://127.0.0.1:9/"}}}}},
    };
    return catalogue.dump();
}

inline void put_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) die("cannot write " + path.string());
}

// Fills the launcher's data folder under `config_home` (XDG_CONFIG_HOME) and a game folder `game`.
inline void remember_a_player(const std::filesystem::path& config_home, const std::filesystem::path& game) {
    const auto data = config_home / "VornaLauncher";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    const std::string catalogue = remembered_catalogue();
    put_file(data / "launcher.json", catalogue);
    put_file(data / "launcher.json.sig", test::sign_with_test_key(catalogue) + "\n");
    put_file(game / "DOW2.exe", "MZ");
    State installed;
    installed.version = "2.1.0";
    installed.channel = "stable";
    if (!write_state_file(main_state_location(game), installed)) die("cannot write the installed state");
    // The add-ons that are on by default are installed in their catalogue version.
    for (int i = 1; i <= 10; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "addon%02d", i);
        State addon;
        addon.version = std::string(id) + "-1.0." + std::to_string(i);
        addon.channel = id;
        if (!write_state_file(component_state_location(game.string(), id), addon)) die("cannot write an add-on's state");
    }
    Settings settings;
    settings.game_dir = game;
    if (!save_settings(data, settings)) die("cannot write the settings");
}

} // namespace vorna::bench
