/*
 * Installs the launcher from an installer script held in memory, saves such a script to a locked
 * temporary folder, and clears away the folders that interrupted runs leave behind. An install
 * finds the archive after the script's marker line, unpacks it into a fresh folder beside the
 * install folder, checks that the whole tree fits, and then renames the files into place. Saving
 * and sweeping share one rule: whoever works in an update folder holds a flock on it, and the
 * sweep passes over a folder whose lock it cannot take. The staging and sweeping code must agree
 * on the folder name prefixes.
 */
#include "vorna/self_install.hpp"

#include "vorna/delay_load.hpp"
#include "vorna/fsutil.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorna {

namespace {

// write may take fewer bytes than it is given, so the view shrinks until nothing is left: of 10
// bytes with 4 taken, the next round offers the last 6. Empty data succeeds without a call.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes taken counts as a failure too, or the loop might never end.
        if (n <= 0) return fail(system_error_text(errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// A fresh folder "<prefix>XXXXXX" in `parent`, owner-only.
Result<fs::path> make_fresh_dir(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X in the string itself, so `pattern` must be writable and holds the
    // real name afterwards.
    if (!::mkdtemp(pattern.data()))
        return fail("cannot create a folder in " + parent.string() + ": " + system_error_text(errno));
    return fs::path(pattern);
}

// libarchive, opened at the first install (vorna/delay_load.hpp): the launcher's start does not need it.
struct ArchiveApi {
    // decltype only takes each function's type from the header and makes no reference to the
    // symbol. The members must stay in the order in which libarchive() fills them.
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&::archive_read_support_format_tar) read_support_format_tar;
    decltype(&::archive_read_open_memory) read_open_memory;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data_block) read_data_block;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_perm) entry_perm;
};

const ArchiveApi& libarchive() {
    // Declared before `api`, whose initialisers look their functions up in it. Both are set up
    // once, on the first call.
    static DelayLoadedLibrary library("libarchive.so.13");
    static const ArchiveApi api{
        VORNA_DELAYED(library, archive_read_new),
        VORNA_DELAYED(library, archive_read_free),
        VORNA_DELAYED(library, archive_read_support_filter_gzip),
        VORNA_DELAYED(library, archive_read_support_format_tar),
        VORNA_DELAYED(library, archive_read_open_memory),
        VORNA_DELAYED(library, archive_read_next_header),
        VORNA_DELAYED(library, archive_read_data_block),
        VORNA_DELAYED(library, archive_error_string),
        VORNA_DELAYED(library, archive_entry_pathname),
        VORNA_DELAYED(library, archive_entry_filetype),
        VORNA_DELAYED(library, archive_entry_hardlink),
        VORNA_DELAYED(library, archive_entry_perm),
    };
    return api;
}

struct ArchiveCloser {
    // Freed through the loaded table, since a direct call would tie the program to the library at
    // start.
    void operator()(archive* a) const { libarchive().read_free(a); }
};

// Removes the staging folder however the install ends.
struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
        std::error_code ec;
        // After a good install the files have moved out, but the staged folders are still here to
        // remove. The error code form is used because a destructor must not throw.
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

