/*
 * Checks how add-on libraries, backups and installed-file records are handled inside a game
 * folder, using real files in a temporary folder. A test typically lays files out with put,
 * records ownership with write_state, calls one function, and then compares both the returned list
 * and what is left on disk. Ownership ties the cases together: the main state speaks for the mod,
 * a component's own state for an add-on, and what the main state lists stays even when an add-on
 * lists it too. Files that are put aside go under .vorna_cache, while component states and backups
 * live under .vorna_launcher.
 */
#include "process_ids.hpp"
#include "temp_dir.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/hash.hpp"
#include "vorna/placement.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/state.hpp"

#include <gtest/gtest.h>

using namespace vorna;

namespace {
// Replaces a file that is already there, which several tests use to simulate a later change to the
// same path.
void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, content).value();
}

// The id also matters on disk: the component "keep" has its state in component-keep.json, and the
// backup of "gone" lies in a folder of that name.
Component comp(std::string id, std::string inject = "", std::vector<std::string> conflicts = {},
               bool def = false) {
    Component c;
    c.id = std::move(id);
    c.inject = std::move(inject);
    c.conflicts = std::move(conflicts);
    c.default_ = def;
    return c;
}

// Every entry gets the same fixed numbers and digest, whatever the file on disk holds. A test that
// later finds measured values in the state therefore knows that the code under test wrote them.
// The order of paths is kept, so tests can index the entries.
void write_state(const StateLocation& loc, std::string version, std::vector<std::string> paths) {
    State s;
    s.version = std::move(version);
    for (auto& p : paths)
        s.files.push_back(StateFile{p, 1, 100, std::string(64, '0')});
    // A failed ASSERT returns only from this helper. The calling test records the failure but runs
    // on.
    ASSERT_TRUE(write_state_file(loc, s));
}

// Lists regular files only, as paths relative to dir with forward slashes. Empty folders do not
// show, and a missing dir gives an empty list, so an empty result does not prove that the folder
// is gone.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
    }
    // Directory iteration has no defined order, so exact comparisons need the sort.
    std::sort(out.begin(), out.end());
    return out;
}
} // namespace

// An injected library is looked for under tarsel-patches, a conflict relative to the game folder.
// When both name the same file apart from letter case, it is listed once in the conflict's
// spelling: zelgo.dll with TARSEL-PATCHES/ZELGO.DLL gives only the latter.
TEST(Conflicts, CandidatesAndFiles) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "tarsel-patches" / "Zelgo.dll", "x");
    put(g / "hand" / "Copy.dll", "x");
    // This file makes the "../outside.dll" case meaningful: joined to tarsel-patches, that name
    // leads to a file that exists, so only a check of the path itself can keep it out of the
    // result.
    put(g / "outside.dll", "x");
    // A folder with a library's name must not count as a copy.
    fs::create_directories(g / "tarsel-patches" / "Folder.dll");
    struct Case {
        const char* name;
        Component c;
        std::vector<std::string> want;
    } cases[] = {
        {"inject only", comp("z", "Zelgo.dll"), {"tarsel-patches/Zelgo.dll"}},
        {"inject names a folder", comp("f", "Folder.dll"), {}},
        {"conflict equal to pack path in other case",
         comp("z", "zelgo.dll", {"TARSEL-PATCHES/ZELGO.DLL"}),
         {"TARSEL-PATCHES/ZELGO.DLL"}},
        {"conflicts in order, missing dropped",
         comp("h", "", {"missing.dll", "HAND/copy.dll"}),
         {"HAND/copy.dll"}},
        {"unsafe entries skipped",
         comp("u", "../outside.dll", {"../outside.dll", "/etc/passwd", "a//b", "C:/x"}),
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(conflicting_copies_on_disk(g, c.c), c.want) << c.name;

    // Only "h" has a switch, so "x" falls back to its default. A copy on disk outranks the switch,
    // and the switch outranks the default.
    std::map<std::string, bool> sw{{"h", true}};
    EXPECT_FALSE(component_active(g, comp("h", "", {"hand/Copy.dll"}), sw)); // shadowed by a copy
    EXPECT_TRUE(component_active(g, comp("h", "Other.dll"), sw));
    EXPECT_FALSE(component_active(g, comp("x", "Other.dll"), sw));          // default off
    EXPECT_TRUE(component_active(g, comp("x", "Other.dll", {}, true), sw)); // default on
    sw["x"] = false;
    EXPECT_FALSE(component_active(g, comp("x", "Other.dll", {}, true), sw));
}

// Two components name one file in different letter case. It is reported once, in the spelling of
// the first, and the Pikendrell library follows although no component lists it.
TEST(OldCopies, UnionThenStrayStatsLibrary) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "shared" / "a.dll", "x");
    put(g / "Pikendrell" / "Pikendrell.dll", "x");
    std::vector<Component> cs{comp("a", "", {"shared/a.dll"}), comp("b", "", {"SHARED/A.dll"})};
    EXPECT_EQ(old_copies_on_disk(g, cs),
              (std::vector<std::string>{"shared/a.dll", "Pikendrell/Pikendrell.dll"}));
}

