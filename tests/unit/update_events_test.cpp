// The update's events: the throttled "progress", the mirror log as "net", the "update_done" payload.
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "memory_shell.hpp"
#include "scoped_env.hpp"
#include "slow_peer.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "update.hpp"
#include "update_events.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/sync.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace vorna {
namespace {

struct Events : ::testing::Test {
    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app = make_app(StartupState{});
    AppHandle handle{*app, shell, pool};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ProgressReporter reporter{handle, [this] { return now; }};

    std::size_t progress_count() const {
        std::size_t n = 0;
        for (const auto& [name, payload] : shell.events())
            n += name == "progress";
        return n;
    }
    void report(std::string phase) {
        SyncProgress p;
        p.phase = std::move(phase);
        reporter(p);
    }
};

TEST_F(Events, FirstReportPassesThenOnePer120Ms) {
    report("checking");
    EXPECT_EQ(progress_count(), 1u);
    // Reports 50 ms apart: 50, 100 dropped; 150 passes (more than 120 ms after the last event).
    std::vector<std::size_t> counts;
    for (int i = 0; i < 6; ++i) {
        now += 50ms;
        report("downloading");
        counts.push_back(progress_count());
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 2, 2, 2, 3}));
}

TEST_F(Events, ExactlyAtTheIntervalIsStillTooSoon) {
    report("checking");
    now += 120ms;
    report("checking");
    EXPECT_EQ(progress_count(), 1u);
    now += 1ns;
    report("checking");
    EXPECT_EQ(progress_count(), 2u);
}

TEST_F(Events, DoneAlwaysPassesOtherSpellingsDoNot) {
    report("checking");
    report("done");
    EXPECT_EQ(progress_count(), 2u);
    report("Done");
    report("done ");
    EXPECT_EQ(progress_count(), 2u);
    report("done");
    EXPECT_EQ(progress_count(), 3u);
}

// The page gets the record's fields in their own order: the text is checked, not a parsed value.
TEST_F(Events, ProgressPayloadIsTheRecordInFieldOrder) {
    SyncProgress p{"downloading", "data/\xff.bin", 1, 2, 3, 4, 5, 6, 7, "http://127.0.0.1:80/"};
    reporter(p);
    const auto texts = shell.event_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, "progress");
    EXPECT_EQ(texts[0].second, R"({"phase":"downloading","file":"data/)" "\xEF\xBF\xBD" R"(.bin","files_done":1,)"
                               R"("files_total":2,"bytes_done":3,"bytes_total":4,"downloaded":5,"reused":6,)"
                               R"("from_cache":7,"mirror":"http://127.0.0.1:80/"})");
}

// The launcher installer's pieces come as the line brings them; the page gets one event per 120 ms at
// most, the piece that completes the file always, and the latest held count once the download ends.
TEST_F(Events, LauncherDownloadProgressIsCoalesced) {
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        const std::size_t earlier = shell.events().size();
        LauncherProgress progress(handle, [this] { return now; });
        const std::optional<std::uint64_t> total =
            announced ? std::optional<std::uint64_t>(1000) : std::nullopt;
        for (int i = 0; i < 100; ++i) {
            now += 10ms;
            progress(10, total);
        }
        progress.flush();
        std::vector<json> sent;
        const auto events = shell.events();
        for (std::size_t i = earlier; i < events.size(); ++i)
            if (events[i].first == "launcher_progress") sent.push_back(events[i].second);
        // 1 s of pieces: the first, one per 120 ms after it, and the last.
        EXPECT_LE(sent.size(), 10u);
        EXPECT_GE(sent.size(), 8u);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), (json{{"done", 10}, {"total", total ? json(1000) : json(nullptr)}}));
        EXPECT_EQ(sent.back()["done"], 1000);
        progress.flush(); // nothing held: nothing more
        EXPECT_EQ(shell.events().size(), earlier + sent.size());
    }
}

TEST_F(Events, MirrorLogLinesGoOutUnchangedAsNet) {
    LogCallback sink = net_log_sink(handle);
    sink("try\thost:1\t1\t2");
    sink("fail\thost:1\tboom");
    emit_net_event(handle, "start");
    const auto events = shell.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (std::pair<std::string, json>{"net", "try\thost:1\t1\t2"}));
    EXPECT_EQ(events[1].second, "fail\thost:1\tboom");
    EXPECT_EQ(events[2].second, "start");
}

// A sync of many small files reports several times per file; what reaches the page stays at one event
// per 120 ms of the (fake) clock, under nine a second, however fast the reports come.
TEST_F(Events, ManySmallFilesStayThrottled) {
    using namespace std::chrono_literals;
    ScopedEnv env;
    env.unset_proxies();
    LAN_SHARE_ENABLED = false;
    TempDir served, game;
    vorna::test::LoopbackMirror mirror(served.path());
    ComponentManifest m{"1", {}};
    for (int i = 0; i < 300; ++i) {
        const std::string content = "file " + std::to_string(i);
        m.files.push_back(
            manifest_file_for("data/" + std::to_string(i % 7) + "/f" + std::to_string(i), content));
        mirror.put(blob_path(m.files.back().digest), content);
    }
    Downloader d = build_downloader({mirror.base_url()});
    SyncOptions o;
    o.channel = "stable";
    o.cache_limit = 1ull << 30;
    o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
    const auto start = now;
    std::size_t reports = 0;
    // Each report moves the clock on by 4 ms: 250 reports a second.
    auto synced = sync_component(main_state_location(game.path()), d, m, o, [&](const SyncProgress& p) {
        ++reports;
        now += 4ms;
        reporter(p);
    });
    ASSERT_TRUE(synced.has_value()) << fmt_core_error(synced.error());
    EXPECT_GE(reports, 2 * m.files.size());
    const double seconds = std::chrono::duration<double>(now - start).count();
    // The first report and the final "done" pass besides.
    EXPECT_LE(progress_count(), static_cast<std::size_t>(seconds / 0.120) + 2);
    EXPECT_LT(static_cast<double>(progress_count() - 2) / seconds, 9.0);
}

