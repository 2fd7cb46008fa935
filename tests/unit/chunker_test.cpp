/*
 * Checks that content-defined chunking gives the same cuts whichever way the bytes arrive: in
 * blocks of different sizes, on one thread or with a helper, or read from an open file in segments
 * by several threads. A slow byte-by-byte chunker is the yardstick, and a seeded generator
 * supplies the data so that a failure repeats. Chunk lists of an old and a new file then go
 * through an index into a rebuild plan, which is replayed to show that its copies and fetches
 * reproduce the new file.
 */
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/chunker.hpp"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using namespace vorna;

namespace {

// The cut rule exactly as stated, byte by byte with no shortcut, as a reference for the fast one.
std::vector<ChunkRef> reference_chunks(std::string_view data) {
    const GearTable table = build_gear_table();
    std::vector<ChunkRef> out;
    std::uint64_t hash = 0;
    std::uint32_t length = 0;
    size_t start = 0;
    // Ends the current chunk just before position end and resets the hash, so the cuts of a chunk
    // depend only on its own bytes.
    auto close = [&](size_t end) {
        out.push_back(ChunkRef{chunk_id(sha256(data.substr(start, end - start))), length});
        start = end;
        hash = 0;
        length = 0;
    };
    for (size_t i = 0; i < data.size(); ++i) {
        // Each step doubles the hash modulo 2^64, so a byte's share is shifted out after 64 more
        // steps and only the last 64 bytes can influence a cut.
        hash = hash * 2 + table[static_cast<unsigned char>(data[i])];
        ++length;
        // The hash is still updated over these first bytes; only the decision is withheld. The
        // earliest possible cut is after byte MIN_CHUNK itself.
        if (length < MIN_CHUNK) continue;
        if (length >= MAX_CHUNK) {
            close(i + 1);
            continue;
        }
        // The limit depends on how long the chunk already is, with the switch at MID_CHUNK.
        const std::uint64_t limit = length < MID_CHUNK ? CUT_LIMIT_LOW : CUT_LIMIT_HIGH;
        if (hash <= limit) close(i + 1);
    }
    // The rest of the data becomes a last chunk, which may be shorter than MIN_CHUNK. Empty data
    // gives no chunk at all.
    if (length > 0) close(data.size());
    return out;
}

std::string random_bytes(size_t n, std::uint64_t seed) {
    // The C++ standard fixes the output of mt19937_64 for a given seed, so the bytes are the same
    // on each platform.
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(rng() & 0xff);
    return out;
}

// Feeds the data in blocks whose sizes are taken from the list in turn, starting over at its end.
// The list must not be empty and needs at least one size above zero, or the loop could not
// advance.
std::vector<ChunkRef> chunk_in_blocks(std::string_view data, std::vector<size_t> block_sizes,
                                      Chunker::Threads threads) {
    Chunker chunker;
    chunker.threads = threads;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    size_t at = 0, k = 0;
    while (at < data.size()) {
        // The last block is cut to what is left: 10 bytes with sizes 4 and 3 go in as 4, 3 and 3.
        size_t n = std::min(block_sizes[k++ % block_sizes.size()], data.size() - at);
        chunker_feed(chunker, std::span(p + at, n));
        at += n;
    }
    return chunker_finish(chunker);
}

std::vector<ChunkRef> chunk_all(std::string_view data) {
    return chunk_in_blocks(data, {READ_BLOCK}, Chunker::Threads::Auto);
}

} // namespace

TEST(GearTable, KnownEntries) {
    const GearTable& t = gear_table();
    EXPECT_EQ(t[0], 0x2513cfe60a3c8a94ULL);
    EXPECT_EQ(t[255], 0xfcf6010c8214e908ULL);
    // Equal addresses show that the table is shared between calls and not returned as a copy,
    // while the next check builds it afresh and compares the contents.
    EXPECT_EQ(&gear_table(), &t);
    EXPECT_EQ(build_gear_table(), t);
}

// The digest holds the bytes 1, 2, 3 and so on. The first eight, read with the lowest byte first,
// give 0x0807060504030201; the rest of the digest plays no part.
TEST(Chunker, ChunkIdIsLittleEndianPrefixOfDigest) {
    Digest d{};
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(chunk_id(d), 0x0807060504030201ULL);
}

