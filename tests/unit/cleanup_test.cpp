/*
 * Checks the clean-up, join request, uninstall and quarantine code against real files in temporary
 * folders. Each test lays out a small game folder, runs the code under test, then compares both
 * the returned report and what is left on disk. Installed files are described either by lists
 * passed in directly or by state files and a sync journal written beforehand, which the uninstall
 * then reads back. The tests that expect "Permission denied" close a folder, run the call as the
 * player, and open the folder again before they check the result.
 */
#include "as_player.hpp"
#include "temp_dir.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/placement.hpp"
#include "vorna/sync/state.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vorna;

namespace {

// Parent folders are created first, so a test can name a nested path in one step. The default
// content "x" matters: the tests that record sha256_hex("x") rely on it.
void put(const fs::path& file, std::string_view content = "x") {
    fs::create_directories(file.parent_path());
    write_file_atomic(file, content).value();
}

// Takes a copy, so the caller's list keeps its own order. It is used where a test fixes which
// names are reported but not in which order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A game folder with the usual strays of hand-installed add-ons.
void lay_out_strays(const fs::path& game) {
    put(game / "DOW2.exe");
    put(game / "tarsel-patches" / "patch.lua", "patch");
    put(game / "Pikendrell" / "data.bin");
    put(game / "winmm.dll", "loader");
    put(game / "Vorna_DLLs" / "Mine.dll", "kept");    // listed by the mod's state
    put(game / "Vorna_DLLs" / "Addon.dll", "active"); // listed by an active add-on
    // No keep list in the tests names this one, so it counts as a stray although it sits beside
    // kept libraries.
    put(game / "Vorna_DLLs" / "Off.dll", "switched off");
    // This name and the next two end in neither plain ".dll" nor a settings suffix; all three are
    // expected to move, the upper-case ".BAK" included.
    put(game / "Vorna_DLLs" / "old.BAK");
    put(game / "Vorna_DLLs" / "x.dll.2");
    put(game / "Vorna_DLLs" / "y.off");
    // Not a library or a put-aside copy of one, so it has to stay.
    put(game / "Vorna_DLLs" / "settings.ini");
    // A folder whose name ends like a library: the clean-up must look at the kind of entry, not
    // only at its name.
    fs::create_directories(game / "Vorna_DLLs" / "folder.dll");
}

} // namespace

TEST(CleanJunk, MovesStraysIntoDatedFolderAndKeepsInstalledFiles) {
    TempDir root;
    const fs::path game = root.path();
    lay_out_strays(game);
    // One list with every awkward form in it: spaces around names, an empty item between two
    // commas, a path that climbs out of the folder, and the same library twice in different letter
    // case.
    put(game / "Vorna.launchconfig",
        "[Game]\r\nInjectedFiles=Mine.dll, Gone.dll,,../evil.dll ,mine.DLL\r\nOther=1\r\n");
    KeepSet keep;
    // The case differs from "Mine.dll" on disk on purpose: a kept path has to match whatever its
    // letter case. The second call adds to the set and does not replace it.
    add_to_keep_set(keep, {"Vorna_DLLs/MINE.dll", "Vorna/data.sga"});
    add_to_keep_set(keep, {"Vorna_DLLs/Addon.dll"});
    std::vector<std::string> uninjected_calls;

    // The time is passed in rather than read from a clock, which makes the junk folder's name
    // predictable: 1700000000 gives "junk-1700000000".
    auto report =
        clean_junk(game, keep, 1700000000, [&](const std::string& n) { uninjected_calls.push_back(n); });

    const fs::path junk = game / ".vorna_cache" / "junk-1700000000";
    EXPECT_EQ(report.backup, junk);
    // Stops the test before the next check takes begin() + 3, which would run past the end of a
    // shorter list.
    ASSERT_GE(report.moved.size(), 3u);
    // The strays directly in the game folder come first and in a fixed order; those from
    // Vorna_DLLs follow and are compared sorted.
    EXPECT_EQ(std::vector<std::string>(report.moved.begin(), report.moved.begin() + 3),
              (std::vector<std::string>{"tarsel-patches", "Pikendrell", "winmm.dll"}));
    EXPECT_EQ(sorted(report.moved), sorted({"tarsel-patches", "Pikendrell", "winmm.dll", "Vorna_DLLs/Off.dll",
                                            "Vorna_DLLs/old.BAK", "Vorna_DLLs/x.dll.2", "Vorna_DLLs/y.off"}));
    // A moved entry keeps its path relative to the game folder inside the junk folder, so it can
    // be found and put back by hand.
    EXPECT_EQ(read_file(junk / "tarsel-patches" / "patch.lua").value(), "patch");
    EXPECT_EQ(read_file(junk / "Vorna_DLLs" / "Off.dll").value(), "switched off");
    EXPECT_TRUE(fs::exists(game / "Vorna_DLLs" / "Mine.dll"));
    EXPECT_TRUE(fs::exists(game / "Vorna_DLLs" / "Addon.dll"));
    EXPECT_TRUE(fs::exists(game / "Vorna_DLLs" / "settings.ini"));
    EXPECT_TRUE(fs::is_directory(game / "Vorna_DLLs" / "folder.dll"));
    EXPECT_FALSE(fs::exists(game / "tarsel-patches"));

    // Mine.dll and mine.DLL both match the file on disk, and the empty item is dropped. That
    // leaves two names, trimmed and in the order of the list, given both to the callback and in
    // the report.
    const std::vector<std::string> expected_uninjected{"Gone.dll", "../evil.dll"};
    EXPECT_EQ(report.uninjected, expected_uninjected);
    EXPECT_EQ(uninjected_calls, expected_uninjected);
    auto json = report.to_json();
    // The eleven characters pin "backup" as the first key, with a string as its value.
    EXPECT_EQ(json.dump().substr(0, 11), "{\"backup\":\"");
    // Three entries from the game folder and four from Vorna_DLLs; a moved folder counts once, not
    // once per file in it.
    EXPECT_EQ(json["moved"].size(), 7u);
}

