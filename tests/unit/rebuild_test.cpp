// Ranged fetches with failover and the rebuild of one file from its old copy and the mirrors, over
// loopback mirrors.
#include "file_size_limit.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "scoped_env.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/rebuild.hpp"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using vorna::test::random_bytes;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    return read_file(p).value();
}

struct Fd {
    int fd;
    explicit Fd(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~Fd() { ::close(fd); }
};

// Three mirrors over one folder; the blob "blobs/<hex>" of `content` is served by all of them.
struct Mirrors : ::testing::Test {
    ScopedEnv env;
    TempDir root, work;
    LoopbackMirror a{root.path()}, b{root.path()}, c{root.path()};
    std::vector<std::string> lines;
    std::string content = random_bytes(300 * 1024, 1);
    std::string blob;

    void SetUp() override {
        env.unset_proxies();
        blob = blob_path(sha256(content));
        a.put(blob, content);
    }
    Downloader make(std::vector<std::string> bases = {}) {
        if (bases.empty()) bases = {a.base_url(), b.base_url(), c.base_url()};
        Downloader d = build_downloader(bases);
        d.log = [this](const std::string& line) { lines.push_back(line); };
        return d;
    }
    static std::string host(const LoopbackMirror& m) { return "127.0.0.1:" + std::to_string(m.port()); }
};

} // namespace

TEST_F(Mirrors, RangeHeaderHasInclusiveEnd) {
    Downloader d = make();
    Fd f(work.path() / "t");
    auto got = fetch_range(d, f.fd, 0, blob, 0, 100);
    EXPECT_EQ(got.outcome, RangeFetch::Outcome::Done);
    ASSERT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(a.requests()[0].range, "bytes=0-99");
    EXPECT_EQ(a.requests()[0].path, blob);
    EXPECT_EQ(read_all(work.path() / "t"), content.substr(0, 100));
    EXPECT_EQ(d.downloaded->load(), 100u);
    EXPECT_EQ(lines, std::vector<std::string>{"try\t" + host(a) + "\t1\t3"});
}

TEST_F(Mirrors, WritesAtTheGivenPosition) {
    Downloader d = make();
    Fd f(work.path() / "t");
    ASSERT_EQ(::pwrite(f.fd, "0123456789", 10, 0), 10);
    EXPECT_EQ(fetch_range(d, f.fd, 4, blob, 1000, 1003).outcome, RangeFetch::Outcome::Done);
    EXPECT_EQ(read_all(work.path() / "t"), "0123" + content.substr(1000, 3) + "789");
}

TEST_F(Mirrors, FailoverTable) {
    struct Case {
        const char* name;
        PathRule rule;
        std::string error_part;
        bool flagged;
    };
    const std::vector<Case> cases = {
        {"200", PathRule{.ignore_range = true}, "no range support (HTTP 200)", true},
        {"503", PathRule{.status = 503}, "status code 503", true},
        {"404", PathRule{.status = 404}, "status code 404", false},
        {"short", PathRule{.short_by = 10}, "", true},
        {"long", PathRule{.extra_bytes = 10}, "short read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        a.clear_rules();
        a.set_rule(blob, c.rule);
        b.put(blob, content); // b serves from the same folder anyway
        Downloader d = make({a.base_url(), b.base_url()});
        Fd f(work.path() / "t");
        // Something already in the file after the range must survive untouched.
        ASSERT_EQ(::pwrite(f.fd, "TAIL", 4, 20000), 4);
        auto got = fetch_range(d, f.fd, 10000, blob, 5000, 15000);
        EXPECT_EQ(got.outcome, RangeFetch::Outcome::Done);
        std::string now = read_all(work.path() / "t");
        ASSERT_EQ(now.size(), 20004u);
        EXPECT_EQ(now.substr(10000, 10000), content.substr(5000, 10000));
        EXPECT_EQ(now.substr(20000), "TAIL");
        EXPECT_EQ(d.preferred, 1u);
        EXPECT_EQ(d.failed[0], c.flagged);
        EXPECT_FALSE(d.failed[1]);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("fail\t" + host(a) + "\t")) << lines[1];
        EXPECT_NE(lines[1].find(c.error_part), std::string::npos) << lines[1];
        EXPECT_EQ(lines[2], "try\t" + host(b) + "\t2\t2");
    }
}