// The list is compared unsorted, so the order is part of the check: libraries each followed by
// their ini, then the loader and the readme, and last what remained in the Pikendrell folder.
TEST(Quarantine, PutsAsideCopiesIniPackAndStatsFolder) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "tarsel-patches" / "Zelgo.dll", "lib");
    put(g / "tarsel-patches" / "Zelgo.ini", "ini");
    put(g / "Pikendrell" / "Pikendrell.dll", "p");
    put(g / "Pikendrell" / "Pikendrell.ini", "pi");
    put(g / "Pikendrell" / "notes.txt", "n");
    // The loader and the readme are recognised by content: the pack's folder name has to occur in
    // them, and for the readme it is found in UTF-16 text as well.
    put(g / "winmm.dll", std::string("...tarsel-patches loader..."));
    put(g / "README_EN.txt", utf16_units("see tarsel-patches"));
    put(g / "README_RU.txt", "see TARSEL-PATCHES");
    std::vector<Component> cs{comp("zelgo", "Zelgo.dll")};
    // The time is passed in rather than read from the clock, so the name of the destination
    // folder, old-addons-1700000000, is known beforehand.
    auto moved = quarantine_foreign_addons_at(g, cs, 1700000000);
    EXPECT_EQ(moved, (std::vector<std::string>{"tarsel-patches/Zelgo.dll", "tarsel-patches/Zelgo.ini",
                                               "Pikendrell/Pikendrell.dll", "Pikendrell/Pikendrell.ini",
                                               "winmm.dll", "README_EN.txt", "Pikendrell/notes.txt"}));
    fs::path q = g / ".vorna_cache" / "old-addons-1700000000";
    EXPECT_EQ(read_file(q / "tarsel-patches" / "Zelgo.dll").value(), "lib");
    // Both folders go once they have been emptied.
    EXPECT_FALSE(fs::exists(g / "tarsel-patches"));
    EXPECT_FALSE(fs::exists(g / "Pikendrell"));
    EXPECT_TRUE(fs::exists(g / "README_RU.txt")); // names the pack only in other letter case
}

// No component claims Other.DLL, so it stays, and the loader stays with it because the pack folder
// still holds a library. The upper-case extension counts as a library too.
TEST(Quarantine, PackStillHoldingLibraryKeepsLoader) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "tarsel-patches" / "Other.DLL", "lib");
    put(g / "winmm.dll", "tarsel-patches");
    EXPECT_TRUE(quarantine_foreign_addons_at(g, {}, 5).empty());
    EXPECT_TRUE(fs::exists(g / "winmm.dll"));
    EXPECT_TRUE(fs::exists(g / "tarsel-patches" / "Other.DLL"));
}

