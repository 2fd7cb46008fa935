#pragma once
// One byte range of a content blob, through the mirror client's rotation: the request, the checks of
// its answer (206, the stored bytes, the very range asked for, not one byte more) and its going on
// after a cut. The rebuild streams a range straight into the file it writes; the requests ahead of
// their turn (fetch_ahead.hpp) hold one in memory. Both stand on this, so a range's bytes are treated
// the same way wherever they go:
//
// - the bytes that arrived are kept: a transfer cut on the last mirror of the rotation goes on from the
//   first byte not yet received (`ResumeRule`, mirror.hpp), and the next mirror of a rotation is asked
//   only for the rest too; a fetch that fails or is cancelled tells how far its bytes reached
//   (`RangeFetch::arrived`), so that the file keeps them for the next try;
// - an answer of more bytes than were asked is no answer to trust: the range is fetched again from
//   its start (the rebuild's hash goes back to the range's start with it);
// - a 206 that does not say which bytes it holds (no Content-Range), or names others, is a wrong
//   range of that mirror: flagged, and the next mirror asked.
#include "vorna/hash.hpp"
#include "vorna/sync/mirror.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna {

inline constexpr std::size_t RANGE_READ_BLOCK = 256 * 1024; // a range's body is written in these blocks

// Relative path of a content blob on the mirrors: "blobs/" and the lowercase hex SHA-256.
std::string blob_path(const Digest& digest);

// A Content-Range value "bytes a-b/total" (or "bytes a-b/*"): its first and last byte; none when it is
// not one (each number at most 19 digits, so it fits).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value);

struct RangeFetch {
    // WriteFailed: the range's bytes could not be written to the file. That is the disk's fault, not
    // the mirror's: the rotation stops there, no other mirror is asked and the mirror keeps its flag.
    enum class Outcome { Done, Cancelled, Failed, WriteFailed };
    Outcome outcome = Outcome::Failed;
    // Failed: `no_mirror_text` of the blob and every attempt; WriteFailed: "write error: {system text}".
    std::string error;
    std::vector<MirrorFailure> failures; // Failed: every attempt, in order
    int write_error = 0;                 // WriteFailed: the error number of the write
    // Bytes from the range's start that are in place (all of them when Done): what a failed or
    // cancelled fetch leaves for the next try.
    std::uint64_t arrived = 0;
    // The mirrors (`mirror_name`) whose bytes are in place, in the order they came, each once.
    std::vector<std::string> served_by;
    bool operator==(const RangeFetch&) const = default;
};

// Called with a position in the new file up to which its bytes have come: as a range's body arrives (at
// most every RANGE_PROGRESS_INTERVAL, from the bytes themselves) and at each range's end.
using RangeHook = std::function<void(std::uint64_t end)>;

// While a range's body arrives, the hook hears of it at most this often: a slow line moves the page's
// bar within the range, and a fast one does not pay a report per network read.
inline constexpr std::chrono::milliseconds RANGE_PROGRESS_INTERVAL{50};

// Where a range's body goes, block by block: `get(offset)` gives room for RANGE_READ_BLOCK bytes that go
// to `offset`; `put(offset, size)` hands over what that room holds; `settle(position)` waits until every
// block put from `position` on is written. `put` and `settle` answer 0 or the error number of a write
// that failed, which ends the fetch (`WriteFailed`).
struct RangeBlocks {
    std::function<char*(std::uint64_t offset)> get;
    std::function<int(std::uint64_t offset, std::size_t size)> put;
    std::function<int(std::uint64_t position)> settle;
};

// Fetches the bytes [start, end) of `blob` (a path below each mirror's base URL) to `out` from
// `position` on, trying the mirrors in rotation from the preferred one. Never hands over more than
// end - start bytes. Counts every received body byte in the downloader's counter. `what` names the
// content in the text of a range that no mirror delivered; `arriving`, when set, hears start + the
// bytes of the range received so far, as they arrive; `stop` ends the fetch at once, as cancelled and
// without a word (nobody wants the range any more).
RangeFetch fetch_range_into(Downloader& d, RangeBlocks& out, std::uint64_t position, std::string_view blob,
                            std::string_view what, std::uint64_t start, std::uint64_t end,
                            const RangeHook& arriving = {}, const std::atomic<bool>* stop = nullptr);

// The same into the open file `temp_fd` at `position`, written block by block.
RangeFetch fetch_range(Downloader& d, int temp_fd, std::uint64_t position, std::string_view blob,
                       std::uint64_t start, std::uint64_t end, const RangeHook& arriving = {});

// The same with the range's bytes kept in `bytes` (sized to end - start by the caller), for a range
// fetched ahead of its turn.
RangeFetch fetch_range_to_memory(Downloader& d, std::string& bytes, std::string_view blob,
                                 std::string_view what, std::uint64_t start, std::uint64_t end,
                                 const RangeHook& arriving, const std::atomic<bool>* stop);

} // namespace vorna
