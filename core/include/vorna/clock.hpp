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
#include <functional>

namespace vorna {

std::chrono::system_clock::time_point wall_now();
std::chrono::steady_clock::time_point steady_now();

// Unix time in whole seconds by `wall_now` (0 before 1970), as dated folder names and logs use it.
std::int64_t unix_seconds_now();

// Tests: the clocks the functions above read, for the whole process; an empty function is the real
// clock.
struct TestClocks {
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<std::chrono::steady_clock::time_point()> steady;
};
void set_clocks_for_tests(TestClocks clocks);

} // namespace vorna
