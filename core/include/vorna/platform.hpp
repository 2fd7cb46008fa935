#pragma once
// The operating-system layer: known folders, Steam's own registry values, the process list, the
// machine id and random bytes. No code outside core/src/platform/ calls an OS-specific API; the
// Linux implementation follows the XDG conventions and reads Steam's files under ~/.steam.
#include "vorna/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// ---- known folders -------------------------------------------------------------------------

// The user's home folder ($HOME, else the password database); none when neither names one.
std::optional<fs::path> home_dir();

// Roaming application data: $XDG_CONFIG_HOME, default ~/.config.
std::optional<fs::path> roaming_app_data_dir();

// Local application data: $XDG_DATA_HOME, default ~/.local/share.
std::optional<fs::path> local_app_data_dir();

// The player's documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs, default ~/Documents.
std::optional<fs::path> documents_dir();

// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
fs::path temp_dir();

// The launcher's data folder: "VornaLauncher" in the roaming folder; without one, in the per-user
// runtime folder when that is private, else "VornaLauncher-<uid>" in the temporary folder. It is
// the user's private folder (`private_folder`: created 0700 with what is missing above it, this
// user's own, nobody else's to enter or to replace); a folder that is not, and cannot be made so, is
// neither read nor written, and the refusal is what the window tells the player.
using DataFolder = Result<fs::path>;
DataFolder data_dir();

// The web view's own folders, "webview" in the data folder and "vorna-launcher" in the cache folder,
// which hold the page's local storage and WebKit's caches: the user's private folders as `data_dir` is.
Result<fs::path> web_view_data_dir();
Result<fs::path> web_view_cache_dir();
// Older launchers kept the page's storage in "vorna-launcher" in the local data folder, where the
// setup installs the program: what WebKit made there (these folders) moves to `web_view_data_dir`
// once, before the web view starts. Answers how many moved.
inline constexpr const char* OLD_WEB_VIEW_ENTRIES[] = {"storage", "mediakeys"};
std::size_t adopt_old_web_view_data();

// $XDG_CACHE_HOME, default ~/.cache.
std::optional<fs::path> cache_dir();

// $XDG_RUNTIME_DIR when it names (absolutely) a folder of this user's that nobody else may enter;
// none otherwise.
std::optional<fs::path> runtime_dir();

// ---- Steam's registry values ---------------------------------------------------------------

// The current user's Steam installation folder (Valve's "SteamPath"); none when unknown.
std::optional<fs::path> steam_registry_steam_path();

// The machine-wide Steam installation folders (32-bit then 64-bit view of "InstallPath"). Linux
// has no machine-wide Steam keys: always empty there.
std::vector<fs::path> steam_registry_install_paths();

// The account number of the Steam user signed in to the running client ("ActiveUser"); none when
// the value is missing or not a 32-bit number. 0 means nobody is signed in.
std::optional<std::uint32_t> steam_registry_active_user();

// The fixed folders where Steam installs itself when nothing else says so, in order: the native
// installation's two names, then Steam from Flatpak and from Snap.
std::vector<fs::path> default_steam_dirs();

// The documents folder that a Windows game of Steam application `app_id` sees, inside the Steam
// library's compatibility prefix; none when the prefix does not exist. Windows has no prefix.
std::optional<fs::path> steam_app_documents_dir(const fs::path& library, std::uint32_t app_id);

// ---- processes -----------------------------------------------------------------------------

// One running process: the names it was started under (the kernel's short name and the file
// name of its first argument, either of which may be empty).
struct ProcessNames {
    int pid = 0;
    std::string comm;
    std::string argv0_name;
};

// A snapshot of the running processes; fails when the process list cannot be read at all.
Result<std::vector<ProcessNames>> list_processes();

// Whether the process was started under the program file name `exe_name`, ASCII letter case
// ignored. Either name counts: the kernel's short name, which Linux cuts to its first 15 bytes (a
// longer name matches on those), and the file name of the first argument after the last '/' or
// '\'. A Windows program under Wine or Proton shows both: its short name is the program's file
// name, its first argument the Windows path it was started under ("Z:\...\DOW2.exe",
// "C:\...\Vorna.exe").
bool process_has_name(const ProcessNames& process, std::string_view exe_name);

// Whether a process with the id `pid` exists (also one of another user, or one that ended and was
// not yet collected) and, when the system tells, when it started (wall clock, to about a second).
struct ProcessStart {
    bool running = false;
    std::optional<std::chrono::system_clock::time_point> started;
};
ProcessStart process_start(int pid);

// This process's id.
int current_process_id();

// ---- windows -------------------------------------------------------------------------------

// Finds a top-level window whose title is exactly `title` (its EWMH UTF-8 name, else its ICCCM
// name), restores it when it is minimised and asks the window manager to bring it to the front.
// Answers whether such a window was found, whatever the window manager then grants. Without a
// display (none named, or it cannot be opened) nothing is searched: false.
bool raise_window_by_title(std::string_view title);

