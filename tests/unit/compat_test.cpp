// Starting the mod's Windows starter on a Linux Steam install: which Proton (or Wine) is chosen
// from Steam's own files, and what the chosen tool receives.
#include "as_player.hpp"
#include "fake_compat.hpp"
#include "fake_steam.hpp"
#include "vorna/game_start.hpp"
#include "vorna/platform_compat.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using fake_compat::Tool;

namespace {

// One row of the table below: what to put in the fake Steam folders, and which tool must run. Rows
// fill the fields by position, so a field added or moved here has to be added or moved in each row
// too.
struct ToolCase {
    const char* name;
    // Pairs of a key and a tool's internal name. The key is the game's id, or "0" for the mapping
    // that applies to games without their own. Rows list the two in either order, so the choice
    // cannot depend on which comes first.
    std::vector<std::pair<std::string, std::string>> mapping; // config.vdf CompatToolMapping
    std::vector<std::string> root_protons;                    // in the Steam root's steamapps/common
    std::vector<std::string> library_protons;                 // in the game's library
    // Made in the game's library, so they compete with library_protons.
    std::vector<std::string> empty_folders;                   // "Proton …" folders without a proton file
    // The two names differ on purpose: a mapping is matched by the internal name, while the path
    // that runs is built from the folder.
    std::vector<std::pair<std::string, std::string>> custom;  // compatibilitytools.d: folder, internal name
    bool wine = false;
    // Decides which WINEPREFIX Wine receives: the game's prefix when it exists, else the value the
    // player already had.
    bool game_prefix = false; // compatdata/56400/pfx exists
    // The tool expected to run: "root:<folder>", "library:<folder>", "custom:<folder>", "wine", or
    // "" for the refusal.
    std::string expected;
};

// The rows go from the strongest source to the weakest: the game's own mapping, the "0" mapping,
// the highest numbered Proton, an unnumbered Proton, then Wine. A source that names nothing usable
// passes on to the next. For example, "proton_5" has no matching folder, so "0" with
// "proton_hotfix" decides; "Proton 10.0" beats "Proton 9.0" although it sorts before it as text.
// Rows that set wine as well as a Proton show that Wine is the last resort.
const std::vector<ToolCase> TOOL_CASES = {
    {"game mapped to a versioned Proton",
     {{"56400", "proton_8"}, {"0", "proton_experimental"}},
     {"Proton 8.0", "Proton - Experimental"},
     {"Proton 9.0"},
     {},
     {},
     true,
     false,
     "root:Proton 8.0"},
    {"game mapped to the experimental Proton",
     {{"0", "proton_9"}, {"56400", "proton_experimental"}},
     {"Proton - Experimental"},
     {"Proton 9.0"},
     {},
     {},
     false,
     false,
     "root:Proton - Experimental"},
    {"game mapped to a custom tool in compatibilitytools.d",
     {{"56400", "GE-Proton9-7"}},
     {"Proton 9.0"},
     {},
     {},
     {{"GE-Proton9-7-build", "GE-Proton9-7"}, {"Other", "GE-Proton8-1"}},
     false,
     false,
     "custom:GE-Proton9-7-build"},
    {"two-digit Valve names",
     {{"56400", "proton_63"}},
     {"Proton 6.3", "Proton 3.16", "Proton 9.0"},
     {},
     {},
     {},
     false,
     false,
     "root:Proton 6.3"},
    {"only the default mapping",
     {{"0", "proton_513"}},
     {"Proton 5.13", "Proton 9.0"},
     {},
     {},
     {},
     false,
     false,
     "root:Proton 5.13"},
    {"game mapped to a tool that is not installed: the default mapping",
     {{"56400", "proton_5"}, {"0", "proton_hotfix"}},
     {"Proton Hotfix", "Proton 9.0"},
     {},
     {},
     {},
     false,
     false,
     "root:Proton Hotfix"},
    {"no mapping: the highest version number, not the last name",
     {},
     {"Proton 9.0", "Proton - Experimental", "Proton Hotfix"},
     {"Proton 10.0", "Proton 9.0 (Beta)"},
     {},
     {},
     true,
     false,
     "library:Proton 10.0"},
    {"no mapping: an equal version prefers the name without a suffix",
     {},
     {"Proton 9.0 (Beta)"},
     {"Proton 9.0"},
     {},
     {},
     false,
     false,
     "library:Proton 9.0"},
    {"no mapping and no numbered Proton: experimental before other builds",
     {},
     {"Proton Hotfix", "Proton - Experimental"},
     {},
     {},
     {},
     false,
     false,
     "root:Proton - Experimental"},
    {"mapped and newest folders without a proton file are passed over",
     {{"56400", "proton_11"}},
     {"Proton 8.0"},
     {},
     {"Proton 11.0"},
     {},
     false,
     false,
     "root:Proton 8.0"},
    {"no Proton: wine in the game's prefix", {}, {}, {}, {"Proton 9.0"}, {}, true, true, "wine"},
    {"no Proton: wine with the player's own prefix", {}, {}, {}, {}, {}, true, false, "wine"},
    {"neither Proton nor Wine", {{"56400", "proton_8"}}, {}, {}, {}, {}, false, true, ""},
};

} // namespace