// Here.dll is the one library on disk. The first case shows that repeated list lines are all read
// and that a name missing twice is reported twice. An empty list gives nothing and does not stop
// the next line from being read. The key must start the line and match in letter case, so the
// third case finds no list at all.
TEST(CleanJunk, EveryListLineOfTheModsLaunchConfigIsLookedAt) {
    struct Case {
        const char* config;
        std::vector<std::string> missing;
    } cases[] = {
        {"InjectedFiles=A.dll\nX=1\nInjectedFiles=B.dll, Here.dll,A.dll\n", {"A.dll", "B.dll", "A.dll"}},
        {"InjectedFiles=\r\nInjectedFiles=C.dll\r\n", {"C.dll"}},
        {" InjectedFiles=D.dll\ninjectedFiles=E.dll\n", {}},
        {"InjectedFiles=Here.dll\xff\n", {}}, // not UTF-8: not read at all
    };
    for (const auto& c : cases) {
        // A new folder for each case, so one config cannot influence the next.
        TempDir root;
        put(root.path() / "Vorna_DLLs" / "Here.dll");
        put(root.path() / "Vorna.launchconfig", c.config);
        EXPECT_EQ(missing_injected_libraries(root.path()), c.missing) << c.config;
    }
}

// Both runs get the time 42 and so share one junk folder; what the first run put there must
// survive the second.
TEST(CleanJunk, SameSecondTwiceNeverReplaces) {
    TempDir root;
    const fs::path game = root.path();
    put(game / "winmm.dll", "first");
    put(game / "tarsel-patches" / "a", "first");
    // An empty keep set and a null callback are both accepted.
    clean_junk(game, {}, 42, nullptr);
    put(game / "winmm.dll", "second");
    put(game / "tarsel-patches" / "a", "second");
    auto report = clean_junk(game, {}, 42, nullptr);
    // The report names where each entry really is.
    EXPECT_EQ(report.moved, (std::vector<std::string>{"tarsel-patches.1", "winmm.1.dll"}));
    const fs::path junk = game / ".vorna_cache" / "junk-42";
    EXPECT_EQ(read_file(junk / "winmm.dll").value(), "first");
    EXPECT_EQ(read_file(junk / "tarsel-patches" / "a").value(), "first");
    EXPECT_EQ(read_file(junk / "winmm.1.dll").value(), "second");
    EXPECT_EQ(read_file(junk / "tarsel-patches.1" / "a").value(), "second");
}

