#include "vorna/game_door.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vorna {

namespace fs = std::filesystem;

namespace {

// Folders a run over many files keeps open at once: the folders of the files in hand and their
// parents; far more than one folder's worth of consecutive files ever needs.
constexpr std::size_t KNOWN_FOLDERS = 32;
// Folders nested deeper than this are not entered when a tree is removed.
constexpr int TREE_DEPTH_MAX = 64;

std::string errno_text(std::string_view shown, int err) {
    return std::string(shown) + ": " + system_error_text(err);
}

// A relative path the door walks: no empty, "." or ".." piece and no leading '/'.
bool walkable(std::string_view relative) {
    if (relative.empty()) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view piece = relative.substr(start, slash - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

} // namespace

Status copy_file_contents(int in, int out, std::string_view shown) {
    bool kernel = true;
    std::vector<char> buf;
    for (;;) {
        if (kernel) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                return fail(errno_text(shown, errno));
            kernel = false;
            buf.resize(1u << 20);
        }
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(shown, errno));
        }
        if (n == 0) return {};
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno_text(shown, errno));
            }
            done += w;
        }
    }
}

namespace {

// `err` takes the first failure's error number, `where` the relative path it happened at.
bool remove_tree(int dir, const std::string& name, int depth, int& err, std::string& where) {
    auto failed = [&](int e, const std::string& at) {
        if (err == 0) err = e, where = at;
        return false;
    };
    if (depth > TREE_DEPTH_MAX) return failed(ELOOP, name);
    bool listable = false;
    UniqueFd folder = open_folder_at(dir, name.c_str(), false, listable);
    if (!folder) return failed(errno, name);
    for (const FolderEntry& e : list_folder_at(folder.get())) {
        if (::unlinkat(folder.get(), e.name.c_str(), 0) == 0) continue;
        const int e1 = errno;
        if (e1 == EISDIR || e1 == EPERM) {
            std::string below;
            int sub = 0;
            if (!remove_tree(folder.get(), e.name, depth + 1, sub, below) && e1 == EPERM && sub == ENOTDIR)
                sub = EPERM; // a file that may not be deleted, not a folder
            if (sub != 0) (void)failed(sub, name + "/" + below);
        } else {
            (void)failed(e1, name + "/" + e.name);
        }
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return true;
    return failed(errno, name);
}

} // namespace

// ---- the door -----------------------------------------------------------------------------------

GameDoor::GameDoor(fs::path game) : game_(std::move(game)) {}

std::string GameDoor::shown(std::string_view relative) const {
    std::string out = game_.native();
    if (relative.empty()) return out;
    if (!out.empty() && out.back() != '/') out += '/';
    out += relative;
    return out;
}

void GameDoor::forget() {
    known_.clear();
}

void GameDoor::removed(std::string_view relative) {
    auto below = [relative](const std::string& r) {
        return r == relative ||
               (r.size() > relative.size() && r.starts_with(relative) && r[relative.size()] == '/');
    };
    std::erase_if(known_, [&](const Known& k) { return below(k.relative); });
    std::erase_if(opened_, [&](const auto& entry) { return below(entry.first); });
}

void GameDoor::remember(std::string relative, NameMatch match, FolderHandle folder) {
    if (known_.size() >= KNOWN_FOLDERS) known_.erase(known_.begin());
    known_.push_back({std::move(relative), match, std::move(folder)});
}

Result<FolderHandle> GameDoor::root() {
    if (root_) return root_;
    // A job holding the game folder reaches it through the hold's handle: the same folder for all of
    // its work, wherever the path leads meanwhile.
    if (FolderHandle held = held_game_folder(game_)) {
        root_ = std::move(held);
        return root_;
    }
    bool listable = false;
    // The game folder's own path is the player's choice: a link there is followed. It is never made
    // here: a folder that is gone (moved, unmounted) stays gone.
    UniqueFd fd = open_folder_at(AT_FDCWD, game_.c_str(), true, listable);
    if (!fd) {
        error_ = errno;
        return fail(errno_text(game_.native(), error_));
    }
    root_ = std::make_shared<const UniqueFd>(std::move(fd));
    return root_;
}

void GameDoor::note_identity(const std::string& relative, NameMatch match, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) opened_.try_emplace(relative, Opened{match, st.st_dev, st.st_ino});
}

