/*
 * Checks how the game is started, from choosing a command to the process that runs. A start goes
 * through choose_start_command, then build_start_request, which fills in the game folder, then
 * start_game, which spawns the program and can retry through the command interpreter. Some tests
 * launch a real starter program that writes down what it received, while others pass in a scripted
 * spawner and compare the requests. The last tests cover rebuilding the key file and detecting the
 * standalone loader.
 */
#include "fake_compat.hpp"
#include "fake_steam.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_start.hpp"
#include "vorna/keys.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace vorna;

namespace {

// The fixture folder is set when the tests are built, so they do not depend on the current
// directory.
const fs::path STARTER = fs::path(VORNA_TEST_FIXTURES) / "start" / "Vorna.exe";

void install_starter(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(STARTER, at, fs::copy_options::overwrite_existing);
    // The copy must be executable whatever mode the fixture has.
    fs::permissions(at, fs::perms::owner_all);
}

// Fields that are not passed keep the defaults of Channel.
Channel channel(std::string id, std::string version, std::string exe, std::vector<std::string> args) {
    Channel c;
    c.id = std::move(id);
    c.version = std::move(version);
    c.exe = std::move(exe);
    c.args = std::move(args);
    return c;
}

// What the starter saw when it ran: its working folder, whether the leaked descriptor was open,
// whether it had a session of its own, and its arguments.
struct Record {
    std::string workdir, fd, session;
    std::vector<std::string> args;
};

// Waits for the starter's record (it is renamed into place whole); the bound only stops a broken run.
std::optional<Record> wait_for_record(const fs::path& file) {
    // 6000 waits of 10 ms allow up to a minute. Since the file appears complete, its existence is
    // enough and no partial read can happen.
    for (int i = 0; i < 6000 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto text = read_file(file);
    if (!text) return std::nullopt;
    Record r;
    std::string_view t = *text;
    // Takes one line off the front of the text. The record must begin with three lines that each
    // end in a newline.
    auto line = [&] {
        size_t nl = t.find('\n');
        std::string out(t.substr(0, nl));
        t.remove_prefix(nl + 1);
        return out;
    };
    r.workdir = line();
    r.fd = line();
    r.session = line();
    // Arguments end with a NUL instead of a newline, so one that contains a line break stays whole
    // and an empty one is a lone NUL. The last argument needs its NUL too, as that is what empties
    // the text and ends the loop.
    while (!t.empty()) {
        size_t z = t.find('\0');
        r.args.emplace_back(t.substr(0, z));
        t.remove_prefix(z + 1);
    }
    return r;
}

} // namespace

TEST(StartCommand, ChannelOverrideNeedsChannelAndVersion) {
    const StartCommand base{"{game}/Vorna.exe", {"-dev"}};
    // "main" appears twice with different versions, so matching by id alone would pick the wrong
    // entry for one of them.
    const std::vector<Channel> channels{
        channel("beta", "2.0", "bin/VornaBeta.exe", {"-beta", "{game}"}),
        channel("main", "1.0", "", {"-main"}),
        channel("main", "1.1", "Main.exe", {}),
    };
    // An override replaces the program and the arguments separately, and an empty one keeps the
    // base value. The channel's program is relative, so it gets "{game}/" in front.
    struct Case {
        const char* channel;
        const char* version;
        StartCommand expected;
    } cases[] = {
        {"beta", "2.0", {"{game}/bin/VornaBeta.exe", {"-beta", "{game}"}}},
        {"beta", "2.1", base},                            // same id, other version
        {"main", "1.0", {"{game}/Vorna.exe", {"-main"}}}, // args only
        {"main", "1.1", {"{game}/Main.exe", {"-dev"}}},   // exe only
        {"", "", base},
        {"Beta", "2.0", base}, // compared exactly
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_start_command(base, channels, c.channel, c.version), c.expected)
            << c.channel << c.version;
    EXPECT_EQ(start_command_of(default_launch().windows), (StartCommand{"{game}/Vorna.exe", {}}));
}

TEST(StartCommand, RequestReplacesGameAndSeparators) {
    // Backslashes become slashes in the command's own text before the folder is put in, so a
    // backslash in the folder name survives. The "\\?\" prefix of a long Windows path is removed
    // from both the program and the working folder.
    struct Case {
        const char* game;
        StartCommand command;
        SpawnRequest expected;
    } cases[] = {
        {"/g/DoW2", {"{game}/Vorna.exe", {}}, {"/g/DoW2/Vorna.exe", {}, "/g/DoW2"}},
        {"/g/DoW2",
         {"{game}/bin\\x.exe", {"{game}\\data", "a{game}b{game}"}},
         {"/g/DoW2/bin/x.exe", {"/g/DoW2/data", "a/g/DoW2b/g/DoW2"}, "/g/DoW2"}},
        // The player's folder name is put in as it is, backslash and all.
        {"/g/odd\\name",
         {"{game}/Vorna.exe", {"{game}"}},
         {"/g/odd\\name/Vorna.exe", {"/g/odd\\name"}, "/g/odd\\name"}},
        {"\\\\?\\C:\\Games\\DoW2",
         {"{game}/Vorna.exe", {}},
         {"C:\\Games\\DoW2/Vorna.exe", {}, "C:\\Games\\DoW2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_start_request(c.command, c.game), c.expected) << c.game;
}

// The Windows starter runs through the game's Proton, as on a Linux Steam install; the fake
// Proton runs it in the end, so the starter's own record shows what it received.
TEST(StartGame, StarterRunsInGameFolderWithArgumentsUnchanged) {
    FakeHome home;
    fake_compat::valve_proton(home.steam_root(".local/share/Steam"), "Proton 9.0", fake_compat::Tool::Pass);
    TempDir root;
    // The folder name holds quotes, an ampersand and other shell characters, so any step that
    // passed it through a shell unquoted would break.
    const fs::path game = root.path() / "Dawn of War II & 'x' $(y) ;|<>\"";
    install_starter(game / "Vorna.exe");
    install_starter(game / "bin" / "VornaBeta.exe");
    // A descriptor the launcher holds open without close-on-exec must not reach the game.
    int fds[2];
    // A plain pipe has no close-on-exec flag and would be inherited. Its number goes to the
    // starter in an environment variable, so the starter can test that very descriptor.
    ASSERT_EQ(::pipe(fds), 0);
    ::setenv("VORNA_TEST_LEAK_FD", std::to_string(fds[0]).c_str(), 1);

    const std::vector<std::string> tricky{
        "two words", "&|<>^%PATH%!x!", "$(touch pwned)", "`id`",       "a\"b'c", "",
        "*",         "; rm -rf /",     "{game}/data",    "line\nbreak"};
    struct Case {
        const char* channel;
        const char* version;
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {"", "", "Vorna.exe", {}},
        {"beta", "2.0", "bin/VornaBeta.exe", {}},
        {"beta", "9.9", "Vorna.exe", {}},
        {"shell", "1.0", "Vorna.exe", {}},
    };
    std::vector<Channel> channels{channel("beta", "2.0", "bin/VornaBeta.exe", {}),
                                  channel("shell", "1.0", "", tricky)};
    std::vector<std::string> expected_tricky = tricky;
    // Entry 8 is "{game}/data", the only argument that may change. All others must arrive byte for
    // byte.
    expected_tricky[8] = game.string() + "/data";

    for (const auto& c : cases) {
        const fs::path record = (game / c.program).parent_path() / "started";
        // Several cases share one folder. Without this, the wait would return at once with the
        // record of the case before.
        fs::remove(record);
        auto command =
            choose_start_command(start_command_of(default_launch().windows), channels, c.channel, c.version);
        ASSERT_TRUE(start_game(build_start_request(command, game))) << c.channel;
        auto r = wait_for_record(record);
        ASSERT_TRUE(r) << c.channel;
        // The working folder is the game folder even when the program lies in bin. The path is
        // made canonical because the temporary folder may be reached through a link.
        EXPECT_EQ(r->workdir, fs::canonical(game).string());
        EXPECT_EQ(r->fd, "fd:closed");
        EXPECT_EQ(r->session, "session:own");
        EXPECT_EQ(r->args, std::string(c.channel) == "shell" ? expected_tricky : c.args) << c.channel;
    }
    // This file would exist if a shell had run the "$(touch pwned)" argument.
    EXPECT_FALSE(fs::exists(game / "pwned"));
    ::unsetenv("VORNA_TEST_LEAK_FD");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(StartGame, FailuresGiveTheSystemText) {
    FakeHome home;
    TempDir game;
    // The game folder is empty, so the start fails because Vorna.exe is missing.
    auto request = build_start_request(start_command_of(default_launch().windows), game.path());
    EXPECT_EQ(start_game(request).error(),
              "cannot start " + (game.path() / "Vorna.exe").string() + ": No such file or directory");
    // A program that is not a Windows one starts directly, with the system's own refusal.
    request = build_start_request(StartCommand{"{game}/start", {}}, game.path());
    // Mode 0644 leaves out the execute bit, so the file exists but the system refuses to run it.
    write_file_atomic(game.path() / "start", "#!/bin/sh\n", 0644).value();
    EXPECT_EQ(start_game(request).error(),
              "cannot start " + (game.path() / "start").string() + ": Permission denied");
}

TEST(StartGame, ElevationRetriesThroughTheInterpreter) {
    const SpawnRequest request{"C:\\Games\\DoW2 & co\\Vorna.exe", {"-a b", "x&y|z"}, "C:\\Games\\DoW2 & co"};
    struct Case {
        // One answer per expected spawn, in order. A spawn beyond them makes at() throw, so an
        // extra retry cannot pass unnoticed.
        std::vector<SpawnResult> answers;
        size_t calls;
        std::optional<std::string> error;
    } cases[] = {
        {{SpawnResult{}}, 1, std::nullopt},
        {{std::unexpected(SpawnFailure{true, "elevation required"}), SpawnResult{}}, 2, std::nullopt},
        {{std::unexpected(SpawnFailure{true, "elevation required"}),
          std::unexpected(SpawnFailure{false, "denied"})},
         2,
         "cannot start C:\\Games\\DoW2 & co\\Vorna.exe as administrator: denied"},
        {{std::unexpected(SpawnFailure{false, "not found"})},
         1,
         "cannot start C:\\Games\\DoW2 & co\\Vorna.exe: not found"},
    };
    for (const auto& c : cases) {
        // The flag in the failure decides: only true leads to a second attempt. If that fails too,
        // the error carries the second attempt's text and says "as administrator".
        std::vector<SpawnRequest> seen;
        Spawner fake = [&](const SpawnRequest& r) {
            seen.push_back(r);
            return c.answers.at(seen.size() - 1);
        };
        auto started = start_game(request, fake);
        EXPECT_EQ(seen.size(), c.calls);
        if (c.error)
            EXPECT_EQ(started.error(), *c.error);
        else
            EXPECT_TRUE(started);
        EXPECT_EQ(seen.at(0), request);
        if (seen.size() == 2) {
            EXPECT_EQ(seen[1].program, "cmd");
            // The empty string after "start" is the window title. Without it, "start" would take a
            // quoted program path as the title. The folder is passed with /D, so the request's own
            // working folder stays empty.
            EXPECT_EQ(seen[1].args,
                      (std::vector<std::string>{"/C", "start", "", "/D", "C:\\Games\\DoW2 & co",
                                                "C:\\Games\\DoW2 & co\\Vorna.exe", "-a b", "x&y|z"}));
            EXPECT_EQ(seen[1].workdir, "");
        }
    }
}

TEST(StartGame, InterpreterCommandLineEscapesEverything) {
    SpawnRequest fallback = interpreter_fallback_request(
        {"C:\\G & H\\Vorna.exe", {"%PATH%", "a\"b", "c\\", "(!)<|>^"}, "C:\\G & H"});
    EXPECT_EQ(interpreter_command_line(fallback),
              "cmd /C start ^\"^\" /D ^\"C:\\G ^& H^\" ^\"C:\\G ^& H\\Vorna.exe^\" ^\"^%PATH^%^\" "
              "^\"a\\^\"b^\" ^\"c\\\\^\" ^\"^(^!^)^<^|^>^^^\"");
}

// The system takes a program, folder, argument or variable up to its first NUL: such a request
// would start something else than asked, so it starts nothing.
TEST(StartGame, TextsHoldingANulStartNothing) {
    // Built by count, because a NUL inside a plain literal would end the string there.
    const std::string nul(1, '\0');
    // Each bad request differs from this one in a single field, and this one starts at the end of
    // the test, so the NUL alone explains the refusals.
    const SpawnRequest good{"/bin/true", {"-x"}, "/", {{"X", "1"}}, true};
    std::vector<SpawnRequest> bad(4, good);
    bad[0].program = "/bin/true" + nul + "/x";
    bad[1].workdir = "/tmp" + nul + "/x";
    bad[2].args[0] = "-x" + nul + "y";
    bad[3].env[0].second = "1" + nul + "2";
    for (const auto& r : bad) {
        const auto started = spawn_detached(r);
        ASSERT_FALSE(started) << r.program << " " << r.workdir;
        EXPECT_EQ(started.error().text, std::strerror(EINVAL));
    }
    EXPECT_TRUE(spawn_detached(good));
}

TEST(StartGame, KeyFileRebuiltOnlyWhenStale) {
    TempDir documents;
    auto dir = game_settings_dir(documents.path());
    fs::create_directories(*dir);
    // The key file counts as stale when it is missing or older than _keydefaults.lua. A false
    // result is a success with nothing to do, unlike the error at the end of this test.
    const StringMap choices{{":attack", "K"}};
    EXPECT_FALSE(*rebuild_keys_if_stale(dir, choices)); // no _keydefaults.lua
    write_file_atomic(*dir / "_keydefaults.lua", "attack = \"A\"\n").value();
    EXPECT_FALSE(*rebuild_keys_if_stale(dir, {})); // no choices
    EXPECT_FALSE(*rebuild_keys_if_stale(std::nullopt, choices));
    EXPECT_TRUE(*rebuild_keys_if_stale(dir, choices)); // keydefaults.lua missing
    EXPECT_NE(read_file(*dir / "keydefaults.lua").value().find("attack = \"K\""), std::string::npos);

    // File times are set by hand, hours apart, so the result does not depend on how fast the test
    // runs or how finely the file system keeps time.
    auto now = fs::file_time_type::clock::now();
    fs::last_write_time(*dir / "_keydefaults.lua", now - std::chrono::hours(2));
    fs::last_write_time(*dir / "keydefaults.lua", now - std::chrono::hours(1));
    EXPECT_FALSE(*rebuild_keys_if_stale(dir, choices));  // already newer
    fs::last_write_time(*dir / "_keydefaults.lua", now); // a game patch
    // The old content makes a rebuild visible, and the time is set after writing because writing
    // would make the file new again.
    write_file_atomic(*dir / "keydefaults.lua", "old").value();
    fs::last_write_time(*dir / "keydefaults.lua", now - std::chrono::hours(1));
    EXPECT_TRUE(*rebuild_keys_if_stale(dir, choices));
    EXPECT_NE(read_file(*dir / "keydefaults.lua").value(), "old");
    // The grid setting is left alone: there is no configuration.lua and none is made.
    EXPECT_FALSE(fs::exists(*dir / "configuration.lua"));
    // A rebuild that fails says why; the start goes on all the same.
    fs::remove(*dir / "keydefaults.lua");
    // A folder with something in it takes the place of the file, so the new file cannot be moved
    // over it. It is dated older than its source, or the rebuild would not be tried.
    fs::create_directories(*dir / "keydefaults.lua" / "in the way");
    fs::last_write_time(*dir / "keydefaults.lua", now - std::chrono::hours(1));
    const auto failed = rebuild_keys_if_stale(dir, choices);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "keydefaults.lua: " + system_error_text(EISDIR));
}

TEST(StartGame, StandaloneLoader) {
    struct Case {
        // The loader counts as present only when both the DLL and the patches folder exist.
        bool dll, folder;
        bool expected;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        TempDir game;
        if (c.dll) write_file_atomic(game.path() / "WinMM.dll", "x").value();
        if (c.folder) fs::create_directory(game.path() / "tarsel-patches");
        EXPECT_EQ(standalone_loader_present(game.path()), c.expected) << c.dll << c.folder;
    }
}