TEST_F(Mirrors, OverlongBodyNeverWritesPastTheRange) {
    // The only mirror sends 10 bytes too many: the attempt fails and nothing lands past the range.
    a.set_rule(blob, PathRule{.extra_bytes = 10});
    Downloader d = make({a.base_url()});
    Fd f(work.path() / "t");
    auto got = fetch_range(d, f.fd, 0, blob, 0, 1000);
    EXPECT_EQ(got.outcome, RangeFetch::Outcome::Failed);
    EXPECT_EQ(got.error, "no mirror could deliver " + blob + ": " + host(a) + ": sent more than was asked\n" +
                             host(a) + ": short read 1001/1000");
    struct stat st {};
    ASSERT_EQ(::fstat(f.fd, &st), 0);
    EXPECT_LE(st.st_size, 1000);
}

TEST_F(Mirrors, RotationSkipsFlaggedButAlwaysRunsTheLast) {
    {
        Downloader d = make();
        d.preferred = 1;
        d.failed = {false, false, true};
        b.set_rule(blob, PathRule{.status = 500});
        a.set_rule(blob, PathRule{.status = 500});
        Fd f(work.path() / "t");
        auto got = fetch_range(d, f.fd, 0, blob, 0, 10);
        EXPECT_EQ(got.outcome, RangeFetch::Outcome::Failed);
        // b, then c skipped, then a.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "try\t" + host(b) + "\t1\t3");
        EXPECT_EQ(lines[2], "try\t" + host(a) + "\t3\t3");
        // Both mirrors asked, in the order asked; the skipped one is not named.
        EXPECT_TRUE(got.error.starts_with("no mirror could deliver " + blob + ": " + host(b) +
                                          ": is unavailable (HTTP 500); " + host(a) +
                                          ": is unavailable (HTTP 500)\n"))
            << got.error;
    }
    lines.clear();
    a.clear_rules();
    b.clear_rules();
    {
        Downloader d = make();
        d.preferred = 1;
        d.failed = {true, false, false};
        b.set_rule(blob, PathRule{.status = 500});
        c.set_rule(blob, PathRule{.status = 500});
        Fd f(work.path() / "t");
        EXPECT_EQ(fetch_range(d, f.fd, 0, blob, 0, 10).outcome, RangeFetch::Outcome::Done);
        EXPECT_EQ(lines.back(), "try\t" + host(a) + "\t3\t3");
        EXPECT_EQ(d.preferred, 0u);
        EXPECT_FALSE(d.failed[0]);
    }
}

TEST_F(Mirrors, NoMirrorsAndCancel) {
    Downloader none = make({"ftp://nothing/"});
    Fd f(work.path() / "t");
    auto got = fetch_range(none, f.fd, 0, blob, 0, 10);
    EXPECT_EQ(got, (RangeFetch{RangeFetch::Outcome::Failed, "no mirrors configured"}));

    Downloader d = make();
    d.cancel->store(true);
    EXPECT_EQ(fetch_range(d, f.fd, 0, blob, 0, 10).outcome, RangeFetch::Outcome::Cancelled);
    EXPECT_TRUE(a.requests().empty());
}

// ---- rebuild_from_mirrors ---------------------------------------------------------------------------

namespace {

struct Rebuild : Mirrors {
    std::uint64_t reused = 0;
    std::vector<std::uint64_t> ends;

    CoreResult<void> run(Downloader& d, const std::string& old_content, const ManifestFile& file,
                         bool old_exists = true) {
        const fs::path old = work.path() / "file.bin";
        if (old_exists) write_file_atomic(old, old_content).value();
        return rebuild_from_mirrors(
            d, old, work.path() / "file.bin.vornaupd", file,
            [this](std::uint64_t end) { ends.push_back(end); }, reused);
    }
    void publish(const std::string& data) { a.put(blob_path(sha256(data)), data); }
    std::string result() { return read_all(work.path() / "file.bin.vornaupd"); }
};

std::string edited(std::string data, std::size_t at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        data[at + i] = static_cast<char>(~data[at + i]);
    return data;
}

} // namespace

