// Events to the page: "net", the throttled "progress", "net_rank" after rankings, "game_running".
#include <gtest/gtest.h>

#include "endpoints.hpp"
#include "events.hpp"
#include "memory_shell.hpp"
#include "reach.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/settings.hpp"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace vorna {
namespace {

struct Fixture {
    App app;
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{app, shell, pool};

    std::vector<std::pair<std::string, json>> named(std::string_view name) const {
        std::vector<std::pair<std::string, json>> out;
        for (auto& e : shell.events())
            if (e.first == name) out.push_back(e);
        return out;
    }
};

TEST(Events, NetEventAndLogSink) {
    Fixture f;
    emit_net_event(f.handle, "start");
    auto sink = net_log_sink(f.handle);
    sink("try\thttps://m.invalid/\t1\t2");
    sink("fail\thttps://m.invalid/\tboom");
    auto net = f.named("net");
    ASSERT_EQ(net.size(), 3u);
    EXPECT_EQ(net[0].second, "start");
    EXPECT_EQ(net[1].second, "try\thttps://m.invalid/\t1\t2");
    EXPECT_EQ(net[2].second, "fail\thttps://m.invalid/\tboom");
}

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    ProgressEmitter::Clock fn() {
        return [this] { return now; };
    }
};

std::string progress_text(std::string_view phase) {
    return "{\"phase\":\"" + std::string(phase) + "\",\"file\":\"a\",\"files_done\":0,\"files_total\":1,\"bytes_done\":0,"
           "\"bytes_total\":1,\"downloaded\":0,\"reused\":0,\"from_cache\":0,\"mirror\":\"\"}";
}

struct ThrottleCase {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> reports; // gap before each, phase
    std::vector<bool> sent;
};

class ProgressThrottle : public testing::TestWithParam<ThrottleCase> {};

TEST_P(ProgressThrottle, Sends) {
    Fixture f;
    ManualClock clock;
    ProgressEmitter emitter(f.shell, clock.fn());
    std::vector<bool> sent;
    for (const auto& [gap, phase] : GetParam().reports) {
        clock.now += gap;
        sent.push_back(emitter.report(phase, progress_text(phase)));
    }
    EXPECT_EQ(sent, GetParam().sent);
    std::size_t n = 0;
    for (bool s : sent) n += s;
    EXPECT_EQ(f.named("progress").size(), n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressThrottle,
    testing::Values(
        ThrottleCase{"first_report_goes_out", {{0ms, "checking"}}, {true}},
        ThrottleCase{"every_third_at_50ms",
                     {{0ms, "downloading"}, {50ms, "downloading"}, {50ms, "downloading"}, {50ms, "downloading"},
                      {50ms, "downloading"}, {50ms, "downloading"}, {50ms, "downloading"}},
                     {true, false, false, true, false, false, true}},
        ThrottleCase{"every_one_at_150ms", {{0ms, "checking"}, {150ms, "checking"}, {150ms, "checking"}}, {true, true, true}},
        ThrottleCase{"exactly_120ms_is_too_soon", {{0ms, "checking"}, {120ms, "checking"}, {1ms, "checking"}},
                     {true, false, true}},
        ThrottleCase{"done_always_passes", {{0ms, "downloading"}, {1ms, "done"}, {0ms, "done"}}, {true, true, true}},
        ThrottleCase{"done_in_other_case_is_throttled", {{0ms, "checking"}, {1ms, "Done"}, {1ms, "done "}},
                     {true, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Events, ProgressKeepsTheRecordOrder) {
    Fixture f;
    ProgressEmitter emitter(f.shell);
    ASSERT_TRUE(emitter.report("checking", progress_text("checking")));
    auto texts = f.shell.event_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, "progress");
    EXPECT_EQ(texts[0].second, progress_text("checking"));
}

TEST(Events, ReachResultsAreSavedAndSentEveryTime) {
    reset_reach_for_tests();
    TempDir data;
    Fixture f;
    ProbeList api = {{"https://a.invalid", 12u, ""}, {"https://b.invalid", std::nullopt, "lost"}};
    ProbeList mirrors = {{"https://m.invalid/", 5u, ""}};
    on_reach_results(f.handle, data.path(), HostKind::Api, api);
    on_reach_results(f.handle, data.path(), HostKind::Data, mirrors);
    on_reach_results(f.handle, data.path(), HostKind::Data, mirrors);
    const Settings s = f.app.user_settings.get();
    EXPECT_EQ(s.net_api, api);
    EXPECT_EQ(s.net_data, mirrors);
    auto file = read_file(data.path() / "settings.json");
    ASSERT_TRUE(file);
    auto saved = read_settings(*file);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->net_api, api);
    EXPECT_EQ(saved->net_data, mirrors);
    auto ranks = f.named("net_rank");
    ASSERT_EQ(ranks.size(), 3u);
    EXPECT_EQ(ranks[2].second, net_status_json());
    EXPECT_TRUE(ranks[2].second.contains("api") && ranks[2].second.contains("data"));
}

TEST(Events, ReachResultsAreSentWhenTheSettingsCannotBeWritten) {
    TempDir data;
    Fixture f;
    on_reach_results(f.handle, data.path() / "no" / "such" / "folder", HostKind::Api, {});
    EXPECT_EQ(f.named("net_rank").size(), 1u);
}

TEST(Events, GameWatcherSendsOnlyChanges) {
    Fixture f;
    f.app.game_running.store(true); // running at start: no event for it
    std::vector<bool> looks = {true, false, false, true, true};
    std::vector<bool> changed;
    for (bool running : looks) changed.push_back(check_game_running(f.handle, [running] { return running; }));
    EXPECT_EQ(changed, (std::vector<bool>{false, true, false, true, false}));
    auto ev = f.named("game_running");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].second, false);
    EXPECT_EQ(ev[1].second, true);
    EXPECT_TRUE(f.app.game_running.load());
}

} // namespace
} // namespace vorna