Status GameDoor::same_folders() const {
    if (auto there = held_folder_still_there(game_); !there) return there;
    // Each folder opened, walked to again from the game folder: one moved aside or replaced since is
    // another folder now.
    GameDoor again(game_);
    for (const auto& [relative, seen] : opened_) {
        auto folder = again.folder(relative, seen.match);
        struct stat st {};
        if (!folder || ::fstat((*folder)->get(), &st) != 0 || st.st_dev != seen.device ||
            st.st_ino != seen.inode)
            return fail(std::string(GAME_FOLDER_MOVED));
    }
    return {};
}

Result<FolderHandle> GameDoor::folder(std::string_view relative, NameMatch match, bool create) {
    if (!walkable(relative)) {
        error_ = EINVAL;
        return fail(shown(relative) + ": not a path inside the game folder");
    }
    if (relative.empty()) return root();
    // The deepest folder on the way that is open already.
    FolderHandle at;
    std::size_t done = 0;
    for (auto it = known_.rbegin(); it != known_.rend(); ++it) {
        const std::string& k = it->relative;
        if (it->match != match || k.size() <= done) continue;
        if (relative == k) {
            FolderHandle hit = it->folder;
            if (it != known_.rbegin()) { // the most recently used goes last
                Known moved = std::move(*it);
                known_.erase(std::next(it).base());
                known_.push_back(std::move(moved));
            }
            return hit;
        }
        if (relative.size() > k.size() && relative.starts_with(k) && relative[k.size()] == '/') {
            at = it->folder;
            done = k.size() + 1;
        }
    }
    if (!at) {
        auto r = root();
        if (!r) return r;
        at = *r;
    }
    while (done < relative.size()) {
        std::size_t end = relative.find('/', done);
        if (end == std::string_view::npos) end = relative.size();
        std::string name(relative.substr(done, end - done));
        bool listable = false;
        UniqueFd fd = open_folder_at(at->get(), name.c_str(), false, listable);
        if (!fd && errno == ENOENT && match == NameMatch::ascii_case) {
            if (auto other = find_name_icase_at(at->get(), name); other && *other != name) {
                name = std::move(*other);
                fd = open_folder_at(at->get(), name.c_str(), false, listable);
            } else {
                errno = ENOENT;
            }
        }
        if (!fd && errno == ENOENT && create) {
            const mode_t mode = content_folder_mode();
            const bool made = ::mkdirat(at->get(), name.c_str(), mode) == 0;
            if (made || errno == EEXIST) fd = open_folder_at(at->get(), name.c_str(), false, listable);
            // Game content, whatever the launcher's own umask: the player's umask for owner and
            // group (a shared library's group writes too), the setgid bit and group of a shared
            // library kept, nobody else writing; a disk without modes keeps its own.
            if (made && fd && listable) (void)settle_mode(fd.get(), mode);
        }
        if (!fd) {
            error_ = errno;
            return fail(errno_text(shown(relative.substr(0, end)), error_));
        }
        at = std::make_shared<const UniqueFd>(std::move(fd));
        std::string walked(relative.substr(0, end));
        note_identity(walked, match, at->get());
        remember(std::move(walked), match, at);
        done = end + 1;
    }
    return at;
}

Result<DoorPlace> GameDoor::place(std::string_view relative, NameMatch match, bool create_parents) {
    if (relative.empty() || !walkable(relative)) {
        error_ = EINVAL;
        return fail(shown(relative) + ": not a path inside the game folder");
    }
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    auto folder_handle = folder(parent, match, create_parents);
    if (!folder_handle) return fail(folder_handle.error());
    std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (match == NameMatch::ascii_case) {
        if (auto found = find_name_icase_at((*folder_handle)->get(), name)) name = std::move(*found);
    }
    return DoorPlace{std::move(*folder_handle), std::move(name), shown(relative)};
}

