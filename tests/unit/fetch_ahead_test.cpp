// Requests ahead of their turn: over a line whose every answer comes late, the sync keeps several
// requests in flight (never more than REQUESTS_IN_FLIGHT), each exactly the request it would be in its
// turn, and places the same exact files; a failure or a cancel among the requests ahead ends the sync
// as it would have in their turn.
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "scoped_env.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/fetch_ahead.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace vorna;
using vorna::test::random_bytes;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
namespace fs = std::filesystem;

namespace {

struct Ahead : ::testing::Test {
    ScopedEnv env;
    TempDir served, game;
    LoopbackMirror mirror{served.path()};
    std::mutex lines_lock;
    std::vector<std::string> lines;

    void SetUp() override {
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
    }
    ComponentManifest publish(std::string version,
                              const std::vector<std::pair<std::string, std::string>>& files) {
        return publish_files(mirror, std::move(version), files);
    }
    Downloader make() {
        Downloader d = build_downloader({mirror.base_url()});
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
    // Each blob request as (path, Range), in any order.
    std::multiset<std::pair<std::string, std::string>> asked() const {
        std::multiset<std::pair<std::string, std::string>> out;
        const auto requests = mirror.requests();
        for (const auto& r : requests)
            if (r.path.starts_with("blobs/")) out.emplace(r.path, r.range);
        return out;
    }
    bool any_temp_file() const {
        for (const auto& e : fs::recursive_directory_iterator(game.path()))
            if (e.path().string().ends_with(TEMP_SUFFIX)) return true;
        return false;
    }
};

std::vector<std::pair<std::string, std::string>> small_files(std::size_t count) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < count; ++i)
        files.emplace_back("data/p" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin",
                           random_bytes(4096 + i, static_cast<unsigned>(i + 1)));
    return files;
}

} // namespace

// Many small files over a line of 100 ms: their requests overlap, at most eight at once, each the
// whole-file range it always was, each asked once; the files are exact.
TEST_F(Ahead, ManySmallFilesKeepSeveralRequestsInFlight) {
    const auto files = small_files(40);
    const ComponentManifest m = publish("1", files);
    mirror.set_delay(std::chrono::milliseconds(100));
    Downloader d = make();
    auto r = sync(d, m);
    ASSERT_TRUE(r) << fmt_core_error(r.error());
    for (const auto& [path, content] : files)
        EXPECT_EQ(read_file(join_relative(game.path(), path)).value(), content) << path;
    std::multiset<std::pair<std::string, std::string>> expected;
    std::uint64_t total = 0;
    for (const ManifestFile& f : m.files) {
        expected.emplace(blob_path(f.digest), "bytes=0-" + std::to_string(f.size - 1));
        total += f.size;
    }
    EXPECT_EQ(asked(), expected);
    EXPECT_EQ(r->downloaded, total);
    EXPECT_GE(mirror.most_at_once(), 2u);
    EXPECT_LE(mirror.most_at_once(), REQUESTS_IN_FLIGHT);
    EXPECT_FALSE(any_temp_file());
}

// One large file with many scattered changes: its ranges are in flight together, and exactly the
// plan's ranges are asked, each once.
TEST_F(Ahead, RangesOfOneFileAreInFlightTogether) {
    const std::string old_content = random_bytes(12u << 20, 7);
    std::string new_content = old_content;
    for (std::size_t at = 100'000; at + 64 < new_content.size(); at += 700'000)
        for (std::size_t i = 0; i < 64; ++i)
            new_content[at + i] = static_cast<char>(~new_content[at + i]);
    const ManifestFile old_file = manifest_file_for("data/big.sga", old_content);
    const ComponentManifest m = publish("2", {{"data/big.sga", new_content}});
    // The old version as the launcher left it.
    const fs::path target = join_relative(game.path(), "data/big.sga");
    fs::create_directories(target.parent_path());
    write_file_atomic(target, old_content).value();
    const auto measured = file_size_mtime(target).value();
    write_state_file(
        main_state_location(game.path()),
        State{"1",
              "stable",
              {StateFile{"data/big.sga", measured.first, measured.second, to_hex(old_file.digest)}}})
        .value();

    std::multiset<std::pair<std::string, std::string>> expected;
    for (const RangeStep& step : plan_rebuild(m.files[0].chunks, build_chunk_index(old_file.chunks)))
        if (const auto* f = std::get_if<FetchStep>(&step))
            expected.emplace(blob_path(m.files[0].digest),
                             "bytes=" + std::to_string(f->start) + "-" + std::to_string(f->end - 1));
    ASSERT_GE(expected.size(), 10u);

    mirror.set_delay(std::chrono::milliseconds(100));
    Downloader d = make();
    auto r = sync(d, m);
    ASSERT_TRUE(r) << fmt_core_error(r.error());
    EXPECT_EQ(read_file(target).value(), new_content);
    EXPECT_EQ(asked(), expected);
    EXPECT_GE(mirror.most_at_once(), 2u);
    EXPECT_LE(mirror.most_at_once(), REQUESTS_IN_FLIGHT);
    EXPECT_FALSE(any_temp_file());
}

