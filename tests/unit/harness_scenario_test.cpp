// One full run of the launcher as the page drives it, through the test harness program: a catalogue
// refresh from a loopback mirror, the update of the mod into a fresh game folder, and play, which
// starts the mod's starter in the game folder.
#include "fake_compat.hpp"
#include "fake_process.hpp"
#include "harness_process.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "small_disk.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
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

// A player's first install through the harness, as the page drives it: a signed catalogue with one
// channel whose one large file, data/core.sga, comes from the mirrors given; the game folder as the
// test made it (on a small disk, for one).
struct FirstInstall {
    TempDir root;
    const fs::path home = root.path() / "home", served = root.path() / "served";
    const fs::path game = root.path() / "Dawn of War II - Retribution";
    std::string core = std::string(3u << 20, '\0');
    std::string core_blob;

    FirstInstall() {
        fs::create_directories(game);
        std::uint32_t x = 2463534242u;
        for (char& c : core) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        const fs::path trees = root.path() / "trees";
        put(trees / "1.0" / "Vorna.module", "module 1");
        put(trees / "1.0" / "data" / "core.sga", core);
        publish_version(trees / "1.0", served, "1.0");
        constexpr std::string_view catalogue =
            R"({"schema": 1, "channels": [{"id": "stable", "version": "1.0", "default": true}]})";
        put(served / "launcher.json", catalogue);
        put(served / "launcher.json.sig", test::sign_with_test_key(catalogue));
        core_blob = "blobs/" + sha256_hex(core);
    }
    // The game's own files, and the folder remembered from an earlier start.
    void lay_out_game() {
        put(game / "DOW2.exe", "MZ");
        put(home / "config" / "VornaLauncher" / "settings.json", json{{"game_dir", game.string()}}.dump());
    }
    // `locale`: the player's (LC_ALL), none for the machine's.
    std::unique_ptr<Harness> start(const std::vector<std::string>& mirrors, const std::string& locale = "") {
        std::vector<std::string> args{NO_GAME_CHECK};
        for (const auto& m : mirrors) {
            args.push_back("--mirror");
            args.push_back(m);
        }
        std::vector<std::string> env{"HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     "http_proxy=",
                                     "https_proxy=",
                                     "HTTP_PROXY=",
                                     "HTTPS_PROXY=",
                                     "ALL_PROXY=",
                                     "all_proxy="};
        if (!locale.empty()) env.push_back("LC_ALL=" + locale);
        return std::make_unique<Harness>(args, env);
    }
    // Refreshes the catalogue and starts the update; false (with a failure recorded) when either fails.
    static bool refresh_and_start(Harness& h) {
        h.send(1, "refresh");
        json refreshed = h.answer(1);
        EXPECT_EQ(refreshed["ok"], true) << refreshed.dump();
        EXPECT_EQ(refreshed["value"]["config_loaded"], true) << refreshed.dump();
        h.send(2, "start_update", {{"repair", false}});
        json started = h.answer(2);
        EXPECT_EQ(started["ok"], true) << started.dump();
        return refreshed["ok"] == true && started["ok"] == true;
    }
};

bool is_progress_of(const json& line, std::string_view file) {
    return line.is_object() && line.value("event", "") == "progress" &&
           line["payload"]["phase"] == "downloading" && line["payload"]["file"] == file;
}

// Over a slow line (512 KiB a second: the 3 MiB file takes about six seconds) the page hears how far the
// file has come at least twice a second while its bytes arrive, from the bytes themselves: measured in
// the line's bytes, so that a loaded machine slows the line and the events alike.
TEST(HarnessScenario, ASlowLineMovesTheProgressInsideTheFile) {
    constexpr std::uint64_t RATE = 512 * 1024;
    FirstInstall s;
    s.lay_out_game();
    test::LoopbackMirror mirror(s.served);
    mirror.set_rule(s.core_blob, {.bytes_per_second = RATE, .block_size = 16 * 1024});
    auto h = s.start({mirror.base_url()});
    ASSERT_TRUE(h->running());
    ASSERT_TRUE(FirstInstall::refresh_and_start(*h));
    std::vector<std::uint64_t> downloaded;
    json done = h->next([&](const json& l) {
        if (is_progress_of(l, "data/core.sga"))
            downloaded.push_back(l["payload"]["downloaded"].get<std::uint64_t>());
        return l.is_object() && l.value("event", "") == "update_done";
    });
    ASSERT_EQ(done["payload"]["ok"], true) << done.dump();
    ASSERT_GE(downloaded.size(), 8u);
    std::uint64_t widest = downloaded.front();
    for (std::size_t i = 1; i < downloaded.size(); ++i) {
        ASSERT_GE(downloaded[i], downloaded[i - 1]);
        widest = std::max(widest, downloaded[i] - downloaded[i - 1]);
    }
    EXPECT_LE(widest, RATE / 2 + 16 * 1024);
    EXPECT_GE(downloaded.back() + RATE / 2 + 16 * 1024, s.core.size());
    EXPECT_EQ(h->wait_exit(), 0);
}

