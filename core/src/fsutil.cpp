#include "vorna/fsutil.hpp"

#include "vorna/c_locale.hpp"
#include "vorna/clock.hpp"
#include "vorna/hash.hpp"
#include "vorna/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <random>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vorna {

std::string system_error_text(int err) {
    return ::strerror_l(err, c_locale());
}

std::string error_code_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return system_error_text(ec.value());
    return ec.message();
}

std::string exception_text(const std::exception& e) {
    std::string text = e.what();
    const auto* failure = dynamic_cast<const std::system_error*>(&e);
    if (!failure) return text;
    // The text holds the code's message as it read when thrown: at its end ("{what}: {message}"), or
    // before the paths of a file-system error ("filesystem error: {what}: {message} [{path}]").
    const std::string local = failure->code().message(), plain = error_code_text(failure->code());
    if (local.empty() || local == plain) return text;
    const auto at = text.ends_with(local) ? text.size() - local.size() : text.find(local);
    if (at != std::string::npos) text.replace(at, local.size(), plain);
    return text;
}

std::string bare_reason(std::string_view error, std::string_view shown) {
    if (error.size() > shown.size() + 1 && error.starts_with(shown) && error.substr(shown.size(), 2) == ": ")
        error.remove_prefix(shown.size() + 2);
    return std::string(error);
}

Result<std::string> read_file(const fs::path& path) {
    return read_file(path, std::numeric_limits<std::size_t>::max());
}

Result<UniqueFd> open_regular_file(int at, const char* name, std::string_view shown, bool follow_links) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    UniqueFd fd(::openat(at, name, flags));
    if (!fd) return fail(std::string(shown) + ": " + system_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(std::string(shown) + ": " + system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(std::string(shown) + ": not a regular file");
    return fd;
}

Result<std::string> read_open_file(int fd, std::string_view shown, std::size_t max_bytes) {
    const auto too_long = [&] {
        return fail(std::string(shown) + ": longer than " + std::to_string(max_bytes) + " bytes");
    };
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_long();
        // The size is only a hint: the file may grow or shrink while it is read.
        out.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 64u << 20));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(shown) + ": " + system_error_text(errno));
        }
        if (n == 0) break;
        if (static_cast<size_t>(n) > max_bytes - out.size()) return too_long();
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    auto fd = open_regular_file(AT_FDCWD, path.c_str(), path.native());
    if (!fd) return fail(fd.error());
    return read_open_file(fd->get(), path.native(), max_bytes);
}

std::optional<fs::path> absolute_path_of(std::string_view text) {
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) return std::nullopt;
    return fs::path(std::string(text));
}

FileStamp file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    FileStamp out;
    out.exists = true;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_ns = unix_nanoseconds(st.st_mtim);
    out.ctime_ns = unix_nanoseconds(st.st_ctim);
    return out;
}

std::optional<int> parse_process_id(std::string_view digits) {
    // Nine digits at most: every id fits, and the number cannot overflow.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0') return std::nullopt;
    int pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

std::optional<int> replace_temp_owner(std::string_view name) {
    // "{name}.tmp-{pid}-{8 hex digits}", as temp_suffix makes them.
    constexpr std::string_view MARK = ".tmp-";
    if (name.size() < MARK.size() + 11) return std::nullopt;
    const std::string_view hex = name.substr(name.size() - 8);
    if (!is_lower_hex(hex)) return std::nullopt;
    name.remove_suffix(8);
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    const std::size_t mark = name.rfind(MARK);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    return parse_process_id(name.substr(mark + MARK.size()));
}

std::string temp_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned long>(::getpid())};
    char buf[40];
    std::snprintf(buf, sizeof buf, ".tmp-%d-%08llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return buf;
}

std::string sibling_stem(std::string_view name) {
    constexpr std::size_t NAME_MAX_BYTES = 255;
    constexpr std::size_t MARK_BYTES = 1 + 16; // '~' and the digest's first 8 bytes in hex
    const std::size_t slash = name.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view last = name.substr(start);
    if (last.size() + SIBLING_SUFFIX_MAX <= NAME_MAX_BYTES) return std::string(name);
    std::size_t keep = NAME_MAX_BYTES - SIBLING_SUFFIX_MAX - MARK_BYTES;
    // Not inside a UTF-8 sequence: the stem stays text where the name was.
    while (keep > 0 && (static_cast<unsigned char>(last[keep]) & 0xc0) == 0x80)
        --keep;
    const Digest d = sha256(last);
    std::string out(name.substr(0, start));
    out += last.substr(0, keep);
    out += '~';
    out += to_hex(d.data(), 8);
    return out;
}

mode_t content_file_mode() {
    return ((0666 & ~players_umask()) | S_IRUSR | S_IWUSR) & ~S_IWOTH;
}

mode_t content_folder_mode() {
    return ((0777 & ~players_umask()) | S_IRWXU) & ~S_IWOTH;
}

