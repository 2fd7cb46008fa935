#pragma once
// Shared by the many-small-files benchmarks (`many-files`, `files-scale`): game folders and mirrors of
// many small files in nested folders. Rounds, medians and spreads are bench_util's.
#include "bench_util.hpp"
#include "update_common.hpp"
#include "vorna/hash.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace vorna::bench {

// The figures of the rounds times `scale` (seconds to microseconds per file, say).
inline std::vector<double> scaled(std::vector<double> v, double scale) {
    for (double& x : v)
        x *= scale;
    return v;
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

} // namespace vorna::bench
