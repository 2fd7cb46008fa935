#pragma once
// One door to the game folder. Every chore that moves, deletes, empties, writes or sets times on a
// file in the game folder (the sync, placement, quarantine, backups, clean-up, option values, the
// lobby join request, Send logs) and every read of a file there goes through these helpers, so that
// nothing the launcher does is carried out of the game folder by a symbolic link, and nothing waits
// on a FIFO or a device that somebody put in a file's place.
//
// The game folder itself may be reached through a link (a Steam library on another disk): its path is
// the player's choice. Below it, every folder is opened from its parent's handle with O_NOFOLLOW |
// O_DIRECTORY, so a link in a folder's place ends the walk: what lies behind it is left alone. Files
// are acted on only when the entry itself is a regular file; a link, a FIFO or a device in a file's
// place is never read, moved, deleted, emptied or stamped, and is not reported as done. Temporaries
// are created exclusively (a stale one is removed first) without following a link; reads open
// without blocking and are capped by the caller.
//
// A GameDoor keeps the handles of the folders it opened, so that a run over many files of one folder
// opens that folder once. It is used by one thread at a time and lives for one operation; an
// operation that removes or moves folders forgets them (`forget`).
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/result.hpp"
#include "vorna/unique_fd.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorna {

// Ini files and launch configurations are a few kilobytes: a file larger than this is none of them.
inline constexpr std::size_t GAME_TEXT_FILE_MAX = 4u << 20;
// The patch pack's loader (winmm.dll) and read-me files are far smaller; a larger file is none of them.
inline constexpr std::size_t LOADER_FILE_MAX = 64u << 20;

// The mod's own folders at the top of the game folder: the removal of the mod takes them whole, and until
// then they stay when emptied (the game and the add-ons look for them).
inline constexpr std::array<std::string_view, 7> MOD_FOLDERS{
    "Vorna", "Vorna_bin", "Vorna_bin_Test", "Vorna_Test", "Vorna_DLLs", "tarsel-patches", ".vorna_launcher"};

// How the pieces of a relative path are matched against the names on disk: exactly, or ignoring ASCII
// letter case as the game's own file system does (the exact name first, then the first entry of the
// listing that differs only in case; a missing piece keeps the given spelling).
enum class NameMatch { exact, ascii_case };

// An open folder, shared by the door's list of known folders and the places handed out.
using FolderHandle = std::shared_ptr<const UniqueFd>;

// Where an entry lies: the folder that holds it and its name there.
struct DoorPlace {
    FolderHandle folder;
    std::string name;  // as on disk when it was found ignoring case
    std::string shown; // the whole path, for error texts
    int dir() const { return folder->get(); }
};

class GameDoor {
  public:
    explicit GameDoor(std::filesystem::path game);

    const std::filesystem::path& game() const { return game_; }
    // The path of a relative path of the game folder, as error texts show it.
    std::string shown(std::string_view relative) const;

    // The folder at the '/'-separated relative path ("" for the game folder itself), each piece opened
    // from its parent without following a link. With `create`, missing folders below the game folder
    // are made; the game folder itself never is. While this process holds the game folder
    // (`GameHold`), the walk starts from the held handle instead of the path.
    Result<FolderHandle> folder(std::string_view relative, NameMatch match, bool create = false);
    // The folder that holds the relative path's last piece, and that piece's name.
    Result<DoorPlace> place(std::string_view relative, NameMatch match, bool create_parents = false);

    // Drops every folder handle kept (after a folder below the game folder was removed or moved).
    void forget();
    // After this job removed the folder at `relative`: its handle and those below it are dropped, and
    // a folder made there later is this job's own, not one that replaced what it opened.
    void removed(std::string_view relative);
    // The system's error number of the last folder that could not be opened (ENOENT: missing).
    int last_error() const { return error_; }

    // Before a job records what it did through this door: the game folder's path still leads to the
    // held folder, and every folder this door opened below it is still the one it opened (none was
    // moved aside or replaced); GAME_FOLDER_MOVED otherwise.
    Status same_folders() const;

  private:
    struct Known {
        std::string relative;
        NameMatch match;
        FolderHandle folder;
    };
    struct Opened {
        NameMatch match;
        dev_t device;
        ino_t inode;
    };
    Result<FolderHandle> root();
    void remember(std::string relative, NameMatch match, FolderHandle folder);
    void note_identity(const std::string& relative, NameMatch match, int fd);

