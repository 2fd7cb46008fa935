/*
 * Exercises the editing of the list line in `.launchconfig` files, from splitting one value up to
 * rewriting whole files. The string functions are checked on their own first; set_injected_file
 * then runs on real temporary folders, where the names it returns are compared with the bytes,
 * inode or mode left on disk. Tests that touch the disk make their own TempDir, and the table
 * tests make one for each row, so nothing carries over from one case to the next.
 */
#include "as_player.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/launchconfig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;

TEST(InjectedFiles, SplitAndLine) {
    // Pieces are trimmed and empty ones dropped: the double comma and the lone tab leave nothing
    // behind, so three names remain.
    EXPECT_EQ(injected_files_split(" a.dll ,, b.dll,\t,c.dll "),
              (std::vector<std::string>{"a.dll", "b.dll", "c.dll"}));
    EXPECT_TRUE(injected_files_split("").empty());
    // Trimming also covers Unicode spaces, which take several bytes in UTF-8 (U+00A0 two, U+3000
    // three), so a byte-wise space test would not do.
    EXPECT_EQ(injected_files_split("\u00a0a.dll\u3000"), (std::vector<std::string>{"a.dll"}));
    // Both flags are passed through every call below without being reset, so they stay false only
    // as long as no line counts as a list.
    bool found = false, changed = false;
    EXPECT_EQ(injected_files_line("InjectedFile", "x", true, found, changed), "InjectedFile");
    EXPECT_FALSE(found);
    // The key must match in case and start in the first column; other lines come back unchanged.
    EXPECT_EQ(injected_files_line("injectedFiles=a", "x", true, found, changed), "injectedFiles=a");
    EXPECT_EQ(injected_files_line(" InjectedFiles=a", "x", true, found, changed), " InjectedFiles=a");
    EXPECT_FALSE(found);
    // The line is joined anew with ", " whatever separated the names before: "a,b" plus "c" gives
    // "a, b, c".
    EXPECT_EQ(injected_files_line("InjectedFiles=a,b", "c", true, found, changed), "InjectedFiles=a, b, c");
    EXPECT_TRUE(found && changed);
}

TEST(SetInjectedFile, Table) {
    // Names compare without regard to case, and removal takes out every match: "x.dll, X.DLL,
    // y.dll" without "x.dll" leaves "y.dll". Each list line in a file is edited. Where there is
    // none, enabling appends one, and a file that lacked a final newline still lacks it: "A=1"
    // becomes "A=1\nInjectedFiles=n.dll".
    struct Case {
        const char* name;
        const char* before;
        const char* lib;
        bool enable;
        const char* after; // null: file left unwritten
    } cases[] = {
        {"add to list", "InjectedFiles=a.dll,b.dll\n", "c.dll", true, "InjectedFiles=a.dll, b.dll, c.dll\n"},
        {"already there in other case", "InjectedFiles=a.dll,B.DLL\n", "b.dll", true, nullptr},
        {"remove with spaces and empty piece", "InjectedFiles= a.dll , ,B.dll \n", "b.DLL", false,
         "InjectedFiles=a.dll\n"},
        {"remove twice listed", "InjectedFiles=x.dll, X.DLL, y.dll\n", "x.dll", false,
         "InjectedFiles=y.dll\n"},
        {"remove only name", "InjectedFiles=x.dll\n", "x.dll", false, "InjectedFiles=\n"},
        {"remove absent", "InjectedFiles=x.dll\n", "z.dll", false, nullptr},
        {"two list lines", "A=1\nInjectedFiles=a.dll\nB=2\nInjectedFiles=\n", "n.dll", true,
         "A=1\nInjectedFiles=a.dll, n.dll\nB=2\nInjectedFiles=n.dll\n"},
        {"append without final newline", "A=1", "n.dll", true, "A=1\nInjectedFiles=n.dll"},
        {"append keeps crlf", "A=1\r\n", "n.dll", true, "A=1\r\nInjectedFiles=n.dll\r\n"},
        {"empty file", "", "n.dll", true, "InjectedFiles=n.dll"},
        {"each line keeps its own line end", "A=1\nB=2\r\nInjectedFiles=a\n", "b", true,
         "A=1\nB=2\r\nInjectedFiles=a, b\n"},
        {"list line with crlf in an lf file", "A=1\nInjectedFiles=a\r\nB=2\n", "a", false,
         "A=1\nInjectedFiles=\r\nB=2\n"},
        {"new line of a mixed file", "A=1\nB=2\r\n", "n", true, "A=1\nB=2\r\nInjectedFiles=n\r\n"},
        {"lf stays lf", "A=1\nInjectedFiles=a\n", "b", true, "A=1\nInjectedFiles=a, b\n"},
        {"leading space is no list", " InjectedFiles=a\n", "b", true, " InjectedFiles=a\nInjectedFiles=b\n"},
        {"lower i is no list", "injectedFiles=a\n", "b", true, "injectedFiles=a\nInjectedFiles=b\n"},
        {"disable without list", "A=1\n", "b", false, nullptr},
        {"blank lines kept", "\n\nInjectedFiles=a\n\n", "b", true, "\n\nInjectedFiles=a, b\n\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path f = dir.path() / "Vorna.launchconfig";
        write_file_atomic(f, c.before).value();
        // The inode is noted before the call, for the rows that expect no write.
        struct stat before {};
        ::stat(f.c_str(), &before);
        auto r = set_injected_file(dir.path(), c.lib, c.enable);
        // The assertion ends the whole table, not just this row, because the result is
        // dereferenced below.
        ASSERT_TRUE(r) << c.name;
        if (c.after) {
            EXPECT_EQ(read_file(f).value(), c.after) << c.name;
            EXPECT_EQ(*r, std::vector<std::string>{"Vorna.launchconfig"}) << c.name;
        } else {
            EXPECT_EQ(read_file(f).value(), c.before) << c.name;
            EXPECT_TRUE(r->empty()) << c.name;
            struct stat after {};
            ::stat(f.c_str(), &after);
            // Equal content alone would not show a rewrite with the same bytes; replacing the file
            // through a temporary sibling would give the name another inode.
            EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
        }
    }
}

// Only regular files directly in the folder count, with the extension matched in any case. A
// backup suffix, a folder with a fitting name and a file one level down are all passed over
// without an error.
TEST(SetInjectedFile, WhichFilesCount) {
    TempDir dir;
    write_file_atomic(dir.path() / "DOW2.LAUNCHCONFIG", "").value();
    write_file_atomic(dir.path() / "x.launchconfig.bak", "").value();
    fs::create_directories(dir.path() / "folder.launchconfig");
    fs::create_directories(dir.path() / "sub");
    write_file_atomic(dir.path() / "sub" / "Deep.launchconfig", "").value();
    auto r = set_injected_file(dir.path(), "a.dll", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"DOW2.LAUNCHCONFIG"});
    EXPECT_EQ(read_file(dir.path() / "DOW2.LAUNCHCONFIG").value(), "InjectedFiles=a.dll");
    EXPECT_EQ(read_file(dir.path() / "x.launchconfig.bak").value(), "");
    EXPECT_EQ(read_file(dir.path() / "sub" / "Deep.launchconfig").value(), "");
    // A missing folder is an error, unlike a folder where nothing had to change, which gives an
    // empty list.
    EXPECT_FALSE(set_injected_file(dir.path() / "missing", "a.dll", true));
}