TEST(CleanJunk, NothingToMove) {
    TempDir root;
    put(root.path() / "DOW2.exe");
    auto report = clean_junk(root.path(), {}, 7, nullptr);
    EXPECT_TRUE(report.moved.empty());
    EXPECT_TRUE(report.uninjected.empty());
    // The report names the folder it would have used, but the folder is created only when
    // something moves into it. Code that shows or opens the path must allow for it being absent.
    EXPECT_FALSE(fs::exists(report.backup));
    EXPECT_EQ(report.backup, root.path() / ".vorna_cache" / "junk-7");
}

// One entry is tried at a time against the path rules: a missing file, a climb with "..", a way
// out through a linked folder and an absolute path are all refused.
TEST(CleanJunk, EntryRules) {
    TempDir root;
    const fs::path game = root.path() / "game";
    put(game / "a.txt");
    put(root.path() / "outside.txt");
    // The link leads back to the folder above the game, so "link/outside.txt" names a file that
    // really exists. The refusal therefore comes from the path and not from a missing file.
    fs::create_directory_symlink(root.path(), game / "link");
    std::vector<std::string> moved;
    // The list and the junk folder are shared by all cases, so after the loop they show that
    // exactly one entry went through.
    const fs::path junk = junk_folder(game, 1);
    struct Case {
        const char* rel;
        bool moves;
    } cases[] = {{"missing.txt", false},
                 {"../outside.txt", false},
                 {"link/outside.txt", false},
                 {"/a.txt", false},
                 {"A.TXT", true}};
    for (const auto& c : cases)
        EXPECT_EQ(collect_junk_entry(game, {}, junk, moved, c.rel), c.moves) << c.rel;
    EXPECT_TRUE(fs::exists(root.path() / "outside.txt"));
    // The file on disk is "a.txt", but both the report and the moved file carry the spelling that
    // was asked for.
    EXPECT_EQ(moved, (std::vector<std::string>{"A.TXT"}));
    EXPECT_TRUE(fs::exists(junk / "A.TXT"));
}

// The limit is 64 characters, not bytes: 70 times "é" is cut to 64, which is 128 bytes, and no
// character is split. Control characters go before the cut, so "line\n" with 100 "y" keeps 4 + 60
// characters; cutting first would have left one fewer.
TEST(JoinRequest, NameCleanedAndCut) {
    const std::string e_acute = "\xC3\xA9";
    std::string many_e;
    for (int i = 0; i < 70; ++i)
        many_e += e_acute;
    std::string cut_e;
    for (int i = 0; i < 64; ++i)
        cut_e += e_acute;
    // The U+0085 strings are written in pieces because a hex escape swallows every hex digit after
    // it, and a following "b" or "c" would be read as part of the number. An invalid byte becomes
    // U+FFFD instead of making the whole name fail.
    struct Case {
        std::string name;
        std::string clean;
    } cases[] = {
        {"Bob", "Bob"},
        {"Bo\nb\r\t\x7f", "Bob"},
        {std::string(100, 'x'), std::string(64, 'x')},
        {"line\n" + std::string(100, 'y'), "line" + std::string(60, 'y')},
        {many_e, cut_e},
        {"a\xC2\x85"
         "b\xC2\xA0"
         "c",
         "ab\xC2\xA0"
         "c"}, // U+0085 is a control character, U+00A0 is not
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_join_name(c.name), c.clean) << c.name;
}

TEST(JoinRequest, WritesRequestAndDropsOldAnswer) {
    TempDir root;
    const fs::path game = root.path();
    // The folder is not created on demand: without it the request is refused and nothing is
    // written.
    EXPECT_EQ(write_join_request(game, 5, "x").error(), "no Vorna_DLLs folder");
    // The folder is in lower case here while the error text spells it "Vorna_DLLs"; the request
    // must find it in either spelling.
    put(game / "vorna_dlls" / "Fazzelik_result.txt", "old answer");
    // Longer than the new request, so any leftover tail would show if the file were not replaced
    // as a whole.
    put(game / "vorna_dlls" / "Fazzelik.txt", "old request that is longer");
    // The largest 64-bit unsigned number; passing it through a signed type would print it as -1.
    auto clean = write_join_request(game, 18446744073709551615ull, "Grey\nKnight");
    ASSERT_TRUE(clean);
    EXPECT_EQ(*clean, "GreyKnight");
    // One line for the id and one for the name. A line break kept in the name would add a third
    // line, which is why the name is cleaned before it is written.
    EXPECT_EQ(read_file(game / "vorna_dlls" / "Fazzelik.txt").value(), "18446744073709551615\nGreyKnight\n");
    // An answer to an earlier request must not be taken for the answer to this one.
    EXPECT_FALSE(fs::exists(game / "vorna_dlls" / "Fazzelik_result.txt"));
    EXPECT_EQ(join_request_log_line(12, *clean), "rooms: join request for room 12 (GreyKnight)");
}

