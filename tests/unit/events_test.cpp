// Events to the page from background work: "net_rank" after rankings, "game_running".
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

// Runs the background jobs' reporting functions directly and checks what they send to the page,
// what they store in the App and what reaches settings.json. The handle ties an App, an in-memory
// shell and a task pool together, and is declared last because it is built from the other three.
// Events collect in the shell, and named() copies out those of one name in the order the shell
// lists them, so tests can check both count and sequence.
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

TEST(BackgroundEvents, ReachResultsAreSavedAndSentEveryTime) {
    // net_status_json() takes no argument, so the results it reports live outside the fixture and
    // could carry over from another test.
    reset_reach_for_tests();
    TempDir data;
    Fixture f;
    // The second host has no number, only a text, so the trip through settings.json must keep an
    // empty value too.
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
    // The last call was for Data alone, yet its event carries the whole current status, with the
    // earlier Api results in it.
    EXPECT_EQ(ranks[2].second, net_status_json());
    EXPECT_TRUE(ranks[2].second.contains("api") && ranks[2].second.contains("data"));
}

TEST(BackgroundEvents, ReachResultsAreSentWhenTheSettingsCannotBeWritten) {
    TempDir data;
    Fixture f;
    on_reach_results(f.handle, data.path() / "no" / "such" / "folder", HostKind::Api, {});
    EXPECT_EQ(f.named("net_rank").size(), 1u);
}

TEST(BackgroundEvents, GameWatcherSendsOnlyChanges) {
    Fixture f;
    f.app.game_running.store(true); // running at start: no event for it
    std::vector<bool> looks = {true, false, false, true, true};
    std::vector<bool> changed;
    for (bool running : looks) changed.push_back(check_game_running(f.handle, [running] { return running; }));
    // Each look is compared with the one before, starting from the stored true: true is no change,
    // false is one, false again is not, true is one, true again is not. That makes two events,
    // false and then true.
    EXPECT_EQ(changed, (std::vector<bool>{false, true, false, true, false}));
    auto ev = f.named("game_running");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].second, false);
    EXPECT_EQ(ev[1].second, true);
    EXPECT_TRUE(f.app.game_running.load());
}

} // namespace
} // namespace vorna