// ---- chores ------------------------------------------------------------------------------------

std::string not_removed_text(const std::vector<std::string>& failures) {
    return "could not remove " + joined_first(failures, 5);
}

std::string not_moved_text(const std::vector<std::string>& failures) {
    return "could not put aside " + joined_first(failures, 5);
}

FileRemoval delete_game_file(GameDoor& door, std::string_view relative, NameMatch match, std::string* why) {
    const auto left = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return FileRemoval::left;
    };
    auto at = door.place(relative, match);
    // A missing folder on the way means a missing file; a link or a file there means something stays.
    if (!at) {
        if (door.last_error() == ENOENT) return FileRemoval::missing;
        return left(door.last_error() == ELOOP || door.last_error() == ENOTDIR
                        ? "a link or a file lies on the way"
                        : system_error_text(door.last_error()));
    }
    const auto st = entry_info(at->dir(), at->name);
    if (!st) return FileRemoval::missing;
    if (!S_ISREG(st->st_mode))
        return left(S_ISDIR(st->st_mode) ? "a folder stands there" : "it is no regular file");
    if (::unlinkat(at->dir(), at->name.c_str(), 0) == 0) return FileRemoval::deleted;
    return left(system_error_text(errno));
}

std::size_t remove_emptied_folders(GameDoor& door, std::string_view relative_file) {
    std::size_t removed = 0;
    std::string_view folder = relative_file;
    for (;;) {
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string_view::npos) return removed;
        folder = folder.substr(0, slash);
        // The launcher's records and cache stay, and so do the mod's own folders at the top of the game
        // folder (the game and the add-ons look for them; the removal of the mod takes them whole).
        if (folder.find('/') == std::string_view::npos &&
            std::any_of(MOD_FOLDERS.begin(), MOD_FOLDERS.end(),
                        [&](std::string_view name) { return iequals_ascii(name, folder); }))
            return removed;
        const std::string_view top = folder.substr(0, folder.find('/'));
        if (top == ".vorna_launcher" || top == ".vorna_cache") return removed;
        auto at = door.place(folder, NameMatch::exact);
        // Only a folder goes, and only an empty one: rmdir refuses anything else.
        if (!at || !folder_at(at->dir(), at->name) ||
            ::unlinkat(at->dir(), at->name.c_str(), AT_REMOVEDIR) != 0)
            return removed;
        door.removed(folder);
        ++removed;
    }
}

bool move_game_file(GameDoor& door, std::string_view from, NameMatch match, std::string_view to,
                    std::string* why) {
    auto at = door.place(from, match);
    if (!at || !regular_file_at(at->dir(), at->name)) return false;
    auto into = door.place(to, NameMatch::exact, true);
    if (!into) {
        if (why) *why = into.error();
        return false;
    }
    auto moved = move_noreplace_at(at->dir(), at->name, into->dir(), into->name, at->shown);
    if (!moved && why) *why = bare_reason(moved.error(), at->shown);
    return moved.has_value();
}

Result<std::string> read_game_file(GameDoor& door, std::string_view relative, NameMatch match,
                                   std::size_t max_bytes) {
    auto at = door.place(relative, match);
    if (!at) return fail(at.error());
    return read_regular_at(at->dir(), at->name, at->shown, max_bytes);
}

// ---- entries ------------------------------------------------------------------------------------

UniqueFd open_folder_at(int at, const char* name, bool follow, bool& listable) {
    const int nofollow = follow ? 0 : O_NOFOLLOW;
    listable = true;
    UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | nofollow));
    if (fd || errno != EACCES) return fd;
    listable = false;
    fd = UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))) { // a link's own handle
        fd.reset();
        errno = ELOOP;
    }
    return fd;
}

