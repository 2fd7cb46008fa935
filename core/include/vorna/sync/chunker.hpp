#pragma once
// Content-defined chunking (gear hash) and the plan that rebuilds a new file from the chunks of the
// old one plus byte ranges fetched from the mirrors. The maker's manifest builder uses the same cut
// rule, so both sides agree on chunk identities.
#include "vorna/core_error.hpp"
#include "vorna/hash.hpp"
#include "vorna/result.hpp"
#include "vorna/sync/manifest.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vorna {

inline constexpr std::size_t READ_BLOCK = 4 * 1024 * 1024;
inline constexpr std::uint32_t MIN_CHUNK = 4096;
inline constexpr std::uint32_t MID_CHUNK = 16384;
inline constexpr std::uint32_t MAX_CHUNK = 65536;
inline constexpr std::uint64_t CUT_LIMIT_LOW = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t CUT_LIMIT_HIGH = (std::uint64_t{1} << 52) - 1;
inline constexpr std::uint64_t RANGE_MERGE_GAP = 512 * 1024;

using GearTable = std::array<std::uint64_t, 256>;

// SplitMix64 seeded with "VornaUPD" read big-endian.
GearTable build_gear_table();
// The process's table, built once on first use (safe when several threads chunk at once).
const GearTable& gear_table();

struct ChunkDigester; // helper thread that digests chunks while the cut search runs ahead

// The state of one chunking run. Feed it blocks of any size; a chunk may span any number of blocks.
struct Chunker {
    std::vector<ChunkRef> chunks; // closed so far, in file order
    std::uint64_t hash = 0;       // rolling gear hash of the current chunk
    Sha256 digest;                // running digest over the current chunk's bytes
    std::uint32_t length = 0;     // bytes in the current chunk so far

    Chunker();
    ~Chunker();
    Chunker(const Chunker&) = delete;
    Chunker& operator=(const Chunker&) = delete;

    // Large blocks may be digested on a helper thread beside the cut search. Auto picks, block by
    // block, whichever way has been faster in this process lately (on a busy machine a second thread
    // can cost more than it gains). The chunks are the same either way.
    enum class Threads { Auto, Helper, Caller };
    Threads threads = Threads::Auto;
    std::unique_ptr<ChunkDigester> helper;
    std::unique_ptr<Sha256> scratch; // the caller's digest for chunks it takes over from the helper
};

void chunker_feed(Chunker& chunker, std::span<const std::uint8_t> block);
// Closes the current chunk: finalises its digest, appends its ChunkRef and resets the state.
void finish_chunk(Chunker& chunker);
// Closes a non-empty current chunk and hands over every chunk; empty input gives an empty list.
std::vector<ChunkRef> chunker_finish(Chunker& chunker);

// Auto's estimate of a way's cost (picoseconds per byte, 0 = none yet) after one more large block: a
// probe's sample or the first one replaces it; else a running mean in which one block weighs at most
// as much as twice the estimate.
std::uint64_t next_way_cost(std::uint64_t old, std::uint64_t sample, bool probe);

// The first 8 digest bytes read as a little-endian number.
std::uint64_t chunk_id(const Digest& digest);

// Chunks a whole file, as the rebuild chunks the old copy of a file (see `chunk_open_file`).
Result<std::vector<ChunkRef>> chunk_file(const std::filesystem::path& path);

// A file larger than this is chunked in segments of this size by several threads at once. A multiple
// of MAX_CHUNK, so that content whose cuts are forced (runs without a hash cut) lines up at the seams.
inline constexpr std::uint64_t CHUNK_SEGMENT = 16ull * 1024 * 1024;
// At most this many threads chunk one file (the caller's among them).
inline constexpr unsigned CHUNK_THREADS_MAX = 8;

struct ChunkFileOptions {
    unsigned threads = 0;                  // 0: the machine's cores, at most CHUNK_THREADS_MAX
    std::uint64_t segment = CHUNK_SEGMENT; // rounded up to a multiple of MAX_CHUNK
    std::function<bool()> cancelled;       // asked before every read of the file
};

// Chunks an open regular file from offset 0 to its end. Cut points depend only on the last 64 bytes
// and on the chunk's length, so a chunker started anywhere falls in step with the true cuts within a
// chunk or two: each segment is chunked by its own thread as if a chunk began at its start, and its
// chunks are taken from the first cut that the true chunking (continued in order over the seam)
// shares with it. The result is exactly that of one pass over the file. Read errors are Disk errors
// with the system's text; `cancelled` answering true gives Cancelled.
CoreResult<std::vector<ChunkRef>> chunk_open_file(int fd, const ChunkFileOptions& options = {});

// The file a copy reads from when it is the new file itself: a chunk that comes again later in the
// file is copied from where it was written first, never fetched twice.
inline constexpr std::uint32_t SELF_SOURCE = UINT32_MAX;

// Where a chunk of the old file lies (or of one of several files: `source` tells which).
struct ChunkSpan {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t source = 0;
    // A fetched range may swallow this copy (and fetch its bytes) to save a request. Not so for a
    // chunk fetched earlier in the same run: no chunk is fetched twice.
    bool bridgeable = true;
    bool operator==(const ChunkSpan&) const = default;
};

// Old file's chunks by hash; of two with the same hash, the lower offset wins.
using ChunkIndex = std::unordered_map<std::uint64_t, ChunkSpan>;

ChunkIndex build_chunk_index(const std::vector<ChunkRef>& old_chunks);

// Bytes [start, end) of the new file, taken from the mirrors.
struct FetchStep {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const FetchStep&) const = default;
};

// `length` bytes of the old file at `offset` (of source `source`; SELF_SOURCE: the new file itself).
struct CopyStep {
    std::uint32_t length = 0;
    std::uint64_t offset = 0;
    std::uint32_t source = 0;
    bool bridgeable = true;
    bool operator==(const CopyStep&) const = default;
};

// The steps cover the new file from byte 0 in order, without gaps or overlaps.
using RangeStep = std::variant<FetchStep, CopyStep>;

// Copies what the old file holds and fetches the rest; reusable runs of at most RANGE_MERGE_GAP
// between two fetched ranges are fetched again instead of paying for another request (but never a
// chunk that is not `bridgeable`). A missing chunk that comes again later in the file is fetched once
// and then copied from the new file itself (SELF_SOURCE).
std::vector<RangeStep> plan_rebuild(const std::vector<ChunkRef>& new_chunks, const ChunkIndex& index);
// The same with any lookup: where a chunk of that hash and length lies on this machine, if anywhere.
using ChunkLookup = std::function<std::optional<ChunkSpan>(const ChunkRef& chunk)>;
std::vector<RangeStep> plan_rebuild_with(const std::vector<ChunkRef>& new_chunks, const ChunkLookup& find);

} // namespace vorna
