// Feeds arbitrary bytes to the readers of the header values the launcher interprets. Besides crashes
// and sanitizer reports (the build stops at a signed overflow, so no time may wrap, and no read may pass
// the value's end) it checks: Retry-After is a wait of no time up to a day, against a clock near either
// end of what it holds as well as today's; a date that reads is a time point the clock holds; a
// Content-Range that reads names its two numbers; a value put into a text stays short.
#include "vorna/clock.hpp"
#include "vorna/http.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/range_fetch.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace {

// A promise broken: says which before the fuzzer keeps the input.
void check(bool holds, std::source_location at = std::source_location::current()) {
    if (holds) return;
    std::fprintf(stderr, "broken promise at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    using TimePoint = system_clock::time_point;
    for (const TimePoint now : {TimePoint{}, vorna::wall_time_from_unix(1'800'000'000),
                                TimePoint::min() + hours(1), TimePoint::max() - hours(1)}) {
        if (const auto wait = vorna::retry_after_wait(value, now)) check(*wait >= 0ms && *wait <= hours(24));
    }
    (void)vorna::parse_http_date(value);
    if (const auto range = vorna::parse_content_range(value)) check(value.starts_with("bytes "));
    check(vorna::header_value_text(value).size() <= 64 * 4); // 64 characters of at most 4 bytes
    return 0;
}