    std::filesystem::path game_;
    FolderHandle root_;
    std::vector<Known> known_; // most recently used last
    // Every folder opened below the game folder, with what it was then.
    std::unordered_map<std::string, Opened> opened_;
    int error_ = 0;
};

// ---- chores on files of the game folder ---------------------------------------------------------

// The texts of what a job meant to do to files and could not: "could not remove {first five}" and
// "could not put aside {first five}", with how many more there are.
std::string not_removed_text(const std::vector<std::string>& failures);
std::string not_moved_text(const std::vector<std::string>& failures);

// What became of a file the launcher deleted: gone by its hand, not there at all, or left (something
// other than a regular file is there, a link lies on the way, or the delete failed).
enum class FileRemoval { deleted, missing, left };
// Deletes the regular file at the relative path, reached without passing a link. When something is
// left, `why` (when given) takes the reason: the system's text, or what stands there instead.
FileRemoval delete_game_file(GameDoor& door, std::string_view relative, NameMatch match,
                             std::string* why = nullptr);
// After the launcher took its file at the relative path away (or found it gone): the folders on its
// way that are empty now, from the file's own up, are removed, up to the first that is not empty
// (the game folder itself, the launcher's records and cache folders and the mod's own folders at the
// top of the game folder, MOD_FOLDERS, always stay). A folder the
// launcher emptied of its own files is no folder of the player's; one that holds anything is never
// touched. Answers how many went.
std::size_t remove_emptied_folders(GameDoor& door, std::string_view relative_file);
// Moves the regular file at the relative path `from` to the relative path `to` (its folders made when
// missing, names there matched exactly), never replacing anything there (a numbered sibling is used);
// answers whether it was moved. A regular file that stays takes its reason in `why` (when given);
// a missing source or one that is no regular file leaves `why` empty.
bool move_game_file(GameDoor& door, std::string_view from, NameMatch match, std::string_view to,
                    std::string* why = nullptr);
// The whole regular file at the relative path, reached without passing a link and opened without
// blocking, when it holds at most `max_bytes` (ini files and launch configurations: GAME_TEXT_FILE_MAX).
Result<std::string> read_game_file(GameDoor& door, std::string_view relative, NameMatch match,
                                   std::size_t max_bytes);

// ---- one entry of an open folder ----------------------------------------------------------------

// Opens the folder `name` of the folder handle `at` (or AT_FDCWD); a link in its place is followed
// only when `follow` says so. A folder that may be entered but not listed gets a handle that reaches
// its entries by name only (`listable` false).
UniqueFd open_folder_at(int at, const char* name, bool follow, bool& listable);

// The entries of an open folder, from its start; empty when it cannot be listed.
std::vector<FolderEntry> list_folder_at(int dir);
// The name of the entry `name` ignoring ASCII case: the exact name when it exists, else the first entry
// of the listing that differs only in case; none when there is neither.
std::optional<std::string> find_name_icase_at(int dir, std::string_view name);

// A regular file opened for reading without blocking and without following a link
// ("{shown}: not a regular file" for anything else).
Result<UniqueFd> open_regular_at(int dir, const std::string& name, std::string_view shown);
// The whole of such a file, when it holds at most `max_bytes`.
Result<std::string> read_regular_at(int dir, const std::string& name, std::string_view shown,
                                    std::size_t max_bytes);

// A temporary file of the launcher's own, created empty with `mode` whatever the launcher's umask
// (as `settle_mode` gives it; by default game content's `content_file_mode`): a stale one of that
// name is removed first, and the new one is created exclusively, never through a link. `readable`:
// opened for reading too.
Result<UniqueFd> create_temporary_at(int dir, const std::string& name, std::string_view shown,
                                     mode_t mode = content_file_mode(), bool readable = false);

// Copies a regular file (never through a link) over `to_name` in `to_dir` the same way, with the
// source's permissions.
Status copy_regular_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                       std::string_view shown);

// Copies the rest of the open file `in` to `out` (inside the kernel when the file systems allow it).
Status copy_file_contents(int in, int out, std::string_view shown);

// Deletes, or empties (truncates to length 0), the entry only when it is a regular file.
bool delete_regular_at(int dir, const std::string& name);
bool empty_regular_at(int dir, const std::string& name);
// Removes a folder with everything in it, entering no link (a link inside is removed as an entry).
bool remove_tree_at(int dir, const std::string& name);
// The same, telling the first thing that could not be removed ("{shown}/{path below}: {reason}").
Status remove_tree_at(int dir, const std::string& name, std::string_view shown);

} // namespace vorna