TEST(Chunker, WayCostEstimate) {
    struct Case {
        std::uint64_t old, sample;
        bool probe;
        std::uint64_t want;
    } cases[] = {
        // the first sample is taken whole, and never as "not measured"
        {0, 900, false, 900},
        {0, 0, false, 1},
        // a probe replaces the estimate
        {450, 3000, true, 3000},
        // a running mean, in which one stalled block weighs as twice the estimate
        {400, 800, false, 500},
        {400, 100, false, 325},
        {450, 3000, false, 562},
    };
    // The last three rows fit a mean of three parts old and one part sample, the sample capped at
    // twice the old value: (3*400 + 800)/4 = 500, (3*400 + 100)/4 = 325, and 3000 capped to 900
    // gives (3*450 + 900)/4 = 562 after rounding down.
    for (const auto& c : cases)
        EXPECT_EQ(next_way_cost(c.old, c.sample, c.probe), c.want)
            << c.old << " " << c.sample << " " << c.probe;

    // A helper way at 450 against a caller way at 900: one stall keeps it chosen; a way that stays
    // three times as slow loses the choice within four blocks.
    EXPECT_LT(next_way_cost(450, 20000, false), 900u);
    std::uint64_t est = 450;
    int blocks = 0;
    // The estimate goes from 450 to 562, 702, 864 and 985, passing 900 on the fourth block. The
    // bound of 10 only keeps the loop from running forever if the estimate stops growing.
    while (est <= 900 && blocks < 10) {
        est = next_way_cost(est, 1350, false);
        ++blocks;
    }
    EXPECT_LE(blocks, 4);
}

TEST(Chunker, KnownVectorsAndBoundaries) {
    EXPECT_TRUE(chunk_all("").empty());

    // 65,536 zero bytes never meet the threshold: one forced chunk of exactly MAX_CHUNK.
    const std::string zeros(65536, '\0');
    auto one = chunk_all(zeros);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (ChunkRef{0x79afa06460252fdeULL, 65536}));

    // The next byte starts a new chunk.
    auto two = chunk_all(zeros + std::string(1, '\0'));
    ASSERT_EQ(two.size(), 2u);
    // A forced cut leaves no trace in the next chunk, and the first chunk is the same as when the
    // file ended there.
    EXPECT_EQ(two[0], one[0]);
    EXPECT_EQ(two[1].length, 1u);

    // No cut can fall before MIN_CHUNK, so a 4,095-byte file is one chunk whatever it holds.
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        const std::string small = random_bytes(4095, seed);
        auto c = chunk_all(small);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0], (ChunkRef{chunk_id(sha256(small)), 4095}));
    }
    // After byte 4,096 the rule may cut or not. Either way there is one chunk, because a cut at
    // the very end leaves no bytes for another.
    auto c4096 = chunk_all(random_bytes(4096, 3));
    ASSERT_EQ(c4096.size(), 1u);
    EXPECT_EQ(c4096[0].length, 4096u);
}

TEST(Chunker, MatchesTheReferenceForAnyBlockSplit) {
    constexpr auto H = Chunker::Threads::Helper, C = Chunker::Threads::Caller;
    const std::string data = random_bytes(3 * 1024 * 1024 + 12345, 42);
    const auto expected = reference_chunks(data);
    // Forced cuts alone would split this data into 49 chunks, so more than 50 proves that the hash
    // produced cuts too and the comparison is not trivial.
    ASSERT_GT(expected.size(), 50u);
    std::uint64_t sum = 0;
    for (const auto& c : expected) {
        sum += c.length;
        EXPECT_LE(c.length, MAX_CHUNK);
    }
    EXPECT_EQ(sum, data.size());
    // The last chunk is left out because the end of the data may make it shorter than MIN_CHUNK.
    for (size_t i = 0; i + 1 < expected.size(); ++i)
        EXPECT_GE(expected[i].length, MIN_CHUNK);

    // The sizes put block edges on, just before and just after awkward places: 4095 followed by 1,
    // for example, ends one block a byte short of MIN_CHUNK and the next exactly on it. Wherever
    // the edges fall, and whichever thread does the work, the chunks must not change.
    struct Split {
        const char* name;
        std::vector<size_t> blocks;
        Chunker::Threads threads;
    } splits[] = {
        {"whole", {data.size()}, H},
        {"whole, one thread", {data.size()}, C},
        {"read blocks", {READ_BLOCK}, H},
        {"1 MiB", {1 << 20}, H},
        {"1 MiB, either way", {1 << 20}, Chunker::Threads::Auto},
        {"odd sizes", {1, 4031, 4032, 63, 64, 65536, 300001, 7}, H},
        {"odd sizes, one thread", {1, 4031, 4032, 63, 64, 65536, 300001, 7}, C},
        {"byte runs", {4095, 1, 16383, 1, 65535, 1}, C},
        {"big and small", {262144, 13, 524288 + 5}, H},
    };
    for (const auto& s : splits)
        EXPECT_EQ(chunk_in_blocks(data, s.blocks, s.threads), expected) << s.name;
}

