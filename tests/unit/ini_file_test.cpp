#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/ini_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vorna;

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
        {"one crlf makes all crlf", "[S]\nk=old\r\nz=1\n", "S", "k", "v", "[S]\r\nk=v\r\nz=1\r\n"},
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
        {"no final newline", "[S]\nk=1", "S", "k", "2", "[S]\nk=2\n"},
        {"value with equals", "[S]\nk=a=b\n", "S", "k", "c=d", "[S]\nk=c=d\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewrite_ini_text(c.before, c.section, c.key, c.value), c.after) << c.name;
}

// Stray carriage returns: one rewrite settles the text, with one kind of line end throughout, and
// the same value written again changes nothing.
TEST(RewriteIni, StrayCarriageReturnsSettleInOneRewrite) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"header with two returns, no line feed", "[S]\r\r", "[S]\nk=v\n"},
        {"returns after a crlf line", "[S]\r\r\nk=old\r\n", "[S]\r\nk=v\r\n"},
        {"lf file with a stray return line", "[S]\nx=1\r\r", "[S]\nx=1\nk=v\n"},
        {"a line of returns only", "[S]\n\r\r\nk=1\n", "[S]\r\n\r\nk=v\r\n"},
        {"return inside a line is kept", "[S]\nx=a\rb\n", "[S]\nx=a\rb\nk=v\n"},
        {"returns before the key line's end", "[S]\nk=1\r\r\r\n", "[S]\r\nk=v\r\n"},
        {"only returns", "\r\r", "\n\n[S]\nk=v\n"},
    };
    auto mixed = [](const std::string& text) {
        const bool crlf = text.find("\r\n") != std::string::npos;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n' && crlf != (i > 0 && text[i - 1] == '\r')) return true;
        return false;
    };
    for (const auto& c : cases) {
        const std::string once = rewrite_ini_text(c.before, "S", "k", "v");
        EXPECT_EQ(once, c.after) << c.name;
        EXPECT_FALSE(mixed(once)) << c.name;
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
    write_file_atomic(bad, "[S]\nk=\xff\n").value();
    EXPECT_FALSE(write_ini_value(bad, "S", "k", "v"));
    EXPECT_EQ(read_file(bad).value(), "[S]\nk=\xff\n");

    fs::path folder = dir.path() / "folder.ini";
    fs::create_directories(folder);
    EXPECT_FALSE(write_ini_value(folder, "S", "k", "v"));
    EXPECT_TRUE(fs::is_directory(folder));

    if (::geteuid() != 0) {
        fs::path locked = dir.path() / "locked.ini";
        write_file_atomic(locked, "[S]\nk=1\n", 0000).value();
        EXPECT_FALSE(write_ini_value(locked, "S", "k", "v"));
        ::chmod(locked.c_str(), 0600);
        EXPECT_EQ(read_file(locked).value(), "[S]\nk=1\n");
    }
}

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
