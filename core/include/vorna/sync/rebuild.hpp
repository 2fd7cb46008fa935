#pragma once
// Rebuilding one file from the mirrors: the chunks that the installed (old) copy already holds are
// copied locally, the rest is fetched as HTTP byte ranges of the file's content blob, every range with
// the mirror client's failover. The result is a temporary file; checking it and putting it in place is
// the sync engine's work.
#include "vorna/core_error.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/range_fetch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

class StreamHasher;
class FetchAhead;

inline constexpr std::size_t COPY_BUFFER = 64 * 1024;    // one Copy step is read at once
inline constexpr std::size_t WRITE_BUFFER = 1024 * 1024; // buffered writer of the temporary file

// Where one rebuild's time went, in seconds. The parts overlap: the old file is chunked by several
// threads, and the new file is hashed on a helper while the caller's thread writes it.
struct RebuildTimings {
    double chunking = 0;  // chunking and indexing the old file (wall time)
    double fetching = 0;  // range requests, their bodies handed to the writer (caller's thread)
    double copying = 0;   // the old file's pieces read and handed to the writer (caller's thread)
    double writing = 0;   // writing the new file (the writing helper's own time)
    double hashing = 0;   // hashing the new file (the hashing helper's own time)
    double hash_wait = 0; // the caller's thread waiting for the helpers
};

// A file of at most this size is written and hashed on the caller's thread: it arrives in one block,
// so helpers would have nothing to overlap, only hand-overs to wait for.
inline constexpr std::uint64_t REBUILD_INLINE_MAX = RANGE_READ_BLOCK;

// What the rebuilds of one run share: the ring of buffers the new files are written from and the two
// helper threads that write and hash them, started at the first file large enough to use them (a run
// of many small files thus starts no thread and maps no buffer per file); and the requests ahead of
// their turn (fetch_ahead.hpp), whose helpers start with the first range asked.
class RebuildWorkspace {
  public:
    RebuildWorkspace();
    ~RebuildWorkspace(); // ends the requests still under way first
    RebuildWorkspace(const RebuildWorkspace&) = delete;
    RebuildWorkspace& operator=(const RebuildWorkspace&) = delete;
    // The hasher, ready for a new file of `size` bytes.
    StreamHasher& hasher_for(std::uint64_t size);
    // The requests ahead of the run's mirror client `d`.
    FetchAhead& ahead(Downloader& d);

  private:
    std::unique_ptr<StreamHasher> hasher_;
    std::unique_ptr<FetchAhead> ahead_;
};

// Writes the new version of `file` to `temp_path` from the chunks of
// `old_path` (missing or unreadable: everything is fetched) and ranges of its blob on the mirrors.
// Adds the bytes copied from the old file to `reused`. The temporary file is left in place on
// success and on failure; it never grows past the sum of the file's chunk lengths. `on_range` hears
// the position reached in the new file as each range's body arrives and at its end.
//
// Errors name the file by its manifest path: a range that no mirror delivered is Network with
// `no_mirror_text`; a write that fails (whatever the bytes' source) is `disk_write_error` with the
// file's size as the space it needs, and ends the rebuild without asking another mirror.
//
// The old file is chunked by several threads at once, and the new file is hashed by a helper thread
// from the very buffers that are written, in file order: when a range is written again from its
// start (a mirror sent more than was asked), the hash goes back to the range's start. With `digest`, the
// whole file's hash is handed out on success, so checking it needs no second reading; it stays empty only
// when the written blocks did not follow each other (which the rebuild never does), and the caller then reads
// the file. A run that rebuilds many files passes one `workspace` to all of them.
//
// Only a regular file reached without a link is read as the old file; the temporary is created afresh
// (one left over, or a link at its name, is removed first) and never through a link. The `_at` form
// takes both names in the folder handle `dir`; `shown` names the temporary in error texts.
CoreResult<void> rebuild_from_mirrors_at(Downloader& d, int dir, const std::string& old_name,
                                         const std::string& temp_name, std::string_view shown,
                                         const ManifestFile& file, const RangeHook& on_range,
                                         std::uint64_t& reused, std::optional<FileHash>* digest = nullptr,
                                         RebuildTimings* timings = nullptr,
                                         RebuildWorkspace* workspace = nullptr);
// What a rebuild copies from besides the mirrors: where each chunk of the new file lies on this
// machine (`find`; a span names its source), and the open file of each source it names (`fd`, kept
// open by the caller for the whole rebuild; -1 when it cannot be read). `replaces_file`: the new file
// is to replace an existing one, so it is sent to the disk while it is written (a rename over a file
// makes the file system write the new one out first).
struct RebuildSources {
    ChunkLookup find;
    std::function<int(std::uint32_t source)> fd;
    bool replaces_file = false;
};

// The rebuild of `rebuild_from_mirrors_at` from any number of files on this machine: each chunk found
// is copied, the rest fetched. A chunk that comes again later in the file is fetched once and copied
// from the temporary file (which is created readable for that). `served_by`, when given, gets the
// mirrors whose bytes went into the file (`mirror_name`, each once), so that a file that fails its
// check can name them. A range that fails or is cancelled leaves the bytes of it that arrived in the
// file, whether it streamed there or was fetched ahead.
CoreResult<void> rebuild_from_sources_at(Downloader& d, int dir, const std::string& temp_name,
                                         std::string_view shown, const ManifestFile& file,
                                         const RebuildSources& sources, const RangeHook& on_range,
                                         std::uint64_t& reused, std::optional<FileHash>* digest = nullptr,
                                         RebuildTimings* timings = nullptr,
                                         RebuildWorkspace* workspace = nullptr,
                                         std::vector<std::string>* served_by = nullptr);
CoreResult<void> rebuild_from_mirrors(Downloader& d, const std::filesystem::path& old_path,
                                      const std::filesystem::path& temp_path, const ManifestFile& file,
                                      const RangeHook& on_range, std::uint64_t& reused,
                                      std::optional<FileHash>* digest = nullptr,
                                      RebuildTimings* timings = nullptr,
                                      RebuildWorkspace* workspace = nullptr);

} // namespace vorna