// ---- the launcher's own program --------------------------------------------------------------

// The path of the running executable (the kernel's link /proc/self/exe); none when it cannot be
// read or the file was replaced or removed since the start.
std::optional<fs::path> executable_path();

// Ends the process with `code`: no unwinding, no waiting for threads, only for a save in flight
// (`hold_saves`, vorna/fsutil.hpp). Standard output and
// error are flushed first, each only when no other thread holds it (fflush(nullptr) would also wait
// for standard input, whose lock a thread blocked in reading it holds for as long as it waits).
[[noreturn]] void exit_now(int code);
// That flush alone.
void flush_standard_output();

// The launcher runs with the umask 077, so that whatever it and its web view's processes make (the
// web view's own folders below the launcher's, which WebKit makes as the umask lets it) is the
// player's alone, also when it was started with 0000; the programs it starts for the player (the
// game, the opener's browser or file manager, the installer, its own restart) get the player's umask
// back. `keep_files_private` is called once at start; `with_players_umask` runs a program start
// under the player's umask (the launcher's own files never depend on the umask: they are created
// with their modes, folders 0700).
void keep_files_private();
void with_players_umask(const std::function<void()>& start);
// The player's umask: the one the launcher was started with (before `keep_files_private`), or the
// process's own while that was never called (a test, a tool). What the launcher makes among the
// game's files takes it, as the player's other programs would (a shared library's group bits).
mode_t players_umask();
// Tests: forgets the umask `keep_files_private` kept and sets the process's umask to `mask`, so that a
// test of the two leaves the process as the tests after it (in the same process) expect it.
void reset_players_umask_for_tests(mode_t mask);

// Starts `program` in place of this process with `args` (the program name first), the environment
// kept. Every descriptor above 2 is marked close-on-exec first, so nothing of this image (the
// single-instance lock and socket, listening ports) leaks into the new one; the saves in flight end
// first and standard output and error are flushed, as by `exit_now`. Answers only on failure.
Status exec_program(const fs::path& program, const std::vector<std::string>& args);

// ---- files ---------------------------------------------------------------------------------

// Asks the system to start writing `length` bytes of an open file from `offset` to the disk now,
// without waiting for it. A hint: where it is not supported nothing happens.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// ---- machine and randomness ----------------------------------------------------------------

// The machine's stable id (/etc/machine-id), trimmed; none when it cannot be read.
std::optional<std::string> machine_id();

// Fills `out` with cryptographically strong random bytes.
Status random_bytes(void* out, std::size_t size);

// ---- what a crash report looks at ----------------------------------------------------------

// The Local Application Data folder that a Windows game of Steam application `app_id` sees, inside
// the library's compatibility prefix ("AppData/Local", in old prefixes "Local Settings/Application
// Data"); none when the prefix has none.
std::optional<fs::path> steam_app_local_app_data_dir(const fs::path& library, std::uint32_t app_id);

// The machine-wide program data folder ("C:\ProgramData") inside the same prefix; none when missing.
std::optional<fs::path> steam_app_program_data_dir(const fs::path& library, std::uint32_t app_id);

// The system's own program data folder (Windows: %ProgramData%). Linux has no counterpart: none.
std::optional<fs::path> program_data_dir();

// Why a program's output could not be had; `timed_out` when it was still running at its limit.
struct ProgramFailure {
    std::string text;
    bool timed_out = false;
};

// Runs `program` (looked up in the search path when it names no folder) with `args`, without a
// console window and with nothing on its standard input, and answers what it wrote to its standard
// output once that is closed and the program has ended. Its standard error is dropped and its exit
// status is not looked at. Fails when it cannot be started, its output cannot be read or is longer
// than `max_output` bytes, or it has not ended within `limit`; a program that is still running then
// is ended, with whatever it started meanwhile.
std::expected<std::string, ProgramFailure> run_program_output(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::chrono::milliseconds limit,
                                                              std::size_t max_output);

// An entry of a folder as its listing tells it: the name and whether it is a folder (a link to a
// folder is not one); `unknown` when the file system does not say, so that only the entry's own
// metadata can tell.
struct FolderEntry {
    enum class Kind : unsigned char { unknown, folder, other };
    std::string name;
    Kind kind = Kind::unknown;
};

// The entries of an open folder, without "." and "..", in the order of its listing; a listing that
// fails midway ends there.
std::vector<FolderEntry> read_folder_entries(int folder_fd);

// A system tool's console output as UTF-8 text. Windows tools write the console's OEM code page;
// Linux tools write UTF-8 already. Whatever does not decode becomes U+FFFD.
std::string console_output_to_utf8(std::string_view bytes);

} // namespace vorna
