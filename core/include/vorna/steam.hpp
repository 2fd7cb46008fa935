#pragma once
// Steam and the game folder: the Steam installation folders (roots), their libraries, the search
// for the game, the signed-in Steam account, and whether the game runs.
#include "vorna/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

inline constexpr std::uint32_t GAME_STEAM_APP_ID = 56400;
inline constexpr std::string_view GAME_RUNNING_TEXT =
    "the game is running: close it to change add-ons or update";

// Two paths are equal when their components are: repeated or trailing separators and "." pieces
// make no difference, letter case does. `path_key` is the text that equal paths share, for sets of
// paths.
std::string path_key(const fs::path& path);
bool same_path(const fs::path& a, const fs::path& b);
bool contains_path(const std::vector<fs::path>& list, const fs::path& path);

// The folders of one "libraryfolders.vdf" that are looked at: each costs a look at the disk, and a
// Steam installation has a handful.
inline constexpr std::size_t MAX_LIBRARIES_PER_FILE = 256;
// The tokens of "loginusers.vdf" that are read: about a dozen per account.
inline constexpr std::size_t LOGIN_USERS_MAX_TOKENS = 65536;

// The Steam roots, in order, without duplicates: the registry's SteamPath, the machine-wide
// install paths, then the default Steam folders; each counts only when it holds a "steamapps"
// folder and is kept in its canonical form (links resolved) when that can be had.
std::vector<fs::path> find_steam_roots();

// The library folders that the text of a "libraryfolders.vdf" names (its "path" values, letter
// case of the key counting), in document order, unchecked.
std::vector<std::string> library_folders_in_vdf(std::string_view text);

// Every Steam root, each followed by the libraries its "libraryfolders.vdf" names that hold a
// "steamapps" folder (absolute paths only, at most MAX_LIBRARIES_PER_FILE of each file), without
// duplicates.
std::vector<fs::path> steam_library_list();
std::vector<fs::path> steam_library_list(const std::vector<fs::path>& roots);

// The game folder search without the settings around it: `saved` is answered when it is absolute
// and holds the marker file; otherwise the first library's steamapps/common/<folder> that holds it,
// with `found_by_search` set (the caller saves it). `folder` and `marker` come from the catalogue
// and must be safe relative paths; names are matched ignoring ASCII letter case, as the game's own
// file system does. A search that found nothing is remembered with the stamps of the files it read
// and the folders it looked into, and answered again without searching while they stay unchanged.
struct GameDirSearch {
    std::optional<fs::path> dir;
    bool found_by_search = false;
};
GameDirSearch search_game_dir(const std::optional<fs::path>& saved, std::string_view folder,
                              std::string_view marker);
// How many searches read Steam's library lists since the start (the remembered failures not
// counted); for tests.
std::uint64_t game_dir_searches_run();
// A failed search is remembered only when nothing it looked at changed within this margin before
// it began (file times come in steps); tests shorten it.
inline constexpr std::chrono::seconds GAME_DIR_SEARCH_SETTLE{2};
void set_game_dir_search_settle(std::chrono::nanoseconds margin);

// Whether `dir` holds the marker as a file (not a folder), letter case ignored.
bool holds_marker(const fs::path& dir, std::string_view marker);

// Checks a folder that the player picked: fails with "{} not found in this folder".
Status check_picked_game_dir(const fs::path& picked, std::string_view marker);

// The Steam account of this computer.
struct SteamAccount {
    std::string steam_id;     // SteamID64, decimal
    std::string persona_name; // empty when unknown
};

struct LoginUser {
    std::string steam_id;
    std::string persona_name;
    std::uint64_t rank = 0; // UINT64_MAX for the most recent account, else its timestamp
};

inline constexpr std::uint64_t STEAM_ID64_BASE = 76561197960265728ULL;

// loginusers.vdf's own token rules: a quoted token runs to the next unescaped quote (or the end),
// a backslash in it takes the next character literally; '{' and '}' outside quotes are tokens;
// every other character outside quotes is skipped. At most LOGIN_USERS_MAX_TOKENS are kept.
std::vector<std::string> login_users_tokens(std::string_view text);
// The account blocks: a SteamID64 token followed by "{", then key-value pairs up to a "}".
std::vector<LoginUser> parse_login_users(std::string_view text);
std::optional<SteamAccount> active_steam_user();

// The game's documents folder: the one inside Steam's compatibility prefix of the game when that
// exists (the prefix of the library that holds `game_dir` first: the one Play starts the game in,
// not an older Steam's; then the first library that has one), else the player's documents folder.
Result<fs::path> game_documents_dir(const std::optional<fs::path>& game_dir = std::nullopt);
// "My Games/Dawn of War II - Retribution/Settings" under the game's documents folder (of the game
// at `game_dir`: in its library's prefix first).
Result<fs::path> game_settings_dir();
Result<fs::path> game_settings_dir_of(const std::optional<fs::path>& game_dir);

// Whether a running process was started under this file name, ASCII letter case ignored.
bool is_process_running(std::string_view exe_name);
// "DOW2.exe" or "Vorna.exe" runs.
bool is_game_running();
// Refuses with GAME_RUNNING_TEXT while the flag is set.
Status game_running_guard(const std::atomic<bool>& game_running);

} // namespace vorna

namespace vorna {

struct Settings;
struct GameInfo;

// The game folder: the saved `game_dir` while it still holds the marker, else the first library
// folder that does, which is then stored in the settings and saved into `data_dir` at once.
// Single-threaded form; the launcher searches without holding the settings lock (see
// store_found_game_dir).
std::optional<fs::path> resolve_game_dir(Settings& settings, const GameInfo& game, const fs::path& data_dir);

// The storing half of a search that ran on a copy of the saved folder (`searched_from`): a folder
// the search found is stored and saved, unless `game_dir` changed meanwhile (a pick or another
// search stored one first, which then stays); without a data folder it is kept in memory only.
// Call with the settings lock held.
void store_found_game_dir(Settings& settings, const std::optional<fs::path>& searched_from,
                          const GameDirSearch& found, const Result<fs::path>& data_dir);

} // namespace vorna
