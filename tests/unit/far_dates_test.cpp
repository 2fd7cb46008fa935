// Times from outside beyond what the clock holds (it counts 64-bit nanoseconds: about 1677 to 2262).
// A date past its end is "as far ahead as may be", one before its start the earliest it holds; none is
// ever a wrapped value. The test build stops at the first signed overflow, so each case here would end
// the run if a conversion wrapped.
#include "harness_process.hpp"
#include "process_ids.hpp"
#include "temp_dir.hpp"
#include "vorna/clock.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_start.hpp"
#include "vorna/keys.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/temporaries.hpp"

#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <thread>

namespace vorna {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

// Unix seconds of the dates the cases use (UTC).
constexpr std::int64_t PAST_2262 = 9223372037; // 2262-04-11 23:47:17, the first second the clock lacks
constexpr std::int64_t IN_2300 = 10413792000;  // 2300-01-01
constexpr std::int64_t IN_4052 = 65727012480;  // 4052-10-21 07:28
constexpr std::int64_t IN_9999 = 253402300799; // 9999-12-31 23:59:59
constexpr std::int64_t IN_1600 = -11676096000; // 1600-01-01
constexpr std::int64_t FILETIME_1970 = 116444736000000000;

TEST(FarDates, AnOutsideTimeIsKeptWithinTheClock) {
    const struct {
        std::int64_t seconds, nanoseconds, expected;
    } cases[] = {
        {0, 0, 0},
        {1, 5, 1'000'000'005},
        {-1, 0, -1'000'000'000},
        {9223372036, 854775807, I64_MAX}, // the clock's last nanosecond
        {9223372036, 854775808, I64_MAX},
        {PAST_2262, 0, I64_MAX},
        {IN_2300, 0, I64_MAX},
        {IN_4052, 0, I64_MAX},
        {IN_9999, 999'999'999, I64_MAX},
        {I64_MAX, 999'999'999, I64_MAX},
        {-9223372037, 0, I64_MIN},
        {I64_MIN, 0, I64_MIN},
        {5, 2'000'000'000, 5'999'999'999}, // nanoseconds brought inside their second
        {5, -1, 5'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " s " + std::to_string(c.nanoseconds) + " ns");
        EXPECT_EQ(unix_nanoseconds(c.seconds, c.nanoseconds), c.expected);
        EXPECT_EQ(duration_cast<nanoseconds>(wall_time_from_unix(c.seconds, c.nanoseconds).time_since_epoch())
                      .count(),
                  c.expected);
    }
    EXPECT_EQ(wall_time_from_unix(IN_4052), system_clock::time_point::max());
    EXPECT_EQ(wall_time_from_unix(IN_1600), system_clock::time_point::min());

    // As Windows lists a file: 100-ns intervals since 1601, which hold a year of 9999 exactly.
    const struct {
        std::int64_t seconds, nanoseconds, expected;
    } ticks[] = {
        {0, 0, FILETIME_1970},
        {0, 199, FILETIME_1970 + 1},
        {-WINDOWS_TO_UNIX_SECONDS, 0, 0},
        {IN_9999, 0, (IN_9999 + WINDOWS_TO_UNIX_SECONDS) * 10'000'000},
        {910692730085, 0, 9223372036850000000},
        {910692730086, 0, I64_MAX},
        {I64_MAX, 999'999'999, I64_MAX},
        {I64_MIN, 0, I64_MIN},
    };
    for (const auto& c : ticks) {
        const struct timespec at { static_cast<time_t>(c.seconds), static_cast<long>(c.nanoseconds) };
        EXPECT_EQ(windows_ticks_of(at), c.expected) << c.seconds;
    }
}

// The writer's rule of a temporary left behind: a date past the clock's end is ahead of the clock
// (kept, and its date set to now), one before its start is long past; neither is wrapped on the way.
TEST(FarDates, ATemporarysWriterRuleTakesAnyDate) {
    struct stat st {};
    st.st_mtim.tv_sec = static_cast<time_t>(IN_9999);
    EXPECT_EQ(modified_at(st), system_clock::time_point::max());
    st.st_mtim.tv_sec = static_cast<time_t>(I64_MIN);
    EXPECT_EQ(modified_at(st), system_clock::time_point::min());

    TemporaryWriters writers;
    const int gone = test::finished_pid();
    EXPECT_TRUE(writers.ended(gone, system_clock::time_point::min()));
    EXPECT_TRUE(writers.ended(gone, system_clock::time_point::max()));
    EXPECT_FALSE(writers.ended(current_process_id(), system_clock::time_point::max()));
    EXPECT_TRUE(writers.ended(current_process_id(), system_clock::time_point::min()))
        << "written before it began";
}

// Sets a file's last-write time to `seconds`; answers the time the file system kept (it may hold less).
std::int64_t date_file(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return 0;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
}

// A file dated past 2262 (a clock that ran far ahead, a restored backup, another tool), as every
// reader of a file's date takes it: written now at the latest, never a date in the past.
TEST(FarDates, AFileDatedPastTheClocksEnd) {
    const auto now = wall_now();
    for (const std::int64_t date : {PAST_2262, IN_2300, IN_4052, IN_9999}) {
        SCOPED_TRACE(date);
        TempDir dir;
        const fs::path log = dir.path() / "game.log";
        write_file_atomic(log, "x").value();
        const std::int64_t kept = date_file(log, date);
        if (kept <= PAST_2262 - 1) {
            // This disk holds no such date (ext4 holds 2446 at most, and may keep the earlier end).
            ADD_FAILURE() << "the disk kept " << kept << " for " << date;
            continue;
        }
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(modified_at(st), system_clock::time_point::max());
        EXPECT_EQ(file_stamp(log).mtime_ns, I64_MAX);

        // The log report: written now, so within any number of days.
        const std::array<std::string_view, 1> logs{"log"};
        EXPECT_TRUE(recent_file_filter(log, logs, 3, now));

        // The cache's use stamp: ahead of now, as the trim expects of a stamp ahead of the clock.
        const auto entry = cache_entry_at(AT_FDCWD, log.native(), log);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->modified, windows_ticks_of(st.st_mtim));
        EXPECT_GT(entry->modified, windows_ticks_of({static_cast<time_t>(unix_seconds_now()), 0}));

        // A dead writer's temporary dated so: written now, kept, and dated now from here on.
        const fs::path temporary =
            dir.path() / ("game.log.tmp-" + std::to_string(test::finished_pid()) + "-0123abcd");
        write_file_atomic(temporary, "x").value();
        ASSERT_GT(date_file(temporary, date), PAST_2262 - 1);
        TemporaryWriters writers;
        const auto pid = replace_temp_owner(temporary.filename().native());
        ASSERT_TRUE(pid);
        EXPECT_FALSE(writers.stale(*pid, temporary, seconds(0)));
        ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
        EXPECT_LE(st.st_mtim.tv_sec, unix_seconds_now());

        // The game's key defaults dated so are newer than the bindings in force: they are built again.
        const auto settings = game_settings_dir(dir.path());
        fs::create_directories(*settings);
        write_file_atomic(*settings / "_keydefaults.lua", "attack = \"A\"\n").value();
        write_file_atomic(*settings / "keydefaults.lua", "attack = \"A\"\n").value();
        ASSERT_GT(date_file(*settings / "_keydefaults.lua", date), PAST_2262 - 1);
        const auto rebuilt = rebuild_keys_if_stale(settings, {{":attack", "K"}});
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_TRUE(*rebuilt);
    }
}

// A start whose data folder holds files dated 2300 (the launcher's log, its settings and temporaries a
// killed save left): the launcher answers, tidies up as ever and ends cleanly.
TEST(FarDates, AStartWithADataFolderDatedAfter2262) {
    TempDir root;
    const fs::path home = root.path() / "home";
    const fs::path data = home / "config" / "VornaLauncher";
    fs::create_directories(data);
    const int gone = test::finished_pid();
    const fs::path left = data / ("news.json.tmp-" + std::to_string(gone) + "-0badc0de");
    for (const auto& [name, text] : std::vector<std::pair<fs::path, std::string>>{
             {data / "settings.json", "{}"},
             {data / "community.log", "1 local: a line\n"},
             {data / "news.json", "[]"},
             {left, "[]"},
             {data / ("settings.json.tmp-" + std::to_string(gone) + "-0badc0de"), "{}"}}) {
        write_file_atomic(name, text).value();
        ASSERT_GT(date_file(name, IN_2300), PAST_2262 - 1) << name;
    }
    Harness h({NO_GAME_CHECK}, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                "XDG_DATA_HOME=" + (home / "data").string(), "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(h.running());
    h.send(1, "get_status");
    const json status = h.answer(1);
    ASSERT_TRUE(status.is_object()) << "the harness ended without answering";
    EXPECT_TRUE(status.contains("value")) << status.dump();
    // The start's tidying sees the news' temporary as written now: it stays, dated now, and a later
    // start removes it. (Read as a wrapped date of 1714, it would be gone at once.)
    const auto deadline = steady_clock::now() + minutes(2);
    for (;;) {
        struct stat st {};
        ASSERT_EQ(::stat(left.c_str(), &st), 0) << "taken for a long-past date";
        if (st.st_mtim.tv_sec <= unix_seconds_now()) break;
        ASSERT_LT(steady_clock::now(), deadline) << "the start's tidying never saw the temporary";
        std::this_thread::sleep_for(milliseconds(20));
    }
    h.send(2, "get_status");
    EXPECT_TRUE(h.answer(2).is_object());
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
}

} // namespace
} // namespace vorna
