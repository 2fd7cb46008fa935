#pragma once
// The peak of the test process's resident memory, for tests that a reader takes no memory for what
// it refuses: the growth of the peak over a step bounds what the step took.
#include <cstdint>
#include <fstream>
#include <string>

inline std::uint64_t peak_memory_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
