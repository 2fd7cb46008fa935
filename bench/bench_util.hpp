#pragma once
// Helpers shared by the benchmarks: test data, and the rounds every benchmark repeats its measurement
// in, with the median and the spread (min-max) of those rounds.
//
// A ratio against a peer or a limit is taken within each round: both sides are measured back to back,
// in alternating order (`alternate`), and the figure is the median of the per-round ratios. Both sides
// of a round share the machine's state of that moment (other load, clock speed, page cache, memory
// pressure), which a ratio of two medians, each picked from a different round, does not cancel; the
// alternation cancels the advantage of going first or second. The spread of the per-round ratios
// shows how far a single round could be trusted.
//
// How many rounds (`RoundPlan`): at least `min_rounds`, then until the median is known to
// `precision` (the full width of its 95 % confidence interval, from the order statistics of the rounds,
// as a fraction of the median), `max_rounds` or `budget` reached. A quiet machine stops early; a noisy
// one spends the budget, so that two runs' medians agree within a few per cent.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vorna::bench {

inline constexpr std::size_t GIB = std::size_t{1} << 30;

// Incompressible bytes without a cut-friendly structure (xorshift64*).
inline std::vector<std::uint8_t> random_buffer(std::size_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ULL) {
    std::vector<std::uint8_t> out(size);
    std::uint64_t x = seed;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const std::uint64_t v = x * 0x2545F4914F6CDD1DULL;
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

inline double gbps(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e9;
}

inline double mibps(std::uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / (1 << 20);
}

// Wall time of one call, in seconds.
template <class Body> double seconds_of(Body&& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- median and spread ----

inline double median_of_sorted(const std::vector<double>& v) {
    if (v.empty()) return 0;
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return median_of_sorted(v);
}

struct Spread {
    double median = 0, min = 0, max = 0;
    std::size_t rounds = 0;
};

inline Spread spread_of(const std::vector<double>& v) {
    if (v.empty()) return {};
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {median(v), *lo, *hi, v.size()};
}

// Elementwise a[i] / b[i]: the per-round ratios of two sides measured in the same rounds.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        out.push_back(a[i] / b[i]);
    return out;
}

// "2480 (2301-2611)": the median with the spread of the rounds, `digits` after the point.
inline std::string show(const Spread& s, int digits = 3) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, s.median, digits, s.min, digits, s.max);
    return buf;
}

inline std::string show(const std::vector<double>& rounds, int digits = 3) {
    return show(spread_of(rounds), digits);
}

// The 95 % confidence interval of the median from the order statistics of the rounds (no assumption
// on their distribution): [v(c), v(n-1-c)] with the largest c for which P(Binomial(n, 1/2) <= c) is at
// most 2.5 %; the whole range when the rounds are too few for that. The binomial terms are carried as
// logarithms: 0.5^n underflows to zero from 1,075 rounds on, which made every term zero and the interval
// the middle two rounds.
inline std::pair<double, double> median_interval_of_sorted(const std::vector<double>& v) {
    if (v.empty()) return {0, 0};
    const std::size_t n = v.size();
    double log_p = static_cast<double>(n) * std::log(0.5); // log P(B = c)
    double cdf = std::exp(log_p);                          // P(B <= c)
    std::size_t c = 0;
    while (2 * (c + 1) < n) {
        const double log_next =
            log_p + std::log(static_cast<double>(n - c)) - std::log(static_cast<double>(c + 1));
        const double next = std::exp(log_next);
        if (cdf + next > 0.025) break;
        log_p = log_next;
        cdf += next;
        ++c;
    }
    return {v[c], v[n - 1 - c]};
}

inline std::pair<double, double> median_interval(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return median_interval_of_sorted(v);
}

// ---- rounds ----

struct RoundPlan {
    int min_rounds = 7;
    int max_rounds = 41;
    double precision = 0.05;         // full width of the median's 95 % interval, as a fraction of the median
    std::chrono::seconds budget{60}; // no round is started after this, once min_rounds are done
};

