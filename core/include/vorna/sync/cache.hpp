#pragma once
// The game folder's content cache: whole files stored under the SHA-256 of their content in
// ".vorna_cache", so that switching back to an earlier version costs no download. Trimmed to a size
// limit after every sync, oldest use stamp first.
#include "vorna/clock.hpp"
#include "vorna/game_door.hpp"
#include "vorna/hash.hpp"
#include "vorna/result.hpp"
#include "vorna/sync/manifest.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr std::string_view CACHE_DIR_NAME = ".vorna_cache";

// The content cache folder of a game folder.
std::filesystem::path cache_dir(const std::filesystem::path& game_dir);
// That folder opened from the game folder without passing a link (made when `create` says so): a
// ".vorna_cache" that is a link gives none, so nothing is stored, read or trimmed behind it.
Result<FolderHandle> open_cache_folder(const std::filesystem::path& game_dir, bool create);

// Reads an open file from its current position to the end and closes it: a small one in READ_BLOCK
// reads, a large one in smaller blocks that a helper thread hashes while the next is read.
Result<FileHash> hash_file(int fd);
// Opens a regular file (without blocking, and never through a link in its own place) and hashes it
// whole; anything else in its place is an error. `dir` is a folder handle, or AT_FDCWD with a path.
Result<FileHash> hash_at(int dir, const std::string& name, std::string_view shown);
Result<FileHash> hash_path(const std::filesystem::path& path);

// The process id in the name of a blob being stored ("{64 hex digits}.part-{pid}", renamed to the
// digest once whole); none for any other name.
std::optional<int> cache_part_owner(std::string_view file_name);

// Puts a file's content into the cache (hashing it when no digest is known) and sets the blob's use
// stamp to now. Every failure is dropped; a partial blob never appears under a digest name.
// Only a regular file reached without a link is stored; a link, a FIFO or a device in its place is
// left alone. The `_at` form takes the file from a folder handle (or AT_FDCWD with a path) and
// answers whether the content is in the cache now; with `by_link` the blob is a hard link to the file
// when it can be (for a file about to be replaced or removed: no copy), else a copy.
bool store_in_cache_at(const std::filesystem::path& game_dir, int dir, const std::string& name,
                       std::string_view shown, const std::optional<Digest>& known_digest, bool by_link);
void store_in_cache(const std::filesystem::path& game_dir, const std::filesystem::path& file,
                    const std::optional<Digest>& known_digest);

// Copies the cached content of `file` to `temp_path` and verifies it. A blob that does not verify is
// deleted with the temporary file. The temporary is created afresh (one left over, or a link at its
// name, is removed first), never through a link. The `_at` form puts it in a folder handle.
bool take_from_cache_at(const std::filesystem::path& game_dir, const ManifestFile& file, int dir,
                        const std::string& temp_name, std::string_view shown);
bool take_from_cache(const std::filesystem::path& game_dir, const ManifestFile& file,
                     const std::filesystem::path& temp_path);

// Deletes top-level cache files, oldest stamp first (then smaller, then by path), until the cache
// holds at most `limit` bytes. Subfolders, links and other kinds are left alone. A stamp ahead of
// `now` was set while the clock ran ahead: the blob counts as used now and its stamp is set to now
// (it ages from there), so a clock put right never turns the order newest-first, and a blob stamped
// in 2099 still leaves once it is the least recently used. Blobs stamped ahead keep their order among
// themselves.
void trim_cache(const std::filesystem::path& game_dir, std::uint64_t limit,
                std::chrono::system_clock::time_point now = wall_now());

struct CacheEntry {
    std::int64_t modified = 0; // last-write time in 100-ns intervals since 1601-01-01 UTC
    std::uint64_t size = 0;
    std::filesystem::path path;
    auto operator<=>(const CacheEntry&) const = default;
};

// The entry `name` of a folder handle (or AT_FDCWD with a path) when it is itself a regular file;
// folders, symbolic links and other kinds give none. `shown` becomes its path.
std::optional<CacheEntry> cache_entry_at(int dir, const std::string& name,
                                         const std::filesystem::path& shown);

} // namespace vorna
