#pragma once
// Small helpers shared by the ratio benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// Best wall time of `runs` runs, in seconds: the least disturbed run on a shared machine.
inline double best_seconds(int runs, const std::function<void()>& body) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

inline double gbps(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) / seconds / 1e9;
}

inline void summary(const char* name, double ratio, double goal, const char* better = "higher") {
    std::printf("bench %s ratio=%.3f goal=%.2f better=%s\n", name, ratio, goal, better);
}

} // namespace vorna::bench