TEST_F(Rebuild, EmptyNewFileMakesNoRequest) {
    Downloader d = make();
    ManifestFile f = manifest_file_for("file.bin", "");
    ASSERT_TRUE(run(d, "old", f).has_value());
    EXPECT_EQ(result(), "");
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(Rebuild, EqualOldFileIsCopiedWhole) {
    std::string data = random_bytes(700 * 1024, 5);
    Downloader d = make();
    ASSERT_TRUE(run(d, data, manifest_file_for("file.bin", data)).has_value());
    EXPECT_EQ(result(), data);
    EXPECT_EQ(reused, data.size());
    EXPECT_TRUE(a.requests().empty());
    EXPECT_TRUE(ends.empty());
}

TEST_F(Rebuild, MissingOldFileIsOneFetch) {
    std::string data = random_bytes(700 * 1024, 6);
    publish(data);
    Downloader d = make();
    ASSERT_TRUE(run(d, "", manifest_file_for("file.bin", data), false).has_value());
    EXPECT_EQ(result(), data);
    ASSERT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(a.requests()[0].range, "bytes=0-" + std::to_string(data.size() - 1));
    // The range's end, after whatever the hook heard while its body arrived (a loaded machine may
    // take long enough for that).
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), data.size());
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
    EXPECT_EQ(reused, 0u);
    EXPECT_EQ(d.downloaded->load(), data.size());
}

TEST_F(Rebuild, TheHookHearsTheBytesOfARangeAsTheyArrive) {
    // One range of 640 KiB over a line of 256 KiB a second: about 2.5 s. The hook hears the position
    // reached at least twice a second of the line's time (measured in the line's bytes, so a loaded
    // machine slows the line and the reports alike), not only at the range's end.
    constexpr std::uint64_t RATE = 256 * 1024;
    std::string data = random_bytes(640 * 1024, 30);
    publish(data);
    a.set_rule(blob_path(sha256(data)), PathRule{.bytes_per_second = RATE, .block_size = 8 * 1024});
    Downloader d = make({a.base_url()});
    ASSERT_TRUE(run(d, "", manifest_file_for("file.bin", data), false).has_value());
    EXPECT_EQ(result(), data);
    ASSERT_GE(ends.size(), 3u);
    EXPECT_EQ(ends.back(), data.size());
    std::uint64_t before = 0, widest = 0;
    for (std::uint64_t at : ends) {
        ASSERT_GE(at, before);
        widest = std::max(widest, at - before);
        before = at;
    }
    // Half a second of the line, and one of its blocks that may come late.
    EXPECT_LE(widest, RATE / 2 + 8 * 1024);
}

TEST_F(Rebuild, OneWorkspaceServesManyFiles) {
    // The files of one run share the ring and the helpers: small ones are written and hashed on the
    // caller's thread, large ones on the helpers. A file whose first attempt breaks off is written
    // again from the next mirror and hashed as written; a file that fails leaves the next ones whole.
    enum class Body { Whole, FirstAttemptCut, EveryAttemptCut };
    const struct {
        std::size_t size;
        Body body;
    } files[] = {{4096, Body::Whole},
                 {0, Body::Whole},
                 {3 * 1024 * 1024, Body::Whole},
                 {1, Body::EveryAttemptCut},
                 {256 * 1024, Body::Whole},
                 {256 * 1024 + 1, Body::EveryAttemptCut},
                 {70000, Body::FirstAttemptCut},
                 {2 * 1024 * 1024, Body::FirstAttemptCut},
                 {5000, Body::Whole}};
    RebuildWorkspace workspace;
    Downloader d = make();
    for (std::size_t i = 0; i < std::size(files); ++i) {
        SCOPED_TRACE(i);
        const std::string data = random_bytes(files[i].size, static_cast<unsigned>(40 + i));
        const ManifestFile f = manifest_file_for("file.bin", data);
        const fs::path temp = work.path() / std::to_string(i);
        publish(data);
        PathRule cut;
        cut.short_by = std::max<std::size_t>(1, data.size() / 3);
        if (files[i].body == Body::EveryAttemptCut) {
            for (LoopbackMirror* m : {&a, &b, &c})
                m->set_rule(blob_path(f.digest), cut);
        } else if (files[i].body == Body::FirstAttemptCut) {
            // The mirror asked first: the preferred one, with no mirror flagged as failed.
            d.failed.assign(3, false);
            LoopbackMirror* first[] = {&a, &b, &c};
            first[d.preferred % 3]->set_rule(blob_path(f.digest), cut);
        }
        std::optional<FileHash> digest;
        auto rebuilt =
            rebuild_from_mirrors(d, work.path() / "none", temp, f, {}, reused, &digest, nullptr, &workspace);
        if (files[i].body == Body::EveryAttemptCut) {
            EXPECT_FALSE(rebuilt.has_value());
            continue;
        }
        ASSERT_TRUE(rebuilt.has_value()) << fmt_core_error(rebuilt.error());
        EXPECT_EQ(read_all(temp), data);
        EXPECT_EQ(digest, (FileHash{sha256(data), data.size()}));
    }
}

