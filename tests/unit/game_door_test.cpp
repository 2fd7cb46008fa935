// The one door to the game folder: folders reached without passing a link, entries acted on only
// when they are regular files, temporaries made afresh, reads that never block.
#include "game_tree.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using vorna::test::put_file;
using vorna::test::snapshot;

namespace {

// A game folder beside a folder of the player's that links in the game folder point to.
struct Tree {
    TempDir dir;
    fs::path game = dir.path() / "game";
    fs::path outside = dir.path() / "outside";

    Tree() {
        put_file(outside / "doc.txt", "the player's own");
        put_file(outside / "Deep" / "x.ini", "[x]\r\n");
        put_file(game / "Data" / "Sub" / "file.bin", "inside");
        fs::create_directory_symlink(outside, game / "linked");
        fs::create_symlink(outside / "doc.txt", game / "Data" / "link.txt");
        EXPECT_EQ(::mkfifo((game / "Data" / "pipe").c_str(), 0600), 0);
    }
};

} // namespace

TEST(GameDoor, FoldersAreReachedWithoutPassingALink) {
    Tree t;
    const auto before = snapshot(t.outside);
    GameDoor door(t.game);
    struct Case {
        const char* name;
        const char* relative;
        NameMatch match;
        bool create;
        bool reached;
    } cases[] = {
        {"the game folder itself", "", NameMatch::exact, false, true},
        {"a folder below", "Data/Sub", NameMatch::exact, false, true},
        {"the same in another case, exactly", "data/sub", NameMatch::exact, false, false},
        {"the same in another case, ignoring case", "data/SUB", NameMatch::ascii_case, false, true},
        {"a link in a folder's place", "linked", NameMatch::exact, false, false},
        {"below a link", "linked/Deep", NameMatch::ascii_case, false, false},
        {"below a link, asked to create", "linked/New", NameMatch::exact, true, false},
        {"a file in a folder's place", "Data/link.txt", NameMatch::exact, true, false},
        {"up and out", "../outside", NameMatch::exact, false, false},
        {"missing", "Data/New/Deeper", NameMatch::exact, false, false},
        {"missing, created", "Data/New/Deeper", NameMatch::exact, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = door.folder(c.relative, c.match, c.create);
        EXPECT_EQ(folder.has_value(), c.reached) << (folder ? "" : folder.error());
    }
    EXPECT_TRUE(fs::is_directory(t.game / "Data" / "New" / "Deeper"));
    EXPECT_EQ(snapshot(t.outside), before);

    // A place keeps the spelling on disk when found ignoring case, and the given one when missing.
    auto found = door.place("DATA/sub/FILE.bin", NameMatch::ascii_case);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->name, "file.bin");
    EXPECT_EQ(found->shown, (t.game / "DATA/sub/FILE.bin").string());
    auto missing = door.place("Data/Sub/New.ini", NameMatch::ascii_case);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->name, "New.ini");
}

// The game folder may be a link itself (a library on another disk): it is followed there only.
TEST(GameDoor, AGameFolderThatIsALinkKeepsWorking) {
    Tree t;
    const fs::path alias = t.dir.path() / "alias";
    fs::create_directory_symlink(t.game, alias);
    GameDoor door(alias);
    auto place = door.place("Data/Sub/file.bin", NameMatch::exact);
    ASSERT_TRUE(place) << place.error();
    EXPECT_EQ(read_regular_at(place->dir(), place->name, place->shown, 100).value(), "inside");
    auto created = door.place("New/one.txt", NameMatch::exact, true);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(write_file_at(created->dir(), created->name, created->shown, "1"));
    EXPECT_EQ(read_file(t.game / "New" / "one.txt").value(), "1");
    EXPECT_FALSE(door.folder("linked", NameMatch::exact));
}

// Deleting, emptying and stamping act on a regular file only; a link, a FIFO or a folder in its place
// is left as it is, and what a link names never changes.
TEST(GameDoor, EntriesAreActedOnOnlyWhenTheyAreRegularFiles) {
    struct Case {
        const char* name;
        const char* entry;
        bool regular;
    } cases[] = {
        {"a regular file", "Sub/file.bin", true},
        {"a link to a file elsewhere", "link.txt", false},
        {"a FIFO", "pipe", false},
        {"a folder", "Sub", false},
        {"missing", "none", false},
    };
    for (int op = 0; op < 3; ++op) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(op));
            Tree t;
            const auto before = snapshot(t.outside);
            GameDoor door(t.game);
            auto place = door.place(std::string("Data/") + c.entry, NameMatch::exact);
            ASSERT_TRUE(place);
            const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
            bool done = false;
            if (op == 0) done = delete_regular_at(place->dir(), place->name);
            if (op == 1) done = empty_regular_at(place->dir(), place->name);
            if (op == 2) done = set_times_at(place->dir(), place->name, old_times);
            EXPECT_EQ(done, c.regular);
            EXPECT_EQ(snapshot(t.outside), before);
            EXPECT_TRUE(fs::is_symlink(t.game / "Data" / "link.txt"));
        }
    }
}