TEST(Chunker, LowAndHighRegionsAndForcedCuts) {
    constexpr auto H = Chunker::Threads::Helper, C = Chunker::Threads::Caller;
    // Long runs of one byte value give no cut; mixing them with random stretches exercises every
    // region of the cut rule against the reference.
    std::string data = random_bytes(70000, 1) + std::string(70000, 'a') + random_bytes(20000, 2) +
                       std::string(16383, '\0') + random_bytes(100000, 3);
    // The run of 70,000 equal bytes is longer than MAX_CHUNK, so at least one cut has to fall
    // inside it.
    EXPECT_EQ(chunk_in_blocks(data, {READ_BLOCK}, H), reference_chunks(data));
    EXPECT_EQ(chunk_in_blocks(data, {262144}, H), reference_chunks(data));
    EXPECT_EQ(chunk_in_blocks(data, {999}, C), reference_chunks(data));
}

TEST(Chunker, ChunksAFile) {
    TempDir dir;
    const std::string data = random_bytes(5 * 1024 * 1024, 9);
    write_file_atomic(dir.path() / "f.bin", data).value();
    auto chunks = chunk_file(dir.path() / "f.bin");
    ASSERT_TRUE(chunks) << chunks.error();
    EXPECT_EQ(*chunks, reference_chunks(data));
    // A missing file must be reported as an error and not as an empty list, which is the answer
    // for an empty file.
    EXPECT_FALSE(chunk_file(dir.path() / "missing"));
}

// ---- an open file chunked in segments by several threads -----------------------------------------