TEST(Uninstall, RefusesOutsideTheGameFolder) {
    TempDir root;
    EXPECT_EQ(check_game_folder(root.path()).error(), "this is not the game folder");
    // The game's program marks the folder as the right one, in any letter case.
    put(root.path() / "dow2.EXE");
    EXPECT_TRUE(check_game_folder(root.path()));
}

// The cases run in order on one folder, so the refused spellings of comp.dll must leave it in
// place for the case that deletes it. "linked/victim.txt" even has the right hash recorded and is
// still refused, because it is reached through a link out of the game. A folder such as "data" is
// never deleted as a file.
TEST(Uninstall, DeletesOnlySafeListedPathsInsideTheGame) {
    TempDir root;
    const fs::path game = root.path() / "game";
    put(game / "Vorna_DLLs" / "comp.dll");
    put(game / "data" / "Keep.txt");
    put(game / "Data2" / "file.bin");
    put(root.path() / "outside.txt");
    put(root.path() / "elsewhere" / "victim.txt");
    fs::create_directory_symlink(root.path() / "elsewhere", game / "linked");
    fs::create_symlink(root.path() / "outside.txt", game / "file-link");
    // The files here are made with the default content, so this is the true hash of comp.dll,
    // file.bin and victim.txt.
    const std::string x_sha = sha256_hex("x");
    struct Case {
        const char* rel;
        std::string sha; // recorded for the path ("": none)
        bool deleted;
    } cases[] = {
        {"../outside.txt", "", false},
        {"/etc/passwd", "", false},
        {"linked/victim.txt", x_sha, false},
        {"data/../outside.txt", "", false},
        {"data", "", false},
        {"missing.txt", x_sha, false},
        {"Vorna_DLLs\\comp.dll", "", false},
        // Another letter case is the launcher's file only when it holds the recorded bytes.
        {"vorna_dlls/COMP.dll", "", false},
        {"vorna_dlls/COMP.dll", sha256_hex("other bytes"), false},
        {"vorna_dlls/COMP.dll", x_sha, true},
        {"data2/file.bin", x_sha, true},
        {"file-link", "", true},
    };
    // Paths and hashes are two lists matched by position; the result is the number of files
    // deleted, here 0 or 1.
    for (const auto& c : cases)
        EXPECT_EQ(remove_listed_files(game, {c.rel}, {c.sha}), c.deleted ? 1u : 0u) << c.rel << " " << c.sha;
    EXPECT_TRUE(fs::exists(root.path() / "outside.txt")); // the link went, not its target
    EXPECT_TRUE(fs::exists(root.path() / "elsewhere" / "victim.txt"));
    EXPECT_TRUE(fs::exists(game / "data" / "Keep.txt"));
    EXPECT_FALSE(fs::exists(game / "Vorna_DLLs" / "comp.dll"));
}