TEST_F(Rebuild, OldFolderInPlaceOfTheFileMeansNoReuse) {
    std::string data = random_bytes(100 * 1024, 7);
    publish(data);
    Downloader d = make();
    fs::create_directories(work.path() / "file.bin" / "inside");
    ASSERT_TRUE(rebuild_from_mirrors(d, work.path() / "file.bin", work.path() / "t",
                                     manifest_file_for("file.bin", data), {}, reused)
                    .has_value());
    EXPECT_EQ(read_all(work.path() / "t"), data);
}

TEST_F(Rebuild, ChangedChunksAreFetchedTheRestCopied) {
    std::string old_data = random_bytes(3 * 1024 * 1024, 8);
    std::string new_data = edited(edited(old_data, 100'000, 50), 2'500'000, 50);
    publish(new_data);
    ManifestFile f = manifest_file_for("file.bin", new_data);
    auto plan = plan_rebuild(f.chunks, build_chunk_index(manifest_file_for("x", old_data).chunks));
    std::uint64_t planned = 0;
    std::vector<std::string> ranges;
    for (const auto& step : plan) {
        if (auto* fetch = std::get_if<FetchStep>(&step)) {
            planned += fetch->end - fetch->start;
            ranges.push_back("bytes=" + std::to_string(fetch->start) + "-" + std::to_string(fetch->end - 1));
        }
    }
    Downloader d = make();
    ASSERT_TRUE(run(d, old_data, f).has_value());
    EXPECT_EQ(result(), new_data);
    EXPECT_EQ(d.downloaded->load(), planned);
    EXPECT_EQ(reused, new_data.size() - planned);
    EXPECT_LT(planned, new_data.size() / 8);
    std::vector<std::string> asked;
    const auto requests = a.requests();
    for (const auto& r : requests)
        asked.push_back(r.range);
    // The plan's ranges, each asked once; in flight together, they reach the mirror in any order.
    std::sort(asked.begin(), asked.end());
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(asked, ranges);
    EXPECT_EQ(asked.size(), 2u); // the edits lie far more than 512 KiB apart
}

TEST_F(Rebuild, LongBodyThenGoodMirrorLeavesNoStrayTail) {
    // The last range of the file comes over-long from the first mirror, then right from the second:
    // the temporary file must end exactly at the file's length and verify.
    std::string data = random_bytes(200 * 1024, 9);
    publish(data);
    a.set_rule(blob_path(sha256(data)), PathRule{.extra_bytes = 4096});
    Downloader d = make({a.base_url(), b.base_url()});
    ASSERT_TRUE(run(d, "", manifest_file_for("file.bin", data), false).has_value());
    EXPECT_EQ(result(), data);
    EXPECT_TRUE(d.failed[0]);
}

TEST_F(Rebuild, FailureAndCancelKinds) {
    std::string data = random_bytes(100 * 1024, 10);
    publish(data);
    ManifestFile f = manifest_file_for("file.bin", data);
    {
        a.set_rule(blob_path(f.digest), PathRule{.status = 503});
        Downloader d = make({a.base_url()});
        auto r = run(d, "", f, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CoreError::Kind::Network);
        EXPECT_EQ(r.error().text, "no mirror could deliver file.bin: " + host(a) +
                                      ": is unavailable (HTTP 503)\n" + host(a) + ": " +
                                      a.url(blob_path(f.digest)) + ": status code 503");
    }
    {
        // Raised before the rebuild: it stops while chunking the old file, before the temporary file.
        Downloader d = make();
        d.cancel->store(true);
        fs::remove(work.path() / "file.bin.vornaupd");
        auto r = run(d, random_bytes(5 * 1024 * 1024, 11), f);
        EXPECT_EQ(r, std::unexpected(CoreError::cancelled()));
        EXPECT_FALSE(fs::exists(work.path() / "file.bin.vornaupd"));
    }
    {
        Downloader d = make();
        auto r = rebuild_from_mirrors(d, work.path() / "nothing", work.path() / "no" / "such" / "t", f, {},
                                      reused);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, CoreError::Kind::Disk);
    }
}

TEST_F(Rebuild, ReadBackDigestMatchesTheWrittenFile) {
    std::string old_data = random_bytes(2 * 1024 * 1024, 12);
    std::string new_data = edited(old_data, 1'000'000, 100);
    publish(new_data);
    Downloader d = make();
    std::optional<FileHash> back;
    const fs::path old = work.path() / "file.bin";
    write_file_atomic(old, old_data).value();
    ManifestFile f = manifest_file_for("file.bin", new_data);
    ASSERT_TRUE(rebuild_from_mirrors(d, old, work.path() / "t", f, {}, reused, &back).has_value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (FileHash{f.digest, new_data.size()}));
    EXPECT_EQ(read_all(work.path() / "t"), new_data);
}

TEST_F(Rebuild, DigestCountsARewrittenRangeOnce) {
    // The first mirror sends other bytes, several blocks of them, and more than were asked: nothing of
    // its answer is kept, and the second sends the right ones over them. The digest handed out is the
    // file's, without reading it again.
    std::string data = random_bytes(1536 * 1024, 13);
    publish(data);
    PathRule wrong;
    wrong.body = random_bytes(data.size(), 14);
    wrong.extra_bytes = 1000;
    a.set_rule(blob_path(sha256(data)), wrong);
    Downloader d = make({a.base_url(), b.base_url()});
    std::optional<FileHash> digest;
    ManifestFile f = manifest_file_for("file.bin", data);
    ASSERT_TRUE(rebuild_from_mirrors(d, work.path() / "missing", work.path() / "t", f, {}, reused, &digest)
                    .has_value());
    EXPECT_EQ(read_all(work.path() / "t"), data);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, (FileHash{f.digest, data.size()}));
    EXPECT_TRUE(d.failed[0]);
    EXPECT_GT(d.downloaded->load(), data.size());
}

