// A line that drops: a transfer cut after its answer began, on the last mirror of its rotation, goes on
// from the first byte not yet received, a bounded number of times, and what arrived is kept whether
// the range streamed into its file or was held ahead of its turn; a refusal is never asked again; a 206
// that does not say which bytes it holds is a wrong range of its mirror.
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "random_bytes.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/sources.hpp"
#include "vorna/sync/sync.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace vorna;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
using vorna::test::random_bytes;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The first byte a range request asked for and how many ("bytes=a-b").
std::pair<std::uint64_t, std::uint64_t> asked_range(const vorna::test::MirrorRequest& r) {
    std::uint64_t a = 0, b = 0;
    if (std::sscanf(r.range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &a, &b) != 2 || b < a) return {0, 0};
    return {a, b - a + 1};
}

struct LineCut : ::testing::Test {
    ScopedEnv env;
    TempDir served, game;
    LoopbackMirror mirror{served.path()};
    LoopbackMirror second{served.path()};
    std::mutex lines_lock;
    std::vector<std::string> lines;

    void SetUp() override {
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
    }
    ComponentManifest publish(std::string version, const Files& files) {
        return publish_files(mirror, std::move(version), files);
    }
    Downloader make(std::vector<std::string> bases = {}) {
        if (bases.empty()) bases = {mirror.base_url()};
        Downloader d = build_downloader(bases);
        d.log = [this](const std::string& line) {
            std::lock_guard g(lines_lock);
            lines.push_back(line);
        };
        return d;
    }
    CoreResult<SyncSummary> sync(Downloader& d, const ComponentManifest& m) {
        SyncOptions o;
        o.channel = "stable";
        o.cache_limit = 1ull << 40;
        o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
        return sync_component(main_state_location(game.path()), d, m, o, {});
    }
    std::vector<std::string> logged(std::string_view kind) {
        std::lock_guard g(lines_lock);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(std::string(kind) + "\t")) out.push_back(l);
        return out;
    }
    std::string host(const LoopbackMirror& m) const { return "127.0.0.1:" + std::to_string(m.port()); }
    std::vector<vorna::test::MirrorRequest> asked_for(const std::string& path) const {
        std::vector<vorna::test::MirrorRequest> out;
        for (auto& r : mirror.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::string content(std::string_view rel) const {
        return read_file(join_relative(game.path(), rel)).value();
    }
    // An empty game folder and a mirror without rules or requests, for the next case of a table.
    void start_over() {
        for (const auto& e : fs::directory_iterator(game.path()))
            fs::remove_all(e.path());
        lines.clear();
        mirror.clear_rules();
        mirror.clear_requests();
    }
};

// The files of an update, and where the one that is cut stands: first (its range is fetched in its own
// turn, streamed into its file) or after others (its range is asked ahead and held in memory). The
// first file's answer is held until the cut one's request came, so that it surely went ahead.
struct Where {
    const char* name;
    bool ahead;
};
constexpr Where WHERE[] = {{"streamed into its file", false}, {"held ahead of its turn", true}};

Files files_with(const std::string& cut_content, bool ahead) {
    Files files;
    if (ahead) files.emplace_back("data/a.bin", random_bytes(20 * 1024, 5));
    files.emplace_back("data/cut.bin", cut_content);
    for (int i = 0; i < 6; ++i)
        files.emplace_back("data/z" + std::to_string(i) + ".bin", random_bytes(8 * 1024 + i, 10 + i));
    return files;
}

// The first file's answer waits for the cut file's request: that one is then surely under way ahead.
void hold_first_until_asked(LoopbackMirror& mirror, const ComponentManifest& m, const std::string& cut_blob) {
    PathRule held;
    held.before_head = [&mirror, cut_blob] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mirror.count(cut_blob) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    held.times = 1;
    mirror.set_rule(blob_path(m.files[0].digest), held);
}

} // namespace