TEST(Quarantine, LoaderWithoutPackFolder) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "winmm.dll", "tarsel-patches");
    EXPECT_EQ(quarantine_foreign_addons_at(g, {}, 5), std::vector<std::string>{"winmm.dll"});
    // Same name as before but without the pack's folder name inside, so it is left alone.
    put(g / "winmm.dll", "some other loader");
    EXPECT_TRUE(quarantine_foreign_addons_at(g, {}, 6).empty());
    EXPECT_TRUE(fs::exists(g / "winmm.dll"));
}

// Both runs share the folder old-addons-42. The second copy gets a number before its extension,
// Zelgo.1.dll, instead of replacing the first.
TEST(Quarantine, TwiceInTheSameSecondLosesNothing) {
    TempDir dir;
    const fs::path& g = dir.path();
    std::vector<Component> cs{comp("zelgo", "Zelgo.dll")};
    put(g / "tarsel-patches" / "Zelgo.dll", "first");
    EXPECT_EQ(quarantine_foreign_addons_at(g, cs, 42).size(), 1u);
    put(g / "tarsel-patches" / "Zelgo.dll", "second");
    EXPECT_EQ(quarantine_foreign_addons_at(g, cs, 42).size(), 1u);
    fs::path q = g / ".vorna_cache" / "old-addons-42" / "tarsel-patches";
    EXPECT_EQ(read_file(q / "Zelgo.dll").value(), "first");
    EXPECT_EQ(read_file(q / "Zelgo.1.dll").value(), "second");
}

TEST(DllLeftovers, OwnedCopiesPutAside) {
    TempDir dir;
    const fs::path& g = dir.path();
    fs::path d = g / "Vorna_DLLs";
    // The names cover each outcome. Pikendrell.dll.bak and Zelgo.DLL.1 match injected libraries,
    // Old.dll.bak matches a component's state, and Trandelmoquist.dll.x goes without either. A
    // plain library, one with only a dot after it, and Other.dll.old, which nobody owns, stay.
    for (const char* n : {"Pikendrell.dll.bak", "Pikendrell.dll", "Pikendrell.dll.", "Other.dll.old",
                          "Zelgo.DLL.1", "Mod.dll.bak", "Old.dll.bak", "Trandelmoquist.dll.x"})
        put(d / n, n);
    // The main state's claim wins: Mod.dll.bak stays although component "m" injects Mod.dll.
    write_state(main_state_location(g), "1.0", {"Vorna_DLLs/Mod.dll"});
    // The state of a component absent from the list still counts as ownership, and old.dll matches
    // Old.dll.bak despite the letter case.
    write_state(StateLocation{g, "component-gone.json"}, "1", {"Vorna_DLLs/old.dll"});
    std::vector<Component> cs{comp("p", "pikendrell.dll"), comp("z", "Zelgo.dll"), comp("m", "Mod.dll")};
    auto out = clear_dll_leftovers_at(g, cs, 9);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{"Vorna_DLLs/Old.dll.bak", "Vorna_DLLs/Pikendrell.dll.bak",
                                             "Vorna_DLLs/Trandelmoquist.dll.x", "Vorna_DLLs/Zelgo.DLL.1"}));
    EXPECT_EQ(tree(d), (std::vector<std::string>{"Mod.dll.bak", "Other.dll.old", "Pikendrell.dll",
                                                 "Pikendrell.dll."}));
    EXPECT_EQ(read_file(g / ".vorna_cache/old-addons-9/Vorna_DLLs/Pikendrell.dll.bak").value(),
              "Pikendrell.dll.bak");
}

