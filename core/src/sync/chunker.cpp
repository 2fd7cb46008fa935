#include "vorna/sync/chunker.hpp"

#include "vorna/fsutil.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorna {

GearTable build_gear_table() {
    std::uint64_t state = 0;
    for (char c : std::string_view("VornaUPD"))
        state = state << 8 | static_cast<unsigned char>(c);
    GearTable table{};
    for (auto& entry : table) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        entry = z ^ (z >> 31);
    }
    return table;
}

const GearTable& gear_table() {
    static const GearTable table = build_gear_table();
    return table;
}

std::uint64_t next_way_cost(std::uint64_t old, std::uint64_t sample, bool probe) {
    sample = std::max<std::uint64_t>(sample, 1);
    if (old == 0 || probe) return sample;
    // One block's sample counts for at most twice the estimate: a helper thread that waited a few
    // milliseconds for a core (its first block often does, on a virtual machine) made one block look
    // five times slower and put the following blocks, up to the next probe, on the way that is twice as
    // slow. A way that stays slow still loses the choice within a few blocks.
    return (old * 3 + std::min(sample, old * 2)) / 4;
}

std::uint64_t chunk_id(const Digest& digest) {
    std::uint64_t v = 0;
    for (size_t i = 8; i-- > 0;)
        v = v << 8 | digest[i];
    return v;
}

namespace {

// A byte stops affecting the hash 64 bytes later, so the hash at MIN_CHUNK depends only on the last
// 64 bytes: the first MIN_CHUNK - 64 bytes of a chunk need no hashing at all.
constexpr std::uint32_t SKIP = MIN_CHUNK - 64;

// Runs the cut rule over p[i, n) with the chunk's running length and hash. Answers the offset just
// past the cut byte (`cut` set), or n when the block ends first.
size_t scan(const GearTable& gear, const std::uint8_t* p, size_t i, size_t n, std::uint32_t& length,
            std::uint64_t& hash, bool& cut) {
    cut = false;
    std::uint64_t h = hash;
    std::uint32_t len = length;
    while (i < n) {
        if (len < SKIP) {
            const size_t step = std::min<size_t>(n - i, SKIP - len);
            i += step;
            len += static_cast<std::uint32_t>(step);
            continue;
        }
        if (len < MIN_CHUNK - 1) {
            // Warm-up: these bytes shape the hash but no cut may fall on them.
            const size_t step = std::min<size_t>(n - i, MIN_CHUNK - 1 - len);
            const std::uint8_t* q = p + i;
            for (size_t k = 0; k < step; ++k)
                h = (h << 1) + gear[q[k]];
            i += step;
            len += static_cast<std::uint32_t>(step);
            continue;
        }
        if (len < MAX_CHUNK - 1) {
            const bool low = len < MID_CHUNK - 1;
            const std::uint64_t limit = low ? CUT_LIMIT_LOW : CUT_LIMIT_HIGH;
            const std::uint32_t region_end = low ? MID_CHUNK - 1 : MAX_CHUNK - 1;
            const size_t step = std::min<size_t>(n - i, region_end - len);
            const std::uint8_t* q = p + i;
            size_t k = 0;
            // Eight bytes a turn: one bound check for eight bytes leaves the core free to run the
            // hash's own chain (one lea a byte) at its pace.
            while (k + 8 <= step && !cut) {
                for (size_t j = 0; j < 8; ++j) {
                    h = (h << 1) + gear[q[k++]];
                    if (h <= limit) {
                        cut = true;
                        break;
                    }
                }
            }
            while (k < step && !cut) {
                h = (h << 1) + gear[q[k++]];
                cut = h <= limit;
            }
            i += k;
            len += static_cast<std::uint32_t>(k);
            if (cut) break;
            continue;
        }
        // The byte that brings the chunk to MAX_CHUNK always ends it.
        h = (h << 1) + gear[p[i]];
        ++i;
        ++len;
        cut = true;
        break;
    }
    hash = h;
    length = len;
    return i;
}

// Blocks smaller than this are digested on the caller's thread: handing them over costs more than
// it saves.
constexpr size_t HELPER_MIN_BLOCK = 256 * 1024;

// Process-wide recent cost of a large block each way, in picoseconds per byte (0 = not measured
// yet). Every PROBE_EVERY-th large block goes the other way, so the choice follows the machine's load.
// A probe costs as much as the other way is slower (on an idle machine the caller alone takes twice the
// helper's time): one block in 8 cost the chunking ~12 %, one in 32 costs ~3 %. A probe's cost replaces
// the way's estimate instead of joining its running mean: that estimate is as old as the last probe, and
// a way that a moment's noise made look slow stayed out of use for several probes.
struct WayCosts {
    std::atomic<std::uint64_t> helper{0};
    std::atomic<std::uint64_t> caller{0};
    std::atomic<std::uint32_t> blocks{0};
};
WayCosts g_costs;
constexpr std::uint32_t PROBE_EVERY = 32;

struct Way {
    bool helper;
    bool probe;
};

Way choose_way() {
    const std::uint64_t h = g_costs.helper.load(std::memory_order_relaxed);
    const std::uint64_t c = g_costs.caller.load(std::memory_order_relaxed);
    const std::uint32_t n = g_costs.blocks.fetch_add(1, std::memory_order_relaxed);
    if (h == 0) return {true, true};
    if (c == 0) return {false, true};
    const bool helper_better = h <= c;
    const bool probe = n % PROBE_EVERY == PROBE_EVERY - 1;
    return {probe ? !helper_better : helper_better, probe};
}

void record_cost(std::atomic<std::uint64_t>& slot, std::chrono::steady_clock::duration took, size_t bytes,
                 bool probe) {
    const auto ps =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count() * 1000 /
                                   static_cast<std::int64_t>(bytes));
    slot.store(next_way_cost(slot.load(std::memory_order_relaxed), ps, probe), std::memory_order_relaxed);
}

} // namespace