Status unpack_into(std::string_view archive_bytes, const fs::path& dest) {
    const ArchiveApi& lib = libarchive();
    std::unique_ptr<archive, ArchiveCloser> a(lib.read_new());
    if (!a) return fail("cannot read the installer's archive");
    // Reading is limited to tar, plain or gzipped; other formats are not recognised.
    lib.read_support_filter_gzip(a.get());
    lib.read_support_format_tar(a.get());
    // libarchive reads from this memory without copying it, so `archive_bytes` must stay valid
    // until the reader is freed.
    if (lib.read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
        return fail(std::string("the installer's archive cannot be read: ") + lib.error_string(a.get()));
    std::size_t entries = 0;
    // Summed over all entries, so many small files meet the same limit as one large one.
    std::uint64_t unpacked = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = lib.read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Warnings count as damage too: anything but a clean header stops the install.
        if (r != ARCHIVE_OK) {
            const char* why = lib.error_string(a.get());
            return fail(std::string("the installer's archive is damaged: ") + (why ? why : "unknown error"));
        }
        if (++entries > INSTALLER_MAX_ENTRIES) return fail("the installer's archive holds too many files");
        const char* raw = lib.entry_pathname(entry);
        // Brings the different spellings of a name to one form before it is checked: "./bin/"
        // becomes "bin", while "./" becomes empty and is skipped as the root itself.
        std::string name = raw ? raw : "";
        while (name.starts_with("./"))
            name.erase(0, 2);
        while (name.ends_with('/'))
            name.pop_back();
        if (name.empty() || name == ".") continue;
        // Must come before the name is joined to `dest`, as an absolute name would replace `dest`
        // and ".." would climb out of it.
        if (!is_safe_relative_path(name))
            return fail("the installer's archive holds an unsafe name: " + name);
        const fs::path target = dest / name;
        const auto type = lib.entry_filetype(entry);
        if (type == AE_IFDIR) {
            if (auto made = create_folders(target); !made) return fail("cannot create " + made.error());
            continue;
        }
        // A tar hard link can look like a regular file, so it is asked about separately. With
        // links refused, no later entry can be written through one.
        if (type != AE_IFREG || lib.entry_hardlink(entry))
            return fail("the installer's archive holds something other than files and folders: " + name);
        // An archive need not list a folder before the files in it.
        if (auto made = create_folders(target.parent_path()); !made)
            return fail("cannot create " + made.error());
        // Drops set-id bits and write access for group and others, and makes sure the owner can
        // read and write: 0777 becomes 0755, and 0444 becomes 0644.
        const mode_t mode = (lib.entry_perm(entry) & 0755) | 0600;
        // O_EXCL makes a repeated name fail: "bin/a" and "./bin/a" come to the same target, and
        // the second one stops the install.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return fail("cannot create " + target.string() + ": " + system_error_text(errno));
        Status written;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            r = lib.read_data_block(a.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) {
                const char* why = lib.error_string(a.get());
                // Errors in this loop are kept in `written` rather than returned, so that the
                // descriptor is closed below on every path.
                written =
                    fail(std::string("the installer's archive is damaged: ") + (why ? why : "unknown error"));
                break;
            }
            unpacked += size;
            // Tested before the write, so the block that passes the limit never reaches the disk.
            if (unpacked > INSTALLER_MAX_UNPACKED) {
                written = fail("the installer's archive unpacks to more than it may");
                break;
            }
            // Sparse entries come with offsets; write each block where it belongs.
            if (::lseek(fd, offset, SEEK_SET) < 0) {
                written = fail(system_error_text(errno));
                break;
            }
            written = write_all(fd, std::string_view(static_cast<const char*>(block), size));
            if (!written) break;
        }
        // The data must be on disk before the file is renamed over an installed one, or a crash
        // could leave the new name with incomplete contents.
        if (written && ::fsync(fd) != 0) written = fail(system_error_text(errno));
        ::fchmod(fd, mode); // the umask must not take the program's execute bits
        ::close(fd);
        if (!written) return fail("cannot write " + target.string() + ": " + written.error());
    }
    return {};
}

// Checks that every staged entry can take its place: folders over folders, files over anything but
// a folder. Nothing is moved before the whole tree fits.
Status check_fits(const fs::path& staging, const fs::path& install_dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path target = install_dir / fs::relative(it->path(), staging);
        // Looks at a link itself, not at what it leads to. A link to a folder therefore blocks a
        // staged folder, but a staged file may replace it.
        auto st = fs::symlink_status(target, ec);
        if (ec || !fs::exists(st)) {
            // A target that does not exist yet may set `ec`, which the loop condition reads; left
            // set, it would end the check at the first new file.
            ec.clear();
            continue;
        }
        const bool staged_dir = it->is_directory();
        if (staged_dir && !fs::is_directory(st)) return fail(target.string() + " is in the way of a folder");
        if (!staged_dir && fs::is_directory(st))
            return fail(target.string() + " is a folder in the way of a file");
    }
    // The loop also ends when listing fails, which must not pass for a tree checked to its end.
    if (ec) return fail("cannot list the unpacked installer: " + error_code_text(ec));
    return {};
}