TEST(Uninstall, RemovesTheModAndKeepsTheRest) {
    TempDir root;
    const fs::path game = root.path();
    put(game / "DOW2.exe");
    // Gives each of the mod's folders some content, so that removing them has to work on folders
    // that are not empty.
    for (auto folder : MOD_FOLDERS)
        put(game / folder / "inside.txt");
    put(game / ".vorna_launcher" / "state.json", "{}");
    put(game / ".vorna_launcher" / "component-hud.json", "{}");
    put(game / "GameAssets" / "hud.sga", "replaced by add-on");
    put(game / "GameAssets" / "mod.sga", "mod");
    put(game / ".vorna_cache" / "blob", "cache");
    put(game / "Vorna.exe");
    put(game / "Vorna.launchconfig");
    put(game / "VORNA.module");
    put(game / "vorna_icon.ico");
    // The backup of the launch config belongs to the mod and goes. Vorna_notes.txt and Vorn.exe
    // only resemble the mod's names and must stay, so names are not matched by their beginning
    // alone.
    put(game / "Vorna.launchconfig.bak");
    put(game / "Vorna_notes.txt");
    // The content decides here: this loader mentions tarsel-patches and is removed, while the
    // unrelated one in KeepsAnUnrelatedWinmm stays.
    put(game / "winmm.dll", "a loader of tarsel-patches");
    put(game / "Vorn.exe");
    fs::create_directories(game / "Vorna.exe.d"); // a folder is never deleted as a file

    std::vector<std::string> restored;
    // The "../x" entry leads out of the game folder; it must be neither deleted nor counted.
    InstalledList hud{"hud", game / ".vorna_launcher" / "component-hud.json", {"GameAssets/hud.sga", "../x"}};
    InstalledList mod{
        "", game / ".vorna_launcher" / "state.json", {"GameAssets/mod.sga", "Vorna/inside.txt"}};
    // This form takes the installed lists directly and reads no state files. The callback only
    // records which add-on it was asked to restore.
    auto report = uninstall_mod_files(game, {hud}, mod, [&](const std::string& id) {
        restored.push_back(id);
        return std::vector<std::string>{};
    });

    // hud.sga, mod.sga and Vorna/inside.txt. Files that go along with a whole folder are not
    // counted, nor are the entries in "removed".
    EXPECT_EQ(report.files, 3u);
    EXPECT_EQ(restored, (std::vector<std::string>{"hud"}));
    ASSERT_GE(report.removed.size(), MOD_FOLDERS.size());
    // The 7 is the length of MOD_FOLDERS, so it has to change together with that list. The folders
    // are reported first and in list order; the single files after them are compared sorted.
    EXPECT_EQ(std::vector<std::string>(report.removed.begin(), report.removed.begin() + 7),
              std::vector<std::string>(MOD_FOLDERS.begin(), MOD_FOLDERS.end()));
    EXPECT_EQ(sorted(std::vector<std::string>(report.removed.begin() + 7, report.removed.end())),
              sorted({"Vorna.exe", "Vorna.launchconfig", "VORNA.module", "vorna_icon.ico",
                      "Vorna.launchconfig.bak", "winmm.dll"}));
    for (auto folder : MOD_FOLDERS)
        EXPECT_FALSE(fs::exists(game / folder)) << folder;
    EXPECT_TRUE(fs::exists(game / "DOW2.exe"));
    EXPECT_TRUE(fs::exists(game / "Vorna_notes.txt"));
    EXPECT_TRUE(fs::exists(game / "Vorn.exe"));
    EXPECT_TRUE(fs::is_directory(game / "Vorna.exe.d"));
    // The cache folder is not part of the removal, so what the clean-up moved into it outlives an
    // uninstall.
    EXPECT_EQ(read_file(game / ".vorna_cache" / "blob").value(), "cache");
    EXPECT_EQ(report.to_json().dump().substr(0, 9), "{\"files\":");
}

TEST(Uninstall, KeepsAnUnrelatedWinmm) {
    TempDir root;
    put(root.path() / "winmm.dll", "some other loader");
    EXPECT_TRUE(remove_mod_files(root.path()).empty());
    EXPECT_TRUE(fs::exists(root.path() / "winmm.dll"));
}

namespace {

// Records the given paths as installed, without creating the files themselves. It returns void
// because ASSERT_TRUE needs that; a failure there ends this helper but not the test that called
// it.
void write_state(const StateLocation& location, std::vector<std::string> paths) {
    State state;
    state.version = "1.0";
    state.channel = "main";
    for (auto& p : paths)
        state.files.push_back(StateFile{std::move(p), 1, 0, std::string(64, '0')});
    ASSERT_TRUE(write_state_file(location, state));
}

} // namespace

// The set holds lower-case paths from the main state and from the listed add-ons. "off" has a
// state on disk but is not listed, so its library is not kept; "missing" is listed without a state
// and adds nothing.
TEST(CleanJunk, KeepSetFromInstalledStates) {
    TempDir root;
    const fs::path game = root.path();
    write_state(main_state_location(game), {"Vorna_DLLs/Mine.dll", "Vorna/Data.sga"});
    write_state(component_state_location(game.string(), "hud"), {"Vorna_DLLs/Hud.DLL"});
    write_state(component_state_location(game.string(), "off"), {"Vorna_DLLs/Off.dll"});
    EXPECT_EQ(build_keep_set(game, {"hud", "missing"}),
              (KeepSet{"vorna_dlls/mine.dll", "vorna/data.sga", "vorna_dlls/hud.dll"}));
}