int settle_mode(int fd, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    // A folder made in a setgid folder is setgid too (the kernel's doing): its files keep the group.
    if (S_ISDIR(st.st_mode)) mode |= st.st_mode & S_ISGID;
    if ((st.st_mode & 07777) == mode) return 0;
    if (::fchmod(fd, mode) == 0) return 0;
    const int err = errno;
    // A file system without modes (or one that lets only the disk's owner set them) keeps its own.
    if (err == EPERM || err == EACCES || err == EOPNOTSUPP || err == ENOSYS) return 0;
    return err;
}

Result<std::string> write_temp_sibling_at(int at, const std::string& name, std::string_view shown,
                                          std::string_view data, mode_t mode, bool flush) {
    std::string tmp = sibling_stem(name) + temp_suffix();
    const auto failed = [&](int err) { return fail(std::string(shown) + ": " + system_error_text(err)); };
    // Exclusive: a link or anything else already at the temporary's name is never written through.
    int fd = ::openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return failed(errno);
    // The mode asked for, whatever the umask: a rewritten file keeps its own.
    if (const int e = settle_mode(fd, mode); e != 0) {
        ::close(fd);
        ::unlinkat(at, tmp.c_str(), 0);
        return failed(e);
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlinkat(at, tmp.c_str(), 0);
            return failed(e);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if ((flush && ::fsync(fd) != 0) || ::close(fd) != 0) {
        int e = errno;
        ::unlinkat(at, tmp.c_str(), 0);
        return failed(e);
    }
    return tmp;
}

namespace {
std::shared_timed_mutex& save_gate() {
    static std::shared_timed_mutex gate;
    return gate;
}
// Saves nest (a group of files written one by one): only the outermost takes the gate.
thread_local int t_save_depth = 0;
} // namespace

SaveInProgress::SaveInProgress() {
    if (t_save_depth++ == 0) save_gate().lock_shared();
}

SaveInProgress::~SaveInProgress() {
    if (--t_save_depth == 0) save_gate().unlock_shared();
}

bool hold_saves(std::chrono::milliseconds limit) {
    return save_gate().try_lock_for(limit);
}

void release_saves() {
    save_gate().unlock();
}

Status write_file_at(int at, const std::string& name, std::string_view shown, std::string_view data,
                     mode_t mode, bool flush) {
    const SaveInProgress saving;
    auto tmp = write_temp_sibling_at(at, name, shown, data, mode, flush);
    if (!tmp) return fail(tmp.error());
    if (::renameat(at, tmp->c_str(), at, name.c_str()) != 0) {
        int e = errno;
        ::unlinkat(at, tmp->c_str(), 0);
        return fail(std::string(shown) + ": " + system_error_text(e));
    }
    return {};
}

Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
    return write_file_at(AT_FDCWD, path.native(), path.native(), data, mode, true);
}

Status replace_file(const fs::path& path, std::string_view data, mode_t mode) {
    return write_file_at(AT_FDCWD, path.native(), path.native(), data, mode, false);
}

bool is_safe_relative_path(std::string_view path) {
    if (path.empty()) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string_view piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

fs::path join_relative(const fs::path& base, std::string_view relative) {
    // Put together as text and made a path once: appending piece by piece splits the path again at
    // every piece, which a sync of many files pays per file.
    std::string out = base.native();
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        if (slash > start) {
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(relative.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return fs::path(std::move(out));
}

std::optional<struct stat> entry_info(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

bool regular_file_at(int dir, const std::string& name) {
    const auto st = entry_info(dir, name);
    return st && S_ISREG(st->st_mode);
}

bool folder_at(int dir, const std::string& name) {
    const auto st = entry_info(dir, name);
    return st && S_ISDIR(st->st_mode);
}

bool set_times_at(int dir, const std::string& name, const struct timespec* times) {
    return regular_file_at(dir, name) && ::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_modified_at(int dir, const std::string& name, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    return set_times_at(dir, name, times);
}

bool rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to, int& err) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
        return true;
    err = errno;
    if (err != EINVAL && err != ENOSYS) return false;
#endif
    // File systems without RENAME_NOREPLACE: a taken name (of any kind) is never replaced.
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
        return false;
    }
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return true;
    err = errno;
    return false;
}

bool exchange_entries(int a_dir, const std::string& a, int b_dir, const std::string& b, int& err) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, a_dir, a.c_str(), b_dir, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0)
        return true;
    err = errno;
#else
    err = ENOSYS;
#endif
    return false;
}

Result<std::string> move_noreplace_at(int from_dir, const std::string& from, int to_dir,
                                      const std::string& to, std::string_view shown) {
    int err = 0;
    if (rename_noreplace(from_dir, from, to_dir, to, err)) return to;
    const auto failed = [&](int e) { return fail(std::string(shown) + ": " + system_error_text(e)); };
    if (err != EEXIST && err != ENOTEMPTY) return failed(err);
    // "name.ext" becomes "name.1.ext", "name.2.ext" ... in the same folder.
    const std::size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : to.substr(0, slash + 1);
    const fs::path leaf(to.substr(folder.size()));
    const std::string stem = leaf.stem().string();
    const std::string ext = leaf.extension().string();
    for (int n = 1; n < 10000; ++n) {
        std::string candidate = folder + stem + "." + std::to_string(n) + ext;
        if (rename_noreplace(from_dir, from, to_dir, candidate, err)) return candidate;
        if (err != EEXIST && err != ENOTEMPTY) return failed(err);
    }
    return failed(EEXIST);
}

