#pragma once
// Running a Windows program on Linux the way Steam runs the game: through the Proton that Steam
// uses for the game's application, else through Wine. The mod's starter is a Windows program; on a
// Linux Steam machine nothing else can run it.
//
// Which Proton, in this order:
//  1. The tool that Steam's config/config.vdf maps to the application ("CompatToolMapping", the
//     application's own entry, then the default entry "0"). A name is looked up among the tools
//     that a compatibilitytool.vdf declares (in compatibilitytools.d of each Steam root and of the
//     system folders, or beside a folder of a library's steamapps/common), then among Valve's own
//     Proton folders of the libraries: "proton_experimental" is "Proton - Experimental",
//     "proton_hotfix" is "Proton Hotfix", "proton_<digits>" the "Proton <major>.<minor>" whose
//     digits it spells ("proton_8" is 8.0, "proton_63" is 6.3, "proton_513" is 5.13). A mapping
//     that names nothing installed is passed over.
//  2. The newest "Proton …" folder of the libraries' steamapps/common: the highest version number
//     in the name ("Proton 10.0" is newer than "Proton 9.0"; equal numbers prefer the name without
//     a suffix such as "(Beta)"). "Proton - Experimental" is Steam's rolling test build and is taken
//     only when no numbered Proton is installed; other unnumbered folders ("Proton Hotfix") come
//     last. Steam itself gives a game without a mapping its newest stable Proton.
//  3. `wine` in the search path.
// A tool counts only when its folder holds a "proton" file.
#include "vorna/platform_spawn.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// Where a Windows program finds its compatibility layer. The game integration fills it from its own
// search of Steam's folders.
struct CompatSetup {
    std::vector<fs::path>
        steam_roots; // Steam installations, in order; the first with a config.vdf is the client
    std::vector<fs::path> libraries;        // Steam libraries, in order (each root among them)
    std::vector<fs::path> tool_dirs;        // compatibilitytools.d folders beyond the roots' own
    std::uint32_t app_id = 0;               // the Steam application the program belongs to
    std::optional<std::string> search_path; // where `wine` is looked for; none: $PATH
    // The libraries of each root (the root itself, then those its libraryfolders.vdf names), in the
    // order of `steam_roots`: which installation a library belongs to. Empty: not known.
    std::vector<std::vector<fs::path>> root_libraries;
};

// The refusal when neither a Proton nor Wine is there.
inline constexpr std::string_view NO_COMPAT_TOOL_TEXT = "no Proton or Wine was found";

// A program path ending in ".exe", letter case ignored.
bool is_windows_program(std::string_view program);

// The system-wide compatibilitytools.d folders that Steam reads besides its own.
std::vector<fs::path> system_compat_tool_dirs();

// The Steam installation whose client settings count: the first root with a config/config.vdf,
// else the first root; none without roots.
std::optional<fs::path> steam_client_root(const CompatSetup& setup);

// The steamapps folder of a game folder laid out as Steam lays it, <library>/steamapps/common/<folder>
// (letter case of the two names ignored, the names kept as they are); none for any other folder.
std::optional<fs::path> steamapps_of_game(const fs::path& game_dir);

// The setup of the one Steam installation whose library holds `game_dir` (its
// <library>/steamapps/common/<folder>): that root alone, with its own libraries. A player who moved
// from the native Steam to the Flatpak one keeps the old folder with its own config.vdf: the game's
// tool, its mapping and the client path come from the Steam that holds the game. A library both
// list belongs to the root that is that library, else to the first root listing it. The setup as it
// is when the game lies in no library of a known installation.
CompatSetup game_installation(const CompatSetup& setup, const fs::path& game_dir);

// Whether this account can use the application's compatibility data folder `data` (made when it is
// missing): it may write and enter it, and the prefix in it ("pfx"), when there is one, is its own
// (Wine refuses a prefix of another user's). Otherwise the refusal names the folder and what to do.
Status usable_compat_data(const fs::path& data);

// The tool name that config.vdf maps `key` ("56400", "0") to; none when there is no such entry.
std::optional<std::string> compat_tool_mapping(const fs::path& steam_root, std::string_view key);

// The folder of the Proton to use (see above); none when no Proton is installed.
std::optional<fs::path> find_proton(const CompatSetup& setup);

// The first `wine` file in the search path that may be executed; relative entries are skipped.
std::optional<fs::path> find_wine(const CompatSetup& setup);

// The application's compatibility data folder: compatdata/<app> of the library that holds
// `game_dir` under steamapps/common; for a folder outside the libraries, the first library that
// has one, else the client root's. Not created here; none without any Steam root.
std::optional<fs::path> compat_data_dir(const CompatSetup& setup, const fs::path& game_dir);

// The request that runs `request` as the system would: a Windows program through Proton
// ("<tool>/proton run <program> <args…>", with Steam's compatibility variables, its data folder
// made when missing as game content is made, `content_folder_mode`) or else Wine ("wine <program>
// <args…>", in the game's own prefix when that exists); any other program unchanged. The tool and
// the client come from the game's own Steam installation (`game_installation`); a compatibility data
// folder this account cannot use is refused (`usable_compat_data`). The working folder (the game
// folder) stays.
std::expected<SpawnRequest, SpawnFailure> compat_request(const SpawnRequest& request,
                                                         const CompatSetup& setup);

// A start that runs every request through `compat_request` first, then through `inner`.
Spawner compat_spawner(CompatSetup setup, Spawner inner = spawn_detached);

} // namespace vorna