// Whether the median of `figures` is known to `precision`. Asked after every round, so the rounds are
// sorted once for both the interval and the median.
inline bool precise_enough(std::vector<double> figures, double precision) {
    std::sort(figures.begin(), figures.end());
    const auto [lo, hi] = median_interval_of_sorted(figures);
    const double m = median_of_sorted(figures);
    return m != 0 && (hi - lo) / std::abs(m) <= precision;
}

// Runs `round(i)`, which answers the round's figure, for i = 0, 1, ... as `plan` says; answers the
// figures in order.
template <class Round> std::vector<double> run_rounds(const RoundPlan& plan, Round&& round) {
    std::vector<double> figures;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < plan.max_rounds; ++i) {
        figures.push_back(round(i));
        if (i + 1 < plan.min_rounds) continue;
        if (precise_enough(figures, plan.precision)) break;
        if (std::chrono::steady_clock::now() - start >= plan.budget) break;
    }
    return figures;
}

// Runs `a` then `b` in even rounds and `b` then `a` in odd ones.
template <class A, class B> void alternate(int round, A&& a, B&& b) {
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// Two sides measured in the same rounds: their figures and the per-round ratios a / b.
struct Paired {
    std::vector<double> a, b, ratio;
};

// Measures both sides in every round (alternating which goes first) until the median of the per-round
// ratio a / b is known as `plan` asks.
template <class A, class B> Paired paired_rounds(const RoundPlan& plan, A&& measure_a, B&& measure_b) {
    Paired p;
    p.ratio = run_rounds(plan, [&](int i) {
        double a = 0, b = 0;
        alternate(
            i, [&] { a = measure_a(); }, [&] { b = measure_b(); });
        p.a.push_back(a);
        p.b.push_back(b);
        return a / b;
    });
    return p;
}

// ---- where a benchmark runs ----

// The scheduler places the two ends of a loopback connection anew for each connection (on one CPU or on
// two), and that placement moves a fetch's throughput by up to a half, more than any difference between
// the sides compared; it also differs between a long-lived server process and a thread made per
// connection. So a transfer benchmark fixes the placement, the same for both sides in every round: the
// LAN one its clients on one CPU and its servers on another (as for a peer on another machine, whose
// receiving side is not ours), the HTTP one everything on one CPU (a client's whole cost of a fetch).
// On this kind of host (a virtual machine) the CPUs also differ in speed, and which is faster changes
// over minutes, so `files-scale`, whose children are one thread each, runs them all on one CPU too.
struct Placement {
    int client = -1, server = -1; // none with fewer than two usable CPUs
};

inline Placement pick_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 2) return {};
    return {cpus[cpus.size() - 2], cpus.back()}; // away from CPU 0, which takes most interrupts
}

// Binds the calling thread (and the threads and programs it starts later) to one CPU; none: no change.
inline void run_on(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "bench: cannot bind to CPU %d\n", cpu);
        std::exit(1);
    }
}

// ---- the summary ----

// Runs this program again with `args` (after the program name) and answers what it printed, when it
// ended with exit code 0: for measurements that need a process of their own (its peak memory).
inline std::optional<std::string> run_self(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string self = "bench-child";
    std::vector<char*> argv{self.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::optional<std::string> answer;
    if (rc == 0) {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) answer = std::move(out);
    }
    ::close(fds[0]);
    return answer;
}

// The ratio's median with its spread, then the line `bench/run-all` collects:
//   spread NAME: MIN-MAX over N rounds
//   bench NAME ratio=R goal=G better=higher|lower
inline void summary(const char* name, const Spread& ratio, double goal, const char* better = "higher") {
    std::printf("spread %s: %.3f-%.3f over %zu rounds\n", name, ratio.min, ratio.max, ratio.rounds);
    std::printf("bench %s ratio=%.3f goal=%.2f better=%s\n", name, ratio.median, goal, better);
    std::fflush(stdout);
}

inline void summary(const char* name, const std::vector<double>& ratios, double goal,
                    const char* better = "higher") {
    summary(name, spread_of(ratios), goal, better);
}

} // namespace vorna::bench
