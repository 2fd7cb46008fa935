#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/text.hpp"

using namespace vorna;

TEST(SafeRelativePath, Table) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"a", true},         {"a/b/c.dll", true}, {"Vorna_DLLs/x.ini", true}, {"", false},
        {"/a", false},       {"a/", false},       {"a//b", false},           {"..", false},
        {"a/../b", false},   {".", false},        {"a/./b", false},          {"C:/x", false},
        {"a\\b", false},     {"a\tb", false},     {"a\nb", false},           {"..a/b..", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.ok) << c.path;
}

TEST(MoveNoReplace, NeverOverwrites) {
    TempDir dir;
    write_file_atomic(dir.path() / "a.dll", "one").value();
    write_file_atomic(dir.path() / "b.dll", "two").value();
    write_file_atomic(dir.path() / "c.dll", "three").value();
    auto first = move_noreplace(dir.path() / "a.dll", dir.path() / "t.dll");
    ASSERT_TRUE(first);
    auto second = move_noreplace(dir.path() / "b.dll", dir.path() / "t.dll");
    ASSERT_TRUE(second);
    auto third = move_noreplace(dir.path() / "c.dll", dir.path() / "t.dll");
    ASSERT_TRUE(third);
    EXPECT_EQ(*first, dir.path() / "t.dll");
    EXPECT_EQ(*second, dir.path() / "t.1.dll");
    EXPECT_EQ(*third, dir.path() / "t.2.dll");
    EXPECT_EQ(read_file(*first).value(), "one");
    EXPECT_EQ(read_file(*second).value(), "two");
    EXPECT_EQ(read_file(*third).value(), "three");
}

TEST(WriteFileAtomic, ReplacesWholeAndKeepsModeOfNewFile) {
    TempDir dir;
    auto p = dir.path() / "settings.json";
    ASSERT_TRUE(write_file_atomic(p, "first", 0600));
    ASSERT_TRUE(write_file_atomic(p, "second", 0600));
    EXPECT_EQ(read_file(p).value(), "second");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "x", "y"));
}

TEST(ReadFile, ALimitFailsLongerFilesWithoutReadingThemWhole) {
    TempDir dir;
    const fs::path f = dir.path() / "ten";
    ASSERT_TRUE(write_file_atomic(f, "0123456789"));
    EXPECT_EQ(read_file(f, 10).value(), "0123456789");
    auto longer = read_file(f, 9);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), f.string() + ": longer than 9 bytes");
    // A file whose size the system does not report is cut off while it is read.
    ASSERT_TRUE(read_file("/proc/self/maps"));
    EXPECT_FALSE(read_file("/proc/self/maps", 16));
}

TEST(FindChildIcase, ExactWinsThenFolded) {
    TempDir dir;
    write_file_atomic(dir.path() / "DOW2.exe", "x").value();
    EXPECT_EQ(find_child_icase(dir.path(), "dow2.EXE").value(), dir.path() / "DOW2.exe");
    EXPECT_FALSE(find_child_icase(dir.path(), "nothing"));
    fs::create_directories(dir.path() / "Vorna_DLLs");
    EXPECT_EQ(resolve_icase(dir.path(), "vorna_dlls/New.dll"), dir.path() / "Vorna_DLLs" / "New.dll");
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
    Digest d{};
    EXPECT_TRUE(parse_hex_digest("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", d));
    EXPECT_EQ(to_hex(d), sha256_hex("abc"));
    EXPECT_FALSE(parse_hex_digest("zz", d));
}

TEST(Utf8, TruncateNeverSplitsAndSanitizes) {
    EXPECT_EQ(utf8_truncate("héllo", 2), "hé");
    EXPECT_EQ(utf8_truncate("日本語", 2), "日本");
    EXPECT_EQ(utf8_truncate("ab", 10), "ab");
    EXPECT_EQ(utf8_sanitize("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_sanitize("\xE6\x97"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_length("日本語x"), 4u);
    EXPECT_EQ(trim_unicode_ws("\xC2\xA0 x y\r\n\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_ascii_ws("\t a \n"), "a");
}