// Each row gets its own home, starts the game through start_game, and reads back the record that
// the fake tool wrote about itself: its path, arguments, folder, environment, descriptor and
// session.
TEST(CompatStart, ChoosesTheToolAndPassesTheStart) {
    for (const auto& c : TOOL_CASES) {
        SCOPED_TRACE(c.name);
        FakeHome h;
        const fs::path root = h.steam_root(".local/share/Steam");
        const fs::path library = h.steam_root(h.root() / "games");
        // The Steam root lists the second library, and the game lies in that one. This ties the
        // game to the root's mappings and tools while its Protons and compatibility data stay in
        // the other folder.
        h.write(root / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\"\n{\n\"0\" { \"path\" \"" +
                                                               root.string() + "\" }\n\"1\" { \"path\" \"" +
                                                               library.string() + "\" }\n}\n");
        const fs::path game = h.game_in(library);
        // The starter is a Windows program: it needs no execute permission of its own.
        h.write(game / "Vorna.exe", "MZ");
        // Rows without a mapping skip the call, so that they cover a Steam in which no tool was
        // ever chosen.
        if (!c.mapping.empty()) fake_compat::map_tools(root, c.mapping);
        for (const auto& p : c.root_protons)
            fake_compat::valve_proton(root, p, Tool::Record);
        for (const auto& p : c.library_protons)
            fake_compat::valve_proton(library, p, Tool::Record);
        for (const auto& p : c.empty_folders)
            fs::create_directories(library / "steamapps" / "common" / p);
        for (const auto& [folder, name] : c.custom)
            fake_compat::custom_tool(root / "compatibilitytools.d", folder, name, Tool::Record);
        // The compatibility data belongs beside the game in its library, not in the Steam root;
        // the expected paths below rely on that.
        const fs::path data = library / "steamapps" / "compatdata" / "56400";
        if (c.game_prefix) fs::create_directories(data / "pfx");
        const fs::path bin = h.root() / "bin";
        fs::create_directories(bin);
        if (c.wine) fake_compat::install_tool(bin / "wine", Tool::Record);
        // Only the fake tools are on the search path: a Wine of this machine must not count.
        h.env().set("PATH", bin.string());
        // The fake tool learns from its environment where to write, so the variable has to be set
        // before the start. The file's absence later proves that no tool ran.
        const fs::path record = h.root() / "record";
        h.env().set("VORNA_TEST_TOOL_RECORD", record.string());
        h.env().set("VORNA_TEST_MARK", "kept as it was");
        // The player's own prefix. Proton rows expect it to arrive unchanged; only Wine with an
        // existing game prefix replaces it.
        h.env().set("WINEPREFIX", (h.home() / ".wine-own").string());
        // A descriptor the launcher holds open without close-on-exec must not reach the tool.
        int fds[2];
        // Plain pipe() leaves both ends inheritable, which is the situation wanted here. The
        // number of the read end goes to the tool through the environment so that it can report
        // whether that descriptor is open.
        ASSERT_EQ(::pipe(fds), 0);
        h.env().set("VORNA_TEST_LEAK_FD", std::to_string(fds[0]));

        // {game} is replaced in the program and inside arguments. "two words" must stay one
        // argument, and "$(x);&" must arrive literally, which it would not if a shell read the
        // command.
        const StartCommand command{"{game}/Vorna.exe", {"-dev", "two words", "{game}/data", "$(x);&"}};
        auto started = start_game(build_start_request(command, game));
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string program = game.string() + "/Vorna.exe";
        // The refusal names the starter the player asked for, not a tool, and nothing may have
        // been run by then.
        if (c.expected.empty()) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), "cannot start " + program + ": no Proton or Wine was found");
            EXPECT_FALSE(fs::exists(record));
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        // The tool is a separate process and may still be writing when start_game returns, so the
        // record is waited for.
        auto r = fake_compat::wait_for_record(record);
        ASSERT_TRUE(r);
        // A process sees its working folder with links resolved, so the expected path is resolved
        // too.
        EXPECT_EQ(r->cwd, fs::canonical(game).string());
        EXPECT_EQ(r->fd, "closed");
        EXPECT_EQ(r->session, "own");
        const std::vector<std::string> game_args{"-dev", "two words", game.string() + "/data", "$(x);&"};
        // Compared as a whole map further down, so a recorded variable that is not listed here
        // fails the test just as a missing one does.
        std::map<std::string, std::string> env{
            {"VORNA_TEST_MARK", "kept as it was"}, {"PATH", bin.string()}, {"HOME", h.home().string()}};
        std::vector<std::string> args;
        if (c.expected == "wine") {
            EXPECT_EQ(r->tool, (bin / "wine").string());
            args = {program};
            env["WINEPREFIX"] = c.game_prefix ? (data / "pfx").string() : (h.home() / ".wine-own").string();
        } else {
            // "library:Proton 10.0" gives where = "library" and folder = "Proton 10.0". Paths in
            // the Steam root are expected in resolved form, those in the library as they were
            // listed.
            const size_t colon = c.expected.find(':');
            const std::string where = c.expected.substr(0, colon), folder = c.expected.substr(colon + 1);
            const fs::path tool = where == "custom" ? fs::canonical(root) / "compatibilitytools.d" / folder
                                  : where == "library"
                                      ? library / "steamapps" / "common" / folder
                                      : fs::canonical(root) / "steamapps" / "common" / folder;
            EXPECT_EQ(r->tool, (tool / "proton").string());
            // Proton takes the verb "run" before the program; Wine takes the program directly.
            args = {"run", program};
            env["STEAM_COMPAT_DATA_PATH"] = data.string();
            env["STEAM_COMPAT_CLIENT_INSTALL_PATH"] = fs::canonical(root).string();
            env["STEAM_COMPAT_INSTALL_PATH"] = game.string();
            env["SteamAppId"] = "56400";
            env["SteamGameId"] = "56400";
            env["WINEPREFIX"] = (h.home() / ".wine-own").string();
            // No row that expects a Proton sets game_prefix, so this folder was absent before the
            // start and can only come from it.
            EXPECT_TRUE(fs::is_directory(data)) << "the compatibility data folder is made";
        }
        args.insert(args.end(), game_args.begin(), game_args.end());
        EXPECT_EQ(r->args, args);
        EXPECT_EQ(r->env, env);
    }
}