// A file whose blob a mirror lacks, among many asked ahead: the sync ends with the text it would have
// had in that file's turn, the files before it placed, nothing half-written.
TEST_F(Ahead, AFailureAheadEndsTheSyncAsInItsTurn) {
    const auto files = small_files(30);
    const ComponentManifest m = publish("1", files);
    const std::string missing = blob_path(m.files[20].digest);
    mirror.set_rule(missing, {.status = 404});
    mirror.set_delay(std::chrono::milliseconds(50));
    Downloader d = make();
    auto r = sync(d, m);
    ASSERT_FALSE(r);
    const std::string host = "127.0.0.1:" + std::to_string(mirror.port());
    EXPECT_EQ(fmt_core_error(r.error()), "Network: no mirror could deliver " + m.files[20].path + ": " +
                                             host + ": does not have the file (HTTP 404)\n" + host + ": " +
                                             mirror.url(missing) + ": status code 404");
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(read_file(join_relative(game.path(), files[i].first)).value(), files[i].second);
    EXPECT_EQ(mirror.count(missing), 1u);
    EXPECT_FALSE(any_temp_file());
    EXPECT_FALSE(d.failed[0]);
}

// Cancel while requests are under way ahead: the sync ends as cancelled, every request with it.
TEST_F(Ahead, CancelEndsTheRequestsAhead) {
    const auto files = small_files(40);
    const ComponentManifest m = publish("1", files);
    mirror.set_delay(std::chrono::milliseconds(30'000));
    Downloader d = make();
    auto flag = d.cancel;
    std::thread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (mirror.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flag->store(true);
    });
    auto r = sync(d, m);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    EXPECT_FALSE(any_temp_file());
    EXPECT_FALSE(d.failed[0]);
    mirror.stop();
}

// What may be asked ahead is bounded: a range larger than AHEAD_RANGE_MAX is never held (it is fetched
// in its turn), the files ahead take half the room at most, the current file the rest.
TEST_F(Ahead, WhatIsHeldAheadIsBounded) {
    Downloader d = make();
    mirror.set_delay(std::chrono::milliseconds(30'000)); // nothing comes back while the test asks
    FetchAhead ahead(d);
    EXPECT_EQ(ahead.ask("blobs/x", "x", 0, AHEAD_RANGE_MAX + 1, true), FetchAhead::Asked::too_large);
    EXPECT_EQ(ahead.ask("blobs/x", "x", 5, 5, true), FetchAhead::Asked::known); // nothing to ask
    std::uint64_t at = 0, asked_ahead = 0;
    while (ahead.ask("blobs/a", "a", at, at + AHEAD_RANGE_MAX, false) == FetchAhead::Asked::queued) {
        at += AHEAD_RANGE_MAX;
        asked_ahead += AHEAD_RANGE_MAX;
    }
    EXPECT_EQ(asked_ahead, AHEAD_BYTES / 2);
    EXPECT_EQ(ahead.ask("blobs/a", "a", 0, AHEAD_RANGE_MAX, false), FetchAhead::Asked::known);
    std::uint64_t asked_now = 0;
    at = 0;
    while (ahead.ask("blobs/b", "b", at, at + AHEAD_RANGE_MAX, true) == FetchAhead::Asked::queued) {
        at += AHEAD_RANGE_MAX;
        asked_now += AHEAD_RANGE_MAX;
    }
    EXPECT_EQ(asked_ahead + asked_now, AHEAD_BYTES);
    // A range taken before its request started is the caller's: none, and room again.
    d.cancel->store(true);
}
