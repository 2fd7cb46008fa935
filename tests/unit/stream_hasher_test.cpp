// Hashing a file from the blocks its writer hands over, on a helper thread and on the writer's own.
#include "random_bytes.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/stream_hasher.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>

using namespace vorna;
using vorna::test::random_bytes;

namespace {

// The writer's side: hands over `data[from, to)` at those offsets, in blocks of at most `block`.
void hand_over(StreamHasher& h, std::string_view data, std::size_t from, std::size_t to, std::size_t block) {
    while (from < to) {
        const std::size_t n = std::min({block, to - from, h.buffer_size()});
        std::memcpy(h.buffer(), data.data() + from, n);
        h.submit(from, n);
        from += n;
    }
}

FileHash whole(std::string_view data) {
    return FileHash{sha256(data), data.size()};
}

} // namespace

TEST(StreamHasher, BlocksInOrderGiveTheFilesDigest) {
    const std::string data = random_bytes(1000003, 1);
    for (bool helper : {true, false})
        for (std::size_t ring : {1, 2, 3, 4}) { // a writer that outruns the helper waits as the ring allows
            SCOPED_TRACE(testing::Message() << "helper " << helper << ", ring " << ring);
            // Many more blocks than buffers, of uneven sizes: the ring goes round many times.
            StreamHasher h(4096, helper, ring);
            std::size_t at = 0;
            for (std::size_t k = 0; at < data.size(); ++k) {
                const std::size_t n = std::min<std::size_t>(1 + (k * 977) % 4096, data.size() - at);
                hand_over(h, data, at, at + n, n);
                at += n;
            }
            EXPECT_EQ(h.finish(data.size()), whole(data));
        }
    StreamHasher empty(4096);
    EXPECT_EQ(empty.finish(0), whole(""));
}

TEST(StreamHasher, ARangeWrittenAgainFromItsMarkCountsOnce) {
    const std::string data = random_bytes(300000, 2);
    const std::string wrong = random_bytes(300000, 3);
    for (bool helper : {true, false}) {
        SCOPED_TRACE(helper);
        StreamHasher h(65536, helper);
        hand_over(h, data, 0, 50000, 65536);       // copies
        h.mark(50000);                             // a range [50000, 250000) starts
        hand_over(h, wrong, 50000, 180000, 20000); // a failed attempt with other bytes
        hand_over(h, wrong, 50000, 90000, 20000);  // another one, shorter
        hand_over(h, data, 50000, 250000, 20000);  // the attempt that succeeds
        hand_over(h, data, 250000, 260000, 65536); // copies again
        h.mark(260000);
        hand_over(h, data, 260000, 300000, 7000); // a range that came right at once
        EXPECT_EQ(h.finish(data.size()), whole(data));
    }
}

TEST(StreamHasher, BlocksOutOfPlaceGiveNoDigest) {
    const std::string data = random_bytes(100000, 4);
    struct Case {
        const char* name;
        std::function<void(StreamHasher&)> write;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {"a gap",
         [&](StreamHasher& h) {
             hand_over(h, data, 0, 40000, 8192);
             hand_over(h, data, 50000, 100000, 8192);
         },
         data.size()},
        {"a rewrite without a mark",
         [&](StreamHasher& h) {
             hand_over(h, data, 0, 60000, 8192);
             hand_over(h, data, 30000, 100000, 8192);
         },
         data.size()},
        {"a rewrite before the mark",
         [&](StreamHasher& h) {
             hand_over(h, data, 0, 60000, 8192);
             h.mark(60000);
             hand_over(h, data, 20000, 100000, 8192);
         },
         data.size()},
        {"a mark where the blocks do not end",
         [&](StreamHasher& h) {
             hand_over(h, data, 0, 60000, 8192);
             h.mark(50000);
             hand_over(h, data, 60000, 100000, 8192);
         },
         data.size()},
        {"shorter than the file", [&](StreamHasher& h) { hand_over(h, data, 0, 90000, 8192); }, data.size()},
    };
    for (const Case& c : cases) {
        for (bool helper : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (helper ? ", helper" : ", inline"));
            StreamHasher h(8192, helper);
            c.write(h);
            EXPECT_EQ(h.finish(c.length), std::nullopt);
        }
    }
}