// The ending is compared without regard to case and needs its dot: "/g/x.Exe" counts, "/g/exe" and
// "/g/Vorna_exe" do not, and ".exe" in the middle of a name is not enough.
TEST(CompatStart, OnlyWindowsProgramsGoThroughTheTool) {
    struct Case {
        const char* program;
        bool windows;
    } cases[] = {{"/g/Vorna.exe", true},     {"/g/VORNA.EXE", true}, {"/g/x.Exe", true},
                 {"/g/Vorna.exe.sh", false}, {"/g/Vorna", false},    {"/g/exe", false},
                 {"/g/Vorna_exe", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_windows_program(c.program), c.windows) << c.program;

    // A request for any other program comes back unchanged, even with no tool at all.
    const SpawnRequest direct{"/g/start.sh", {"-a"}, "/g", {{"X", "1"}}};
    auto same = compat_request(direct, CompatSetup{});
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, direct);
}

// A Proton is installed, so choosing a tool would succeed. The starter itself has to be checked
// first, or the player would get the tool's failure instead of the real reason.
TEST(CompatStart, MissingStarterIsTheStartsOwnFailure) {
    FakeHome h;
    const fs::path root = h.steam_root(".local/share/Steam");
    fake_compat::valve_proton(root, "Proton 9.0", Tool::Record);
    const fs::path game = h.game_in(root);
    auto request = build_start_request(start_command_of(default_launch().windows), game);
    EXPECT_EQ(start_game(request).error(),
              "cannot start " + game.string() + "/Vorna.exe: No such file or directory");
    // Now the name exists but is a folder, which has to be told apart from a missing file.
    fs::create_directories(game / "Vorna.exe");
    EXPECT_EQ(start_game(request).error(), "cannot start " + game.string() + "/Vorna.exe: Is a directory");
    EXPECT_FALSE(fs::exists(root / "steamapps" / "compatdata"))
        << "nothing is made for a start that cannot happen";
}

