// The update's events: the throttled "progress", the mirror log as "net", the "update_done" payload.
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "memory_shell.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "update.hpp"
#include "update_events.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/sync.hpp"

#include <gtest/gtest.h>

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
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
        env.unset(v);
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
