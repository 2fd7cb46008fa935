/*
 * Checks how one value is written into an INI text, first as a pure text change, then on a real
 * file, and how a path to such a file is checked. Lines outside the change must come through byte
 * for byte, and a file that cannot be read as text stays as it was. Paths come out with forward
 * slashes, or are refused when they could leave their folder.
 */
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/ini_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vorna;

// Section and key match without regard to case or surrounding white space, and a replaced line is
// written anew, so " Key = old ; note" becomes "key=v". Only the first section of that name
// counts: a key it lacks is added at its end even if a later section of the same name has it.
TEST(RewriteIni, Table) {
    struct Case {
        const char* name;
        const char* before;
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"new file", "", "S", "k", "v", "[S]\r\nk=v\r\n"},
        {"lf kept", "[S]\nk=old\n", "S", "k", "v", "[S]\nk=v\n"},
        {"crlf kept", "[S]\r\nk=old\r\n", "S", "k", "v", "[S]\r\nk=v\r\n"},
        {"insert at end of section", "[S]\na=1\n[T]\nb=2\n", "S", "k", "v", "[S]\na=1\nk=v\n[T]\nb=2\n"},
        {"last section gets last line", "[T]\nb=2\n[S]\na=1\n", "S", "k", "v", "[T]\nb=2\n[S]\na=1\nk=v\n"},
        {"missing section appended", "[T]\nb=2\n", "S", "k", "v", "[T]\nb=2\n\n[S]\nk=v\n"},
        {"first match only, case and spacing lost", "[S]\n Key = old ; note\nKEY=old\n", "S", "key", "v",
         "[S]\nkey=v\nKEY=old\n"},
        {"header with spaces", "[ Section ]\nk=1\n", "section", "k", "2", "[ Section ]\nk=2\n"},
        {"bom keeps first line from being a header", "\xEF\xBB\xBF[S]\nk=1\n", "S", "k", "2",
         "\xEF\xBB\xBF[S]\nk=1\n\n[S]\nk=2\n"},
        {"unicode white space around names", "\u3000[\u00a0S\u2003]\u3000\n\u2002k\u00a0=1\n", "s", "K", "2",
         "\u3000[\u00a0S\u2003]\u3000\nK=2\n"},
        {"lines before first header", "x=1\n[S]\n", "S", "x", "2", "x=1\n[S]\nx=2\n"},
        {"second section of same name untouched", "[S]\na=1\n[S]\nk=1\n", "S", "k", "2",
         "[S]\na=1\nk=2\n[S]\nk=1\n"},
        {"no final newline", "[S]\nk=1", "S", "k", "2", "[S]\nk=2"},
        {"value with equals", "[S]\nk=a=b\n", "S", "k", "c=d", "[S]\nk=c=d\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewrite_ini_text(c.before, c.section, c.key, c.value), c.after) << c.name;
}

// Every line keeps its own line end: a file with mixed ends (edited by hand, or by two programs) is
// changed only where the value goes, and writing the same value again changes nothing. A new line
// ends with "\r\n" when the file has one anywhere, else with "\n".
TEST(RewriteIni, EachLineKeepsItsOwnLineEnd) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"mixed ends, the replaced line keeps its own", "[S]\r\nx=1\nk=old\r\ny=2\n",
         "[S]\r\nx=1\nk=v\r\ny=2\n"},
        {"mixed ends, lf on the replaced line", "[S]\r\nk=old\nz=1\r\n", "[S]\r\nk=v\nz=1\r\n"},
        {"inserted line in a mixed file", "[S]\na=1\n[T]\r\nb=2\r\n", "[S]\na=1\nk=v\r\n[T]\r\nb=2\r\n"},
        {"replaced last line without a line end", "[S]\r\nk=1", "[S]\r\nk=v"},
        {"a line after a last line without a line end", "[S]\r\nx=1", "[S]\r\nx=1\r\nk=v\r\n"},
        {"returns before a line end stay", "[S]\r\r\nk=1\r\n", "[S]\r\r\nk=v\r\n"},
        {"header with returns and no line feed", "[S]\r\r", "[S]\r\r\nk=v\n"},
        {"return inside a line is kept", "[S]\nx=a\rb\n", "[S]\nx=a\rb\nk=v\n"},
        {"only returns", "\r\r", "\r\r\n\n[S]\nk=v\n"},
    };
    // The second pass must find the line that the first one wrote. In the last case two bare
    // returns are no "\r\n", so new lines end in "\n": one closes the old line, the next makes the
    // blank line before the header.
    for (const auto& c : cases) {
        const std::string once = rewrite_ini_text(c.before, "S", "k", "v");
        EXPECT_EQ(once, c.after) << c.name;
        EXPECT_EQ(rewrite_ini_text(once, "S", "k", "v"), once) << c.name;
    }
}

TEST(WriteIniValue, CreatesRewritesAndLeavesUnreadableAlone) {
    TempDir dir;
    fs::path f = dir.path() / "a.ini";
    ASSERT_TRUE(write_ini_value(f, "S", "k", "v"));
    EXPECT_EQ(read_file(f).value(), "[S]\r\nk=v\r\n");
    ASSERT_TRUE(write_ini_value(f, "S", "k", "w"));
    EXPECT_EQ(read_file(f).value(), "[S]\r\nk=w\r\n");

    fs::path bad = dir.path() / "bad.ini";
    // The byte 0xFF cannot occur in UTF-8, so the write is refused and the file keeps its bytes.
    write_file_atomic(bad, "[S]\nk=\xff\n").value();
    EXPECT_FALSE(write_ini_value(bad, "S", "k", "v"));
    EXPECT_EQ(read_file(bad).value(), "[S]\nk=\xff\n");

    fs::path folder = dir.path() / "folder.ini";
    fs::create_directories(folder);
    EXPECT_FALSE(write_ini_value(folder, "S", "k", "v"));
    EXPECT_TRUE(fs::is_directory(folder));

    // Root can read a file of mode 0000, so the refusal cannot be tested there. The mode is
    // widened afterwards only to read the file back.
    if (::geteuid() != 0) {
        fs::path locked = dir.path() / "locked.ini";
        write_file_atomic(locked, "[S]\nk=1\n", 0000).value();
        EXPECT_FALSE(write_ini_value(locked, "S", "k", "v"));
        ::chmod(locked.c_str(), 0600);
        EXPECT_EQ(read_file(locked).value(), "[S]\nk=1\n");
    }
}

// Backslashes count as slashes, so "a\..\..\x.ini" is refused like its slash form. An empty path,
// a leading slash, a drive letter, an empty part and a line feed are refused too.
TEST(CheckedIniPath, StaysInsideGameFolder) {
    struct Case {
        const char* in;
        const char* out; // null: refused
    } cases[] = {
        {"Vorna_DLLs/Zelgo.ini", "Vorna_DLLs/Zelgo.ini"},
        {"Vorna_DLLs\\Zelgo.ini", "Vorna_DLLs/Zelgo.ini"},
        {"", nullptr},
        {"../x.ini", nullptr},
        {"a\\..\\..\\x.ini", nullptr},
        {"/etc/x.ini", nullptr},
        {"\\x.ini", nullptr},
        {"C:/x.ini", nullptr},
        {"a//b.ini", nullptr},
        {"a/b\n.ini", nullptr},
    };
    for (const auto& c : cases) {
        auto r = checked_ini_path(c.in);
        if (c.out)
            EXPECT_EQ(r.value(), c.out) << c.in;
        else
            EXPECT_FALSE(r) << c.in;
    }
}