// The locales the harness runs the scenarios below in: the machine's, and a German desktop's (numbers with
// a decimal comma, the system's words in German) where the machine has it. The launcher's texts are the
// same in each.
std::vector<std::string> player_locales() {
    std::vector<std::string> out{""};
    if (const locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr))) {
        ::freelocale(german);
        out.push_back("de_DE.UTF-8");
    } else {
        std::printf("the locale de_DE.UTF-8 is not on this machine: only the machine's locale is tried\n");
    }
    return out;
}

// The game folder on a disk of 2 MiB: the install ends with a Disk error that names the file and the space
// it needs, after one request to one mirror; the status shows the same error.
TEST(HarnessScenario, AFullDiskIsADiskFaultAndNoOtherMirrorIsAsked) {
    for (const std::string& locale : player_locales()) {
        SCOPED_TRACE("locale: " + locale);
        FirstInstall s;
        test::SmallDisk disk(s.game, 2u << 20);
        if (!disk.mounted())
            GTEST_SKIP() << "no small disk can be mounted here: " << system_error_text(disk.error());
        s.lay_out_game();
        test::LoopbackMirror first(s.served), second(s.served);
        auto h = s.start({first.base_url(), second.base_url()}, locale);
        ASSERT_TRUE(h->running());
        ASSERT_TRUE(FirstInstall::refresh_and_start(*h));
        json done = h->event("update_done");
        const std::string error =
            "Disk: data/core.sga: No space left on device (3.15 MB of free space is needed for it)";
        EXPECT_EQ(done["payload"], (json{{"cancelled", false}, {"error", error}, {"ok", false}}))
            << done.dump();
        EXPECT_EQ(first.count(s.core_blob) + second.count(s.core_blob), 1u);
        h->send(3, "get_status");
        EXPECT_EQ(h->answer(3)["value"]["last_error"], error);
        EXPECT_EQ(h->wait_exit(), 0);
    }
}

// The player's mirror goes away in the middle of the file and the other one cannot be reached: the error
// names both in one line a player reads, without an address or a digest; each mirror's whole answer
// follows on the lines after it.
TEST(HarnessScenario, AMirrorClosedMidTransferAndAnotherDownAreNamedInOneLine) {
    for (const std::string& locale : player_locales()) {
        SCOPED_TRACE("locale: " + locale);
        FirstInstall s;
        s.lay_out_game();
        test::LoopbackMirror mirror(s.served);
        test::ClosedPort down;
        mirror.set_rule(s.core_blob, {.bytes_per_second = 512 * 1024, .block_size = 16 * 1024});
        auto h = s.start({mirror.base_url(), down.base_url()}, locale);
        ASSERT_TRUE(h->running());
        ASSERT_TRUE(FirstInstall::refresh_and_start(*h));
        // Once part of the file has come, the mirror goes away.
        json midway = h->next([](const json& l) {
            return is_progress_of(l, "data/core.sga") &&
                   l["payload"]["downloaded"].get<std::uint64_t>() > 100'000;
        });
        ASSERT_TRUE(midway.is_object());
        mirror.stop();
        json done = h->event("update_done");
        ASSERT_EQ(done["payload"]["ok"], false) << done.dump();
        const std::string error = done["payload"]["error"];
        const std::string first_line = error.substr(0, error.find('\n'));
        const std::string here = "127.0.0.1:" + std::to_string(mirror.port());
        const std::string there = "127.0.0.1:" + std::to_string(down.port());
        const std::string broke =
            "Network: no mirror could deliver data/core.sga: " + here + ": the connection broke after ";
        EXPECT_TRUE(first_line.starts_with(broke)) << error;
        EXPECT_TRUE(first_line.ends_with(" of 3.15 MB; " + there + ": cannot be reached")) << error;
        // The size that had come, with a point: "123.4 KB" or "1.20 MB".
        const std::string size = first_line.substr(std::min(broke.size(), first_line.size()));
        EXPECT_TRUE(size.size() > 4 && std::isdigit(static_cast<unsigned char>(size[0])) &&
                    size.find('.') < size.find(' ') && size.find(',') == std::string::npos)
            << error;
        EXPECT_EQ(first_line.find("blobs/"), std::string::npos);
        EXPECT_NE(error.find("\n" + here + ": " + mirror.base_url() + s.core_blob + ": "), std::string::npos)
            << error;
        EXPECT_NE(error.find("\n" + there + ": " + down.base_url() + s.core_blob + ": Connection Failed"),
                  std::string::npos)
            << error;
        h->send(3, "get_status");
        EXPECT_EQ(h->answer(3)["value"]["last_error"], error);
        EXPECT_EQ(h->wait_exit(), 0);
    }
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