TEST(Backups, TakenOnceAndRestored) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "data" / "game.big", "original");
    put(g / "DOW2.exe", "exe");
    // The listed Data/game.big is found as data/game.big, and the backup keeps the list's
    // spelling. Absent files and the path leading out of the folder are skipped without making the
    // call fail.
    EXPECT_TRUE(back_up_originals(g, "my mod!",
                                  {"Data/game.big", "missing.txt", "../DOW2.exe", "Vorna_DLLs/new.dll"}));
    fs::path b = backup_path(g, "my mod!").value();
    // The space and the exclamation mark are dropped from the id. An id such as "!!!" leaves
    // nothing, so it has no backup folder at all.
    EXPECT_EQ(b, g / ".vorna_launcher" / "backup" / "mymod");
    EXPECT_EQ(tree(b), std::vector<std::string>{"Data/game.big"});
    put(g / "data" / "game.big", "modded");
    EXPECT_TRUE(back_up_originals(g, "my mod!", {"Data/game.big"})); // never overwrites the first copy
    EXPECT_EQ(read_file(b / "Data" / "game.big").value(), "original");
    EXPECT_TRUE(restore_backup(g, "my mod!").empty());
    EXPECT_EQ(read_file(g / "data" / "game.big").value(), "original");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(restore_backup(g, "my mod!").empty()); // nothing to do
    EXPECT_FALSE(backup_path(g, "!!!"));
    EXPECT_TRUE(back_up_originals(g, "!!!", {"DOW2.exe"}));
    // Without a usable name the copy must not land directly in the folder shared by all backups.
    EXPECT_FALSE(fs::exists(g / ".vorna_launcher" / "backup" / "DOW2.exe"));
}

// A copy that a killed run left half made in the backup goes before the copy is made again; one whose
// writer still runs stays.
TEST(Backups, AKilledCopysTemporaryGoesBeforeTheCopyIsMadeAgain) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "data" / "game.big", "original");
    const fs::path b = backup_path(g, "mod").value();
    // Names a temporary after its process: for process 12 it is game.big.tmp-12-0badc0de.
    const auto temporary = [&](int pid) {
        return b / "data" / ("game.big.tmp-" + std::to_string(pid) + "-0badc0de");
    };
    const fs::path left = temporary(test::finished_pid());
    const fs::path running = temporary(current_process_id());
    put(left, "orig");
    put(running, "orig");
    // The leftover is also made an hour old, so the two temporaries differ both in age and in
    // whether their process still runs.
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_TRUE(back_up_originals(g, "mod", {"data/game.big"}));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(read_file(b / "data" / "game.big").value(), "original");
}

TEST(Retire, RemovesOrphanedAddOnAndTheRetiredLibrary) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "Vorna.launchconfig", "InjectedFiles=Gone.dll, Keep.dll, Trandelmoquist.dll\n");
    put(g / "Vorna_DLLs" / "Gone.dll", "g");
    put(g / "Vorna_DLLs" / "Gone.ini", "gi");
    put(g / "Vorna_DLLs" / "Shared.txt", "s");
    put(g / "Vorna_DLLs" / "Trandelmoquist.dll", "t");
    // The main state spells shared.txt in lower case while the add-on's state has Shared.txt. The
    // file stays only if ownership is compared without regard to case.
    write_state(main_state_location(g), "1.0", {"Vorna_DLLs/shared.txt", "Vorna.launchconfig"});
    write_state(StateLocation{g, "component-gone.json"}, "1",
                {"Vorna_DLLs/Gone.dll", "Vorna_DLLs/Gone.ini", "Vorna_DLLs/Shared.txt"});
    // A state that lists no files counts as fully removed, so its backup is restored.
    write_state(StateLocation{g, "component-empty.json"}, "1", {});
    write_state(component_state_location(g.string(), "keep"), "1", {"Vorna_DLLs/Keep.dll"});
    put(g / ".vorna_launcher" / "backup" / "empty" / "restored.txt", "r");
    put(g / ".vorna_launcher" / "backup" / "gone" / "not_restored.txt", "n");

    auto report = retire_removed_components(g, {comp("keep", "Keep.dll")});
    std::sort(report.begin(), report.end());
    EXPECT_EQ(report, (std::vector<std::string>{"gone: Vorna_DLLs/Gone.dll", "gone: Vorna_DLLs/Gone.ini",
                                                "retired: Vorna_DLLs/Trandelmoquist.dll"}));
    EXPECT_TRUE(fs::exists(g / "Vorna_DLLs" / "Shared.txt")); // the mod's state still owns it
    EXPECT_FALSE(fs::exists(g / ".vorna_launcher" / "component-gone.json"));
    EXPECT_TRUE(fs::exists(g / ".vorna_launcher" / "component-keep.json"));
    EXPECT_EQ(read_file(g / "restored.txt").value(), "r"); // every listed file went (none)
    EXPECT_FALSE(fs::exists(g / "not_restored.txt"));      // one listed file stayed
    EXPECT_EQ(read_file(g / "Vorna.launchconfig").value(), "InjectedFiles=Keep.dll\n");
    // The edited launch configuration is re-stamped in the mod's state.
    auto st = load_state_file(main_state_location(g));
    auto measured = file_size_mtime(g / "Vorna.launchconfig").value();
    // Must hold before files[1] is read. That entry is Vorna.launchconfig, the second path given
    // to write_state above.
    ASSERT_EQ(st.files.size(), 2u);
    EXPECT_EQ(st.files[1].size, measured.first);
    EXPECT_EQ(st.files[1].mtime, measured.second);
    // A second run finds nothing to retire.
    EXPECT_TRUE(retire_removed_components(g, {comp("keep", "Keep.dll")}).empty());
}

