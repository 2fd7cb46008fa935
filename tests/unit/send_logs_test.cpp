// The send_logs command through the real dispatcher against a fake online service on loopback: the
// job it builds from the application state (versions, install lines, identity), and the game flag
// it reads when it starts.
#include "command_call.hpp"
#include "commands.hpp"
#include "endpoints.hpp"
#include "fake_online_service.hpp"
#include "log_tree.hpp"
#include "memory_shell.hpp"
#include "online_fixture.hpp"
#include "reach.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/state.hpp"

#include <gtest/gtest.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace vorna {
namespace {

using test::FakeOnlineService;
using test::Scripted;

// Gives each test a temporary game folder with one add-on log, a two-entry catalogue and an App
// behind a handle, so that send() goes through command dispatch. The servers argument decides
// whether uploads have a destination; tests with a service construct it first, because its base
// URL is needed here and it then outlives the fixture.
struct SendLogsFixture : test::OnlineTestHome {
    explicit SendLogsFixture(std::vector<std::string> servers) : OnlineTestHome(std::move(servers)) {
        env.set("PATH", (home.path() / "bin").string()); // no event-log tool

        // A game folder with the mod at 2.0 (beta), one add-on library and its log.
        fs::create_directories(game / "Vorna_DLLs");
        (void)write_file_atomic(game / "DOW2.exe", "MZ");
        (void)write_file_atomic(game / "Vorna_DLLs/alpha.dll", "MZ");
        (void)write_file_atomic(addon_log, "line\n");
        State st;
        st.version = "2.0";
        st.channel = "beta";
        EXPECT_TRUE(write_state_file(main_state_location(game), st));

        LauncherConfig catalogue;
        Component alpha;
        alpha.id = "alpha";
        alpha.version = "1.2";
        // Expected to show as the ", dll" suffix in the report; beta sets no inject and gets none.
        alpha.inject = "alpha.dll";
        alpha.default_ = true;
        Component beta;
        beta.id = "beta";
        beta.version = "3.0";
        catalogue.components = {alpha, beta};
        StartupState start;
        start.config = catalogue;
        start.settings.game_dir = game;
        // The user's choice overrides default_, so the report must list alpha as off.
        start.settings.components["alpha"] = false;
        // Reads the atomic at call time, so a test can change the answer after the App exists.
        // Capturing this ties the callback to the fixture's address.
        start.game_check = [this] { return game_running_now.load(); };
        app = make_app(std::move(start));
        // Must follow make_app, since it dereferences app.
        handle.emplace(*app, shell, pool);
    }

    Result<json> send(const std::string& who) {
        return test::call_command(*handle, "send_logs", {{"who", who}});
    }

    // Declaration order matters: addon_log is built from game, and reverse destruction drops the
    // handle and the App before the pool and shell handed to the handle.
    fs::path game = home.path() / "game";
    fs::path addon_log = game / "Vorna_DLLs/Vorna_Addon.log";
    std::atomic<bool> game_running_now{false};
    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app;
    std::optional<AppHandle> handle;
};

TEST(SendLogsCommand, JobFromTheApplicationState) {
    FakeOnlineService svc;
    SendLogsFixture f({svc.base_url()});
    svc.script("/stats/api/logs", Scripted::json({{"id", "Q1"}}));
    // The spaces, slash and exclamation mark must be dropped, leaving x1y2 in both the upload
    // query and the later note.
    auto answer = f.send("x1 / y2!");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Q1 (1 files)");

    const std::string uid = f.app->user_settings.get().fb_uid;
    EXPECT_EQ(uid.size(), 36u); // made on first use and kept
    auto hits = svc.requests("/stats/api/logs");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].query, "who=x1y2&uid=" + uid);
    // Compares only the text before the tarsel-patches line; if that line were absent, find would
    // return npos and the whole head would be compared.
    EXPECT_EQ(test::head_of(hits[0].body).substr(0, hits[0].body.find("\ntarsel-patches")),
              "Vorna Launcher 1.4.7 · windows · Vorna 2.0 (beta)\n"
              "add-ons:\n"
              "  alpha: off (latest 1.2, installed -, dll)\n"
              "  beta: off (latest 3.0, installed -)\n"
              "game: " +
                  f.game.string());
    auto notes = svc.requests("/ladder/api/fb/send");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].json()["name"], "x1y2");
    EXPECT_EQ(notes[0].json()["uid"], uid);
    EXPECT_EQ(notes[0].json()["vorna"], "2.0");
    // The fixture wrote 5 bytes, so zero shows that the log was emptied after the upload.
    EXPECT_EQ(fs::file_size(f.addon_log), 0u);
    EXPECT_TRUE(fs::exists(data_dir().value() / "log_sent.json"));
}

TEST(SendLogsCommand, TheGameFlagAndTheGameCheck) {
    FakeOnlineService svc;
    SendLogsFixture f({svc.base_url()});
    svc.script("/stats/api/logs", Scripted::json({{"id", "Q"}}));
    // The game check still answers false here, so the flag alone must keep the log at its 5 bytes.
    f.app->game_running = true; // as the watcher saw it when the command started
    ASSERT_TRUE(f.send("p"));
    EXPECT_EQ(fs::file_size(f.addon_log), 5u);

    // The reverse case: the flag is clear and only the live check reports a game. Each round
    // writes a different length, so the 10 bytes prove that this round's text survived.
    f.app->game_running = false;
    f.game_running_now = true; // started while the report was on its way
    (void)write_file_atomic(f.addon_log, "line\nmore\n");
    ASSERT_TRUE(f.send("p"));
    EXPECT_EQ(fs::file_size(f.addon_log), 10u);

    // With both signals false, the 19 bytes just written must be cleared.
    f.game_running_now = false;
    (void)write_file_atomic(f.addon_log, "line\nmore\nand more\n");
    auto answer = f.send("p");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Q (1 files)");
    EXPECT_EQ(fs::file_size(f.addon_log), 0u);
}

TEST(SendLogsCommand, Refusals) {
    {
        // The log exists here, so the empty server list alone causes the refusal.
        SendLogsFixture f({});
        auto answer = f.send("p");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "log upload is not configured in this build");
    }
    {
        FakeOnlineService svc;
        SendLogsFixture f({svc.base_url()});
        fs::remove(f.addon_log);
        auto answer = f.send("p");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "no log files found yet — play once with the add-ons on, then send");
        // Counts requests on every path, proving that the refusal comes before any network
        // traffic, the note included.
        EXPECT_EQ(svc.requests().size(), 0u);
    }
}

} // namespace
} // namespace vorna