Status move_into_place(const fs::path& staging, const fs::path& install_dir) {
    if (auto made = create_folders(install_dir); !made) return fail("cannot create " + made.error());
    std::error_code ec;
    // The files are gathered first, so that the staging tree does not change while it is being
    // listed. The same pass creates the target folders, which the renames need.
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(staging, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path target = install_dir / fs::relative(it->path(), staging);
        if (it->is_directory()) {
            if (auto made = create_folders(target); !made) return fail("cannot create " + made.error());
        } else {
            files.push_back(it->path());
        }
    }
    if (ec) return fail("cannot list the unpacked installer: " + error_code_text(ec));
    for (const auto& from : files) {
        const fs::path target = install_dir / fs::relative(from, staging);
        // rename replaces an existing file in one step, and a process that has the old file open
        // keeps the old contents. It cannot cross file systems, hence the staging folder next to
        // the install folder.
        if (::rename(from.c_str(), target.c_str()) != 0)
            return fail("cannot put " + target.string() + " in place: " + system_error_text(errno));
    }
    return {};
}

} // namespace

// Reads the version from the second line: "# Vorna Launcher 1.4.2 setup: ..." gives "1.4.2". Gives
// nothing when that line has another form, or when the version is empty or holds a space, tab or
// carriage return.
std::optional<std::string> installer_version(std::string_view installer) {
    constexpr std::string_view PREFIX = "# Vorna Launcher ";
    constexpr std::string_view SUFFIX = " setup:";
    // The first line is the interpreter's.
    const std::size_t first_end = installer.find('\n');
    if (first_end == std::string_view::npos) return std::nullopt;
    std::string_view line = installer.substr(first_end + 1);
    line = line.substr(0, line.find('\n'));
    if (!line.starts_with(PREFIX)) return std::nullopt;
    line.remove_prefix(PREFIX.size());
    const std::size_t end = line.find(SUFFIX);
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    const std::string_view version = line.substr(0, end);
    if (version.find_first_of(" \t\r") != std::string_view::npos) return std::nullopt;
    return std::string(version);
}

// Characters outside the kept set are dropped, not replaced, so the result is always a single path
// component: "1.4/2_b" gives "VornaLauncher-1.42b-setup.sh". Different versions can thus share a
// name.
std::string installer_file_name(std::string_view version) {
    std::string clean;
    for (char c : version) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-';
        if (keep) clean.push_back(c);
    }
    return "VornaLauncher-" + clean + "-setup.sh";
}

Result<SavedInstaller> save_installer(const fs::path& temp_parent, std::string_view version,
                                      std::string_view bytes) {
    auto dir = make_fresh_dir(temp_parent, std::string(UPDATE_FOLDER_PREFIX));
    if (!dir) return fail(std::move(dir.error()));
    // Taken before the file is written, so that a sweep running meanwhile leaves the folder alone.
    auto lock = lock_update_folder(*dir);
    if (!lock) {
        ::rmdir(dir->c_str());
        return fail(lock.error());
    }
    const fs::path path = *dir / installer_file_name(version);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        // Saved first, because rmdir may change errno.
        const int err = errno;
        ::rmdir(dir->c_str());
        return fail("cannot create " + path.string() + ": " + system_error_text(err));
    }
    Status written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(system_error_text(errno));
    ::close(fd);
    // The file has to go before the folder, since rmdir removes only an empty one.
    if (!written) {
        ::unlink(path.c_str());
        ::rmdir(dir->c_str());
        return fail("cannot write " + path.string() + ": " + written.error());
    }
    // The lock goes to the caller along with the path; once it is released, a sweep may delete the
    // folder and the installer in it.
    return SavedInstaller{path, std::move(*lock)};
}

