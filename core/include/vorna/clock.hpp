#pragma once
// The launcher's two clocks. The wall clock dates things (folder names, log lines, the usage ping's
// day, file stamps); it never orders or times them, because it steps (a corrected clock, a suspend,
// a time zone set wrong and put right). Ages, intervals and back-offs are measured on the steady
// clock, which never goes back. A date ahead of the wall clock counts as now.
//
// Code that dates or ages something reads these, so that a test can move either clock for the whole
// process (a wall clock a day ahead, then put right) without waiting for real time to pass.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace vorna {

std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point steady_now();

// Unix time in whole seconds by `wall_now` (0 before 1970), as dated folder names and logs use it.
std::int64_t unix_seconds_now();

// A time from outside (a header's date, a file's date, seconds a host sends) as the clock holds it. The
// clock counts 64-bit nanoseconds, about 1677 to 2262: a time beyond that is the nearest end the clock
// holds ("as far ahead as may be"), never a wrapped value. Nanoseconds outside 0..999999999 are
// brought inside.
std::int64_t unix_nanoseconds(std::int64_t seconds, std::int64_t nanoseconds = 0);
std::int64_t unix_nanoseconds(const struct timespec& t);
std::chrono::system_clock::time_point wall_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds = 0);
std::chrono::system_clock::time_point wall_time_of(const struct timespec& t);
// A file's time as Windows lists it (100-ns intervals since 1601), the nearest end of 64 bits beyond.
std::int64_t windows_ticks_of(const struct timespec& t);
// The clock's own time the same way (it always fits).
std::int64_t windows_ticks_of(std::chrono::system_clock::time_point t);
// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t WINDOWS_TO_UNIX_SECONDS = 11644473600;

// Tests: the clocks the functions above read, for the whole process; an empty function is the real
// clock.
struct TestClocks {
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<std::chrono::steady_clock::time_point()> steady;
};
void set_clocks_for_tests(TestClocks clocks);

} // namespace vorna
