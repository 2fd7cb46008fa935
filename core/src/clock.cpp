#include "vorna/clock.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace vorna {

namespace {

// Never destroyed: detached threads may still read the clocks while the process ends.
std::mutex& clocks_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
TestClocks& test_clocks() {
    static auto* const c = new TestClocks;
    return *c;
}
// Without replaced clocks (the shipped program) no lock is taken.
std::atomic<bool> replaced{false};

template <typename Clock, typename Reader>
typename Clock::time_point now_of(Reader TestClocks::*which) {
    if (replaced.load(std::memory_order_acquire)) {
        Reader read;
        {
            std::lock_guard g(clocks_lock());
            read = test_clocks().*which;
        }
        if (read) return read();
    }
    return Clock::now();
}

// (seconds + offset) * per_second + part, or the end of 64 bits that it passes (offset is never
// negative, so only a negative count can pass the lower end).
std::int64_t linear_or_end(std::int64_t seconds, std::int64_t offset, std::int64_t per_second,
                           std::int64_t part) {
    std::int64_t v = 0;
    if (__builtin_add_overflow(seconds, offset, &v) || __builtin_mul_overflow(v, per_second, &v) ||
        __builtin_add_overflow(v, part, &v))
        return seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
    return v;
}

constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

} // namespace

std::int64_t unix_nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
    return linear_or_end(seconds, 0, NS_PER_SECOND,
                         std::clamp<std::int64_t>(nanoseconds, 0, NS_PER_SECOND - 1));
}

std::int64_t unix_nanoseconds(const struct timespec& t) {
    return unix_nanoseconds(t.tv_sec, t.tv_nsec);
}

std::chrono::system_clock::time_point wall_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
    using Clock = std::chrono::system_clock;
    // Nanoseconds are the finest a clock holds here: casting down to its unit never overflows.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(unix_nanoseconds(seconds, nanoseconds))));
}

std::chrono::system_clock::time_point wall_time_of(const struct timespec& t) {
    return wall_time_from_unix(t.tv_sec, t.tv_nsec);
}

std::int64_t windows_ticks_of(const struct timespec& t) {
    return linear_or_end(t.tv_sec, WINDOWS_TO_UNIX_SECONDS, 10'000'000,
                         std::clamp<std::int64_t>(t.tv_nsec, 0, NS_PER_SECOND - 1) / 100);
}

std::int64_t windows_ticks_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
           WINDOWS_TO_UNIX_SECONDS * 10'000'000;
}

std::chrono::system_clock::time_point wall_now() {
    return now_of<std::chrono::system_clock>(&TestClocks::wall);
}

std::chrono::steady_clock::time_point steady_now() {
    return now_of<std::chrono::steady_clock>(&TestClocks::steady);
}

std::int64_t unix_seconds_now() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch());
    return secs.count() > 0 ? secs.count() : 0;
}

void set_clocks_for_tests(TestClocks clocks) {
    std::lock_guard g(clocks_lock());
    replaced.store(clocks.wall || clocks.steady, std::memory_order_release);
    test_clocks() = std::move(clocks);
}

} // namespace vorna
