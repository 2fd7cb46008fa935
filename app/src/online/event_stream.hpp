#pragma once
// The community event stream: one thread keeps a server-sent-event connection to the online service
// open for the whole run and hands every event to the page ("c_ev"), telling it whether the stream
// is up ("c_stream"). It follows the reachability ranking, resumes after the last chat message seen
// (`LAST_MSG_IDS`), waits longer after each failed attempt (1, 2, 5, 10, 30 s plus up to 2 s of
// jitter, so that launchers do not come back all at once), waits 30 s after a 503 on the same
// server, and drops the connection when the stored session changes (`SESSION_GENERATION`), so that
// the next one carries the new token.
#include "app_state.hpp"
#include "vorna/http.hpp"
#include "vorna/online/event_stream.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vorna {

// True while a stream connection is open; written only by the stream thread.
inline std::atomic<bool> STREAM_UP{false};
// Advanced by one each time the stored community session changes (sign-in stored, sign-out).
inline std::atomic<std::uint64_t> SESSION_GENERATION{0};

// Timing and seams of the stream loop: the defaults are the launcher's; tests shorten the times and
// replace the sleeps, so that no test waits for real seconds.
struct StreamEnv {
    std::array<std::chrono::milliseconds, 5> backoff = {STREAM_BACKOFF_SECS[0], STREAM_BACKOFF_SECS[1],
                                                        STREAM_BACKOFF_SECS[2], STREAM_BACKOFF_SECS[3],
                                                        STREAM_BACKOFF_SECS[4]};
    std::chrono::milliseconds quiet{30'000}; // after a 503
    std::chrono::milliseconds step{250};     // a wait looks at the session this often
    // The stream's own client: connection 10 s, silence 60 s, no overall limit, no proxy, no
    // redirects followed.
    HttpOptions client = default_client();
    // Two random bytes for the jitter; none when the source fails (then 0).
    std::function<std::optional<std::uint16_t>()> random;
    // Sleeps one step; the real sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Told each wait's full length before it starts (tests).
    std::function<void(std::chrono::milliseconds)> on_wait;
    // Asked before each attempt; false ends the loop (tests). Runs for ever when empty.
    std::function<bool()> go_on;

    static HttpOptions default_client();
};

// The loop; answers at once when no server is known, otherwise only when `go_on` says so.
void run_event_stream(AppHandle& handle, StreamEnv env);

// The thread body started by the setup hook: the loop with the launcher's own timing.
void community_stream_thread(AppHandle& handle);

} // namespace vorna