// Digests the chunks of one block beside the cut search. The caller's thread scans and publishes each
// cut; the helper digests the finished chunks in order behind it. Once the scan is done the caller
// digests from the last chunk backwards until the two meet, so the work is shared when the helper
// falls behind (or never gets a core). Chunks are independent except for the block's first one,
// which continues the running digest; the bytes after the last cut go into that digest at the end.
// The caller waits for the helper before it returns, so the block stays valid while it is read.
struct ChunkDigester {
    std::thread thread;
    // Waited-on values are 32-bit so that waits use the futex on their own address.
    std::atomic<std::uint32_t> job{0};
    std::atomic<std::uint32_t> done{0};
    std::atomic<bool> stop{false};

    // One block's work, set up before `job` is raised.
    const std::uint8_t* block = nullptr;
    Sha256* running = nullptr;           // the chunker's digest: used for the block's first chunk
    Sha256 scratch;                      // the helper's digest for every other chunk
    std::vector<size_t> cut_end;         // written by the scanner before `cuts` grows
    std::vector<std::uint64_t> cut_hash; // written by whoever digests the chunk
    std::vector<std::uint32_t> cut_len;  // the scanner's own
    std::unique_ptr<std::atomic<bool>[]> taken;
    size_t capacity = 0;
    // Cuts published so far; SCAN_DONE is set with the final count, so one value wakes the helper
    // for both.
    static constexpr std::uint32_t SCAN_DONE = 0x80000000u;
    std::atomic<std::uint32_t> cuts{0};

    void prepare(const std::uint8_t* p, size_t n, Sha256* digest) {
        const size_t max_cuts = n / MIN_CHUNK + 2;
        if (max_cuts > capacity) {
            taken = std::make_unique<std::atomic<bool>[]>(max_cuts);
            cut_end.resize(max_cuts);
            cut_hash.resize(max_cuts);
            cut_len.resize(max_cuts);
            capacity = max_cuts;
        }
        for (size_t i = 0; i < max_cuts; ++i)
            taken[i].store(false, std::memory_order_relaxed);
        block = p;
        running = digest;
        cuts.store(0, std::memory_order_relaxed);
    }

    // Digests chunk k if nobody has taken it yet; false when the other side already has.
    bool take(size_t k, Sha256& own) {
        if (taken[k].exchange(true, std::memory_order_acq_rel)) return false;
        const size_t start = k == 0 ? 0 : cut_end[k - 1];
        Sha256& sha = k == 0 ? *running : own;
        sha.update(block + start, cut_end[k] - start);
        cut_hash[k] = chunk_id(sha.finish());
        return true;
    }

