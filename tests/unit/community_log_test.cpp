// community.log: the line format, the move to community.log.old past 256 KiB, silence on failure, and
// whole lines from concurrent writers.
#include "temp_dir.hpp"
#include "vorna/community_log.hpp"
#include "vorna/fsutil.hpp"

#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace vorna {
namespace {

std::string read(const fs::path& p) {
    return read_file(p).value_or("<missing>");
}

TEST(CommunityLog, OneLinePerMessageWithTheSeconds) {
    TempDir dir;
    append_community_log(dir.path(), "hello", 1700000000);
    append_community_log(dir.path(), "two\nlines", 1700000001);
    append_community_log(dir.path(), "before 1970", -5);
    EXPECT_EQ(read(dir.path() / "community.log"),
              "1700000000 hello\n1700000001 two\\nlines\n0 before 1970\n");
}

// Messages carry server answers, names and error texts; the log is uploaded with the player's logs.
// Whatever a message holds, it stays one line: control characters and Unicode's other line breaks are
// escaped, bytes that are not UTF-8 replaced.
TEST(CommunityLog, NoMessageWritesASecondLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\n1 forged", "a\\r\\n1 forged"},
        {"tab\tbell\x07"
         "del\x7f",
         "tab\\tbell\\x07del\\x7f"},
        {"nel\xc2\x85ls\u2028ps\u2029", "nel\\u0085ls\\u2028ps\\u2029"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"Привет, мир", "Привет, мир"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [message, written] : cases) {
        TempDir dir;
        append_community_log(dir.path(), message, 7);
        EXPECT_EQ(read(dir.path() / "community.log"), "7 " + written + "\n") << message;
    }
}

TEST(CommunityLog, MovesAsideOnlyOnceLargerThanTheLimit) {
    TempDir dir;
    const fs::path log = dir.path() / "community.log";
    const fs::path old = dir.path() / "community.log.old";
    ASSERT_TRUE(write_file_atomic(old, "older generation\n"));
    ASSERT_TRUE(write_file_atomic(log, std::string(COMMUNITY_LOG_LIMIT, 'x')));

    append_community_log(dir.path(), "at the limit", 1); // exactly 262,144 bytes: appended to
    EXPECT_EQ(fs::file_size(log), COMMUNITY_LOG_LIMIT + 15);
    EXPECT_EQ(read(old), "older generation\n");

    append_community_log(dir.path(), "next", 2); // larger now: moved first, replacing the old one
    EXPECT_EQ(read(log), "2 next\n");
    EXPECT_EQ(fs::file_size(old), COMMUNITY_LOG_LIMIT + 15);
}

TEST(CommunityLog, FailuresAreSilent) {
    TempDir dir;
    const fs::path missing = dir.path() / "no" / "such" / "folder";
    append_community_log(missing, "lost", 1);
    EXPECT_FALSE(fs::exists(missing));
    fs::create_directories(dir.path() / "community.log"); // a folder where the file should be
    append_community_log(dir.path(), "lost too", 1);
    EXPECT_TRUE(fs::is_directory(dir.path() / "community.log"));
    // A link in the place of the log is not followed.
    TempDir other;
    fs::create_symlink(other.path() / "elsewhere", other.path() / "community.log");
    append_community_log(other.path(), "x", 1);
    EXPECT_FALSE(fs::exists(other.path() / "elsewhere"));
}

TEST(CommunityLog, ConcurrentWritersNeverMixLines) {
    TempDir dir;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                append_community_log(dir.path(),
                                     "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                         std::string(200, static_cast<char>('a' + t)),
                                     1);
        });
    for (auto& w : writers)
        w.join();
    const std::string text = read(dir.path() / "community.log");
    std::set<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        const char fill = line.back();
        EXPECT_EQ(line.substr(line.size() - 200), std::string(200, fill)) << line;
        lines.insert(line);
        pos = end + 1;
    }
    EXPECT_EQ(lines.size(), 800u);
}

} // namespace
} // namespace vorna