// Locks the folder itself, with no lock file. A lock held elsewhere makes this fail at once
// instead of waiting, even when the holder is in the same process through another open. The lock
// lasts as long as the returned descriptor stays open.
Result<UniqueFd> lock_update_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail("cannot open " + folder.string() + ": " + system_error_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return fail("cannot lock " + folder.string() + ": " + system_error_text(errno));
    return fd;
}

namespace {

// Removes the folders named `prefix`... in `parent` that are real folders of this user's and, when
// `unlocked` is asked, whose lock nobody holds. Answers how many went.
std::size_t remove_left_folders(const fs::path& parent, std::string_view prefix, bool unlocked) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        // A name equal to the bare prefix is not one that make_fresh_dir gives, as it adds six
        // characters.
        if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is passed over, as are other users'
        // folders in a shared temporary folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // Declared outside the `if` so that the lock is still held during the removal.
        UniqueFd lock;
        if (unlocked) {
            auto taken = lock_update_folder(path);
            if (!taken) continue; // a hand-over or setup still works there
            lock = std::move(*taken);
        }
        // Kept apart from `ec`, so that one folder that cannot be removed does not end the sweep.
        std::error_code removing;
        // remove_all takes a link inside as the link itself, never what it leads to.
        if (fs::remove_all(path, removing) > 0 && !removing) ++removed;
    }
    return removed;
}

} // namespace

std::size_t sweep_update_leftovers(const fs::path& temp_parent, const std::optional<fs::path>& install_dir) {
    std::size_t removed = remove_left_folders(temp_parent, UPDATE_FOLDER_PREFIX, true);
    if (!install_dir) return removed;
    // The setup holds its install folder's lock while it works; without it, its staging folders are
    // a killed setup's.
    if (auto held = lock_update_folder(*install_dir))
        removed += remove_left_folders(*install_dir, ".vorna-launcher-setup.", false);
    // A path ending in a slash has no file name: "/opt/vorna/" becomes "/opt/vorna", and the
    // search is then for ".vorna.update-..." in "/opt". install_from_installer does the same, so
    // both arrive at the same names.
    fs::path dir = *install_dir;
    if (!dir.has_filename()) dir = dir.parent_path();
    // The own install runs only in the launcher, one at a time.
    removed += remove_left_folders(dir.parent_path(), "." + dir.filename().string() + ".update-", false);
    return removed;
}

// The marker must fill a whole line and end in a newline; the first such line counts, and
// everything after it is the archive. The result is a view into `installer`, which must outlive
// it.
Result<std::string_view> installer_archive(std::string_view installer) {
    size_t line_start = 0;
    while (line_start < installer.size()) {
        size_t end = installer.find('\n', line_start);
        if (end == std::string_view::npos) break;
        if (installer.substr(line_start, end - line_start) == INSTALLER_ARCHIVE_MARKER)
            return installer.substr(end + 1);
        line_start = end + 1;
    }
    return fail("the installer holds no archive");
}

Status install_from_installer(std::string_view installer, const fs::path& install_dir) {
    auto archive_bytes = installer_archive(installer);
    // Looked for before anything is created, so an installer without an archive leaves the disk
    // untouched.
    if (!archive_bytes) return fail(std::move(archive_bytes.error()));
    fs::path dir = install_dir;
    if (!dir.has_filename()) dir = dir.parent_path();
    auto staging = make_fresh_dir(dir.parent_path(), "." + dir.filename().string() + ".update-");
    if (!staging) return fail(std::move(staging.error()));
    // Set up as soon as the folder exists, so each return below removes it.
    StagingGuard guard{*staging};
    if (auto unpacked = unpack_into(*archive_bytes, *staging); !unpacked) return unpacked;
    // Up to here the install folder has not been touched; a tree that does not fit leaves the
    // present install as it was.
    if (auto fits = check_fits(*staging, dir); !fits) return fits;
    return move_into_place(*staging, dir);
}

} // namespace vorna