Result<fs::path> move_noreplace(const fs::path& from, const fs::path& to) {
    auto moved = move_noreplace_at(AT_FDCWD, from.native(), AT_FDCWD, to.native(), from.native());
    if (!moved) return fail(moved.error());
    return fs::path(std::move(*moved));
}

namespace {

// The missing part of the path, deepest first, then made from the top down with `mode` (a folder
// that another makes meanwhile is judged by whoever uses it); `settle` gives each new one its mode.
Status make_missing_folders(const fs::path& path, mode_t mode,
                            const std::function<void(const fs::path&)>& settle) {
    std::vector<fs::path> missing;
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        if (errno != ENOENT) return fail(p.string() + ": " + system_error_text(errno));
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno == EEXIST) continue;
            return fail(it->string() + ": " + system_error_text(errno));
        }
        settle(*it);
    }
    return {};
}

} // namespace

Status create_content_folders(const fs::path& path) {
    const mode_t mode = content_folder_mode();
    return make_missing_folders(path, mode, [&](const fs::path& made) {
        UniqueFd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd) (void)settle_mode(fd.get(), mode);
    });
}

Status create_folders(const fs::path& path) {
    // A umask may take the owner's own bits too; never more than 0700 in between.
    return make_missing_folders(path, 0700, [](const fs::path& made) { (void)::chmod(made.c_str(), 0700); });
}

namespace {

// Whether a folder may hold a private folder of this user's: nobody else can replace what lies in it
// (owned by this user or root, and not writable by everyone unless sticky). Answers why not.
std::optional<std::string> open_to_others(const fs::path& parent) {
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0) return parent.string() + ": " + system_error_text(errno);
    if (up.st_uid != ::getuid() && up.st_uid != 0) return parent.string() + " belongs to another user";
    if ((up.st_mode & S_IWOTH) && !(up.st_mode & S_ISVTX))
        return parent.string() + " can be changed by every user";
    return std::nullopt;
}

// Links are followed hop by hop: a link lives in a folder whose owner could point it elsewhere.
constexpr int LINK_HOPS_MAX = 32;

} // namespace

Result<fs::path> private_folder(const fs::path& path) {
    const auto refuse = [&](const std::string& why) { return fail(path.string() + " is not used: " + why); };
    // A link the player made (a data folder kept with the dotfiles) is followed; every folder that
    // holds a link on the way, and the folder it leads to, pass the checks below.
    fs::path real = path;
    for (int hop = 0;; ++hop) {
        struct stat st {};
        if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        if (hop == LINK_HOPS_MAX) return refuse("it is a link that leads nowhere");
        if (auto why = open_to_others(real.parent_path())) return refuse(*why);
        std::error_code ec;
        const fs::path target = fs::read_symlink(real, ec);
        // A relative link is read from where its folder really lies (".." included).
        const fs::path from = target.is_absolute() ? fs::path() : fs::canonical(real.parent_path(), ec);
        if (ec || target.empty()) return refuse(system_error_text(ec ? ec.value() : ENOENT));
        real = target.is_absolute() ? target : from / target;
    }
    const bool linked = real != path;
    std::string led = linked ? "it leads to " + real.string() + ", which " : std::string("it ");
    if (auto made = create_folders(real); !made)
        return refuse(led + "cannot be created (" + made.error() + ")");
    if (linked) {
        std::error_code ec;
        if (fs::path canon = fs::canonical(real, ec); !ec) real = std::move(canon);
        led = "it leads to " + real.string() + ", which ";
    }
    // Whoever may change the folder above could swap this one for theirs at any time.
    if (auto why = open_to_others(real.parent_path())) return refuse(*why);
    UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (::lstat(real.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(led + "is a link");
        if (err == ENOTDIR) return refuse(led + "is not a folder");
        return refuse(system_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(system_error_text(errno));
    if (st.st_uid != ::getuid()) return refuse(led + "belongs to another user");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return refuse(led + "cannot be made private (" + system_error_text(errno) + ")");
    // Used where it lies: nothing later goes through the link again.
    return real;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<fs::path> find_child_icase(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    fs::path exact = dir / std::string(name);
    if (fs::exists(fs::symlink_status(exact, ec))) return exact;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
        if (iequals_ascii(entry.path().filename().string(), name)) return entry.path();
    }
    return std::nullopt;
}

fs::path resolve_icase(const fs::path& base, std::string_view relative) {
    fs::path out = base;
    bool exists = true;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        if (slash > start) {
            std::string_view piece = relative.substr(start, slash - start);
            if (exists) {
                if (auto found = find_child_icase(out, piece)) {
                    out = *found;
                } else {
                    exists = false;
                    out /= std::string(piece);
                }
            } else {
                out /= std::string(piece);
            }
        }
        start = slash + 1;
    }
    return out;
}

} // namespace vorna
