#include "vorna/clock.hpp"

#include <chrono>

namespace vorna {

std::int64_t unix_seconds_now() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() > 0 ? secs.count() : 0;
}

} // namespace vorna
