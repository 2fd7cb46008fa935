#include "vorna/sync/cache.hpp"

#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/stream_hasher.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view PART_MARK = ".part-";

// Copies the rest of the open file `in` into a fresh temporary sibling of `to` (created exclusively,
// never through a link), flushes it and renames it into place, so a crash leaves either no blob or a
// whole one.
bool copy_whole(int in, int dir, const std::string& to, std::string_view shown) {
    const std::string tmp = to + std::string(PART_MARK) + std::to_string(current_process_id());
    auto out = create_temporary_at(dir, tmp, shown);
    if (!out) return false;
    bool ok = copy_file_contents(in, out->get(), shown).has_value() && ::fsync(out->get()) == 0;
    ok = ::close(out->release()) == 0 && ok;
    if (!ok || ::renameat(dir, tmp.c_str(), dir, to.c_str()) != 0) {
        (void)::unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return true;
}
} // namespace

Result<FolderHandle> open_cache_folder(const fs::path& game_dir, bool create) {
    GameDoor door(game_dir);
    return door.folder(CACHE_DIR_NAME, NameMatch::exact, create);
}

std::optional<int> cache_part_owner(std::string_view name) {
    if (name.size() <= 64 + PART_MARK.size() || name.substr(64, PART_MARK.size()) != PART_MARK)
        return std::nullopt;
    // The digest as blobs are named: lowercase.
    if (!is_lower_hex(name.substr(0, 64))) return std::nullopt;
    return parse_process_id(name.substr(64 + PART_MARK.size()));
}

fs::path cache_dir(const fs::path& game_dir) {
    return game_dir / std::string(CACHE_DIR_NAME);
}

namespace {

// A large file is read on the caller's thread while a helper hashes what was read before, so the
// hash costs the digest's own time and not that plus the reading. A small one is not worth a thread.
constexpr std::uint64_t HASH_HELPER_MIN = 8ull * 1024 * 1024;
constexpr std::size_t HASH_HELPER_BLOCK = READ_BLOCK / StreamHasher::RING;

Result<FileHash> hash_large_file(int fd) {
    StreamHasher hasher(HASH_HELPER_BLOCK);
    std::uint64_t offset = 0;
    for (;;) {
        char* block = hasher.buffer();
        const ssize_t n = ::read(fd, block, hasher.buffer_size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(system_error_text(e));
        }
        if (n == 0) break;
        hasher.submit(offset, static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // The blocks follow each other by construction, so the digest is always there.
    auto hashed = hasher.finish(offset);
    if (!hashed) return fail("hashing went out of step");
    return *hashed;
}

} // namespace

Result<FileHash> hash_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) >= HASH_HELPER_MIN)
        return hash_large_file(fd);
    std::vector<std::uint8_t> buffer(READ_BLOCK);
    Sha256 sha;
    FileHash out;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(system_error_text(e));
        }
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<size_t>(n));
        out.count += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    out.digest = sha.finish();
    return out;
}

Result<FileHash> hash_at(int dir, const std::string& name, std::string_view shown) {
    auto fd = open_regular_at(dir, name, shown);
    if (!fd) return fail(fd.error());
    return hash_file(fd->release());
}

Result<FileHash> hash_path(const fs::path& path) {
    return hash_at(AT_FDCWD, path.native(), path.native());
}

bool store_in_cache_at(const fs::path& game_dir, int dir, const std::string& name, std::string_view shown,
                       const std::optional<Digest>& known_digest, bool by_link) {
    auto in = open_regular_at(dir, name, shown);
    if (!in) return false;
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return false;
    Digest digest{};
    if (known_digest) {
        digest = *known_digest;
    } else {
        // Hashed through a second handle; the copy below reads the same file from its start.
        auto hashed = hash_file(::dup(in->get()));
        if (!hashed || ::lseek(in->get(), 0, SEEK_SET) != 0) return false;
        digest = hashed->digest;
    }
    auto cache = open_cache_folder(game_dir, true);
    if (!cache) return false;
    const int cdir = (*cache)->get();
    const std::string blob = to_hex(digest);
    const std::string shown_blob = (cache_dir(game_dir) / blob).native();
    // A file with other names as well shares its times with them: the use stamp below would change
    // theirs, so such a file is copied.
    if (by_link && st.st_nlink == 1 && ::linkat(dir, name.c_str(), cdir, blob.c_str(), 0) == 0) {
        // The entry may have changed since it was opened: the blob is kept only when it is that file.
        const auto linked = entry_info(cdir, blob);
        if (!linked || !S_ISREG(linked->st_mode) || linked->st_ino != st.st_ino ||
            linked->st_dev != st.st_dev) {
            (void)::unlinkat(cdir, blob.c_str(), 0);
            return false;
        }
    } else if (!entry_info(cdir, blob) && !copy_whole(in->get(), cdir, blob, shown_blob)) {
        return false;
    }
    // The use stamp: storing the same content again marks it as recently used.
    return set_times_at(cdir, blob);
}

