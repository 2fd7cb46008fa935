#pragma once
// Clocks a test moves by hand, for the whole process (`set_clocks_for_tests`): the wall clock steps
// either way, as a corrected clock does, while the steady clock only ever goes on. They start at the
// real clocks' readings and are put back to the real clocks when the object ends.
#include "vorna/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorna::test {

struct MovedClocks {
    MovedClocks() {
        set_clocks_for_tests(
            TestClocks{[this] {
                           return std::chrono::system_clock::time_point(
                               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::nanoseconds(wall_ns.load())));
                       },
                       [this] {
                           return std::chrono::steady_clock::time_point(
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::nanoseconds(steady_ns.load())));
                       }});
    }
    ~MovedClocks() { set_clocks_for_tests({}); }
    MovedClocks(const MovedClocks&) = delete;
    MovedClocks& operator=(const MovedClocks&) = delete;

    // The wall clock alone steps (forward or back).
    void step_wall(std::chrono::nanoseconds by) { wall_ns += by.count(); }
    // Time passes: both clocks go on.
    void pass(std::chrono::nanoseconds by) {
        wall_ns += by.count();
        steady_ns += by.count();
    }
    std::chrono::system_clock::time_point wall() const { return wall_now(); }

    std::atomic<std::int64_t> wall_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()};
    std::atomic<std::int64_t> steady_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count()};
};

} // namespace vorna::test
