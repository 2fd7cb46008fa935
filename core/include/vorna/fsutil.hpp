#pragma once
// File-system helpers shared by every writer and mover of the launcher.
#include "vorna/result.hpp"
#include "vorna/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>

namespace vorna {

namespace fs = std::filesystem;

// Opens a regular file for reading, from the folder handle `at` (or AT_FDCWD). The open never
// blocks: a FIFO or a device in a file's place would hold the caller for good, so what is not a
// regular file is refused ("{shown}: not a regular file"). Without `follow_links` a link in the
// file's own place is refused too. `shown` names the file in error texts.
Result<UniqueFd> open_regular_file(int at, const char* name, std::string_view shown,
                                   bool follow_links = true);
// The rest of an opened file, read in a loop; a file longer than `max_bytes` fails without being
// read further (its reported size is never trusted for more than that).
Result<std::string> read_open_file(int fd, std::string_view shown, std::size_t max_bytes);

// Whole file as bytes, through open_regular_file; a file longer than `max_bytes` fails without being
// read further. The error text names the file and the reason. Every file from the player's disk is
// read with the cap of its kind (settings, Steam's files, key and configuration files: a few MiB).
Result<std::string> read_file(const fs::path& path, std::size_t max_bytes);
// The same without a cap: left only for the copies and edits inside the game folder, which its own
// door module reads.
Result<std::string> read_file(const fs::path& path);

// A path named by text from outside (settings.json, Steam's files, a dialog's answer): none when the
// text is empty, holds a NUL (every system call would cut the path there and act on another file) or
// is relative (it would be taken from the launcher's working folder).
std::optional<fs::path> absolute_path_of(std::string_view text);

// What a look at a file or folder shows of its identity and last change (following links); two
// equal stamps mean nothing was created, replaced, written or removed there in between, as far as
// the file system's times can tell.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const fs::path& path);

// Modes of what the launcher makes among the game's files (the game folder, a Steam library's
// compatibility data): game content follows the game folder, not the launcher. The player's umask
// decides the owner's and group's bits, as for the player's other programs (a library shared by an
// account group takes 002); the owner always reads and writes, and nobody but owner and group ever
// writes (no 0002 bit, also under the umask 0000).
mode_t content_file_mode();
mode_t content_folder_mode();

// Gives the file or folder just made at `fd` the mode `mode`. A folder keeps the setgid bit it took
// from a setgid parent (and so its group stays the parent's for what is made below it). Where the
// file system keeps no modes and refuses to set one (exFAT, vfat, FUSE: EPERM, EACCES, EOPNOTSUPP,
// ENOSYS), the mode it gave stays: that is no failure. Answers 0, or the system's error number.
int settle_mode(int fd, mode_t mode);

// Every file the launcher saves (write_file_at and the writers built on it, a group of the player's
// files, the cached catalogue) is written while a SaveInProgress lives on the saving thread. The
// process ends or replaces itself only between saves: `hold_saves` waits for those in flight (at most
// `limit`; false when that passed first) and lets no new one begin until `release_saves`, so that an
// exit never leaves a save half done (a temporary beside the file, one key file of a pair).
class SaveInProgress {
  public:
    SaveInProgress();
    ~SaveInProgress();
    SaveInProgress(const SaveInProgress&) = delete;
    SaveInProgress& operator=(const SaveInProgress&) = delete;
};
bool hold_saves(std::chrono::milliseconds limit);
void release_saves();
// How long an exit waits for the saves in flight: a save is a small file on a local disk, but a
// stalled disk must not keep the launcher from ending.
inline constexpr std::chrono::seconds SAVE_WAIT_LIMIT{10};

// Writes to a temporary sibling, flushes it and renames it over `path`, so a crash or a full disk
// never leaves a half-written file. The file gets `mode` whatever the umask (callers that replace a
// file pass that file's mode), as `settle_mode` gives it.
Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode = 0644);
// The same without waiting for the disk: a reader still sees the old file or the new one whole, and
// a journalled file system commits the rename after the renames made before it. For records that the
// next run checks anyway, where a flush would wait for every file written before (ext4 commits the
// data of files renamed into place with it).
Status replace_file(const fs::path& path, std::string_view data, mode_t mode = 0644);
// The same from a folder handle (`at`, or AT_FDCWD with a path as `name`): the temporary sibling
// "{stem}.tmp-{pid}-{8 hex digits}" (`sibling_stem`) is created exclusively, never through a link, and
// renamed over `name`, replacing the entry itself. `flush` waits for the disk as write_file_atomic does.
// `shown` names the file in error texts.
Status write_file_at(int at, const std::string& name, std::string_view shown, std::string_view data,
                     mode_t mode = 0644, bool flush = true);
// Only the first half of that: writes the temporary sibling (exclusively, never through a link, flushed
// when `flush`) and answers its name, for a caller that puts it in place itself. A failure leaves
// nothing behind.
Result<std::string> write_temp_sibling_at(int at, const std::string& name, std::string_view shown,
                                          std::string_view data, mode_t mode = 0644, bool flush = true);
// The suffix of such a temporary sibling: ".tmp-{pid}-{8 random hex digits}".
std::string temp_suffix();