TEST(Uninstall, FromStateFilesInCatalogueOrder) {
    TempDir root;
    const fs::path game = root.path();
    put(game / "DOW2.exe");
    put(game / "GameAssets" / "a.sga");
    put(game / "GameAssets" / "b.sga");
    put(game / "Vorna" / "mod.sga");
    write_state(component_state_location(game.string(), "a"), {"GameAssets/a.sga"});
    // gone.sga is recorded but not on disk; it must not be counted and must not stop the rest.
    write_state(component_state_location(game.string(), "b"), {"GameAssets/b.sga", "GameAssets/gone.sga"});
    write_state(main_state_location(game), {"Vorna/mod.sga"});
    std::vector<std::string> restored;
    // This form takes add-on ids and looks up their state files itself. The order is "b", "a", "c"
    // to show that the given order is followed rather than an alphabetical one.
    auto report =
        uninstall_mod_files(game, std::vector<std::string>{"b", "a", "c"}, [&](const std::string& id) {
            restored.push_back(id);
            return std::vector<std::string>{};
        });
    EXPECT_EQ(report.files, 3u);
    // "c" has no state file, yet its restore is still asked for: a backup can exist without one.
    EXPECT_EQ(restored, (std::vector<std::string>{"b", "a", "c"}));
    // Only folders that were really there are reported. The second exists because the state files
    // were written into it.
    EXPECT_EQ(report.removed, (std::vector<std::string>{"Vorna", ".vorna_launcher"}));
    EXPECT_FALSE(fs::exists(game / "GameAssets" / "a.sga"));
    EXPECT_TRUE(fs::exists(game / "DOW2.exe"));
}

// The removal takes the folders it emptied of the launcher's files with them, also those a removal cut
// short had emptied already; a folder that holds anything of the player's, or that the launcher never
// put a file into, stays.
TEST(Uninstall, TakesTheFoldersItEmptiedAndKeepsThePlayers) {
    TempDir root;
    const fs::path game = root.path();
    put(game / "DOW2.exe");
    for (const char* f : {"Maps/sub/m.map", "Art/old/a.tex", "Sound/s.fsb", "Archives/deep/x.sga",
                          "Vorna_DLLs/zdata/z.bin", "Addon/dir/f.txt"})
        put(game / f, "the launcher's");
    // The add-on's version lies in the game while the original waits in the backup, so the removal
    // has to swap them, not just delete.
    put(game / "GameAssets" / "Config" / "ui.lua", "the add-on's ui");
    put(game / ".vorna_launcher" / "backup" / "hud" / "GameAssets" / "Config" / "ui.lua", "the game's ui");
    fs::create_directories(game / "Gone" / "deeper"); // emptied by a removal cut short
    put(game / "Maps" / "mine.map", "the player's map");
    put(game / "Replays" / "r.rec", "the player's replay");
    fs::create_directories(game / "Empty"); // the player's, never the launcher's
    write_state(main_state_location(game),
                {"Maps/sub/m.map", "Art/old/a.tex", "Sound/s.fsb", "Archives/deep/x.sga",
                 "Vorna_DLLs/zdata/z.bin", "Gone/deeper/was.txt"});
    write_state(component_state_location(game.string(), "hud"),
                {"Addon/dir/f.txt", "GameAssets/Config/ui.lua"});

    // Uses restore_backup itself instead of a recording stub, so the original file really comes
    // back.
    auto report = uninstall_mod_files(game, std::vector<std::string>{"hud"},
                                      [&](const std::string& id) { return restore_backup(game, id); });
    // Five files from the mod's state and Addon/dir/f.txt. Gone/deeper/was.txt does not exist, and
    // ui.lua, whose original is put back, is not counted.
    EXPECT_EQ(report.files, 6u);
    EXPECT_TRUE(report.not_removed.empty());
    std::vector<std::string> left;
    // Lists folders as well as files, so an empty folder left behind would make the comparison
    // fail.
    for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it)
        left.push_back(fs::relative(it->path(), game).generic_string());
    // Maps loses "sub" but stays for the player's map, and GameAssets/Config stays because the
    // restored file lives there.
    EXPECT_EQ(sorted(left), sorted({"DOW2.exe", "Maps", "Maps/mine.map", "Replays", "Replays/r.rec", "Empty",
                                    "GameAssets", "GameAssets/Config", "GameAssets/Config/ui.lua"}));
    EXPECT_EQ(read_file(game / "GameAssets" / "Config" / "ui.lua").value(), "the game's ui");
}

