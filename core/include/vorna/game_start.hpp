#pragma once
// Starting the game: which program the catalogue names, the request built from it, the rebuild of
// the key file before the start, and the start itself.
#include "vorna/catalogue.hpp"
#include "vorna/platform_compat.hpp"
#include "vorna/platform_spawn.hpp"
#include "vorna/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// A start command: the catalogue's `windows` launch command, or what a channel makes of it.
struct StartCommand {
    std::string program; // "{game}" stands for the game folder
    std::vector<std::string> args;
    bool operator==(const StartCommand&) const = default;
};

// The catalogue's `windows` command (built-in: "{game}/Vorna.exe" without arguments).
StartCommand start_command_of(const LaunchCmd& windows);

// The first channel whose id and version both equal the installed state's (compared exactly)
// overrides the command; otherwise it stays as given.
StartCommand choose_start_command(StartCommand command, const std::vector<Channel>& channels,
                                  const std::string& installed_channel, const std::string& installed_version);

// The game folder as text for the command; a Windows long-path prefix "\\?\" is removed.
std::string game_folder_text(const fs::path& game_dir);

// The request: separators in the catalogue's texts turned native ('\' to '/'), then every "{game}"
// replaced by the game folder's text (so the player's folder name is never altered); the working
// folder is the game folder.
SpawnRequest build_start_request(const StartCommand& command, const fs::path& game_dir);

// What a Windows program of the game needs on Linux: Steam's roots and libraries as the game
// folder search finds them, the system's compatibility-tool folders, the game's application id.
CompatSetup game_compat_setup();

// Starts the game: "cannot start {}: {}", or "cannot start {} as administrator: {}" when the retry
// through the command interpreter failed too. `spawner` is the system's start; without one a
// Windows program runs through the game's Proton or Wine (`compat_spawner`) and any other directly.
Status start_game(const SpawnRequest& request);
Status start_game(const SpawnRequest& request, const Spawner& spawner);

// The rebuild of keydefaults.lua before a start: when the player has key choices and the game's
// _keydefaults.lua exists and is newer than keydefaults.lua (or that is missing). Answers whether it
// was rebuilt, or why the rebuild failed (the caller starts the game all the same and tells it).
Result<bool> rebuild_keys_if_stale(const std::optional<fs::path>& settings_dir, const StringMap& overrides);

// "winmm.dll" beside a "tarsel-patches" folder: a stand-alone loader of the hand-installed patch pack.
bool standalone_loader_present(const fs::path& game_dir);

} // namespace vorna