// Asks compat_data_dir directly, with bare folders and no Steam files, since the setup already
// carries the libraries and the game's id.
TEST(CompatStart, CompatibilityDataOfTheGamesLibrary) {
    TempDir dir;
    const fs::path root = dir.path() / "steam", lib = dir.path() / "lib", other = dir.path() / "other";
    for (const auto& p : {root, lib, other})
        fs::create_directories(p / "steamapps");
    CompatSetup setup{{root}, {root, lib, other}, {}, 56400, std::nullopt};
    // Inside a library: that library's, whether it exists yet or not.
    EXPECT_EQ(compat_data_dir(setup, other / "steamapps/common/DoW2"), other / "steamapps/compatdata/56400");
    // A trailing slash adds an empty last component to the path; it must not change which library
    // is found.
    EXPECT_EQ(compat_data_dir(setup, other / "steamapps/common/DoW2/"), other / "steamapps/compatdata/56400");
    // Elsewhere: the first library that has one, else the client's.
    EXPECT_EQ(compat_data_dir(setup, dir.path() / "DoW2"), root / "steamapps/compatdata/56400");
    // The answer moves from root to lib although root is listed first, because an existing folder
    // outranks the order of the list.
    fs::create_directories(lib / "steamapps/compatdata/56400");
    EXPECT_EQ(compat_data_dir(setup, dir.path() / "DoW2"), lib / "steamapps/compatdata/56400");
    // With no library and no client there is nowhere to put the data, so the result is empty.
    EXPECT_FALSE(compat_data_dir(CompatSetup{}, dir.path() / "DoW2"));
}