// A temporary is made afresh: whatever was planted at its name is removed first, never written
// through.
TEST(GameDoor, TemporariesAreMadeAfresh) {
    Tree t;
    const auto before = snapshot(t.outside);
    fs::create_symlink(t.outside / "doc.txt", t.game / "Data" / "big.bin.vornaupd");
    GameDoor door(t.game);
    auto place = door.place("Data/big.bin.vornaupd", NameMatch::exact);
    ASSERT_TRUE(place);
    auto fd = create_temporary_at(place->dir(), place->name, place->shown);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_EQ(::write(fd->get(), "new", 3), 3);
    fd->reset();
    EXPECT_FALSE(fs::is_symlink(t.game / "Data" / "big.bin.vornaupd"));
    EXPECT_EQ(read_file(t.game / "Data" / "big.bin.vornaupd").value(), "new");
    EXPECT_EQ(snapshot(t.outside), before);

    // Written whole over a link: the link itself is replaced.
    ASSERT_TRUE(write_file_at(place->dir(), "link.txt", "link.txt", "ours"));
    EXPECT_FALSE(fs::is_symlink(t.game / "Data" / "link.txt"));
    EXPECT_EQ(snapshot(t.outside), before);
}

// Reading never blocks, never passes a link and never takes more than asked for.
TEST(GameDoor, ReadsRefuseWhatIsNotARegularFile) {
    Tree t;
    const fs::path data = t.game / "Data";
    fs::create_symlink("/dev/zero", data / "zero");
    {
        UniqueFd sparse(::open((data / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(sparse);
        ASSERT_EQ(::ftruncate(sparse.get(), off_t{1} << 40), 0); // 1 TiB, nothing written
    }
    GameDoor door(t.game);
    auto folder = door.folder("Data", NameMatch::exact);
    ASSERT_TRUE(folder);
    const int dir = (*folder)->get();
    for (const char* name : {"pipe", "zero", "link.txt", "huge", "Sub", "none"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read_regular_at(dir, name, name, GAME_TEXT_FILE_MAX));
    }
    EXPECT_EQ(read_regular_at(dir, "pipe", "pipe", 10).error(), "pipe: not a regular file");
}

// Copies and moves: only regular files are copied; a move never replaces what is at its target and
// takes the first free numbered name.
TEST(GameDoor, CopiesAndMoves) {
    Tree t;
    const auto before = snapshot(t.outside);
    GameDoor door(t.game);
    auto data = door.folder("Data", NameMatch::exact);
    ASSERT_TRUE(data);
    const int dir = (*data)->get();
    EXPECT_FALSE(copy_regular_at(dir, "link.txt", dir, "copy.txt", "copy.txt"));
    EXPECT_FALSE(fs::exists(t.game / "Data" / "copy.txt"));
    put_file(t.game / "Data" / "a.dll", "a");
    put_file(t.game / "Data" / "b.dll", "b");
    ASSERT_TRUE(copy_regular_at(dir, "a.dll", dir, "t.dll", "t.dll"));
    EXPECT_EQ(move_noreplace_at(dir, "b.dll", dir, "t.dll", "b.dll").value(), "t.1.dll");
    EXPECT_EQ(read_file(t.game / "Data" / "t.dll").value(), "a");
    EXPECT_EQ(read_file(t.game / "Data" / "t.1.dll").value(), "b");
    EXPECT_EQ(snapshot(t.outside), before);
}

// A tree is removed without entering a link inside it: the link goes, what it names stays.
TEST(GameDoor, RemovingATreeLeavesWhatALinkInsideNames) {
    Tree t;
    fs::create_directory_symlink(t.outside, t.game / "Data" / "Sub" / "away");
    const auto before = snapshot(t.outside);
    GameDoor door(t.game);
    auto root = door.folder("", NameMatch::exact);
    ASSERT_TRUE(root);
    EXPECT_FALSE(remove_tree_at((*root)->get(), "linked")); // a link is no folder to remove
    EXPECT_TRUE(remove_tree_at((*root)->get(), "Data"));
    door.forget();
    EXPECT_FALSE(fs::exists(t.game / "Data"));
    EXPECT_TRUE(fs::is_symlink(t.game / "linked"));
    EXPECT_EQ(snapshot(t.outside), before);
}

// The exact name wins over one in another case; without it, the first in another case is taken.
TEST(GameDoor, NamesIgnoringCase) {
    Tree t;
    put_file(t.game / "Data" / "Mixed.ini", "m");
    GameDoor door(t.game);
    auto data = door.folder("data", NameMatch::ascii_case);
    ASSERT_TRUE(data);
    const int dir = (*data)->get();
    EXPECT_EQ(find_name_icase_at(dir, "mixed.INI"), "Mixed.ini");
    put_file(t.game / "Data" / "mixed.ini", "exact");
    EXPECT_EQ(find_name_icase_at(dir, "mixed.ini"), "mixed.ini");
    EXPECT_EQ(find_name_icase_at(dir, "absent.ini"), std::nullopt);
}