// One answer cut halfway on the only mirror, over a line with a round trip: the update ends ok, the
// files exact, the bytes exactly the plan's (the rest was asked from the byte the cut reached), and the
// status line heard where it went on.
TEST_F(LineCut, OneCutOnTheOnlyMirrorGoesOnFromTheByteItReached) {
    for (const Where& where : WHERE) {
        SCOPED_TRACE(where.name);
        start_over();
        const std::string data = random_bytes(1500 * 1000 + 7, where.ahead ? 31 : 32);
        const Files files = files_with(data, where.ahead);
        const ComponentManifest m = publish(where.ahead ? "2" : "1", files);
        const std::size_t cut_index = where.ahead ? 1 : 0;
        const std::string blob = blob_path(m.files[cut_index].digest);
        mirror.set_rule(blob, PathRule{.cut_halfway = true, .times = 1});
        if (where.ahead) hold_first_until_asked(mirror, m, blob);
        mirror.set_delay(std::chrono::milliseconds(20));
        Downloader d = make();
        auto r = sync(d, m);
        ASSERT_TRUE(r) << fmt_core_error(r.error());
        for (const auto& [path, bytes] : files)
            EXPECT_EQ(content(path), bytes) << path;
        std::uint64_t plan = 0;
        for (const auto& [path, bytes] : files)
            plan += bytes.size();
        EXPECT_EQ(r->downloaded, plan) << "no byte fetched twice";
        const auto asked = asked_for(blob);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked_range(asked[0]), (std::pair<std::uint64_t, std::uint64_t>{0, data.size()}));
        EXPECT_EQ(asked_range(asked[1]).first + asked_range(asked[1]).second, data.size());
        EXPECT_EQ(asked_range(asked[1]).first, data.size() / 2);
        EXPECT_EQ(logged("resume"), std::vector<std::string>{"resume\t" + host(mirror) + "\t" +
                                                             std::to_string(data.size() / 2)});
        EXPECT_FALSE(d.failed[0]) << "the going on served: the mirror is fine";
    }
}

// Every answer cut halfway: the update fails naming the cut after its bounded tries (the first request
// and three goings-on, each from the byte the last one reached), and the next update fetches only what
// had not arrived, whether the range streamed into its file or was held ahead.
TEST_F(LineCut, CutEveryTimeFailsAfterItsTriesAndTheNextUpdateFetchesOnlyTheRest) {
    for (const Where& where : WHERE) {
        SCOPED_TRACE(where.name);
        start_over();
        const std::string data = random_bytes(3 * 1024 * 1024 + 11, where.ahead ? 41 : 42);
        const Files files = files_with(data, where.ahead);
        const ComponentManifest m = publish(where.ahead ? "2" : "1", files);
        const std::size_t cut_index = where.ahead ? 1 : 0;
        const std::string path = m.files[cut_index].path;
        const std::string blob = blob_path(m.files[cut_index].digest);
        mirror.set_rule(blob, PathRule{.cut_halfway = true});
        if (where.ahead) hold_first_until_asked(mirror, m, blob);
        Downloader d = make();
        auto r = sync(d, m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CoreError::Kind::Network);
        const std::string first(first_line(r.error().text));
        EXPECT_TRUE(first.starts_with("no mirror could deliver " + path + ": " + host(mirror) +
                                      ": the connection broke after "))
            << first;
        // Asked four times, each from where the last one's bytes reached: half, then half the rest...
        const auto asked = asked_for(blob);
        ASSERT_EQ(asked.size(), 4u);
        std::uint64_t reached = 0;
        for (const auto& req : asked) {
            EXPECT_EQ(asked_range(req).first, reached);
            EXPECT_EQ(asked_range(req).first + asked_range(req).second, data.size());
            reached += asked_range(req).second / 2;
        }
        EXPECT_EQ(logged("resume").size(), 3u);
        EXPECT_TRUE(d.failed[0]);

        // What arrived (fifteen sixteenths of the file) is kept, to its last whole chunk.
        const fs::path part = cache_dir(game.path()) / (to_hex(m.files[cut_index].digest) + ".partial");
        ASSERT_TRUE(fs::exists(part));
        const std::uint64_t kept = fs::file_size(part);
        EXPECT_GE(kept + MAX_CHUNK, reached);
        mirror.clear_rules();
        mirror.clear_requests();
        Downloader again = make();
        auto done = sync(again, m);
        ASSERT_TRUE(done) << fmt_core_error(done.error());
        EXPECT_EQ(content(path), data);
        std::uint64_t fetched = 0;
        for (const auto& req : asked_for(blob))
            fetched += asked_range(req).second;
        EXPECT_EQ(fetched, data.size() - kept) << "only the rest";
        EXPECT_FALSE(fs::exists(part));
    }
}