// A retirement cut short (some listed files deleted, the state still there), or an add-on whose only
// trace is a failed install (a journal): the next run still puts the game's files back.
TEST(Retire, ARunCutShortStillRestoresTheBackup) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "data" / "ui.txt", "add-on ui");
    // Gone.dll is listed but not on disk, as if already deleted. It is missing from the report and
    // does not hold back the restore.
    write_state(StateLocation{g, "component-gone.json"}, "1", {"data/ui.txt", "Vorna_DLLs/Gone.dll"});
    put(g / ".vorna_launcher" / "backup" / "gone" / "data" / "ui.txt", "game ui");
    put(g / "data" / "map.txt", "failed add-on map");
    // The journal holds the digest of exactly what is on disk at data/map.txt. This file is put
    // back too, though the report names only the file from the state.
    ASSERT_TRUE(write_sync_journal(StateLocation{g, "component-failed.json"},
                                   SyncJournal{1, {{"data/map.txt", sha256_hex("failed add-on map")}}}));
    put(g / ".vorna_launcher" / "backup" / "failed" / "data" / "map.txt", "game map");

    auto report = retire_removed_components(g, {});
    EXPECT_EQ(report, std::vector<std::string>{"gone: data/ui.txt"});
    EXPECT_EQ(read_file(g / "data" / "ui.txt").value(), "game ui");
    EXPECT_EQ(read_file(g / "data" / "map.txt").value(), "game map");
    // States, journal and backups are all used up. Only empty folders could remain, since tree
    // does not list them.
    EXPECT_TRUE(tree(g / ".vorna_launcher").empty());
}

// A launch configuration that cannot be edited still lists the retired library: that is told.
TEST(Retire, ALaunchConfigurationThatCannotBeEditedIsTold) {
    TempDir dir;
    const fs::path& g = dir.path();
    // The byte ff cannot occur in UTF-8 text, and it is what makes this configuration uneditable.
    put(g / "Vorna.launchconfig", "InjectedFiles=Trandelmoquist.dll\n\xff\n");
    put(g / "Vorna_DLLs" / "Trandelmoquist.dll", "t");
    std::vector<std::string> not_restored, unwritten;
    auto report = retire_removed_components(g, {}, &not_restored, &unwritten);
    // The library is removed and reported all the same; the configuration's failure comes back
    // separately through the last argument.
    EXPECT_EQ(report, std::vector<std::string>{"retired: Vorna_DLLs/Trandelmoquist.dll"});
    EXPECT_TRUE(not_restored.empty());
    ASSERT_EQ(unwritten.size(), 1u);
    EXPECT_NE(unwritten[0].find("Vorna.launchconfig"), std::string::npos) << unwritten[0];
}