TEST_F(Rebuild, CancelWhileTheOldFileIsChunked) {
    // Small old files are chunked in one pass, large ones by several threads: both stop before the
    // temporary file exists and before any request.
    std::string data = random_bytes(100 * 1024, 15);
    publish(data);
    ManifestFile f = manifest_file_for("file.bin", data);
    for (std::size_t size : {std::size_t{5} << 20, std::size_t{40} << 20}) {
        SCOPED_TRACE(size);
        Downloader d = make();
        d.cancel->store(true);
        auto r = run(d, std::string(size, 'o'), f);
        EXPECT_EQ(r, std::unexpected(CoreError::cancelled()));
        EXPECT_FALSE(fs::exists(work.path() / "file.bin.vornaupd"));
    }
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(Rebuild, AWriteErrorEndsTheRebuildAsADiskFaultWithoutAskingAnotherMirror) {
    // The temporary file may not grow past 1.5 MiB: the copies and a range alike fail with Disk, naming
    // the file. A range's write error is the disk's fault, not the mirror's: the first mirror is asked
    // once, the second never, and neither is blamed. Blocks already handed to the hashing helper are
    // dropped with it.
    std::string data = random_bytes(3 * 1024 * 1024, 17);
    publish(data);
    ManifestFile f = manifest_file_for("file.bin", data);
    for (bool old_exists : {true, false}) {
        SCOPED_TRACE(old_exists ? "copies" : "a range");
        fs::remove(work.path() / "file.bin");
        if (old_exists) write_file_atomic(work.path() / "file.bin", data).value();
        a.clear_requests();
        lines.clear();
        Downloader d = make({a.base_url(), b.base_url()});
        auto r = [&] {
            FileSizeLimit full(1536 * 1024);
            return rebuild_from_mirrors(d, work.path() / "file.bin", work.path() / "t", f, {}, reused);
        }();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CoreError::disk("file.bin: " + system_error_text(EFBIG)));
        EXPECT_EQ(a.count(blob_path(f.digest)), old_exists ? 0u : 1u);
        EXPECT_EQ(b.count(blob_path(f.digest)), 0u);
        for (const std::string& line : lines)
            EXPECT_FALSE(line.starts_with("fail")) << line;
        EXPECT_EQ(d.failed, (std::vector<bool>{false, false}));
    }
}