namespace {

// Writes the data to a temporary file and chunks it through a descriptor. The descriptor still
// belongs to this function after the call and is closed here, before the folder goes away.
CoreResult<std::vector<ChunkRef>> chunk_as_file(std::string_view data, const ChunkFileOptions& options) {
    TempDir dir;
    write_file_atomic(dir.path() / "f.bin", data).value();
    const int fd = ::open((dir.path() / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto out = chunk_open_file(fd, options);
    ::close(fd);
    return out;
}

} // namespace

TEST(ChunkOpenFile, SegmentsJoinIntoTheOnePassChunks) {
    const std::string random = random_bytes(3 * 1024 * 1024 + 777, 5);
    struct Content {
        const char* name;
        std::string data;
    } contents[] = {
        {"random", random},
        // Forced cuts only: seams on multiples of MAX_CHUNK meet the true cuts at once.
        {"zeros", std::string(2 * 1024 * 1024 + 100, '\0')},
        // Forced cuts out of step with every seam: the true cuts never meet a segment's, and the
        // file is chunked in order from the first seam on.
        {"random head, zero tail", random_bytes(5000, 6) + std::string(1024 * 1024, '\0')},
        {"runs and noise", random_bytes(300000, 7) + std::string(200000, 'a') + random_bytes(150000, 8) +
                               std::string(70000, '\0') + random_bytes(500000, 9)},
        {"a repeated pattern",
         [] {
             // The 5,000-byte unit is repeated 300 times to reach 1,500,000 bytes, so the same
             // content keeps returning at different distances from the segment seams.
             const std::string unit = random_bytes(5000, 10);
             std::string out;
             while (out.size() < 1500000)
                 out += unit;
             return out;
         }()},
        {"whole segments", random.substr(0, 4 * 262144)},
        {"one byte past a segment", random.substr(0, 262144 + 1)},
    };
    // 100,000 is the only segment size here that is not a multiple of MAX_CHUNK. With 16 threads
    // and 1 MiB segments the largest content has just four segments, so most threads find nothing
    // to do.
    struct Way {
        const char* name;
        unsigned threads;
        std::uint64_t segment;
    } ways[] = {
        {"4 threads, 256 KiB", 4, 262144},
        {"3 threads, 100000 rounded up", 3, 100000},
        {"2 threads, one MAX_CHUNK each", 2, MAX_CHUNK},
        {"more threads than segments", 16, 1024 * 1024},
        {"one thread", 1, 65536},
    };
    for (const Content& c : contents) {
        // The slow reference runs once for each content and is shared by all the ways of reading
        // it.
        const auto expected = reference_chunks(c.data);
        for (const Way& w : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            ChunkFileOptions o;
            o.threads = w.threads;
            o.segment = w.segment;
            auto got = chunk_as_file(c.data, o);
            ASSERT_TRUE(got.has_value()) << got.error().text;
            EXPECT_EQ(*got, expected);
        }
    }
    auto empty = chunk_as_file("", ChunkFileOptions{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(ChunkOpenFile, CancelAndReadErrors) {
    const std::string data = random_bytes(4 * 1024 * 1024, 11);
    // Raised part-way (after the first reads): every thread stops at its next read.
    for (auto [threads, reads] : {std::pair{1u, 1}, std::pair{4u, 6}}) {
        SCOPED_TRACE(threads);
        // The counter is atomic because several threads may ask at the same time.
        std::atomic<int> asked{0};
        ChunkFileOptions o;
        o.threads = threads;
        o.segment = 262144;
        // The first reads questions are answered with false and all later ones with true: with one
        // thread the second question cancels, with four threads the seventh. The whole call must
        // then return the cancelled error, not the chunks found so far.
        o.cancelled = [&, reads = reads] { return ++asked > reads; };
        EXPECT_EQ(chunk_as_file(data, o), std::unexpected(CoreError::cancelled()));
    }
    // A folder cannot be read: a Disk error with the system's text.
    TempDir dir;
    // Opening a folder for reading succeeds on Linux; it is the read that fails, with EISDIR. That
    // makes it a simple way to provoke a read error on a valid descriptor.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = chunk_open_file(fd);
    ::close(fd);
    EXPECT_EQ(r, std::unexpected(CoreError::disk(system_error_text(EISDIR))));
}

TEST(ChunkIndex, FirstOffsetWins) {
    // Offsets are running sums of the lengths: 0, 100, 150 and 250. The second chunk 7, at 150,
    // adds no entry but still counts towards the position of chunk 9.
    auto index = build_chunk_index({{7, 100}, {8, 50}, {7, 100}, {9, 10}});
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index.at(7), (ChunkSpan{0, 100}));
    EXPECT_EQ(index.at(8), (ChunkSpan{100, 50}));
    EXPECT_EQ(index.at(9), (ChunkSpan{250, 10}));
}

namespace {
// Shorthand for the plan table. A fetch is given by start and end in the new file, with the end
// not included.
RangeStep F(std::uint64_t s, std::uint64_t e) {
    return FetchStep{s, e};
}
// A copy is given by its length first and then its offset in the old file, unlike the start and
// end of a fetch.
RangeStep C(std::uint32_t l, std::uint64_t o) {
    return CopyStep{l, o};
}
} // namespace

TEST(PlanRebuild, Table) {
    // Old chunks: hashes 1..8, each 65,536 bytes long, plus hash 20 of 1 byte.
    std::vector<ChunkRef> old;
    // Chunk h starts at (h - 1) * 65,536, so the one-byte chunk added afterwards sits at 524,288.
    for (std::uint64_t h = 1; h <= 8; ++h)
        old.push_back({h, 65536});
    old.push_back({20, 1});
    const ChunkIndex index = build_chunk_index(old);
    const std::uint64_t K = 65536;

    // A chunk is copied only if both hash and length match: hash 1 with length 65,535 is fetched.
    // Neighbouring missing chunks become one range, so 10 + 20 + 65,536 bytes give a single fetch
    // up to 65,566. Copies before the first or after the last missing chunk are never swallowed,
    // however small.
    struct Case {
        const char* name;
        std::vector<ChunkRef> chunks;
        ChunkIndex index;
        std::vector<RangeStep> plan;
    } cases[] = {
        {"empty file", {}, index, {}},
        {"same file",
         old,
         index,
         {C(65536, 0), C(65536, K), C(65536, 2 * K), C(65536, 3 * K), C(65536, 4 * K), C(65536, 5 * K),
          C(65536, 6 * K), C(65536, 7 * K), C(1, 8 * K)}},
        {"no old file", {{100, 10}, {101, 20}, {3, 65536}}, {}, {F(0, 65566)}},
        {"length differs", {{1, 65535}, {2, 65536}}, index, {F(0, 65535), C(65536, K)}},
        {"leading and trailing copies",
         {{2, 65536}, {99, 5}, {3, 65536}},
         index,
         {C(65536, K), F(65536, 65541), C(65536, 2 * K)}},
        // Exactly 524,288 reusable bytes between two missing ranges: fetched as one range.
        {"gap 524288",
         {{99, 10},
          {1, 65536},
          {2, 65536},
          {3, 65536},
          {4, 65536},
          {5, 65536},
          {6, 65536},
          {7, 65536},
          {8, 65536},
          {98, 10}},
         index,
         {F(0, 10 + 8 * K + 10)}},
        // One byte more: two ranges with the copies between them.
        {"gap 524289",
         {{99, 10},
          {1, 65536},
          {2, 65536},
          {3, 65536},
          {4, 65536},
          {5, 65536},
          {6, 65536},
          {7, 65536},
          {8, 65536},
          {20, 1},
          {98, 10}},
         index,
         {F(0, 10), C(65536, 0), C(65536, K), C(65536, 2 * K), C(65536, 3 * K), C(65536, 4 * K),
          C(65536, 5 * K), C(65536, 6 * K), C(65536, 7 * K), C(1, 8 * K),
          F(10 + 8 * K + 1, 10 + 8 * K + 11)}},
        // Small gaps chain: one range swallows several.
        {"chain",
         {{99, 10}, {1, 65536}, {98, 10}, {2, 65536}, {97, 10}, {3, 65536}},
         index,
         {F(0, 10 + K + 10 + K + 10), C(65536, 2 * K)}},
    };
    // In the chain case the two copies between missing chunks are fetched along with them, 3 * 10
    // + 2 * 65,536 = 131,102 bytes, while the third copy stays because nothing missing follows it.
    for (const auto& c : cases)
        EXPECT_EQ(plan_rebuild(c.chunks, c.index), c.plan) << c.name;
}

TEST(PlanRebuild, StepsCoverTheNewFileInOrder) {
    const std::string old_data = random_bytes(2 * 1024 * 1024, 5);
    std::string new_data = old_data;
    // A few edits: changed bytes, an insertion and a deletion.
    new_data[100] ^= 1;
    new_data.insert(700000, random_bytes(3000, 6));
    new_data.erase(1500000, 5000);
    // The insertion and deletion leave 2,095,152 bytes, so this position is still inside the data.
    // An XOR with a nonzero value is certain to change the byte.
    new_data[2000000] ^= 0x55;
    const auto old_chunks = chunk_all(old_data);
    const auto new_chunks = chunk_all(new_data);
    const auto plan = plan_rebuild(new_chunks, build_chunk_index(old_chunks));

    std::string rebuilt;
    std::uint64_t fetched = 0;
    bool seen_fetch = false;
    std::uint64_t copies_since_fetch = 0;
    // Replays the plan as a rebuild would: fetched bytes come from the new data, copied bytes from
    // the old data at the old offset.
    for (const RangeStep& step : plan) {
        if (const auto* f = std::get_if<FetchStep>(&step)) {
            // Steps carry no target position for copies, so a fetch must start exactly where the
            // rebuilt data ends; a gap or overlap shows up here.
            EXPECT_EQ(f->start, rebuilt.size());
            if (seen_fetch) {
                // Two fetches separated by RANGE_MERGE_GAP bytes or fewer should have been one.
                // The first fetch is exempt, since copies before it lie between no two ranges.
                EXPECT_GT(copies_since_fetch, RANGE_MERGE_GAP);
            }
            rebuilt += new_data.substr(f->start, f->end - f->start);
            fetched += f->end - f->start;
            seen_fetch = true;
            copies_since_fetch = 0;
        } else {
            const auto& c = std::get<CopyStep>(step);
            EXPECT_LE(c.length, MAX_CHUNK);
            rebuilt += old_data.substr(c.offset, c.length);
            copies_since_fetch += c.length;
        }
    }
    EXPECT_EQ(rebuilt, new_data);
    EXPECT_GT(fetched, 0u);
    // Four small edits must not spoil the match for the rest: if cuts failed to fall back into
    // step after the insertion, nearly everything behind it would be fetched.
    EXPECT_LT(fetched, new_data.size() / 2);
}