// The mod placed "data/mine.txt" beside the player's own "DATA/mine.txt" (the sync places names
// exactly); the mod's copy is gone when the mod is removed. The player's file is not the mod's.
TEST(Uninstall, RemovesOnlyWhatTheLauncherPlaced) {
    TempDir root;
    const fs::path game = root.path();
    put(game / "DOW2.exe");
    put(game / "DATA" / "mine.txt", "the player's");
    put(game / "Vorna" / "mod.sga", "mod");
    State state{"1.0", "main", {}};
    // The path differs from the player's file only in letter case. The recorded hash belongs to
    // other bytes, so that file must not be taken for the mod's.
    state.files.push_back(StateFile{"data/mine.txt", 13, 0, sha256_hex("the mod's own")});
    state.files.push_back(StateFile{"vorna/MOD.sga", 3, 0, sha256_hex("mod")});
    ASSERT_TRUE(write_state_file(main_state_location(game), state));
    // An empty restore callback is accepted here, where there is no backup to put back.
    const UninstallReport report = uninstall_mod_files(game, std::vector<std::string>{}, {});
    EXPECT_EQ(read_file(game / "DATA" / "mine.txt").value(), "the player's");
    EXPECT_EQ(report.files, 1u); // "Vorna/mod.sga": other letter case, the recorded bytes
    // Leaving the player's file alone is not a failure and must not be reported as one.
    EXPECT_TRUE(report.not_removed.empty()) << report.to_json().dump();
}

// An add-on the catalogue no longer lists (or none is loaded) still has its backup put back before
// the records folder goes: it holds the game's own files.
TEST(Uninstall, PutsBackEveryBackupFoundWithoutACatalogue) {
    TempDir root;
    const fs::path game = root.path();
    put(game / "DOW2.exe");
    put(game / ".vorna_launcher" / "backup" / "oldhud" / "GameAssets" / "ui.lua", "the game's");
    put(game / "GameAssets" / "ui.lua", "the add-on's");
    std::vector<std::string> restored;
    const UninstallReport report =
        uninstall_mod_files(game, std::vector<std::string>{}, [&](const std::string& id) {
            restored.push_back(id);
            return std::vector<std::string>{};
        });
    // No ids were passed in; "oldhud" comes from the name of the folder under "backup".
    EXPECT_EQ(restored, std::vector<std::string>{"oldhud"});
    EXPECT_TRUE(report.not_restored.empty());
}

// Files another owner installed, removed by the player: nothing can go, and the answer and the status
// line say what stayed and why.
// A stray the clean-up meant to move and could not stays named in the answer, with why.
TEST(CleanJunk, TellsWhatCouldNotBeMovedAndWhy) {
    TempDir root;
    const fs::path game = root.path() / "game";
    put(game / "DOW2.exe");
    put(game / "Vorna_DLLs" / "Stray.dll", "stray");
    test::hand_to_player(root.path());
    // Moving a file out needs write permission on its folder, not on the file, so 0555 on the
    // folder is enough to block it. Root would ignore the permission bits, hence the call through
    // as_player.
    ASSERT_EQ(::chmod((game / "Vorna_DLLs").c_str(), 0555), 0);
    // Both lists come back as one piece of text, so a single comparison shows that nothing moved
    // and what stayed.
    const std::string answer = test::as_player([&] {
        const JunkReport r = clean_junk(game, KeepSet{}, 1700000000, {});
        return nlohmann::json(r.moved).dump() + " " + nlohmann::json(r.not_moved).dump();
    });
    // Opened again before any check, so the temporary folder can be emptied even when a check
    // fails.
    ASSERT_EQ(::chmod((game / "Vorna_DLLs").c_str(), 0755), 0);
    EXPECT_EQ(answer, R"([] ["Vorna_DLLs/Stray.dll: Permission denied"])");
    EXPECT_TRUE(fs::exists(game / "Vorna_DLLs" / "Stray.dll"));
}

