#pragma once
// The data folder of a returning player, for the window benchmarks: a cached catalogue signed with the
// test key (the loopback built-ins trust it), a game folder with the mod's installed state, and the
// settings that point at it. Start-up then verifies and reads the catalogue and the status snapshot
// is the full one, as on a usual start.
#include "gui_bench.hpp"
#include "test_keys.hpp"
#include "vorna/settings.hpp"
#include "vorna/state.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace vorna::bench {

inline constexpr const char* REMEMBERED_CATALOGUE = R"({"schema":1,"mirrors":["http://127.0.0.1:9/m1/"],
 "channels":[{"id":"beta","version":"2.2.0"},{"id":"stable","version":"2.1.0","default":true}],
 "components":[{"id":"ui","version":"1.0","name":{"en":"UI","de":"Oberfläche"}},
               {"id":"maps","version":"3.1","name":{"en":"Maps"}}],
 "launcher_update":{"version":"1.4.7","text":"","urls":{"all":"http://127.0.0.1:9/"}}})";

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
    put_file(data / "launcher.json", REMEMBERED_CATALOGUE);
    put_file(data / "launcher.json.sig", test::sign_with_test_key(REMEMBERED_CATALOGUE) + "\n");
    put_file(game / "DOW2.exe", "MZ");
    State installed;
    installed.version = "2.1.0";
    installed.channel = "stable";
    if (!write_state_file(main_state_location(game), installed)) die("cannot write the installed state");
    Settings settings;
    settings.game_dir = game;
    if (!save_settings(data, settings)) die("cannot write the settings");
}

} // namespace vorna::bench