    void run() {
        std::uint32_t seen = 0;
        for (;;) {
            job.wait(seen, std::memory_order_acquire);
            seen = job.load(std::memory_order_acquire);
            if (stop.load(std::memory_order_acquire)) return;
            digest_forward();
            done.store(seen, std::memory_order_release);
            done.notify_all();
        }
    }

    void digest_forward() {
        size_t k = 0;
        int idle = 0;
        for (;;) {
            const std::uint32_t published = cuts.load(std::memory_order_acquire);
            const size_t nc = published & ~SCAN_DONE;
            if (k < nc) {
                if (!take(k, scratch)) return; // the caller took this one and everything after it
                ++k;
                idle = 0;
                continue;
            }
            if (published & SCAN_DONE) return;
            if (++idle < 64) {
                std::this_thread::yield();
            } else {
                cuts.wait(published, std::memory_order_acquire);
            }
        }
    }

    ~ChunkDigester() {
        if (thread.joinable()) {
            stop.store(true, std::memory_order_release);
            job.fetch_add(1, std::memory_order_release);
            job.notify_all();
            thread.join();
        }
    }
};

Chunker::Chunker() = default;
Chunker::~Chunker() = default;

void finish_chunk(Chunker& c) {
    c.chunks.push_back(ChunkRef{chunk_id(c.digest.finish()), c.length});
    c.hash = 0;
    c.length = 0;
}

namespace {

void feed_inline(Chunker& c, const GearTable& gear, const std::uint8_t* p, size_t n) {
    size_t i = 0, start = 0;
    while (i < n) {
        bool cut = false;
        i = scan(gear, p, i, n, c.length, c.hash, cut);
        if (cut) {
            c.digest.update(p + start, i - start);
            finish_chunk(c);
            start = i;
        }
    }
    // Bytes left over go into the digest now, so it sees every byte once and in order.
    if (start < n) c.digest.update(p + start, n - start);
}

bool start_helper(Chunker& c) {
    if (c.helper) return true;
    try {
        auto helper = std::make_unique<ChunkDigester>();
        helper->thread = std::thread([h = helper.get()] { h->run(); });
        c.helper = std::move(helper);
        return true;
    } catch (const std::exception&) {
        return false; // no thread: chunk on the caller's thread
    }
}

void feed_with_helper(Chunker& c, const GearTable& gear, const std::uint8_t* p, size_t n) {
    ChunkDigester& h = *c.helper;
    h.prepare(p, n, &c.digest);
    const std::uint32_t job = h.job.fetch_add(1, std::memory_order_release) + 1;
    h.job.notify_all();

    size_t i = 0, k = 0;
    while (i < n) {
        bool cut = false;
        i = scan(gear, p, i, n, c.length, c.hash, cut);
        if (cut) {
            h.cut_end[k] = i;
            h.cut_len[k] = c.length;
            h.cuts.store(static_cast<std::uint32_t>(++k), std::memory_order_release);
            h.cuts.notify_all();
            c.length = 0;
            c.hash = 0;
        }
    }
    h.cuts.store(static_cast<std::uint32_t>(k) | ChunkDigester::SCAN_DONE, std::memory_order_release);
    h.cuts.notify_all();

    // Share the digests still open, from the last chunk backwards.
    if (!c.scratch) c.scratch = std::make_unique<Sha256>();
    for (size_t j = k; j-- > 0;) {
        if (!h.take(j, *c.scratch)) break;
    }
    for (std::uint32_t seen = h.done.load(std::memory_order_acquire); seen != job;
         seen = h.done.load(std::memory_order_acquire)) {
        h.done.wait(seen, std::memory_order_acquire);
    }
    // The bytes after the last cut open the next chunk.
    const size_t tail = k == 0 ? 0 : h.cut_end[k - 1];
    if (tail < n) c.digest.update(p + tail, n - tail);
    for (size_t j = 0; j < k; ++j)
        c.chunks.push_back(ChunkRef{h.cut_hash[j], h.cut_len[j]});
}

} // namespace

void chunker_feed(Chunker& c, std::span<const std::uint8_t> block) {
    const GearTable& gear = gear_table();
    if (block.empty()) return;
    if (block.size() < HELPER_MIN_BLOCK || c.threads == Chunker::Threads::Caller) {
        feed_inline(c, gear, block.data(), block.size());
        return;
    }
    const Way way = c.threads == Chunker::Threads::Helper ? Way{true, false} : choose_way();
    const bool helper = way.helper && start_helper(c);
    const auto t0 = std::chrono::steady_clock::now();
    if (helper) {
        feed_with_helper(c, gear, block.data(), block.size());
    } else {
        feed_inline(c, gear, block.data(), block.size());
    }
    if (c.threads == Chunker::Threads::Auto) {
        record_cost(helper ? g_costs.helper : g_costs.caller, std::chrono::steady_clock::now() - t0,
                    block.size(), way.probe);
    }
}