// A 206 without Content-Range (and other bytes than the file's) is a wrong range of its mirror: it is
// flagged and the next mirror asked, the file comes out exact; with no other mirror, the update fails
// naming the mirror and what it sent, not a checksum of nobody's.
TEST_F(LineCut, A206ThatDoesNotSayWhichBytesItHoldsIsAWrongRange) {
    const Files files = {{"data/f.bin", random_bytes(200 * 1024, 51)}};
    const ComponentManifest m = publish("1", files);
    const std::string blob = blob_path(m.files[0].digest);
    PathRule unsaid;
    unsaid.no_content_range = true;
    unsaid.body = random_bytes(200 * 1024, 52);
    struct Case {
        const char* name;
        bool second_mirror;
    };
    for (const Case c : {Case{"before a good mirror", true}, Case{"alone", false}}) {
        SCOPED_TRACE(c.name);
        start_over();
        mirror.set_rule(blob, unsaid);
        // The second mirror serves the same folder without the rule.
        Downloader d = c.second_mirror ? make({mirror.base_url(), second.base_url()}) : make();
        auto r = sync(d, m);
        EXPECT_TRUE(d.failed[0]);
        const auto fails = logged("fail");
        ASSERT_FALSE(fails.empty());
        EXPECT_TRUE(fails[0].starts_with("fail\t" + host(mirror) + "\twrong range (no Content-Range)"))
            << fails[0];
        if (c.second_mirror) {
            ASSERT_TRUE(r) << fmt_core_error(r.error());
            EXPECT_EQ(content("data/f.bin"), files[0].second);
            EXPECT_EQ(d.preferred, 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(std::string(first_line(r.error().text)),
                      "no mirror could deliver data/f.bin: " + host(mirror) +
                          ": sent a part of the file without saying which");
            EXPECT_EQ(mirror.count(blob), 1u) << "a refusal is never asked again";
        }
    }
}

// A refusal is answered once: a status, a wrong range, no range support, an encoded part, more bytes
// than were asked are never asked of the mirror again, only a transfer that broke is.
TEST_F(LineCut, ARefusalIsNeverAskedAgain) {
    const std::string data = random_bytes(100 * 1024, 61);
    const std::string blob = blob_path(sha256(data));
    mirror.put(blob, data);
    struct Case {
        const char* name;
        PathRule rule;
        std::size_t asked;
    };
    const Case cases[] = {
        {"404", PathRule{.status = 404}, 1},
        {"403", PathRule{.status = 403}, 1},
        {"416", PathRule{.status = 416}, 1},
        {"200 for a range", PathRule{.ignore_range = true}, 1},
        {"encoded part", PathRule{.encoding = "gzip"}, 1},
        {"more than asked", PathRule{.extra_bytes = 10}, 1},
        {"cut halfway", PathRule{.cut_halfway = true}, 4},
        {"cut short without a length", PathRule{.short_by = 1000, .no_length = true}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.clear_requests();
        mirror.set_rule(blob, c.rule);
        Downloader d = make();
        TempDir out;
        const int fd = ::open((out.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const RangeFetch got = fetch_range(d, fd, 0, blob, 0, data.size());
        ::close(fd);
        EXPECT_EQ(got.outcome, RangeFetch::Outcome::Failed);
        EXPECT_EQ(mirror.count(blob), c.asked);
    }
}

// A whole document (the catalogue, a manifest) cut on the only mirror is asked again whole, from its
// start (it may be decoded on its way), at most three times.
TEST_F(LineCut, ADocumentCutIsAskedAgainWhole) {
    const std::string doc(300 * 1024, 'x');
    mirror.put("launcher.json", doc);
    struct Case {
        const char* name;
        int times;
        bool ok;
        std::size_t asked;
    };
    for (const Case c : {Case{"once", 1, true, 2}, Case{"every time", -1, false, 4}}) {
        SCOPED_TRACE(c.name);
        lines.clear();
        mirror.clear_requests();
        mirror.set_rule("launcher.json", PathRule{.cut_halfway = true, .times = c.times});
        Downloader d = make();
        auto got = get_with_failover(d, "launcher.json");
        EXPECT_EQ(got.has_value(), c.ok);
        if (got) EXPECT_EQ(*got, doc);
        if (!got)
            EXPECT_TRUE(std::string(first_line(got.error().text))
                            .starts_with("no mirror could deliver launcher.json: " + host(mirror) +
                                         ": the connection broke"))
                << got.error().text;
        const auto asked = asked_for("launcher.json");
        ASSERT_EQ(asked.size(), c.asked);
        for (const auto& req : asked)
            EXPECT_EQ(req.range, "");
        const auto told = logged("resume");
        EXPECT_EQ(told.size(), c.asked - 1);
        for (const auto& line : told)
            EXPECT_EQ(line, "resume\t" + host(mirror) + "\t0");
    }
}

// The goings-on of a run are bounded: once its budget is spent, a cut ends the request as it would
// without going on. And once a request's transfer broke, a last try that cannot reach its mirror is
// tried again as a break is.
TEST_F(LineCut, TheRunsGoingsOnAreBoundedAndAnUnreachedTryAfterABreakCounts) {
    const std::string data = random_bytes(64 * 1024, 71);
    const std::string blob = blob_path(sha256(data));
    mirror.put(blob, data);
    TempDir out;
    const int fd = ::open((out.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        Downloader d = make();
        d.resume.budget = 1;
        mirror.set_rule(blob, PathRule{.cut_halfway = true, .times = 1});
        EXPECT_EQ(fetch_range(d, fd, 0, blob, 0, data.size()).outcome, RangeFetch::Outcome::Done);
        mirror.set_rule(blob, PathRule{.cut_halfway = true, .times = 1});
        mirror.clear_requests();
        const RangeFetch second_cut = fetch_range(d, fd, 0, blob, 0, data.size());
        EXPECT_EQ(second_cut.outcome, RangeFetch::Outcome::Failed);
        EXPECT_EQ(second_cut.arrived, data.size() / 2);
        EXPECT_EQ(mirror.count(blob), 1u);
    }
    {
        // Cut, then the mirror closes the next connection without a word, then serves.
        lines.clear();
        mirror.clear_requests();
        mirror.set_rule(blob, PathRule{.cut_halfway = true, .times = 1});
        Downloader d = make();
        d.log = [&](const std::string& line) {
            {
                std::lock_guard g(lines_lock);
                lines.push_back(line);
            }
            if (line.starts_with("resume\t") && logged("resume").size() == 1)
                mirror.set_rule(blob, PathRule{.close_early = true, .times = 1});
        };
        const RangeFetch got = fetch_range(d, fd, 0, blob, 0, data.size());
        EXPECT_EQ(got.outcome, RangeFetch::Outcome::Done);
        EXPECT_EQ(mirror.count(blob), 3u);
        EXPECT_EQ(logged("resume").size(), 2u);
        std::string written(data.size(), '\0');
        ASSERT_EQ(::pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        EXPECT_EQ(written, data);
    }
    {
        // A line that drops: the first mirror's transfer breaks, and the last cannot be reached for a
        // moment; it is tried again, from the byte the first one's reached.
        lines.clear();
        mirror.clear_requests();
        second.clear_requests();
        mirror.set_rule(blob, PathRule{.cut_halfway = true, .times = 1});
        second.set_rule(blob, PathRule{.close_early = true, .times = 1});
        Downloader d = make({mirror.base_url(), second.base_url()});
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        const RangeFetch got = fetch_range(d, fd, 0, blob, 0, data.size());
        EXPECT_EQ(got.outcome, RangeFetch::Outcome::Done);
        EXPECT_EQ(mirror.count(blob), 1u);
        ASSERT_EQ(second.count(blob), 2u);
        EXPECT_EQ(second.requests()[1].range,
                  "bytes=" + std::to_string(data.size() / 2) + "-" + std::to_string(data.size() - 1));
        EXPECT_EQ(logged("resume"), std::vector<std::string>{"resume\t" + host(second) + "\t" +
                                                             std::to_string(data.size() / 2)});
        std::string written(data.size(), '\0');
        ASSERT_EQ(::pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        EXPECT_EQ(written, data);
        EXPECT_EQ(got.served_by, (std::vector<std::string>{host(mirror), host(second)}));
    }
    ::close(fd);
}

// Cancel ends the pause before a going on at once, and what arrived is told.
TEST_F(LineCut, CancelEndsThePauseAtOnce) {
    const std::string data = random_bytes(64 * 1024, 81);
    const std::string blob = blob_path(sha256(data));
    mirror.put(blob, data);
    mirror.set_rule(blob, PathRule{.cut_halfway = true});
    Downloader d = make();
    d.resume.first_pause = std::chrono::minutes(10);
    auto flag = d.cancel;
    d.log = [&](const std::string& line) {
        if (line.starts_with("resume\t")) flag->store(true);
    };
    TempDir out;
    const int fd = ::open((out.path() / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto began = std::chrono::steady_clock::now();
    const RangeFetch got = fetch_range(d, fd, 0, blob, 0, data.size());
    ::close(fd);
    EXPECT_EQ(got.outcome, RangeFetch::Outcome::Cancelled);
    EXPECT_EQ(got.arrived, data.size() / 2);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(5))
        << "not the pause's ten minutes";
    EXPECT_EQ(mirror.count(blob), 1u);
}