// A list that cannot be read or rewritten stops the call with that error: the caller must not
// believe the library was listed (or taken out). The file itself is left as it was.
TEST(SetInjectedFile, UnreadableNotUtf8OrUnwritableFailsTheCall) {
    struct Case {
        const char* name;
        std::string content;
        mode_t file_mode;
        mode_t folder_mode;
        const char* error_part;
    } cases[] = {
        {"not UTF-8", "InjectedFiles=a\xff\n", 0644, 0755, "valid UTF-8"},
        {"unreadable", "InjectedFiles=a\n", 0000, 0755, "Permission denied"},
        // No temporary sibling can be made beside it in a folder the player may not write.
        {"cannot be written", "InjectedFiles=a\n", 0644, 0555, "Permission denied"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path f = dir.path() / "Vorna.launchconfig";
        write_file_atomic(dir.path() / "x", c.content).value();
        fs::rename(dir.path() / "x", f);
        // As a player, whom the modes stop (root they do not).
        test::hand_to_player(dir.path());
        ::chmod(f.c_str(), c.file_mode);
        ::chmod(dir.path().c_str(), c.folder_mode);
        // The outcome leaves the player's call as plain text; "<ok>" stands for an unexpected
        // success and then fails both searches below with a readable message.
        const std::string error = test::as_player([&] {
            auto r = set_injected_file(dir.path(), "b", true);
            return r ? std::string("<ok>") : r.error();
        });
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(f.c_str(), 0644);
        // The error has to name the file as well as the cause, since a folder can hold several
        // lists. The modes are already restored here, so the content can be read back even in the
        // row with mode 0000.
        EXPECT_NE(error.find("Vorna.launchconfig"), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(read_file(f).value(), c.content) << c.name;
    }
}

// A name as long as a name may be still has a temporary sibling that fits: the list is rewritten.
TEST(SetInjectedFile, TheLongestNameIsRewrittenToo) {
    TempDir dir;
    // ".launchconfig" has 13 characters, so 242 letters bring the name to 255 bytes, the usual
    // limit for one file name on Linux. A temporary name made by adding a suffix to it would be
    // refused.
    const std::string long_name = std::string(255 - 13, 'L') + ".launchconfig";
    write_file_atomic(dir.path() / long_name, "InjectedFiles=a\n").value();
    auto r = set_injected_file(dir.path(), "b", true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir.path() / long_name).value(), "InjectedFiles=a, b\n");
}

TEST(SetInjectedFile, RewriteKeepsModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    // The mode is given explicitly so that the check below can tell a kept mode from a default
    // one.
    write_file_atomic(dir.path() / "Good.launchconfig", "InjectedFiles=a\n", 0640).value();
    auto r = set_injected_file(dir.path(), "b", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"Good.launchconfig"});
    EXPECT_EQ(read_file(dir.path() / "Good.launchconfig").value(), "InjectedFiles=a, b\n");
    struct stat st {};
    ::stat((dir.path() / "Good.launchconfig").c_str(), &st);
    // The mask strips the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the rewrite keeps the file's mode
    size_t n = 0;
    // Counts the names that contain ".tmp"; a leftover under another pattern would not be noticed.
    for (auto& e : fs::directory_iterator(dir.path()))
        n += e.path().filename().string().find(".tmp") == std::string::npos ? 0 : 1;
    EXPECT_EQ(n, 0u);
}

TEST(SanitizeName, KeepsSafeCharacters) {
    // Characters outside the kept set are dropped, not replaced, so "../.." cannot climb out of a
    // folder. Callers must expect an empty result, as names made only of dots, slashes or
    // non-ASCII letters leave nothing.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"my mod!", "mymod"}, {"Zelgo_2-b", "Zelgo_2-b"}, {"../..", ""}, {"é日", ""}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}
