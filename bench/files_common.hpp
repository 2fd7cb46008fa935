#pragma once
// Shared by the many-small-files benchmarks (`many-files`, `files-scale`): game folders and mirrors of
// many small files in nested folders, and the rounds with their median and spread.
#include "update_common.hpp"
#include "vorna/hash.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// ---- rounds: median and spread ----

struct Spread {
    double median = 0, min = 0, max = 0;
    std::size_t rounds = 0;
};

inline Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double mid = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {mid, v.front(), v.back(), n};
}

// "2.480 (2.301-2.611)": the median with the spread of the rounds.
inline std::string show(const std::vector<double>& rounds, int digits = 3, double scale = 1) {
    const Spread s = spread_of(rounds);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, s.median * scale, digits, s.min * scale,
                  digits, s.max * scale);
    return buf;
}

// The ratio's spread, then the line bench/run-all collects.
inline void summary(const char* name, const std::vector<double>& ratios, double goal, const char* better) {
    const Spread s = spread_of(ratios);
    std::printf("spread %s: %.3f-%.3f over %zu rounds\n", name, s.min, s.max, s.rounds);
    std::printf("bench %s ratio=%.3f goal=%.2f better=%s\n", name, s.median, goal, better);
    std::fflush(stdout);
}

// ---- many small files ----

// The i-th of `count` files, in nested folders: 10 top folders, 10 below each, the files spread over
// them ("data/p3/q7/f03712.bin").
inline std::string nested_path(std::size_t i, std::size_t count) {
    const std::size_t per_leaf = std::max<std::size_t>(1, count / 100);
    const std::size_t leaf = std::min<std::size_t>(99, i / per_leaf);
    char buf[64];
    std::snprintf(buf, sizeof buf, "data/p%zu/q%zu/f%06zu.bin", leaf / 10, leaf % 10, i);
    return buf;
}

// Distinct incompressible contents of `size` bytes each.
inline std::string file_content(std::size_t i, std::size_t size) {
    std::string out(size, '\0');
    Random rng(0x5eed0000 + i);
    rng.fill(out.data(), out.size());
    return out;
}

inline void write_whole(const fs::path& p, std::string_view data) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    Out out(p);
    out.write(data.data(), data.size());
}

inline long peak_kib_of_self() {
    long peak_kib = 0;
    if (auto status = read_file("/proc/self/status")) {
        if (auto at = status->find("VmHWM:"); at != std::string::npos)
            peak_kib = std::strtol(status->c_str() + at + 6, nullptr, 10);
    }
    return peak_kib;
}

inline double seconds_of(const std::function<void()>& body) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace bench