TEST(StreamHasher, AWriterThatGivesUpLeavesWithoutWaiting) {
    // Blocks still queued when the writer fails: the helper drops them and the hasher goes away.
    const std::string data = random_bytes(4 * 1024 * 1024, 5);
    for (int round = 0; round < 5; ++round) {
        StreamHasher h(1024 * 1024);
        hand_over(h, data, 0, data.size(), 1024 * 1024);
    }
}

TEST(StreamHasher, WritesEveryBlockAtItsOffsetInOrder) {
    // A range written again after a failed attempt ends up with the last attempt's bytes, as the
    // blocks are written in the order handed over; `written` follows the bytes written so far.
    const std::string data = random_bytes(700000, 6);
    const std::string wrong = random_bytes(700000, 7);
    for (bool helper : {true, false}) {
        SCOPED_TRACE(helper);
        TempDir dir;
        const auto file = dir.path() / "out";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<std::uint64_t> ends;
        {
            StreamHasher h(8192, helper, 16);
            h.write_to(fd, [&](std::uint64_t end) { ends.push_back(end); });
            hand_over(h, data, 0, 100000, 8192);
            h.mark(100000);
            hand_over(h, wrong, 100000, 400000, 5000);
            hand_over(h, data, 100000, 700000, 8192);
            EXPECT_EQ(h.drain().error, 0);
            EXPECT_EQ(h.finish(data.size()), whole(data));
        }
        ::close(fd);
        EXPECT_EQ(read_file(file).value(), data);
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.back(), data.size());
    }
}

TEST(StreamHasher, AFailedWriteIsKeptUntilCleared) {
    // The file cannot be written (opened for reading): the first block's error and offset are kept,
    // later blocks are not tried; once cleared, the next blocks are written (and fail again here).
    const std::string data = random_bytes(300000, 8);
    for (bool helper : {true, false}) {
        SCOPED_TRACE(helper);
        TempDir dir;
        const auto file = dir.path() / "out";
        write_file_atomic(file, "").value();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        StreamHasher h(8192, helper, 4);
        int calls = 0;
        h.write_to(fd, [&](std::uint64_t) { ++calls; });
        hand_over(h, data, 0, 100000, 8192);
        const auto fault = h.drain();
        EXPECT_EQ(fault.error, EBADF);
        EXPECT_EQ(fault.offset, 0u);
        EXPECT_EQ(h.write_fault().error, EBADF);
        h.clear_write_fault();
        EXPECT_EQ(h.write_fault().error, 0);
        h.mark(100000);
        hand_over(h, data, 100000, 300000, 8192);
        EXPECT_EQ(h.drain().offset, 100000u);
        EXPECT_EQ(calls, 0);
        // Hashing goes on regardless: the caller decides what a failed write means.
        EXPECT_EQ(h.finish(data.size()), whole(data));
        ::close(fd);
    }
}

TEST(StreamHasher, OneHasherServesFilesInTurn) {
    // Files one after the other, each on the helpers or on the writer's thread, one given up half-way:
    // every finished file has its own digest and bytes, and the one given up is not written to after.
    struct File {
        std::size_t size;
        bool helpers;
        bool given_up;
    } files[] = {{300000, true, false}, {5000, false, false},  {0, false, false},     {250000, true, true},
                 {70000, false, false}, {400000, true, false}, {123456, false, true}, {9000, true, false}};
    TempDir dir;
    StreamHasher h(8192, false, 16);
    std::vector<std::pair<fs::path, std::string>> given_up;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const File& f = files[i];
        SCOPED_TRACE(i);
        const std::string data = random_bytes(f.size, static_cast<unsigned>(20 + i));
        const auto file = dir.path() / ("out" + std::to_string(i));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        h.restart(f.helpers);
        std::uint64_t last_end = 0;
        h.write_to(fd, [&](std::uint64_t end) { last_end = end; });
        if (f.given_up) {
            hand_over(h, data, 0, data.size() / 2, 8192);
            h.abandon();
            ::close(fd);
            given_up.emplace_back(file, read_file(file).value());
            continue;
        }
        hand_over(h, data, 0, data.size(), 8192);
        EXPECT_EQ(h.drain().error, 0);
        EXPECT_EQ(h.finish(data.size()), whole(data));
        ::close(fd);
        EXPECT_EQ(read_file(file).value(), data);
        EXPECT_EQ(last_end, data.size());
    }
    for (const auto& [file, content] : given_up)
        EXPECT_EQ(read_file(file).value(), content) << file;
}