void store_in_cache(const fs::path& game_dir, const fs::path& file,
                    const std::optional<Digest>& known_digest) {
    (void)store_in_cache_at(game_dir, AT_FDCWD, file.native(), file.native(), known_digest, false);
}

bool take_from_cache_at(const fs::path& game_dir, const ManifestFile& file, int dir,
                        const std::string& temp_name, std::string_view shown) {
    auto cache = open_cache_folder(game_dir, false);
    if (!cache) return false;
    const int cdir = (*cache)->get();
    const std::string blob = to_hex(file.digest);
    const std::string shown_blob = (cache_dir(game_dir) / blob).native();
    auto in = open_regular_at(cdir, blob, shown_blob);
    if (!in) return false;
    bool copied = false;
    if (auto out = create_temporary_at(dir, temp_name, shown)) {
        copied = copy_file_contents(in->get(), out->get(), shown).has_value();
        copied = ::close(out->release()) == 0 && copied;
    }
    // A copy that could not be written (a full disk) says nothing against the blob: the blob itself takes
    // the temporary's place, which needs no room, and the cache gives up that entry. Where it cannot move
    // (another file system) it stays in the cache, and the next source's first write ends the sync.
    const bool moved = !copied && ::renameat(cdir, blob.c_str(), dir, temp_name.c_str()) == 0;
    bool ok = false;
    if (copied || moved) {
        auto hashed = hash_at(dir, temp_name, shown);
        ok = hashed && hashed->digest == file.digest && hashed->count == file.size;
    }
    if (ok) return true;
    (void)::unlinkat(dir, temp_name.c_str(), 0);
    // A damaged blob leaves the cache as soon as a sync notices it.
    if (copied) (void)delete_regular_at(cdir, blob);
    return false;
}

bool take_from_cache(const fs::path& game_dir, const ManifestFile& file, const fs::path& temp_path) {
    return take_from_cache_at(game_dir, file, AT_FDCWD, temp_path.native(), temp_path.native());
}

std::optional<CacheEntry> cache_entry_at(int dir, const std::string& name, const fs::path& shown) {
    const auto st = entry_info(dir, name);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return CacheEntry{windows_ticks_of(st->st_mtim), static_cast<std::uint64_t>(st->st_size), shown};
}

void trim_cache(const fs::path& game_dir, std::uint64_t limit, std::chrono::system_clock::time_point now) {
    // Reached without passing a link: a cache folder that leads elsewhere is not the launcher's to
    // empty.
    auto cache = open_cache_folder(game_dir, false);
    if (!cache) return;
    const int cdir = (*cache)->get();
    const fs::path shown = cache_dir(game_dir);
    const std::int64_t now_ticks = windows_ticks_of(now);
    // Each blob by its use stamp as the trim counts it, then its entry (whose own stamp keeps the order
    // of blobs stamped ahead of the clock among themselves).
    std::vector<std::pair<std::int64_t, CacheEntry>> entries;
    std::uint64_t total = 0;
    for (const FolderEntry& e : list_folder_at(cdir)) {
        if (e.kind == FolderEntry::Kind::folder) continue;
        auto entry = cache_entry_at(cdir, e.name, shown / e.name);
        if (!entry) continue;
        std::int64_t used = entry->modified;
        if (used > now_ticks) {
            // Stamped while the clock ran ahead (or in 2099): the blob was used at the latest now, and
            // ages from now on. A blob with other names shares its times with them, so only this trim
            // counts it as now.
            used = now_ticks;
            const auto st = entry_info(cdir, e.name);
            if (st && st->st_nlink == 1) (void)set_modified_at(cdir, e.name, now);
        }
        total += entry->size;
        entries.emplace_back(used, std::move(*entry));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [used, entry] : entries) {
        if (total <= limit) break;
        if (delete_regular_at(cdir, entry.path.filename().native())) total -= entry.size;
    }
}

} // namespace vorna
