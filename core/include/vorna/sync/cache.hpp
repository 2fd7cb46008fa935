#pragma once
// The game folder's content cache: whole files stored under the SHA-256 of their content in
// ".vorna_cache", so that switching back to an earlier version costs no download. Trimmed to a size
// limit after every sync, oldest use stamp first.
#include "vorna/hash.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/result.hpp"

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vorna {

inline constexpr std::string_view CACHE_DIR_NAME = ".vorna_cache";

// The content cache folder of a game folder.
std::filesystem::path cache_dir(const std::filesystem::path& game_dir);

// Reads an open file from its current position to the end and closes it: a small one in READ_BLOCK
// reads, a large one in smaller blocks that a helper thread hashes while the next is read.
Result<FileHash> hash_file(int fd);
// Opens a file and hashes it whole.
Result<FileHash> hash_path(const std::filesystem::path& path);

// The process id in the name of a blob being stored ("{64 hex digits}.part-{pid}", renamed to the
// digest once whole); none for any other name.
std::optional<int> cache_part_owner(std::string_view file_name);

// Puts a file's content into the cache (hashing it when no digest is known) and sets the blob's use
// stamp to now. Every failure is dropped; a partial blob never appears under a digest name.
void store_in_cache(const std::filesystem::path& game_dir, const std::filesystem::path& file,
                    const std::optional<Digest>& known_digest);

// Copies the cached content of `file` to `temp_path` and verifies it. A blob that does not verify is
// deleted with the temporary file.
bool take_from_cache(const std::filesystem::path& game_dir, const ManifestFile& file,
                     const std::filesystem::path& temp_path);

// Deletes top-level cache files, oldest stamp first (then smaller, then by path), until the cache
// holds at most `limit` bytes. Subfolders are left alone.
void trim_cache(const std::filesystem::path& game_dir, std::uint64_t limit);

struct CacheEntry {
    std::int64_t modified = 0; // last-write time in 100-ns intervals since 1601-01-01 UTC
    std::uint64_t size = 0;
    std::filesystem::path path;
    auto operator<=>(const CacheEntry&) const = default;
};

// A regular file of the cache folder; folders, symbolic links and other kinds give none.
std::optional<CacheEntry> cache_entry_from_dir_entry(const std::filesystem::directory_entry& entry);

} // namespace vorna
