#include "vorna/clock.hpp"

#include <atomic>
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

} // namespace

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