// With no state, journal or backup for "hud", the call must change nothing, not even create the
// launcher's folder.
TEST(Components, TakenOutOnlyWhenSomethingIsLeft) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "data" / "ui.txt", "game ui");
    EXPECT_EQ(take_out_component(g, "hud").removed, 0u);
    EXPECT_EQ(read_file(g / "data" / "ui.txt").value(), "game ui");
    EXPECT_FALSE(fs::exists(g / ".vorna_launcher"));
}

// A listed component injects the library again, in other letter case, so neither the file nor its
// entry in the configuration may go.
TEST(Retire, RetiredLibraryKeptWhenInjectedAgain) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "Vorna.launchconfig", "InjectedFiles=Trandelmoquist.dll\n");
    put(g / "Vorna_DLLs" / "Trandelmoquist.dll", "t");
    EXPECT_TRUE(retire_removed_components(g, {comp("t", "TRANDELMOQUIST.DLL")}).empty());
    EXPECT_TRUE(fs::exists(g / "Vorna_DLLs" / "Trandelmoquist.dll"));
    EXPECT_EQ(read_file(g / "Vorna.launchconfig").value(), "InjectedFiles=Trandelmoquist.dll\n");
}

TEST(InstalledFileSet, LowerCasedMainStatePaths) {
    TempDir dir;
    write_state(main_state_location(dir.path()), "1", {"Vorna_DLLs/A.DLL", "x.txt"});
    EXPECT_EQ(installed_file_set(dir.path()), (std::set<std::string>{"vorna_dlls/a.dll", "x.txt"}));
    // A folder without a state gives an empty set, not an error.
    TempDir empty;
    EXPECT_TRUE(installed_file_set(empty.path()).empty());
}

// A state that another process has just written is read afresh, and the reader alone holds it: the
// loops over its files keep it alive (the sanitizer sees any read of it after it was freed).
TEST(InstalledFileSet, AFreshlyWrittenStateIsHeldWhileItIsRead) {
    TempDir dir;
    const fs::path& g = dir.path();
    const State fresh{"1", "stable", {{"Vorna_DLLs/A.dll", 1, 100, std::string(64, '0')}}};
    // Writing the text directly, not through write_state_file, is what plays the part of the other
    // process.
    put(state_file_path(main_state_location(g)), serialize_state(fresh));
    write_file_atomic(state_file_path(StateLocation{g, "component-gone.json"}), serialize_state(fresh))
        .value();
    put(g / "Vorna_DLLs" / "A.dll.bak", "leftover");
    EXPECT_EQ(installed_file_set(g), std::set<std::string>{"vorna_dlls/a.dll"});
    EXPECT_TRUE(clear_dll_leftovers_at(g, {}, 5).empty()); // the mod's own library
    // The add-on's only file is not on disk, and the main state lists it as well, so there is
    // nothing to report.
    EXPECT_EQ(retire_removed_components(g, {}), std::vector<std::string>{});
}

// The keep set holds lower-case names, and the visited entry is compared without regard to case.
// A.DLL matches a.dll and changes nothing; b.DLL is not in the set, so B.dll is taken out of the
// list.
TEST(VisitModDllEntry, KeepSetLeavesLaunchConfigsAlone) {
    TempDir dir;
    const fs::path& g = dir.path();
    put(g / "Vorna.launchconfig", "InjectedFiles=A.dll, B.dll\n");
    write_state(main_state_location(g), "1", {"Vorna.launchconfig"});
    visit_mod_dll_entry({"a.dll"}, g, main_state_location(g), "A.DLL");
    EXPECT_EQ(read_file(g / "Vorna.launchconfig").value(), "InjectedFiles=A.dll, B.dll\n");
    visit_mod_dll_entry({"a.dll"}, g, main_state_location(g), "b.DLL");
    EXPECT_EQ(read_file(g / "Vorna.launchconfig").value(), "InjectedFiles=A.dll\n");
    auto st = load_state_file(main_state_location(g));
    // The edited file is 20 bytes long, which is neither of the numbers write_state recorded, so
    // the entry must have been measured again after the edit.
    EXPECT_EQ(st.files[0].size, fs::file_size(g / "Vorna.launchconfig"));
}