// A player who moved from the native Steam to the Flatpak one keeps the old folder (its config.vdf
// names Proton 8, no game there); the Flatpak Steam holds the game and names Proton 9. The tool, its
// mapping, the client path and the compatibility data come from the Steam whose library holds the game:
// in its own folder, in a library it lists, or reached through a link to that library.
TEST(CompatStart, TheToolOfTheSteamThatHoldsTheGame) {
    struct Case {
        const char* name;
        bool in_second_library;
        // Set only together with in_second_library: the link points to that library.
        bool through_link;
    } cases[] = {
        {"the game in the Flatpak Steam's own folder", false, false},
        {"the game in a library the Flatpak Steam lists", true, false},
        {"that library reached through a link", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHome h;
        // Both Steams are complete enough to be chosen. Reading the wrong one would show at once
        // as Proton 8.0 instead of 9.0.
        const fs::path native = h.steam_root(".local/share/Steam");
        fake_compat::map_tools(native, {{"56400", "proton_8"}, {"0", "proton_8"}});
        fake_compat::valve_proton(native, "Proton 8.0", Tool::Record);
        const fs::path flatpak = h.steam_root(".var/app/com.valvesoftware.Steam/.local/share/Steam");
        fake_compat::map_tools(flatpak, {{"56400", "proton_9"}});
        fake_compat::valve_proton(flatpak, "Proton 9.0", Tool::Record);
        fs::path library = flatpak;
        if (c.in_second_library) {
            library = h.steam_root(h.root() / "games");
            // Only the Flatpak Steam lists the library; nothing in the native one leads to the
            // game.
            h.write(flatpak / "steamapps" / "libraryfolders.vdf",
                    "\"libraryfolders\"\n{\n\"0\" { \"path\" \"" + flatpak.string() +
                        "\" }\n\"1\" { \"path\" \"" + library.string() + "\" }\n}\n");
        }
        fs::path game = h.game_in(library);
        // The same game under another spelling: its path no longer begins with the listed
        // library's, so comparing the paths as text would find no owner.
        if (c.through_link) {
            fs::create_directory_symlink(library, h.root() / "games-link");
            game = h.root() / "games-link" / fs::relative(game, library);
        }
        h.write(game / "Vorna.exe", "MZ");
        const fs::path record = h.root() / "record";
        h.env().set("VORNA_TEST_TOOL_RECORD", record.string());
        // A folder that does not exist, so no Wine can step in for a wrongly missed Proton.
        h.env().set("PATH", (h.root() / "no-bin").string());

        ASSERT_TRUE(start_game(build_start_request(start_command_of(default_launch().windows), game)));
        auto r = fake_compat::wait_for_record(record);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->tool, (fs::canonical(flatpak) / "steamapps/common/Proton 9.0/proton").string());
        EXPECT_EQ(r->env["STEAM_COMPAT_CLIENT_INSTALL_PATH"], fs::canonical(flatpak).string());
        // Resolved on both sides, because the path may be spelled through the link or through the
        // library itself.
        EXPECT_EQ(fs::canonical(r->env["STEAM_COMPAT_DATA_PATH"]),
                  fs::canonical(library / "steamapps/compatdata/56400"));
    }
}

