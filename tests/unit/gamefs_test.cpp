/*
 * Exercises the UTF-16 conversions and the two operations that change a game folder: laying a
 * backup tree over it and putting single files aside. Tests that need files build real trees in a
 * temporary folder of their own, make the call, then read the disk back, so no state passes
 * between tests. What must stay untouched is checked as closely as what must change.
 */
#include "process_ids.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/gamefs.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vorna;

namespace {
void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, content).value();
}
} // namespace

TEST(Utf16, Bytes) {
    EXPECT_EQ(utf16le_bytes(""), "");
    // The length is given because a literal holding NUL bytes would otherwise end at the first
    // one, leaving just "a".
    EXPECT_EQ(utf16le_bytes("abc"), std::string("a\0b\0c\0", 6));
    EXPECT_EQ(utf16le_bytes("é"), std::string("\xe9\x00", 2));
    // Beyond U+FFFF a surrogate pair is needed: 0x1F600 - 0x10000 = 0xF600, whose top ten bits
    // give D83D and low ten DE00, each stored low byte first.
    EXPECT_EQ(utf16le_bytes("\U0001F600"), std::string("\x3d\xd8\x00\xde", 4));
    EXPECT_EQ(utf16_units("日"), std::string("\xe5\x65", 2));
    // A lone 0xFF is not valid UTF-8 and becomes U+FFFD, the replacement character, rather than
    // being dropped.
    EXPECT_EQ(utf16le_bytes("\xff"), std::string("\xfd\xff", 2));
}

TEST(WalkRelativeFiles, CopiesTreeReplacingFiles) {
    TempDir dir;
    fs::path backup = dir.path() / "backup";
    fs::path game = dir.path() / "game";
    put(backup / "a.txt", "A");
    fs::create_directories(backup / "sub" / "deeper");
    put(backup / "sub" / "deeper" / "b.dll", "B");
    fs::create_directories(backup / "empty");
    fs::create_directories(game / "SUB");
    put(game / "a.txt", "changed");
    fs::create_symlink("/etc/hostname", backup / "link.txt");

    walk_relative_files(backup, backup, game);
    EXPECT_EQ(read_file(game / "a.txt").value(), "A");
    // An existing folder in another letter case is reused, as on the game's own file system.
    EXPECT_EQ(read_file(game / "SUB" / "deeper" / "b.dll").value(), "B");
    // Meaningful only where the file system tells letter case apart; elsewhere "SUB" would answer
    // to this name.
    EXPECT_FALSE(fs::exists(game / "sub"));
    EXPECT_FALSE(fs::exists(game / "empty"));
    // symlink_status looks at the link itself; a plain exists would follow it and report a copied
    // link with no target as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "link.txt")));

    TempDir empty;
    // An empty source and a missing one have no expectations: an exception from either call would
    // fail the test.
    walk_relative_files(empty.path(), empty.path(), game);
    walk_relative_files(dir.path() / "missing", dir.path() / "missing", game);
}

// A restore killed part-way left its temporaries: a backup copy being taken, a game file being put
// back. The next restore copies neither and deletes those of ended writers beside its files.
TEST(WalkRelativeFiles, TemporariesOfKilledRunsAreNotRestoredAndGo) {
    TempDir dir;
    fs::path backup = dir.path() / "backup";
    fs::path game = dir.path() / "game";
    const std::string gone = std::to_string(test::finished_pid());
    test::LiveProcess live;
    ASSERT_GT(live.pid, 0);
    const std::string alive = std::to_string(live.pid);
    put(backup / "data" / "a.sga", "A");
    put(backup / "data" / ("b.sga.tmp-" + gone + "-0123abcd"), "half a copy");
    put(game / "data" / ("a.sga.tmp-" + gone + "-89abcdef"), "half a restore");
    // Differs from the line above in its process id alone, so only the running writer can be what
    // saves it.
    put(game / "data" / ("a.sga.tmp-" + alive + "-89abcdef"), "a live writer's");
    put(game / "data" / ("other.sga.tmp-" + gone + "-89abcdef"), "not a file the backup restores");

    walk_relative_files(backup, backup, game);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(game / "data"))
        names.push_back(e.path().filename().string());
    // Directory iteration has no set order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.sga", "a.sga.tmp-" + alive + "-89abcdef",
                                               "other.sga.tmp-" + gone + "-89abcdef"}));
    EXPECT_EQ(read_file(game / "data" / "a.sga").value(), "A");
}

TEST(WalkRelativeFiles, UnreadableSubfolderSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    fs::path backup = dir.path() / "backup";
    put(backup / "x.txt", "X");
    fs::create_directories(backup / "closed");
    put(backup / "closed" / "y.txt", "Y");
    ::chmod((backup / "closed").c_str(), 0);
    // The folder has mode 0 just for this call; its rights return before the checks so that the
    // tree can be read and deleted again.
    walk_relative_files(backup, backup, dir.path() / "game");
    ::chmod((backup / "closed").c_str(), 0700);
    EXPECT_EQ(read_file(dir.path() / "game" / "x.txt").value(), "X");
    EXPECT_FALSE(fs::exists(dir.path() / "game" / "closed" / "y.txt"));
}

TEST(QuarantineEntry, MovesFilesOnlyNeverReplacing) {
    TempDir dir;
    fs::path game = dir.path() / "game";
    fs::path q = game / ".vorna_cache" / "old-addons-1";
    put(game / "Pikendrell" / "Pikendrell.dll", "one");
    // A folder named like a library, so the name alone cannot pass it as a file.
    fs::create_directories(game / "tarsel-patches" / "x.dll");
    std::vector<std::string> moved;

    struct Case {
        const char* path;
        bool moves;
    } cases[] = {
        {"pikendrell/PIKENDRELL.dll", true},  // found ignoring letter case
        {"Pikendrell/Pikendrell.dll", false}, // already gone
        {"tarsel-patches/x.dll", false},      // a folder
        {"../outside.dll", false},
        {"/etc/passwd", false},
        {"", false},
    };
    // The order of the cases matters: the first moves the file that the second then fails to find.
    // The list grows across them, hence the size taken before each call.
    for (const auto& c : cases) {
        size_t before = moved.size();
        quarantine_entry(game, q, moved, c.path);
        EXPECT_EQ(moved.size() - before, c.moves ? 1u : 0u) << c.path;
    }
    // The list and the quarantine path both keep the spelling asked for, not the one on disk.
    EXPECT_EQ(moved, std::vector<std::string>{"pikendrell/PIKENDRELL.dll"});
    EXPECT_EQ(read_file(q / "pikendrell" / "PIKENDRELL.dll").value(), "one");

    // A second copy put aside into the same folder (same second) keeps the first one.
    put(game / "Pikendrell" / "Pikendrell.dll", "two");
    quarantine_entry(game, q, moved, "pikendrell/PIKENDRELL.dll");
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(read_file(q / "pikendrell" / "PIKENDRELL.dll").value(), "one");
    // The number goes before the extension, so the second copy still ends in ".dll".
    EXPECT_EQ(read_file(q / "pikendrell" / "PIKENDRELL.1.dll").value(), "two");
}