// The longest suffix the launcher adds to a file's name for a sibling of its own: temporaries
// (".tmp-{pid}-{hex}", ".vornaupd") and old copies (".old").
inline constexpr std::size_t SIBLING_SUFFIX_MAX = 32;
// The name such a sibling of `name` (its last '/'-separated piece) starts with. A name is at most
// 255 bytes, and a legal name of 247 bytes plus a suffix would not be one: a name too long to take
// SIBLING_SUFFIX_MAX more bytes gives its first bytes (cut at a character's start) followed by '~'
// and 16 hex digits of its SHA-256, so each name still has a stem of its own and every sweep finds
// the siblings of a name again.
std::string sibling_stem(std::string_view name);
// The process id in the name of such a temporary sibling ("{name}.tmp-{pid}-{8 hex digits}"); none
// for any other name. A writer killed before its rename leaves one behind.
std::optional<int> replace_temp_owner(std::string_view file_name);
// A process id written in decimal in a temporary's name (no sign, no leading zero); none otherwise.
std::optional<int> parse_process_id(std::string_view digits);

// A path that comes from outside (catalogue, manifest, state file, LAN request, server answer):
// '/'-separated, relative, no empty piece, no "." or ".." piece, no drive letter, no backslash or
// colon, no control character.
bool is_safe_relative_path(std::string_view path);

// Joins a checked '/'-separated relative path onto a folder.
fs::path join_relative(const fs::path& base, std::string_view relative);

// Moves `from` to `to` without ever replacing an existing file: when `to` is taken, the first free
// numbered sibling ("name.1.ext", "name.2.ext", ...) is used. Answers the path actually used.
Result<fs::path> move_noreplace(const fs::path& from, const fs::path& to);
// The same between folder handles (or AT_FDCWD with paths): the entry `from` itself is moved, whatever
// it is (a rename never follows a link). Answers the name actually used in `to_dir`.
Result<std::string> move_noreplace_at(int from_dir, const std::string& from, int to_dir,
                                      const std::string& to, std::string_view shown);

// The entry's own metadata (a link is not followed); none when it is missing.
std::optional<struct stat> entry_info(int dir, const std::string& name);
bool regular_file_at(int dir, const std::string& name);
bool folder_at(int dir, const std::string& name);

// Sets the times of a regular file (now when `times` is null), never through a link.
bool set_times_at(int dir, const std::string& name, const struct timespec* times = nullptr);
// Sets only the last-write time of a regular file to `when`, never through a link (a date ahead of the
// clock put back to the clock's now).
bool set_modified_at(int dir, const std::string& name, std::chrono::system_clock::time_point when);

// Renames the entry `from` to `to` unless `to` is taken (renameat2 RENAME_NOREPLACE; on file systems
// without it, a look first). False with the reason in `err` otherwise (EEXIST when taken).
bool rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to, int& err);
// Swaps two existing entries in one step (renameat2 RENAME_EXCHANGE): each name then holds what the
// other held, and neither is ever missing. False with the reason in `err` otherwise (EINVAL or ENOSYS
// where the file system cannot).
bool exchange_entries(int a_dir, const std::string& a, int b_dir, const std::string& b, int& err);

// Creates `path` and whichever of its parents are missing, each new folder 0700 whatever the umask
// (as XDG asks of what a program makes for the user: nobody else enters it). Folders that exist keep
// their mode.
Status create_folders(const fs::path& path);

// The same for game content outside the game folder (a Steam library's compatibility data): each
// new folder takes `content_folder_mode` (and a setgid parent's group), as `settle_mode` gives it.
Status create_content_folders(const fs::path& path);

// The user's own private folder at `path`, created as create_folders does when missing. A link there
// (a data folder the player keeps with the dotfiles, a relative link included) is followed, and the
// folder it leads to is answered instead: each link lies in a folder no other user can change, and
// the folder at its end passes the checks as any other. Answered only when it is a folder of this
// user's that nobody else may enter (one of this user's that others could enter is made 0700),
// inside a folder that no other user can change (owned by this user or root, and not writable by
// everyone unless sticky), so that nobody can put a folder of theirs in its place. The refusal names
// the folder and why: "{path} is not used: {why}" ("it leads to {target}, which belongs to another
// user").
Result<fs::path> private_folder(const fs::path& path);

// ASCII-only letter folding (A-Z to a-z), as the game folder's names are compared.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Finds an entry of `dir` whose name equals `name` ignoring ASCII case; an exact match wins.
std::optional<fs::path> find_child_icase(const fs::path& dir, std::string_view name);

// Resolves a '/'-separated relative path piece by piece, ignoring ASCII case at each level. Pieces
// that do not exist keep the given spelling.
fs::path resolve_icase(const fs::path& base, std::string_view relative);

// The system's text for an error code ("No such file or directory"), in English whatever the locale
// (vorna/c_locale.hpp).
std::string system_error_text(int err);
// The text of an error code: the system's, in English, for the errno values of the standard library's
// generic and system categories; any other category's own text.
std::string error_code_text(const std::error_code& ec);
// What a caught exception says, with the system's words in English: a std::system_error (and so a
// std::filesystem::filesystem_error) of an errno value carries them in the locale of the moment.
std::string exception_text(const std::exception& e);

// The reason alone of an error text that the file helpers begin with the file's name ("{shown}: {why}"
// gives "{why}"); any other text as it is.
std::string bare_reason(std::string_view error, std::string_view shown);

} // namespace vorna