// A compatibility data folder this account cannot use is never handed to the tool: another account of
// a shared library made it 0700 on its first Play, or made its prefix; the refusal names the folder and
// what to do. One the launcher makes in a shared library is the group's, as game content is.
TEST(CompatStart, APrefixThisAccountCannotUseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts of one group";
    constexpr gid_t GROUP = 4242;
    // The account under test reaches the library only through GROUP. Its umask of 002 keeps the
    // group's write permission on what it makes.
    const test::Account a{4201, 4201, {GROUP}, mode_t{002}};
    constexpr uid_t OTHER = 4202;
    struct Case {
        const char* name;
        std::function<void(const fs::path& data)> arrange;
        std::string refusal; // "": used; else the folder named, relative to compatdata/56400
    } cases[] = {
        {"made by the other account for itself",
         [](const fs::path& data) {
             // Mode 0700 under another owner shuts this account out of the folder altogether, so
             // the folder itself is named, not the prefix inside.
             fs::create_directories(data / "pfx");
             ASSERT_EQ(::chown(data.c_str(), OTHER, OTHER), 0);
             ASSERT_EQ(::chown((data / "pfx").c_str(), OTHER, OTHER), 0);
             ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
         },
         "."},
        {"the group's folder, the other account's prefix",
         [](const fs::path& data) {
             // Here the outer folder is writable for the group and passes. The prefix alone causes
             // the refusal, since Wine does not accept a prefix owned by another user.
             fs::create_directories(data / "pfx");
             ASSERT_EQ(::chown(data.c_str(), OTHER, GROUP), 0);
             ASSERT_EQ(::chmod(data.c_str(), 02775), 0);
             ASSERT_EQ(::chown((data / "pfx").c_str(), OTHER, GROUP), 0);
         },
         "pfx"},
        {"not there yet: made for the group", [](const fs::path&) {}, ""},
        {"the group's folder, no prefix yet",
         [](const fs::path& data) {
             // Another owner alone is no reason to refuse: the group can write here, so this
             // account can make its own prefix.
             fs::create_directories(data);
             ASSERT_EQ(::chown(data.c_str(), OTHER, GROUP), 0);
             ASSERT_EQ(::chmod(data.c_str(), 02775), 0);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary folder is opened to others below, because the account under test has to
        // pass through it to reach the library.
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path library = dir.path() / "library";
        fs::create_directories(library / "steamapps" / "common" / "DoW2");
        write_file_atomic(library / "steamapps" / "common" / "DoW2" / "Vorna.exe", "MZ").value();
        fake_compat::valve_proton(library, "Proton 9.0", Tool::Record);
        // lchown changes a link itself, not its target. The iterator does not yield the library
        // folder, which is why that one is handed over separately.
        for (auto it = fs::recursive_directory_iterator(library); it != fs::recursive_directory_iterator();
             ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), a.uid, GROUP), 0);
        ASSERT_EQ(::chown(library.c_str(), a.uid, GROUP), 0);
        fs::create_directories(library / "steamapps" / "compatdata");
        for (const fs::path& shared :
             {library, library / "steamapps", library / "steamapps" / "compatdata"}) {
            ASSERT_EQ(::chown(shared.c_str(), a.uid, GROUP), 0);
            // The setgid bit makes new entries take the folder's group, so compatdata/56400 gets
            // GROUP although the account's primary group is 4201.
            ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
        }
        const fs::path data = library / "steamapps" / "compatdata" / "56400";
        // Runs as root after the shared folders are ready. A failed ASSERT inside it leaves only
        // the lambda, and the case goes on.
        c.arrange(data);
        const CompatSetup setup{{library}, {library}, {}, 56400, std::nullopt, {{library}}};
        const std::string program = (library / "steamapps" / "common" / "DoW2" / "Vorna.exe").string();
        const SpawnRequest request{program, {}, fs::path(program).parent_path().string(), {}};
        // Only compat_request runs as the account, so no tool is started; the outcome comes back
        // as text, "ok" or the refusal.
        const std::string answer = test::as_player(
            [&] {
                auto wrapped = compat_request(request, setup);
                return wrapped ? std::string("ok") : wrapped.error().text;
            },
            a);
        // Covers both a folder that was there and one that compat_request had to make: either way
        // it ends up as the group's.
        if (c.refusal.empty()) {
            EXPECT_EQ(answer, "ok");
            struct stat st {};
            ASSERT_EQ(::stat(data.c_str(), &st), 0);
            EXPECT_EQ(st.st_gid, GROUP);
            // The mask drops the file type and keeps the setgid bit along with the permissions, so
            // a plain 0775 would fail.
            EXPECT_EQ(st.st_mode & 07777, 02775u);
        } else {
            // "." stands for the data folder itself; joining it would give a path ending in "/.",
            // which the message does not contain.
            const fs::path named = c.refusal == "." ? data : data / c.refusal;
            EXPECT_TRUE(answer.starts_with(named.string() + " cannot be used by this account: it belongs to "
                                                            "another user (4202); ask its owner"))
                << answer;
        }
    }
}