std::vector<ChunkRef> chunker_finish(Chunker& c) {
    if (c.length > 0) finish_chunk(c);
    std::vector<ChunkRef> out = std::move(c.chunks);
    c.chunks.clear();
    return out;
}

Result<std::vector<ChunkRef>> chunk_file(const std::filesystem::path& path) {
    auto fd = open_regular_file(AT_FDCWD, path.c_str(), path.native(), false);
    if (!fd) return fail(fd.error());
    auto chunks = chunk_open_file(fd->get());
    if (!chunks) return fail(chunks.error().text);
    return std::move(*chunks);
}

namespace {

// Each thread of a parallel run reads this much at a time, so that the run holds no more buffer than
// one READ_BLOCK in all.
constexpr std::size_t PARALLEL_BLOCK = READ_BLOCK / CHUNK_THREADS_MAX;
// Reads while falling in step at a seam: the true cuts usually meet a segment's within a chunk or two.
constexpr std::size_t SEAM_BLOCK = 2 * MAX_CHUNK;

// Reads at an offset, retrying interrupted reads: the byte count (0 at the end of the file) or -errno.
ssize_t read_at(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got >= 0 ? got : -errno;
    }
}

// The chunks of one segment, as a chunking that starts afresh at `start` cuts them.
struct SegmentChunks {
    std::uint64_t start = 0;
    std::uint64_t end = 0;           // the segment's end; where the file ended when `at_eof`
    bool at_eof = false;             // the file ended in this segment: its last chunk is included
    std::vector<std::uint64_t> ends; // end offset of each chunk, ascending
    std::vector<ChunkRef> chunks;
};

// What the threads of one run share: the file, the first error, and the flag that stops them all.
struct ChunkRun {
    int fd = -1;
    std::function<bool()> cancelled;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::optional<CoreError> error;

    void fail(CoreError e) {
        std::lock_guard g(lock);
        if (!error) error = std::move(e);
        stop.store(true);
    }
    bool stopped() {
        if (cancelled && cancelled()) fail(CoreError::cancelled());
        return stop.load();
    }
};

// Moves the chunks closed so far out of `c`, with their end offsets.
void take_chunks(Chunker& c, std::uint64_t& chunk_end, std::vector<std::uint64_t>& ends,
                 std::vector<ChunkRef>& chunks) {
    for (const ChunkRef& r : c.chunks) {
        chunk_end += r.length;
        ends.push_back(chunk_end);
        chunks.push_back(r);
    }
    c.chunks.clear();
}

void chunk_segment(ChunkRun& run, SegmentChunks& seg, bool last, std::vector<std::uint8_t>& buffer) {
    Chunker c;
    c.threads = Chunker::Threads::Caller; // the other cores chunk the other segments
    std::uint64_t pos = seg.start, chunk_end = seg.start;
    while (last || pos < seg.end) {
        if (run.stopped()) return;
        std::size_t want = buffer.size();
        if (!last) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, seg.end - pos));
        const ssize_t got = read_at(run.fd, buffer.data(), want, pos);
        if (got < 0) return run.fail(disk_error(static_cast<int>(-got)));
        if (got == 0) {
            seg.at_eof = true;
            break;
        }
        chunker_feed(c, std::span(buffer.data(), static_cast<std::size_t>(got)));
        pos += static_cast<std::uint64_t>(got);
        take_chunks(c, chunk_end, seg.ends, seg.chunks);
    }
    if (seg.at_eof) {
        seg.end = pos;
        if (c.length > 0) finish_chunk(c);
        take_chunks(c, chunk_end, seg.ends, seg.chunks);
    }
}

