// The channel rule and the Pikendrell.ini tidy-up of the update worker.
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/update_worker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;

namespace {

// Builds the list in the order given, which matters because the last fallback takes the first
// entry. The version is derived from the id, so "stable" carries "stable-v" and a version lookup
// shows which entry it hit.
std::vector<Channel> channels(std::initializer_list<std::pair<const char*, bool>> list) {
    std::vector<Channel> out;
    for (auto [id, is_default] : list) {
        Channel c;
        c.id = id;
        c.version = std::string(id) + "-v";
        c.default_ = is_default;
        out.push_back(c);
    }
    return out;
}

// Each step is tried only when the one before names no listed channel. "gone" is not in the list,
// so the installed "beta" wins even though "stable" carries the default flag.
TEST(PickChannel, SettingThenInstalledThenDefaultThenFirst) {
    const auto list = channels({{"beta", false}, {"stable", true}, {"old", false}});
    EXPECT_EQ(pick_channel("old", list, "beta"), "old");
    EXPECT_EQ(pick_channel("gone", list, "beta"), "beta");
    EXPECT_EQ(pick_channel(std::nullopt, list, "beta"), "beta");
    EXPECT_EQ(pick_channel("gone", list, "gone-too"), "stable");
    EXPECT_EQ(pick_channel("Old", list, ""), "stable"); // ids compare exactly
    // No entry is flagged as default here, so list order decides and "a" wins.
    EXPECT_EQ(pick_channel("x", channels({{"a", false}, {"b", false}}), ""), "a");
    // With nothing to choose from the result is empty; the installed "y" is not passed through.
    EXPECT_EQ(pick_channel("x", {}, "y"), "");
    EXPECT_EQ(channel_version(list, "stable"), "stable-v");
    EXPECT_EQ(channel_version(list, "gone"), "");
}

struct IniCase {
    const char* name;
    const char* before;
    const char* after;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IniCase. It makes a failure report show the case name.
void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

class PikendrellText : public ::testing::TestWithParam<IniCase> {};

TEST_P(PikendrellText, Rewrite) {
    EXPECT_EQ(pikendrell_ini_text(GetParam().before), GetParam().after);
}

// A missing section is added ahead of the remaining text, not at its end. A dropped section runs
// to the next header, so the blank line after g=1 goes too. In FilterHeaderEndsADroppedSection the
// header "[x !filter]" is itself removed, yet it still ends [ui], which is why kept=1 survives
// while u=1 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, PikendrellText,
    ::testing::Values(
        IniCase{"Empty", "", "[Pikendrell]\r\nShowRatingInName=1\r\n"},
        IniCase{"DropsGuardAndChat", "[General]\r\na=1\r\n[GUARD]\r\ng=1\r\n\r\n[Chat]\r\nc=2\r\n",
                "[Pikendrell]\r\nShowRatingInName=1\r\n[General]\r\na=1\r\n"},
        IniCase{"KeepsExistingSectionAnyCase", "[PIKENDRELL]\r\nShowRatingInName=0\r\n",
                "[PIKENDRELL]\r\nShowRatingInName=0\r\n"},
        IniCase{"BareLineFeedsBecomeCrLf", "[Pikendrell]\nx=1\n", "[Pikendrell]\r\nx=1\r\n"},
        IniCase{"LastLineWithoutLineFeed", "[Pikendrell]\r\nx=1", "[Pikendrell]\r\nx=1\r\n"},
        IniCase{"FilterLinesDroppedEverywhere", "[Pikendrell]\r\n a=!filter \r\nb=1\r\n",
                "[Pikendrell]\r\nb=1\r\n"},
        IniCase{"FilterHeaderEndsADroppedSection", "[ui]\r\nu=1\r\n[x !filter]\r\nkept=1\r\n[Pikendrell]\r\n",
                "kept=1\r\n[Pikendrell]\r\n"},
        IniCase{"IndentedHeaderAndUntrimmedLines", "  [Ui]  \r\nu=1\r\n[Pikendrell]\r\n  k = 1  \r\n",
                "[Pikendrell]\r\n  k = 1  \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PikendrellFile : ::testing::Test {
    TempDir game;
    // Only composes the path. Tests that need the folder beforehand create it themselves.
    fs::path ini() const { return game.path() / "Vorna_DLLs" / "Pikendrell.ini"; }
};

TEST_F(PikendrellFile, MissingFileIsCreated) {
    // Vorna_DLLs does not exist yet either, so the call has to create the folder as well as the
    // file.
    ASSERT_TRUE(rewrite_pikendrell_ini(game.path()));
    EXPECT_EQ(*read_file(ini()), "[Pikendrell]\r\nShowRatingInName=1\r\n");
}

TEST_F(PikendrellFile, UnchangedTextIsNotWritten) {
    fs::create_directories(ini().parent_path());
    ASSERT_TRUE(write_file_atomic(ini(), "[Pikendrell]\r\nShowRatingInName=1\r\n"));
    // The inode is compared because a rewrite with the same text would leave the content equal and
    // go unnoticed.
    struct stat before {};
    ASSERT_EQ(::stat(ini().c_str(), &before), 0);
    ASSERT_TRUE(rewrite_pikendrell_ini(game.path()));
    struct stat after {};
    ASSERT_EQ(::stat(ini().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // not replaced by a rename
}

TEST_F(PikendrellFile, FileInOtherLetterCaseIsTheOneRewritten) {
    fs::create_directories(game.path() / "vorna_dlls");
    // Dropping [Chat] leaves no text, so the expected result is just the added section.
    ASSERT_TRUE(write_file_atomic(game.path() / "vorna_dlls" / "PIKENDRELL.INI", "[Chat]\r\nc=1\r\n"));
    ASSERT_TRUE(rewrite_pikendrell_ini(game.path()));
    EXPECT_EQ(*read_file(game.path() / "vorna_dlls" / "PIKENDRELL.INI"),
              "[Pikendrell]\r\nShowRatingInName=1\r\n");
    EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(PikendrellFile, TextThatIsNotUtf8IsLeftUntouched) {
    fs::create_directories(ini().parent_path());
    // The hex escape ends at "r", which is no hex digit. Byte F6 cannot occur in valid UTF-8.
    // [Chat] is there so that a rewrite would visibly change the text.
    const std::string latin1 = "[General]\r\nname=J\xF6rg\r\n[Chat]\r\nc=1\r\n";
    ASSERT_TRUE(write_file_atomic(ini(), latin1));
    ASSERT_TRUE(rewrite_pikendrell_ini(game.path()));
    EXPECT_EQ(*read_file(ini()), latin1);
}

TEST_F(PikendrellFile, UnreadableFileIsLeftUntouched) {
    fs::create_directories(ini()); // a folder where the file should be: exists, cannot be read
    EXPECT_TRUE(rewrite_pikendrell_ini(game.path()));
    EXPECT_TRUE(fs::is_directory(ini()));
    if (::geteuid() == 0) return; // permissions do not stop root
    // Works because the folder is empty; the path is then free for a real file.
    fs::remove(ini());
    ASSERT_TRUE(write_file_atomic(ini(), "[Chat]\r\nsecret=1\r\n"));
    ::chmod(ini().c_str(), 0);
    EXPECT_TRUE(rewrite_pikendrell_ini(game.path()));
    ::chmod(ini().c_str(), 0600);
    EXPECT_EQ(*read_file(ini()), "[Chat]\r\nsecret=1\r\n");
}

// Unlike an unreadable ini, which counts as success, a result that cannot be stored is reported to
// the caller.
TEST_F(PikendrellFile, FailedWriteIsADiskError) {
    // A file where the folder should be.
    ASSERT_TRUE(write_file_atomic(game.path() / "Vorna_DLLs", "x"));
    auto r = rewrite_pikendrell_ini(game.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Disk);
}

} // namespace
