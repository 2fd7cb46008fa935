// Linux implementation of the operating-system layer.
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/text.hpp"
#include "vorna/vdf.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna {

namespace {

// An environment variable that names an absolute path (XDG ignores relative ones).
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

// Decodes the value of one user-dirs.dirs line: a quoted text, "$HOME" at its start standing for
// the home folder, backslash escaping the next character.
std::optional<fs::path> user_dirs_value(std::string_view raw, const fs::path& home) {
    raw = trim_ascii_ws(raw);
    if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
    std::string value;
    size_t i = 1;
    bool closed = false;
    for (; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    if (!closed) return std::nullopt;
    if (value.find('\0') != std::string::npos) return std::nullopt; // names no path
    if (value.rfind("$HOME", 0) == 0) {
        std::string rest = value.substr(5);
        if (!rest.empty() && rest[0] != '/') return std::nullopt;
        while (!rest.empty() && rest[0] == '/')
            rest.erase(0, 1);
        return rest.empty() ? home : home / rest;
    }
    return absolute_path_of(value);
}

bool is_private_dir_of_mine(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

fs::path steam_home_link() {
    auto home = home_dir();
    return home ? *home / ".steam" : fs::path();
}

// Steam's own registry on Linux: ~/.steam/registry.vdf, with the current user's keys under
// Registry/HKCU.
std::optional<VdfNode> read_steam_registry() {
    fs::path dir = steam_home_link();
    if (dir.empty()) return std::nullopt;
    auto doc = read_vdf_file(dir / "registry.vdf");
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

const VdfNode* valve_steam_key(const VdfNode& reg) {
    return reg.find({"Registry", "HKCU", "Software", "Valve", "Steam"});
}

// The system's small files (a process's files under /proc, the machine id): a few hundred bytes,
// except a command line, which may be long; one longer than this cap reads as empty (the process is
// then known by its short name alone).
constexpr std::size_t SYSTEM_FILE_MAX = 1u << 20;

std::string read_small_file(const fs::path& p) {
    auto r = read_file(p, SYSTEM_FILE_MAX);
    return r ? *r : std::string();
}

std::string base_name_any_separator(std::string_view path) {
    size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace

std::optional<fs::path> home_dir() {
    if (auto h = env_path("HOME")) return h;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/') {
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir() {
    if (auto p = env_path("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> local_app_data_dir() {
    if (auto p = env_path("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

// user-dirs.dirs holds a dozen lines; a larger one is not the file xdg-user-dirs writes.
constexpr std::size_t USER_DIRS_MAX = 1u << 20;

std::optional<fs::path> documents_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    if (auto cfg = roaming_app_data_dir()) {
        if (auto text = read_file(*cfg / "user-dirs.dirs", USER_DIRS_MAX)) {
            std::optional<fs::path> found;
            std::string_view all = *text;
            size_t start = 0;
            while (start < all.size()) {
                size_t end = all.find('\n', start);
                if (end == std::string_view::npos) end = all.size();
                std::string_view line = trim_ascii_ws(all.substr(start, end - start));
                start = end + 1;
                constexpr std::string_view KEY = "XDG_DOCUMENTS_DIR=";
                if (line.substr(0, KEY.size()) != KEY) continue;
                // The last assignment wins, as when the shell sources the file.
                if (auto v = user_dirs_value(line.substr(KEY.size()), *home)) found = v;
            }
            if (found) return found;
        }
    }
    return *home / "Documents";
}

fs::path temp_dir() {
    if (auto p = env_path("TMPDIR")) return *p;
    return "/tmp";
}

DataFolder data_dir() {
    if (auto roaming = roaming_app_data_dir()) return private_folder(*roaming / "VornaLauncher");
    // No home and no XDG folder: the per-user runtime folder is private by definition.
    if (auto runtime = runtime_dir()) return private_folder(*runtime / "VornaLauncher");
    // Last resort: this user's name in the temporary folder. Another user's folder there is refused,
    // never worked around with a fresh name each time (which would change with every call).
    return private_folder(temp_dir() / ("VornaLauncher-" + std::to_string(::getuid())));
}

std::optional<fs::path> runtime_dir() {
    auto runtime = env_path("XDG_RUNTIME_DIR");
    if (runtime && is_private_dir_of_mine(*runtime)) return runtime;
    return std::nullopt;
}

std::optional<fs::path> cache_dir() {
    if (auto p = env_path("XDG_CACHE_HOME")) return p;
    if (auto h = home_dir()) return *h / ".cache";
    return std::nullopt;
}

namespace {
// WebKit's own default names its folders after the program; they are named here whatever the
// program's file is called. The page's storage lives in the launcher's data folder: the folder an
// installed launcher's program lies in holds only what its setup put there.
constexpr const char* WEB_VIEW_FOLDER = "vorna-launcher";
constexpr const char* WEB_VIEW_DATA_FOLDER = "webview";
} // namespace

Result<fs::path> web_view_data_dir() {
    auto data = data_dir();
    if (!data) return fail(data.error());
    return private_folder(*data / WEB_VIEW_DATA_FOLDER);
}

Result<fs::path> web_view_cache_dir() {
    auto base = cache_dir();
    if (!base) return fail("no cache folder is known (HOME is not set)");
    return private_folder(*base / WEB_VIEW_FOLDER);
}

std::size_t adopt_old_web_view_data() {
    const auto local = local_app_data_dir();
    if (!local) return 0;
    const fs::path old = *local / WEB_VIEW_FOLDER;
    struct stat st {};
    // Only a real folder of this user's; nothing is followed through a link.
    if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
    auto now = web_view_data_dir();
    if (!now) return 0;
    std::size_t moved = 0;
    for (const char* name : OLD_WEB_VIEW_ENTRIES) {
        const fs::path from = old / name;
        if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        int err = 0;
        // What the new place holds already is newer: the old copy stays where it was (the uninstaller
        // takes it).
        if (rename_noreplace(AT_FDCWD, from.native(), AT_FDCWD, (*now / name).native(), err)) ++moved;
    }
    return moved;
}

std::optional<fs::path> steam_registry_steam_path() {
    auto reg = read_steam_registry();
    if (!reg) return std::nullopt;
    const VdfNode* key = valve_steam_key(*reg);
    if (!key) return std::nullopt;
    const VdfNode* v = key->child("SteamPath");
    if (!v || v->is_block) return std::nullopt;
    // A relative path would be taken from the launcher's working folder.
    return absolute_path_of(v->value);
}

std::vector<fs::path> steam_registry_install_paths() {
    return {};
}

std::optional<std::uint32_t> steam_registry_active_user() {
    auto reg = read_steam_registry();
    if (!reg) return std::nullopt;
    const VdfNode* key = valve_steam_key(*reg);
    if (!key) return std::nullopt;
    const VdfNode* v = key->find({"ActiveProcess", "ActiveUser"});
    if (!v || v->is_block) return std::nullopt;
    std::string_view s = v->value;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        n = n * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    if (n > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::vector<fs::path> default_steam_dirs() {
    std::vector<fs::path> out;
    if (auto home = home_dir()) {
        out.push_back(*home / ".steam" / "steam");
        out.push_back(*home / ".local" / "share" / "Steam");
        // Steam from Flatpak keeps its files in the application's own home (newer and older layouts),
        // Steam from Snap in the snap's common folder.
        const fs::path flatpak = *home / ".var" / "app" / "com.valvesoftware.Steam";
        out.push_back(flatpak / ".local" / "share" / "Steam");
        out.push_back(flatpak / "data" / "Steam");
        out.push_back(*home / "snap" / "steam" / "common" / ".local" / "share" / "Steam");
    }
    return out;
}

std::optional<fs::path> steam_app_documents_dir(const fs::path& library, std::uint32_t app_id) {
    fs::path users =
        resolve_icase(library, "steamapps/compatdata/" + std::to_string(app_id) + "/pfx/drive_c/users");
    std::error_code ec;
    if (!fs::is_directory(users, ec)) return std::nullopt;
    // Proton runs every game as "steamuser"; newer prefixes name the folder "Documents", older
    // ones "My Documents".
    for (const char* docs : {"steamuser/Documents", "steamuser/My Documents"}) {
        fs::path p = resolve_icase(users, docs);
        if (fs::is_directory(p, ec)) return p;
    }
    return std::nullopt;
}

Result<std::vector<ProcessNames>> list_processes() {
    DIR* d = ::opendir("/proc");
    if (!d) return fail(std::string("/proc: ") + system_error_text(errno));
    std::vector<ProcessNames> out;
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (!*name) continue;
        bool digits = true;
        for (const char* p = name; *p; ++p)
            digits = digits && *p >= '0' && *p <= '9';
        if (!digits) continue;
        fs::path dir = fs::path("/proc") / name;
        ProcessNames pn;
        pn.pid = std::atoi(name);
        std::string comm = read_small_file(dir / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        pn.comm = utf8_sanitize(comm);
        std::string cmdline = read_small_file(dir / "cmdline");
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        // Wine gives its programs their Windows path as argv[0], so both separators count.
        pn.argv0_name = utf8_sanitize(base_name_any_separator(argv0));
        if (pn.comm.empty() && pn.argv0_name.empty()) continue; // gone meanwhile
        out.push_back(std::move(pn));
    }
    ::closedir(d);
    return out;
}

ProcessStart process_start(int pid) {
    if (pid <= 0) return {};
    // Signal 0 only asks: a process of another user answers EPERM, and still exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return {};
    ProcessStart out{true, std::nullopt};
    // The start is the 22nd field of /proc/PID/stat, in clock ticks after the boot; the name in the
    // second field may hold spaces and parentheses, so the fields are counted after its last ')'.
    const std::string stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return out;
    std::size_t at = name_end + 1;
    for (int field = 3; field < 22 && at != std::string::npos; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos) return out;
    const unsigned long long ticks = std::strtoull(stat.c_str() + at + 1, nullptr, 10);
    const std::string system = read_small_file("/proc/stat");
    const std::size_t btime = system.find("\nbtime ");
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (btime == std::string::npos || hz <= 0) return out;
    const long long boot = std::strtoll(system.c_str() + btime + 7, nullptr, 10);
    // Read from text: a value no kernel gives (a boot before 1970, a start a century after it) leaves
    // the start unknown rather than wrapped.
    const double after_boot = static_cast<double>(ticks) / static_cast<double>(hz);
    constexpr double CENTURY_SECONDS = 100.0 * 365.25 * 86400;
    if (boot < 0 || boot > 4'000'000'000LL || !(after_boot >= 0 && after_boot < CENTURY_SECONDS)) return out;
    out.started = wall_time_from_unix(boot) + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  std::chrono::duration<double>(after_boot));
    return out;
}

int current_process_id() {
    return static_cast<int>(::getpid());
}

bool process_has_name(const ProcessNames& process, std::string_view exe_name) {
    if (iequals_ascii(process.comm, exe_name) || iequals_ascii(process.argv0_name, exe_name)) return true;
    // The kernel keeps 15 bytes of a process name; the cut may split a character, which the list
    // turned into U+FFFD, so the asked name's first 15 bytes are cleaned the same way.
    constexpr size_t COMM_BYTES = 15;
    return exe_name.size() > COMM_BYTES &&
           iequals_ascii(process.comm, utf8_sanitize(exe_name.substr(0, COMM_BYTES)));
}

std::optional<std::string> machine_id() {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto text = read_file(p, SYSTEM_FILE_MAX);
        if (!text) continue;
        std::string id(trim_ascii_ws(*text));
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // The kernel marks a file that was replaced or removed since the start.
    if (exe.string().ends_with(" (deleted)")) return std::nullopt;
    return exe;
}

namespace {
// Never destroyed: a thread that is not waited for may start a program while the process ends.
std::mutex& umask_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
std::optional<mode_t> g_players_umask; // guarded by umask_lock
} // namespace

void keep_files_private() {
    std::lock_guard guard(umask_lock());
    const mode_t players = ::umask(077);
    if (!g_players_umask) g_players_umask = players;
}

mode_t players_umask() {
    {
        std::lock_guard guard(umask_lock());
        if (g_players_umask) return *g_players_umask;
    }
    // Read, not set: a umask(2) call to look would change it for every thread for a moment.
    if (auto status = read_file("/proc/self/status", 1u << 20)) {
        const std::size_t at = status->find("\nUmask:");
        if (at != std::string::npos) {
            mode_t mask = 0;
            std::size_t i = at + 8;
            while (i < status->size() && ((*status)[i] == ' ' || (*status)[i] == '\t'))
                ++i;
            bool digits = false;
            for (; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i, digits = true)
                mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>((*status)[i] - '0'));
            if (digits) return mask & 0777;
        }
    }
    return 022;
}

void reset_players_umask_for_tests(mode_t mask) {
    std::lock_guard guard(umask_lock());
    g_players_umask.reset();
    ::umask(mask);
}

void with_players_umask(const std::function<void()>& start) {
    std::lock_guard guard(umask_lock());
    if (!g_players_umask) return start();
    ::umask(*g_players_umask);
    start();
    ::umask(077);
}

void flush_standard_output() {
    for (FILE* stream : {stdout, stderr}) {
        if (::ftrylockfile(stream) != 0) continue; // another thread is writing to it, or stuck doing so
        ::fflush_unlocked(stream);
        ::funlockfile(stream);
    }
}

void exit_now(int code) {
    // Never in the middle of a save: what another thread is writing is put in place first.
    (void)hold_saves(SAVE_WAIT_LIMIT);
    flush_standard_output();
    std::_Exit(code);
}

Status exec_program(const fs::path& program, const std::vector<std::string>& args) {
    if (args.empty()) return fail("no program name to start with");
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Older kernels: mark what /proc lists, one by one.
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return fail("cannot list the open descriptors: " + system_error_text(errno));
        const int own = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        ::closedir(d);
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // As at an exit: no save of another thread is cut off by the new image.
    const bool saves_held = hold_saves(SAVE_WAIT_LIMIT);
    flush_standard_output();
    int err = 0;
    with_players_umask([&] {
        ::execv(program.c_str(), argv.data());
        err = errno;
    });
    if (saves_held) release_saves();
    return fail("cannot start " + program.string() + ": " + system_error_text(err));
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Status random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("random: ") + system_error_text(errno));
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

} // namespace vorna