// The segment whose own chunking is in step with the true one from the true cut `x` on: the one that
// starts at `x`, or the one that has a cut at `x` too (both chunkers restart there on the same bytes).
std::optional<std::size_t> segment_in_step(const std::vector<SegmentChunks>& segs, std::uint64_t x) {
    auto after = std::upper_bound(segs.begin(), segs.end(), x,
                                  [](std::uint64_t v, const SegmentChunks& s) { return v <= s.start; });
    if (after == segs.begin()) return std::nullopt;
    const std::size_t j = static_cast<std::size_t>(after - segs.begin()) - 1; // start < x
    if (x == segs[j].end && !segs[j].at_eof && j + 1 < segs.size()) return j + 1;
    if (std::binary_search(segs[j].ends.begin(), segs[j].ends.end(), x)) return j;
    return std::nullopt;
}

// Joins the segments' chunks into the true chunking: a segment's chunks are taken from the point
// where the true cuts meet them; from its last cut on, the file is chunked again in order until the
// cuts meet those of a later segment.
CoreResult<std::vector<ChunkRef>> join_segments(ChunkRun& run, std::vector<SegmentChunks>& segs,
                                                std::vector<std::uint8_t>& buffer) {
    std::vector<ChunkRef> out;
    std::size_t total = 0;
    for (const SegmentChunks& s : segs)
        total += s.chunks.size();
    out.reserve(total);
    std::uint64_t cut = 0; // the last true cut
    std::size_t k = 0;     // the segment in step with the true chunking from `cut` on
    for (;;) {
        SegmentChunks& seg = segs[k];
        std::size_t i = 0;
        if (cut != seg.start)
            i = static_cast<std::size_t>(std::upper_bound(seg.ends.begin(), seg.ends.end(), cut) -
                                         seg.ends.begin());
        for (; i < seg.ends.size(); ++i) {
            out.push_back(seg.chunks[i]);
            cut = seg.ends[i];
        }
        if (seg.at_eof) return out;
        std::vector<std::uint64_t>().swap(seg.ends);
        std::vector<ChunkRef>().swap(seg.chunks);

        // Over the seam, in order, until the cuts meet a segment's own.
        Chunker c;
        c.threads = Chunker::Threads::Caller;
        std::uint64_t pos = cut, chunk_end = cut;
        std::vector<std::uint64_t> ends;
        std::vector<ChunkRef> chunks;
        for (bool met = false; !met;) {
            if (run.stopped()) return std::unexpected(*run.error);
            const ssize_t got = read_at(run.fd, buffer.data(), std::min(buffer.size(), SEAM_BLOCK), pos);
            if (got < 0) return std::unexpected(disk_error(static_cast<int>(-got)));
            if (got == 0) {
                if (c.length > 0) finish_chunk(c);
                for (const ChunkRef& r : c.chunks)
                    out.push_back(r);
                return out;
            }
            chunker_feed(c, std::span(buffer.data(), static_cast<std::size_t>(got)));
            pos += static_cast<std::uint64_t>(got);
            take_chunks(c, chunk_end, ends, chunks);
            for (std::size_t n = 0; n < chunks.size() && !met; ++n) {
                out.push_back(chunks[n]);
                cut = ends[n];
                if (auto j = segment_in_step(segs, cut)) {
                    k = *j;
                    met = true;
                }
            }
            ends.clear();
            chunks.clear();
        }
    }
}

CoreResult<std::vector<ChunkRef>> chunk_in_one_pass(ChunkRun& run) {
    std::vector<std::uint8_t> buffer(READ_BLOCK);
    Chunker chunker;
    for (std::uint64_t pos = 0;;) {
        // A large file takes a while to chunk: cancel stays prompt.
        if (run.stopped()) return std::unexpected(*run.error);
        const ssize_t got = read_at(run.fd, buffer.data(), buffer.size(), pos);
        if (got < 0) return std::unexpected(disk_error(static_cast<int>(-got)));
        if (got == 0) break;
        chunker_feed(chunker, std::span(buffer.data(), static_cast<std::size_t>(got)));
        pos += static_cast<std::uint64_t>(got);
    }
    return chunker_finish(chunker);
}

} // namespace