// Play and the update put hand-installed copies aside; one that cannot be moved stays named, with why.
TEST(Quarantine, TellsWhatCouldNotBePutAsideAndWhy) {
    TempDir root;
    const fs::path game = root.path() / "game";
    put(game / "DOW2.exe");
    put(game / "tarsel-patches" / "Zelgo.dll", "hand-installed");
    Component zelgo;
    zelgo.id = "zelgo";
    // The file name the add-on injects is what ties the hand-installed copy in tarsel-patches to
    // it.
    zelgo.inject = "Zelgo.dll";
    test::hand_to_player(root.path());
    ASSERT_EQ(::chmod((game / "tarsel-patches").c_str(), 0555), 0);
    const std::string answer = test::as_player([&] {
        std::vector<std::string> not_moved;
        // The return value lists what was put aside; failures go to the list passed by pointer,
        // each as a path with its reason.
        const auto moved = quarantine_foreign_addons_at(game, {zelgo}, 1700000000, &not_moved);
        return nlohmann::json(moved).dump() + " " + nlohmann::json(not_moved).dump() + " " +
               not_moved_text(not_moved);
    });
    ASSERT_EQ(::chmod((game / "tarsel-patches").c_str(), 0755), 0);
    EXPECT_EQ(answer, R"([] ["tarsel-patches/Zelgo.dll: Permission denied"] could not put aside )"
                      "tarsel-patches/Zelgo.dll: Permission denied");
    EXPECT_TRUE(fs::exists(game / "tarsel-patches" / "Zelgo.dll"));
}

// A file an unfinished sync placed outside the mod's folders, which no state lists: one that stays is named.
TEST(Uninstall, TellsWhatAnUnfinishedSyncPlacedAndCouldNotBeRemoved) {
    TempDir root;
    const fs::path game = root.path() / "game";
    put(game / "DOW2.exe");
    put(game / "Art" / "new.sga", "new");
    // The journal is the only record of new.sga, as no state file is written. Its hash matches the
    // file on disk, so the uninstall can tell that the sync placed it.
    ASSERT_TRUE(
        write_sync_journal(main_state_location(game), SyncJournal{0, {{"Art/new.sga", sha256_hex("new")}}}));
    test::hand_to_player(root.path());
    ASSERT_EQ(::chmod((game / "Art").c_str(), 0555), 0);
    const std::string answer = test::as_player([&] {
        const UninstallReport report = uninstall_mod_files(game, std::vector<std::string>{}, {});
        return uninstall_problems_text(report);
    });
    ASSERT_EQ(::chmod((game / "Art").c_str(), 0755), 0);
    EXPECT_EQ(answer, "Vorna was removed except: Art/new.sga: Permission denied");
    EXPECT_TRUE(fs::exists(game / "Art" / "new.sga"));
}

TEST(Uninstall, TellsWhatCouldNotBeRemovedAndWhy) {
    TempDir root;
    const fs::path game = root.path() / "game";
    put(game / "DOW2.exe");
    put(game / "Vorna" / "mod.sga", "mod");
    put(game / "Vorna.exe", "starter");
    ASSERT_TRUE(write_state_file(main_state_location(game),
                                 State{"1.0", "main", {{"Vorna/mod.sga", 3, 0, sha256_hex("mod")}}}));
    // Not the player's to change: nothing in the game folder or the mod's folder may be deleted.
    test::hand_to_player(root.path());
    // Each closed folder protects its own entries: the game folder keeps Vorna.exe, the mod's
    // folder keeps mod.sga and the records folder keeps the state file. Mode 0555 still allows
    // reading, so the state can be loaded.
    for (const fs::path& closed : {game, game / "Vorna", game / ".vorna_launcher"})
        ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    const std::string answer = test::as_player([&] {
        const UninstallReport report = uninstall_mod_files(game, std::vector<std::string>{}, {});
        return report.to_json().dump() + "\n" + uninstall_problems_text(report);
    });
    for (const fs::path& closed : {game, game / "Vorna", game / ".vorna_launcher"})
        ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    EXPECT_NE(answer.find("\"files\":0"), std::string::npos) << answer;
    // Vorna.exe is in no state file; the mod's own files in the game folder must have their
    // failures told as well.
    for (const char* told : {"Vorna/mod.sga: Permission denied", "Vorna.exe: Permission denied"})
        EXPECT_NE(answer.find(told), std::string::npos) << told << " in " << answer;
    // The line break is the one put between the two parts above, so this matches the start of the
    // status line. Further problems may follow the first.
    EXPECT_NE(answer.find("\nVorna was removed except: Vorna/mod.sga: Permission denied"), std::string::npos)
        << answer;
    EXPECT_TRUE(fs::exists(game / "Vorna" / "mod.sga"));
}
