#pragma once
// Small helpers of the game-folder code: the UTF-16 form of a text, the folder copy behind the
// restoring of a backup, and the per-entry steps of putting foreign add-ons aside and of retiring
// add-on libraries.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

struct StateLocation;
class GameDoor;

// The UTF-16 little-endian bytes of a UTF-8 text (a character above U+FFFF as a surrogate pair,
// high unit first; each unit low byte first). Invalid UTF-8 bytes become U+FFFD.
std::string utf16le_bytes(std::string_view text);
inline std::string utf16_units(std::string_view text) {
    return utf16le_bytes(text);
}

// Copies every file under `folder` (a folder inside `base`) to the same path relative to `base`
// under `target`, creating parent folders and replacing files there (through a temporary sibling
// and a rename; a folder in a file's place is never replaced). Links are not followed. A failure skips
// that entry and is answered ("{relative path}: {reason}", also for a folder of the source that cannot
// be listed): the caller keeps its source then. What a killed run left is tidied on the way: a source
// that is a copy's temporary ("{name}.tmp-{pid}-{hex}") is not copied, and a destination's temporary
// whose writer has ended is deleted.
// With `only`, just the files whose relative path it names.
std::vector<std::string> walk_relative_files(const fs::path& base, const fs::path& folder,
                                             const fs::path& target,
                                             const std::function<bool(std::string_view relative)>& only = {});
// Deletes the temporaries ("{stem}.tmp-{pid}-{hex}", the stem the file's name as `sibling_stem` makes
// it) that killed writes left beside the game folder's files `relatives` ('/'-separated, names matched
// ignoring ASCII letter case as the game's file system does), reached through `door`, never past a
// link. One stays while its writer runs, and while younger than `min_age` (0 when this process holds
// the game folder: no other launcher writes there). Each folder is listed once; answers how many went.
std::size_t sweep_temporaries_beside(GameDoor& door, const std::vector<std::string>& relatives,
                                     std::chrono::seconds min_age);

// The paths of the files that `walk_relative_files` (folder, folder, target) would copy.
std::vector<std::string> relative_files_below(const fs::path& folder, const fs::path& target);

// Moves one file of the game folder ('/'-separated relative path, found ignoring ASCII letter
// case) to the same relative path under the quarantine folder, never replacing a file there (a
// numbered sibling is used instead). A path that is not a safe relative path, a missing source or
// a folder is left alone. On success the path, as passed, is appended to `moved`; a file that could
// not be moved goes to `not_moved` ("{path}: {reason}"), when given.
void quarantine_entry(const fs::path& game, const fs::path& quarantine, std::vector<std::string>& moved,
                      std::string_view relative, std::vector<std::string>* not_moved = nullptr);

// Takes one library file name out of every launch configuration's list, unless its ASCII-lower-cased
// form is in `keep`, and re-stamps each rewritten launch configuration in the given installed state.
// Answers the text of a launch configuration that could not be edited; none when all went well.
std::optional<std::string> visit_mod_dll_entry(const std::set<std::string>& keep, const fs::path& game,
                                               const StateLocation& main_state, std::string_view file_name);

} // namespace vorna
