#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/platform.hpp"
#include "vorna/text.hpp"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorna;

TEST(SafeRelativePath, Table) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"a", true},       {"a/b/c.dll", true}, {"Vorna_DLLs/x.ini", true},
        {"", false},       {"/a", false},       {"a/", false},
        {"a//b", false},   {"..", false},       {"a/../b", false},
        {".", false},      {"a/./b", false},    {"C:/x", false},
        {"a\\b", false},   {"a\tb", false},     {"a\nb", false},
        {"..a/b..", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_relative_path(c.path), c.ok) << c.path;
}

TEST(JoinRelative, SameAsAppendingEachPiece) {
    // The reference: each non-empty piece appended with the path's own operator.
    auto reference = [](fs::path out, std::string_view relative) {
        std::size_t start = 0;
        while (start <= relative.size()) {
            std::size_t slash = relative.find('/', start);
            if (slash == std::string_view::npos) slash = relative.size();
            if (slash > start) out /= std::string(relative.substr(start, slash - start));
            start = slash + 1;
        }
        return out;
    };
    for (const char* base : {"/g", "/g/", "", ".", "g", "/", "/a b/ü"})
        for (const char* relative : {"a", "a/b/c.bin", "a//b", "/a", "a/", "", "..x/y"}) {
            const fs::path joined = join_relative(base, relative);
            EXPECT_EQ(joined, reference(base, relative)) << base << " + " << relative;
            EXPECT_EQ(joined.native(), reference(base, relative).native()) << base << " + " << relative;
        }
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

// The launcher ends only between saves: an exit waits for the save another thread is making (so no
// temporary is left beside the file and no file is half replaced), up to its limit.
TEST(WriteFileAtomic, TheProcessEndsOnlyBetweenSaves) {
    std::promise<void> holding, go;
    std::thread saver([&] {
        const SaveInProgress saving;
        holding.set_value();
        go.get_future().wait();
    });
    holding.get_future().wait();
    EXPECT_FALSE(hold_saves(std::chrono::milliseconds(50)));
    go.set_value();
    saver.join();
    ASSERT_TRUE(hold_saves(std::chrono::seconds(60)));
    release_saves();

    // An exit while a save is on its way (a child of this test, whose save takes a while).
    TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        std::thread([&] {
            const SaveInProgress saving;
            (void)!::write(ready[1], "s", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)write_file_atomic(file, "whole");
        }).detach();
        char c;
        (void)!::read(ready[0], &c, 1);
        exit_now(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(file).value_or(""), "whole");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << "no temporary left beside the file";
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

TEST(ReadFile, SpecialFilesAreRefusedWithoutWaitingOrTrustingTheirSize) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.vdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = dir.path() / "zero.json";
    fs::create_symlink("/dev/zero", zero);
    const fs::path sparse = dir.path() / "sparse.vdf";
    {
        // A terabyte that takes no disk: only its reported size is large.
        UniqueFd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
    }
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {fifo, fifo.string() + ": not a regular file"},
        {zero, zero.string() + ": not a regular file"},
        {dir.path(), dir.path().string() + ": not a regular file"},
        {sparse, sparse.string() + ": longer than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        auto got = read_file(c.path, 4u << 20);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error(), c.error);
    }
    // Without following links, even a link to a regular file is refused.
    const fs::path real = dir.path() / "real.ini";
    ASSERT_TRUE(write_file_atomic(real, "x=1"));
    fs::create_symlink(real, dir.path() / "link.ini");
    EXPECT_TRUE(open_regular_file(AT_FDCWD, (dir.path() / "link.ini").c_str(), "link.ini"));
    EXPECT_FALSE(open_regular_file(AT_FDCWD, (dir.path() / "link.ini").c_str(), "link.ini", false));
}

// A file's own siblings (temporaries, old copies) fit in a folder entry whatever the name's length,
// and each name keeps a stem of its own.
TEST(SiblingStem, FitsEveryNameAndKeepsThemApart) {
    EXPECT_EQ(sibling_stem("Vorna.exe"), "Vorna.exe");
    EXPECT_EQ(sibling_stem("a/b/" + std::string(223, 'x')), "a/b/" + std::string(223, 'x'));
    const std::string a(250, 'a');
    std::string b = a;
    b.back() = 'b';
    for (const std::string& name : {a, b, std::string(255, 'z'), "dir/" + a}) {
        const std::string stem = sibling_stem(name);
        const std::string last = stem.substr(stem.rfind('/') + 1);
        EXPECT_LE(last.size() + SIBLING_SUFFIX_MAX, 255u) << name;
        EXPECT_EQ(sibling_stem(name), stem) << "the same every time";
    }
    EXPECT_NE(sibling_stem(a), sibling_stem(b));
    EXPECT_EQ(sibling_stem("dir/" + a), "dir/" + sibling_stem(a));
    // Never cut inside a character: a name of two-byte letters keeps whole ones.
    std::string letters;
    while (letters.size() < 250)
        letters += "\xd0\x96";
    EXPECT_TRUE(utf8_valid(sibling_stem(letters)));
    // A temporary of such a name is written, and replaced into place.
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / std::string(255, 'z'), "whole"));
    EXPECT_EQ(read_file(dir.path() / std::string(255, 'z')).value(), "whole");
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
    EXPECT_EQ(utf8_sanitize("a\xff"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_sanitize("\xE6\x97"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_length("日本語x"), 4u);
    EXPECT_EQ(trim_unicode_ws("\xC2\xA0 x y\r\n\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_ascii_ws("\t a \n"), "a");
}

TEST(Utf8, ValidPrefixFollowsTheEncodingRules) {
    struct Case {
        std::string text;
        size_t valid;
    } cases[] = {
        {"", 0},
        {"plain ascii text, longer than a word", 36},
        {"\xC1\xBF", 0}, // overlong two-byte form
        {"\xC2\x80", 2},
        {"\xE0\x9F\xBF", 0}, // overlong three-byte form
        {"\xE0\xA0\x80", 3},
        {"\xED\x9F\xBF", 3},
        {"\xED\xA0\x80", 0}, // a surrogate
        {"\xEF\xBF\xBF", 3},
        {"\xF0\x8F\xBF\xBF", 0}, // overlong four-byte form
        {"\xF0\x90\x80\x80", 4},
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xF4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"abcdefghij\xE2\x82", 10}, // ends inside a sequence
        {"abcdefghijk\x80xyz", 11}, // a stray continuation byte after a run of ASCII
        {"\xD0\xAF\xD0\xAF"
         "abc\xFF",
         7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid_prefix(c.text), c.valid) << ::testing::PrintToString(c.text);
        EXPECT_EQ(utf8_valid(c.text), c.valid == c.text.size());
    }
    // Each byte that starts no valid sequence becomes one replacement character.
    EXPECT_EQ(utf8_sanitize("ok\xF0\x9F\x98 \xED\xA0\x80!"),
              "ok\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
}

namespace {

// The well-formed byte sequences as the Unicode standard tabulates them (its table 3-7), one
// sequence at a time: the reference for the block-wise checks.
size_t reference_valid_prefix(const std::string& s) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = at(i);
        size_t len = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        if (len == 0 || i + len > s.size()) return i;
        unsigned char lo = 0x80, hi = 0xBF; // the second byte's range
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        if (len > 1 && (at(i + 1) < lo || at(i + 1) > hi)) return i;
        for (size_t k = 2; k < len; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return i;
        i += len;
    }
    return i;
}

} // namespace

// Every block-wise check this processor offers (16, 32 or 64 bytes at a time, errors looked at per 64
// or 256 bytes) against the reference: every pair of bytes and the interesting three- and four-byte
// sequences at every position around a block and a group boundary, after valid letters and after
// ASCII, and random texts.
TEST(Utf8, BlockwiseChecksAgreeWithTheReference) {
    const std::vector<Utf8Check> checks = utf8_checks();
    ASSERT_FALSE(checks.empty());
    EXPECT_STREQ(checks.back().name, "bytewise");
    int failures = 0;
    auto check_text = [&](const std::string& s) {
        size_t want = reference_valid_prefix(s);
        bool ok = utf8_valid_prefix(s) == want && utf8_valid(s) == (want == s.size());
        for (const auto& c : checks)
            ok = ok && c.valid_prefix(s) == want;
        if (!ok && ++failures < 10) ADD_FAILURE() << ::testing::PrintToString(s) << " valid up to " << want;
    };
    auto check = [&](const std::string& seq, std::initializer_list<size_t> positions) {
        for (size_t at : positions) {
            for (bool letters : {false, true}) {
                std::string before(at, 'a');
                // Valid two-byte letters before the sequence, so that a restart must find a boundary.
                for (size_t k = 0; letters && k + 2 <= at && k < 40; k += 2)
                    before.replace(at - k - 2, 2, "\xC3\xA9");
                check_text(before + seq + std::string(letters ? 0 : 40, 'b'));
            }
        }
    };
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            check({static_cast<char>(a), static_cast<char>(b)}, {0, 31, 63, 255});
    const int leads3[] = {0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
    const int tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    for (int a : leads3)
        for (int b : tails)
            for (int c : tails) {
                check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)},
                      {0, 15, 31, 62, 63, 64, 126, 254, 255, 256});
                for (int d : tails)
                    check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                           static_cast<char>(d)},
                          {0, 61, 62, 63, 253});
            }
    std::mt19937 rng(7);
    const std::string pieces[] = {"a",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80",
                                  "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        size_t len = rng() % 700;
        while (s.size() < len)
            s += pieces[rng() % 16 == 0 ? rng() % 9 : rng() % 4];
        check_text(s);
        // Cleaning keeps the valid runs and turns each other byte into one replacement character.
        std::string clean, rest = s;
        while (!rest.empty()) {
            size_t valid = reference_valid_prefix(rest);
            clean += rest.substr(0, valid);
            if (valid == rest.size()) break;
            clean += "\xEF\xBF\xBD";
            rest.erase(0, valid + 1);
        }
        if (utf8_sanitize(s) != clean && ++failures < 10)
            ADD_FAILURE() << "clean " << ::testing::PrintToString(s);
    }
    EXPECT_EQ(failures, 0);
}

TEST(Utf16, LittleEndianToUtf8) {
    using namespace std::string_literals;
    EXPECT_EQ(utf16le_to_utf8_lossy("h\0\xE9\0"s), "h\xC3\xA9");
    EXPECT_EQ(utf16le_to_utf8_lossy("\x3D\xD8\x00\xDE"s), "\xF0\x9F\x98\x80"); // a pair
    EXPECT_EQ(utf16le_to_utf8_lossy("\x3D\xD8h\0"s), "\xEF\xBF\xBDh");         // a lone high half
    EXPECT_EQ(utf16le_to_utf8_lossy("\x00\xDE\x3D\xD8"s), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf16le_to_utf8_lossy("a\0b"s), "a"); // an odd last byte is ignored
}
