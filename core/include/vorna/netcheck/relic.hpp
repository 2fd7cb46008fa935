#pragma once
// The path from the player's computer to the game's publisher, Relic: whether three of its game
// server ports accept a TCP connection and how fast, and whether a steady series of 16 small HTTPS
// requests to its community API gets through. From that it decides whether the player has a problem
// and why; the page then offers the maker's forwarding servers. A Zelgo.ini that still holds the old
// bridge setting ("Mode=bridge", which sent every game through the maker's server) counts as a problem
// on its own.
//
// `RelicReport` (keys in ascending order): "closed", "median_ms", "old_bridge", "problem", "relays",
// "relays_ms", "stream_got", "stream_kb", "stream_ok", "stream_s", "why", and "stream_host" (the API's
// host name, which the page shows beside the API row).
#include "vorna/netcheck/probes.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorna {

inline constexpr int RELIC_STREAM_REQUESTS = 16;
// A median connection time above this is a slow line.
inline constexpr std::int64_t RELIC_SLOW_MS = 200;

// The answer while the game runs: nothing is measured.
nlohmann::json relic_skip_answer();

// True when one line of the text, trimmed, equals "Mode=bridge" without regard to ASCII case.
bool zelgo_mode_is_bridge(std::string_view zelgo_ini);

// What one run needs; `relic_env_from_builtins` fills it from the built-in constants.
struct RelicEnv {
    std::vector<std::string> relays; // "a.b.c.d:port" texts, in order
    std::string stream_url;          // the API address asked 16 times
    NetTimings timings;
    MonoClock clock = steady_mono_clock();
    // Connects to an endpoint within the limit and closes at once; true when it was accepted.
    std::function<bool(const std::string& endpoint, std::chrono::milliseconds limit)> connect;
    // Receives the summary line (the launcher's community log).
    std::function<void(std::string_view)> log;
};

RelicEnv relic_env_from_builtins(const NetTimings& timings = {});

// A plain TCP connection to an "a.b.c.d:port" text; an unreadable text is never accepted.
bool connect_endpoint(const std::string& endpoint, std::chrono::milliseconds limit);

// Runs the whole check on the calling thread (up to about 30 s) and answers the report; logs one line.
nlohmann::json run_relic_probe(bool old_bridge, const RelicEnv& env);

// The decision of a finished measurement: "problem" and "why" set into the report.
struct RelicStream {
    int got = 0;
    std::uint64_t bytes = 0;
    bool ok = false;
    std::string failure; // the failed request's description, or "too slow"
};
void decide_relic_problem(nlohmann::json& report, const RelicStream& stream, bool old_bridge);

// "{tenths / 10}.{tenths % 10}" of a duration rounded to tenths of a second, halves away from zero.
std::int64_t tenths_of_second(std::chrono::nanoseconds d);

} // namespace vorna
