#pragma once
// The daily usage ping: while the player allows usage statistics, at most one successful ping per UTC
// day tells the online service that an installation ran, with the launcher's and the mod's versions,
// under an identifier that changes every day (SHA-256 of a random secret kept in the settings and the
// day number) and so cannot be tied to the next day's. Failed servers are skipped without a report.
//
// Each day's identifier goes out at most once, also across a clock that steps: the days pinged only
// ever grow, so a clock put back after running a day fast sends nothing until it passes the last day
// pinged (whose identifier went out already). A last day pinged more than PING_DAY_AHEAD_MAX days
// ahead of the clock was dated by a clock that was far off (a year ahead), and is not waited for.
#include "app_state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorna {

struct UsagePingEnv {
    std::function<std::int64_t()> now;               // Unix seconds; the wall clock when empty
    std::chrono::seconds first_wait{30};             // before each pass (the first runs 30 s after start)
    std::chrono::seconds interval{14'400};           // after each pass: passes are 4 h 30 s apart
    std::function<bool(std::chrono::seconds)> sleep; // false ends the loop (tests); sleeps when empty
};

enum class UsagePingOutcome {
    Off,         // usage statistics switched off
    AlreadySent, // today's ping went out already, or a later day's (or the clock is before 1970)
    NoSecret,    // the random source failed
    Sent,
    Failed, // every server failed (or none is known); the next pass tries again
};

// Days a clock put back waits for the last day pinged; a last day further ahead is not waited for.
inline constexpr std::uint64_t PING_DAY_AHEAD_MAX = 30;

// Whether the ping of `today` (or of a later day, by a clock since put back) went out already.
bool pinged_already(std::uint64_t ping_day, std::uint64_t today);

// One pass (see the top of this file).
UsagePingOutcome usage_ping_pass(App& app, const UsagePingEnv& env);

// Repeats: a wait of `first_wait`, a pass, a wait of `interval`; until `sleep` answers false.
void usage_ping_loop(App& app, UsagePingEnv env);

// The thread body: the loop with the real clock and sleeps; never ends.
[[noreturn]] void send_usage_ping(AppHandle& handle);

} // namespace vorna
