// One full run of the launcher as the page drives it, through the test harness program: a catalogue
// refresh from a loopback mirror, the update of the mod into a fresh game folder, and play, which
// starts the mod's starter in the game folder.
#include "fake_compat.hpp"
#include "fake_process.hpp"
#include "harness_process.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/steam.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace vorna {
namespace {

void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, content));
}

constexpr std::string_view CATALOGUE = R"({
  "schema": 1,
  "channels": [{"id": "stable", "version": "1.0", "default": true}],
  "components": [{"id": "hud", "version": "hud-1", "default": true, "inject": "Hud.dll"}]
})";

TEST(HarnessScenario, RefreshUpdateAndPlay) {
    TempDir root;
    const fs::path home = root.path() / "home", served = root.path() / "served",
                   trees = root.path() / "trees";
    const fs::path game = root.path() / "Dawn of War II - Retribution";
    put(game / "DOW2.exe", "MZ");
    put(game / "Vorna.launchconfig", "Program=DOW2.exe\r\nInjectedFiles=\r\n");
    // The mod's starter, run in the end by the Proton of the player's Steam.
    fs::copy_file(fs::path(VORNA_TEST_FIXTURES) / "start" / "Vorna.exe", game / "Vorna.exe");
    fs::permissions(game / "Vorna.exe", fs::perms::owner_all);
    fake_compat::valve_proton(home / ".local" / "share" / "Steam", "Proton 9.0", fake_compat::Tool::Pass);
    // The game folder remembered from an earlier start.
    put(home / "config" / "VornaLauncher" / "settings.json", json{{"game_dir", game.string()}}.dump());

    put(trees / "1.0" / "Vorna.module", "module 1");
    put(trees / "1.0" / "data" / "a.bin", std::string(100000, 'a'));
    put(trees / "hud-1" / "Vorna_DLLs" / "Hud.dll", "hud library");
    publish_version(trees / "1.0", served, "1.0");
    publish_version(trees / "hud-1", served, "hud-1");
    put(served / "launcher.json", CATALOGUE);
    put(served / "launcher.json.sig", test::sign_with_test_key(CATALOGUE));
    test::LoopbackMirror mirror(served);

    Harness h({NO_GAME_CHECK, "--mirror", mirror.base_url()},
              {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
               "XDG_DATA_HOME=" + (home / "data").string(), "ASAN_OPTIONS=detect_leaks=0",
               "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "all_proxy="});
    ASSERT_TRUE(h.running());

    h.send(1, "refresh");
    json refreshed = h.answer(1);
    ASSERT_TRUE(refreshed.is_object()) << "the harness ended";
    if (!refreshed["ok"].get<bool>() &&
        refreshed["error"].get<std::string>().find("not available in this version yet") != std::string::npos)
        GTEST_SKIP() << "the catalogue refresh is not in this build yet";
    ASSERT_EQ(refreshed["ok"], true) << refreshed.dump();
    ASSERT_EQ(refreshed["value"]["last_error"], "") << refreshed.dump();
    ASSERT_EQ(refreshed["value"]["config_loaded"], true);
    ASSERT_EQ(refreshed["value"]["game_dir"], game.string());

    h.send(2, "start_update", {{"repair", false}});
    json started = h.answer(2);
    ASSERT_EQ(started["ok"], true) << started.dump();
    json done = h.event("update_done");
    ASSERT_TRUE(done.is_object()) << "no update_done";
    // "progress" reaches the page with the record's field order, not sorted.
    bool ordered_progress = false;
    for (const auto& line : h.texts())
        ordered_progress = ordered_progress ||
                           line.starts_with(R"({"event":"progress","payload":{"phase":"done","file":")");
    EXPECT_TRUE(ordered_progress);

    h.send(3, "get_status");
    json status = h.answer(3);
    ASSERT_EQ(status["ok"], true);
    EXPECT_EQ(status["value"]["installed_version"], "1.0") << done.dump();
    EXPECT_EQ(status["value"]["busy"], false);
    EXPECT_EQ(*read_file(game / "Vorna.module"), "module 1");
    EXPECT_EQ(*read_file(game / "Vorna_DLLs" / "Hud.dll"), "hud library");

    h.send(4, "play");
    json played = h.answer(4);
    ASSERT_EQ(played["ok"], true) << played.dump();
    EXPECT_EQ(played["value"],
              (json{{"loader", false}, {"off", json::array()}, {"problems", json::array()}}));
    EXPECT_NE(read_file(game / "Vorna.launchconfig")->find("Hud.dll"), std::string::npos);

    // The starter ran in the game folder.
    const fs::path record = game / "started";
    for (int i = 0; i < 12000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = read_file(record);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(fs::canonical(game).string() + "\n")) << *text;

    EXPECT_EQ(h.wait_exit(), 0);
}

// The harness looks for the game as the launcher does, so what the game guards can be driven through
// it; --no-game-check makes it blind. (Only what holds whatever else runs on the machine is checked:
// other tests may start a process named like the game at any time.)
TEST(HarnessScenario, SeesTheGameUnlessToldNotTo) {
    TempDir root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    FakeProcess game(root.path() / "g", "sleep-g" + std::to_string(::getpid()),
                     "Z:\\games\\Dawn of War II - Retribution\\DOW2.exe");
    for (bool blind : {false, true}) {
        std::vector<std::string> args;
        if (blind) args.push_back(NO_GAME_CHECK);
        Harness h(args, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                         "XDG_DATA_HOME=" + (home / "data").string(), "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(h.running());
        h.send(1, "get_status");
        json status = h.answer(1);
        ASSERT_TRUE(status.is_object()) << "the harness ended";
        EXPECT_EQ(status["value"]["game_running"], !blind) << status.dump();
        h.send(2, "play");
        json played = h.answer(2);
        if (blind)
            EXPECT_NE(played["error"], "the game is already running") << played.dump();
        else
            EXPECT_EQ(played["error"], "the game is already running") << played.dump();
        h.send(3, "launcher_install");
        EXPECT_EQ(h.answer(3)["error"], blind ? "no launcher update found" : GAME_RUNNING_TEXT);
        EXPECT_EQ(h.wait_exit(), 0);
    }
}

} // namespace
} // namespace vorna