std::vector<FolderEntry> list_folder_at(int dir) {
    // Listed from the start, whoever read the handle before.
    if (::lseek(dir, 0, SEEK_SET) != 0) return {};
    return read_folder_entries(dir);
}

std::optional<std::string> find_name_icase_at(int dir, std::string_view name) {
    std::string exact(name);
    if (entry_info(dir, exact)) return exact;
    for (FolderEntry& e : list_folder_at(dir))
        if (iequals_ascii(e.name, name)) return std::move(e.name);
    return std::nullopt;
}

Result<UniqueFd> open_regular_at(int dir, const std::string& name, std::string_view shown) {
    return open_regular_file(dir, name.c_str(), shown, false);
}

Result<std::string> read_regular_at(int dir, const std::string& name, std::string_view shown,
                                    std::size_t max_bytes) {
    auto fd = open_regular_at(dir, name, shown);
    if (!fd) return fail(fd.error());
    return read_open_file(fd->get(), shown, max_bytes);
}

Result<UniqueFd> create_temporary_at(int dir, const std::string& name, std::string_view shown, mode_t mode,
                                     bool readable) {
    // A temporary left by an earlier run (or anything planted at its name) goes first; the new one is
    // then only ever a fresh file of ours.
    (void)::unlinkat(dir, name.c_str(), 0);
    const int access = readable ? O_RDWR : O_WRONLY;
    UniqueFd fd(::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(errno_text(shown, errno));
    // The mode asked for, not what the umask leaves of it: a file that takes another's place keeps
    // that file's mode; a disk that keeps no modes keeps its own.
    if (const int e = settle_mode(fd.get(), mode); e != 0) return fail(errno_text(shown, e));
    return fd;
}

Status copy_regular_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                       std::string_view shown) {
    auto in = open_regular_at(from_dir, from_name, shown);
    if (!in) return fail(in.error());
    struct stat st {};
    const mode_t mode = ::fstat(in->get(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // Through a temporary sibling named as write_file_at names them, so a crash leaves no half file
    // under the real name and the sweep of stale temporaries knows it.
    const std::string tmp = sibling_stem(to_name) + temp_suffix();
    auto out = create_temporary_at(to_dir, tmp, shown, mode);
    if (!out) return fail(out.error());
    Status done = copy_file_contents(in->get(), out->get(), shown);
    if (done && ::fsync(out->get()) != 0) done = fail(errno_text(shown, errno));
    if (::close(out->release()) != 0 && done) done = fail(errno_text(shown, errno));
    if (done && ::renameat(to_dir, tmp.c_str(), to_dir, to_name.c_str()) != 0)
        done = fail(errno_text(shown, errno));
    if (!done) (void)::unlinkat(to_dir, tmp.c_str(), 0);
    return done;
}

bool delete_regular_at(int dir, const std::string& name) {
    // Between the look and the delete the entry may change; the delete then removes that entry itself
    // (a link, never what it names).
    return regular_file_at(dir, name) && ::unlinkat(dir, name.c_str(), 0) == 0;
}

bool empty_regular_at(int dir, const std::string& name) {
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) == 0;
}

bool remove_tree_at(int dir, const std::string& name) {
    int err = 0;
    std::string where;
    return folder_at(dir, name) && remove_tree(dir, name, 0, err, where);
}

Status remove_tree_at(int dir, const std::string& name, std::string_view shown) {
    if (!folder_at(dir, name)) return fail(std::string(shown) + ": not a folder");
    int err = 0;
    std::string where;
    if (remove_tree(dir, name, 0, err, where)) return {};
    // Shown from the folder being removed: "{shown}/{path below}: {reason}".
    const std::string below = where.size() > name.size() ? where.substr(name.size()) : std::string();
    return fail(std::string(shown) + below + ": " + system_error_text(err));
}

} // namespace vorna