TEST_F(Events, AHeldReportGoesOutOnceItsIntervalHasPassed) {
    report("checking");
    SyncProgress p;
    p.phase = "downloading";
    p.file = "data/big.sga";
    now += 10ms;
    reporter(p); // too soon: held
    EXPECT_EQ(progress_count(), 1u);
    now += 110ms; // exactly the interval: still too soon
    reporter.send_due();
    EXPECT_EQ(progress_count(), 1u);
    now += 1ms;
    reporter.send_due();
    ASSERT_EQ(progress_count(), 2u);
    const auto last = shell.events().back().second;
    EXPECT_EQ(last["phase"], "downloading");
    EXPECT_EQ(last["file"], "data/big.sga");
    // Sent once; the interval starts again from it.
    now += 1s;
    reporter.send_due();
    EXPECT_EQ(progress_count(), 2u);
}

TEST_F(Events, ALaterReportOrDoneReplacesTheHeldOneAndFlushSendsIt) {
    report("checking");
    report("downloading"); // held
    report("done");        // passes, and nothing is held any more
    now += 1s;
    reporter.send_due();
    EXPECT_EQ(progress_count(), 2u);
    now += 1s;
    report("checking");
    report("downloading"); // held
    reporter.flush();
    ASSERT_EQ(progress_count(), 4u);
    EXPECT_EQ(shell.events().back().second["phase"], "downloading");
    reporter.flush(); // nothing held
    EXPECT_EQ(progress_count(), 4u);
}

// With the real clock a timer sends the held report, no later report needed.
TEST(ProgressTimer, SendsTheHeldReportAfterTheInterval) {
    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app = make_app(StartupState{});
    AppHandle handle{*app, shell, pool};
    auto count = [&] {
        std::size_t n = 0;
        for (const auto& [name, payload] : shell.events())
            n += name == "progress";
        return n;
    };
    ProgressReporter reporter(handle);
    const auto t0 = std::chrono::steady_clock::now();
    reporter(SyncProgress{.phase = "checking"});
    reporter(SyncProgress{.phase = "downloading", .file = "a.bin"});
    EXPECT_EQ(count(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(count(), 2u);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, PROGRESS_INTERVAL); // not before its interval
    EXPECT_EQ(shell.events().back().second["file"], "a.bin");
}

// While a LAN peer keeps the sync waiting, the page shows the file being fetched, not the check of the
// file before it.
TEST(ProgressTimer, ALanWaitShowsTheFileItWaitsFor) {
    ScopedEnv env;
    env.unset_proxies();
    LAN_SHARE_ENABLED = true;
    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app = make_app(StartupState{});
    AppHandle handle{*app, shell, pool};
    TempDir served, game;
    vorna::test::LoopbackMirror mirror(served.path());
    const std::string content(LAN_MIN_SIZE, 'v');
    ComponentManifest m{
        "1", {manifest_file_for("small.txt", "small"), manifest_file_for("data/big.sga", content)}};
    mirror.put(blob_path(m.files[0].digest), "small");
    mirror.put(blob_path(m.files[1].digest), content);
    vorna::test::SlowPeer silent; // holds the sync until the test lets it go
    LanSession lan;
    lan.peers = [&] { return std::vector<Ipv4Endpoint>{silent.at}; };
    lan.limits.fetch.head = std::chrono::minutes(10);
    lan.limits.fetch.read = std::chrono::minutes(10);
    Downloader d = build_downloader({mirror.base_url()});
    SyncOptions o;
    o.channel = "stable";
    o.cache_limit = 1ull << 30;
    o.lan = &lan;
    ProgressReporter reporter(handle);
    auto run = std::async(std::launch::async, [&] {
        return sync_component(main_state_location(game.path()), d, m, o,
                              [&](const SyncProgress& p) { reporter(p); });
    });
    auto shows_the_wait = [&] {
        const auto events = shell.events();
        return silent.accepted() > 0 && !events.empty() && events.back().second["phase"] == "downloading" &&
               events.back().second["file"] == "data/big.sga";
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!shows_the_wait() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(shows_the_wait());
    (void)silent.stop_and_count(); // the peer closes: the file comes from the mirror
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto synced = run.get();
    ASSERT_TRUE(synced.has_value()) << fmt_core_error(synced.error());
    EXPECT_EQ(shell.events().back().second["phase"], "done");
}

TEST(UpdateDone, PayloadOfEachOutcome) {
    SyncSummary s{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(update_done_json(s),
              json::parse(R"({"ok":true,"summary":{"updated":1,"removed":2,"downloaded":3,
        "reused":4,"from_cache":5,"from_lan":6}})"));
    EXPECT_EQ(update_done_json(std::unexpected(CoreError::cancelled())),
              json::parse(R"({"ok":false,"error":"Cancelled","cancelled":true})"));
    EXPECT_EQ(update_done_json(std::unexpected(CoreError::network("m: down"))),
              json::parse(R"({"ok":false,"error":"Network: m: down","cancelled":false})"));
    EXPECT_EQ(update_done_json(std::unexpected(CoreError::other("bare"))),
              json::parse(R"({"ok":false,"error":"bare","cancelled":false})"));
}

} // namespace
} // namespace vorna