CoreResult<std::vector<ChunkRef>> chunk_open_file(int fd, const ChunkFileOptions& options) {
    ChunkRun run;
    run.fd = fd;
    run.cancelled = options.cancelled;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(disk_error(errno));
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t segment =
        std::max<std::uint64_t>(1, (options.segment + MAX_CHUNK - 1) / MAX_CHUNK) * MAX_CHUNK;
    unsigned threads = options.threads;
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, CHUNK_THREADS_MAX);
    const std::uint64_t count = (size + segment - 1) / segment;
    if (threads < 2 || count < 2) return chunk_in_one_pass(run);

    std::vector<SegmentChunks> segs(static_cast<std::size_t>(count));
    for (std::size_t j = 0; j < segs.size(); ++j) {
        segs[j].start = j * segment;
        segs[j].end = std::min<std::uint64_t>(size, segs[j].start + segment);
    }
    std::atomic<std::size_t> next{0};
    auto work = [&](std::vector<std::uint8_t>& buffer) {
        for (std::size_t j = next++; j < segs.size() && !run.stop.load(); j = next++)
            chunk_segment(run, segs[j], j + 1 == segs.size(), buffer);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < std::min<std::uint64_t>(threads, count); ++t) {
        try {
            helpers.emplace_back([&] {
                std::vector<std::uint8_t> buffer(PARALLEL_BLOCK);
                work(buffer);
            });
        } catch (const std::system_error&) {
            break; // fewer threads: the caller takes the rest
        }
    }
    std::vector<std::uint8_t> buffer(PARALLEL_BLOCK);
    work(buffer);
    for (std::thread& t : helpers)
        t.join();
    if (run.error) return std::unexpected(*run.error);
    return join_segments(run, segs, buffer);
}

ChunkIndex build_chunk_index(const std::vector<ChunkRef>& old_chunks) {
    ChunkIndex index;
    index.reserve(old_chunks.size());
    std::uint64_t offset = 0;
    for (const ChunkRef& c : old_chunks) {
        index.try_emplace(c.hash, ChunkSpan{offset, c.length});
        offset += c.length;
    }
    return index;
}

std::vector<RangeStep> plan_rebuild(const std::vector<ChunkRef>& new_chunks, const ChunkIndex& index) {
    return plan_rebuild_with(new_chunks, [&index](const ChunkRef& c) -> std::optional<ChunkSpan> {
        auto it = index.find(c.hash);
        if (it == index.end() || it->second.length != c.length) return std::nullopt;
        return it->second;
    });
}

std::vector<RangeStep> plan_rebuild_with(const std::vector<ChunkRef>& new_chunks, const ChunkLookup& find) {
    // Pass 1: copy every chunk found with the same length, fetch the rest in runs; a chunk fetched
    // already for this file is copied from where it lands.
    std::vector<RangeStep> steps;
    std::unordered_map<std::uint64_t, ChunkSpan> fetched;
    std::uint64_t pos = 0;
    for (const ChunkRef& c : new_chunks) {
        std::optional<ChunkSpan> found = find(c);
        if (!found) {
            if (auto it = fetched.find(c.hash); it != fetched.end() && it->second.length == c.length)
                found = it->second;
        }
        if (found) {
            steps.emplace_back(CopyStep{c.length, found->offset, found->source, found->bridgeable});
        } else {
            fetched.try_emplace(c.hash, ChunkSpan{pos, c.length, SELF_SOURCE, false});
            if (!steps.empty() && std::holds_alternative<FetchStep>(steps.back()) &&
                std::get<FetchStep>(steps.back()).end == pos) {
                std::get<FetchStep>(steps.back()).end += c.length;
            } else {
                steps.emplace_back(FetchStep{pos, pos + c.length});
            }
        }
        pos += c.length;
    }

    // Pass 2: a fetched range swallows the copies up to the next fetched range when they are small.
    std::vector<RangeStep> out;
    out.reserve(steps.size());
    size_t i = 0;
    while (i < steps.size()) {
        if (std::holds_alternative<CopyStep>(steps[i])) {
            out.push_back(steps[i++]);
            continue;
        }
        FetchStep merged = std::get<FetchStep>(steps[i]);
        size_t next = i + 1;
        for (;;) {
            std::uint64_t gap = 0;
            size_t k = next;
            while (k < steps.size() && std::holds_alternative<CopyStep>(steps[k])) {
                const CopyStep& copy = std::get<CopyStep>(steps[k]);
                gap += copy.bridgeable ? copy.length : RANGE_MERGE_GAP + 1;
                ++k;
            }
            if (k == steps.size() || gap > RANGE_MERGE_GAP) break;
            merged.end = std::get<FetchStep>(steps[k]).end;
            next = k + 1;
        }
        out.emplace_back(merged);
        i = next;
    }
    return out;
}

} // namespace vorna