TEST_F(Mirrors, AWriteErrorStopsTheRotation) {
    // The file is open read-only: the first mirror's body cannot be written, and no other is asked.
    Downloader d = make();
    const int ro = ::open((work.path() / "t").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(ro, 0);
    auto got = fetch_range(d, ro, 0, blob, 0, 1000);
    ::close(ro);
    EXPECT_EQ(got,
              (RangeFetch{
                  RangeFetch::Outcome::WriteFailed, "write error: " + system_error_text(EBADF), {}, EBADF}));
    EXPECT_EQ(a.count(blob) + b.count(blob) + c.count(blob), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"try\t" + host(a) + "\t1\t3"});
}

TEST_F(Mirrors, AFailureThroughEveryMirrorNamesEachInOneReadableLine) {
    // The first mirror breaks off in the middle of the body, the second is unavailable, the third is
    // gone. The first line says so, in the order the mirrors were asked, without an address or the
    // blob's digest; each mirror's whole answer follows on a line of its own.
    a.set_rule(blob, PathRule{.short_by = 200 * 1024});
    b.set_rule(blob, PathRule{.status = 503});
    vorna::test::ClosedPort gone;
    const std::string gone_host = "127.0.0.1:" + std::to_string(gone.port());
    Downloader d = make({a.base_url(), b.base_url(), gone.base_url()});
    Fd f(work.path() / "t");
    auto got = fetch_range(d, f.fd, 0, blob, 0, 300 * 1024);
    ASSERT_EQ(got.outcome, RangeFetch::Outcome::Failed);
    const std::string first(first_line(got.error));
    EXPECT_EQ(first, "no mirror could deliver " + blob + ": " + host(a) +
                         ": the connection broke after 102.4 KB of 307.2 KB; " + host(b) +
                         ": is unavailable (HTTP 503); " + gone_host + ": cannot be reached");
    ASSERT_EQ(got.failures.size(), 3u);
    const std::string rest = got.error.substr(first.size());
    EXPECT_NE(rest.find("\n" + host(a) + ": " + a.url(blob) + ": Network Error: "), std::string::npos)
        << rest;
    EXPECT_NE(rest.find("\n" + host(b) + ": " + b.url(blob) + ": status code 503"), std::string::npos)
        << rest;
    EXPECT_NE(rest.find("\n" + gone_host + ": " + gone.base_url() + blob + ": Connection Failed: "),
              std::string::npos)
        << rest;
    // Named as the blob here; the rebuild names the file instead, and the line a player reads then holds
    // no digest.
    const std::string as_file = no_mirror_text("data/core.sga", got.failures);
    EXPECT_EQ(first_line(as_file), "no mirror could deliver data/core.sga" + first.substr(first.find(": ")));
    EXPECT_EQ(first_line(as_file).find(blob.substr(std::string("blobs/").size())), std::string::npos);
    EXPECT_EQ(as_file.substr(first_line(as_file).size()), rest);
}
