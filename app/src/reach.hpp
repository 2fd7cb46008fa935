#pragma once
// Reachability of the maker's endpoints: one process-wide table with a slot per kind (file mirrors,
// servers of the online service). A ranking probes every endpoint of a kind at once, each on its own
// thread, sorts the results (reachable fastest first, then failed in list order) and hands them to
// the one listener (which stores them in the settings and tells the page). Users take endpoints in
// `order_hosts` order and report the ones that failed them; a report demotes the endpoint at once
// and asks for a new ranking, at most one start per kind every 30 seconds. They also report an
// endpoint that answered them: one marked failed is shown as answering again at once, with the time
// that answer took, and a ranking follows as soon as the last one is 30 seconds old. A ranking's age
// is measured on the steady clock, so that a wall clock that steps (put right after running a day
// fast) neither holds rankings back nor starts them early.
#include "vorna/probe.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

enum class HostKind : int { Data = 0, Api = 1 };

// Minimum age of the last ranking before a failure report may start another one.
inline constexpr std::uint64_t REACH_REPROBE_SECS = 30;

// Probe answers shorter than this are not a real mirror or server; more than the cap is not read.
inline constexpr std::uint64_t PROBE_MIN_BODY = 16384;
inline constexpr std::uint64_t PROBE_MAX_BODY = 262144;

using ReachListener = std::function<void(HostKind, const ProbeList&)>;
// Told that a report changed the kind's results between rankings (a server lost, or back).
using ReachChangeListener = std::function<void(HostKind)>;

void set_hosts(HostKind kind, std::vector<std::string> hosts);
std::vector<std::string> get_hosts(HostKind kind);

// Seeds the results from a stored list, only while the kind was never ranked and holds nothing.
void store_probe_results(HostKind kind, ProbeList probes);

// Starts a background ranking of the kind unless one runs (started here) or, with a minimum age
// other than 0, the last ranking started less than `min_age_secs` ago.
void request_probe(HostKind kind, std::uint64_t min_age_secs);

// Probes every host in parallel, stores the sorted results, announces them, and answers them.
ProbeList probe_all_hosts(HostKind kind, const std::vector<std::string>& hosts);

// One probe: GET the kind's probe path below the host; at least 16 KiB of answer within the time
// limits is a success.
Probe probe_host(const std::string& host, HostKind kind);

// The probe URL of a host: every trailing '/' removed, then the kind's probe path.
std::string probe_url(std::string_view host, HostKind kind);

// An answer time as a record holds it: whole milliseconds, negative as 0, capped at 2^32 - 1.
std::uint32_t answer_ms(std::chrono::milliseconds took);

// Reachable hosts fastest first, then hosts without a result, then failed ones; ties keep list order.
std::vector<std::string> order_hosts(HostKind kind, const std::vector<std::string>& hosts);

// Demotes a host to the end as "lost" (or adds it so) and asks for a ranking with the 30 s minimum age;
// a host already failed is left as it is.
void report_host_failure(HostKind kind, const std::string& host);

// A host answered (a request of the online service, the event stream, a mirror that served a run).
// When its record is a failure: with `ms` (how long that answer took) the record becomes reachable
// with that time, placed among the reachable ones by it, and the change listener hears of it; either
// way a ranking is asked for once the last one is old enough (`request_probe_when_due`). A reachable
// or unknown host changes nothing, and neither does a probe's verdict on the answer itself (a status,
// a short answer): only a record that failed to reach the host is set back; a verdict stands until the
// next probe.
void report_host_success(HostKind kind, const std::string& host, std::optional<std::uint32_t> ms);

// A ranking now when the last one started at least REACH_REPROBE_SECS ago; otherwise one waiter
// thread per kind asks for it when that age is reached, unless a ranking has started meanwhile.
void request_probe_when_due(HostKind kind);

void rank_hosts_thread(HostKind kind);
void rank_mirrors_thread();

void set_reach_listener(ReachListener listener);
void set_reach_change_listener(ReachChangeListener listener);

// Two endpoint texts name one endpoint when these keys are equal: every trailing '/' removed, ASCII
// letters lower-cased.
std::string endpoint_key(std::string_view endpoint);

// A copy of the kind's results and whether a ranking has stored them.
struct ReachSnapshot {
    ProbeList results;
    bool probed = false;
};
ReachSnapshot reach_snapshot(HostKind kind);

// Whether a ranking started through `request_probe` is under way.
bool reach_running(HostKind kind);

// For tests: the seconds the table reads (the steady clock's, `steady_now`, when empty), the start
// of the last ranking in those seconds, whether a due ranking is awaited, and a reset of the whole
// table (no ranking may be under way; a waiter for a due ranking ends without asking for one).
void set_reach_clock_for_tests(std::function<std::uint64_t()> clock);
std::uint64_t reach_last_probe(HostKind kind);
bool reach_due_waiting(HostKind kind);
void reset_reach_for_tests();

} // namespace vorna
