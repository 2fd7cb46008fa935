#pragma once
// Small helpers shared by the ratio benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

inline void summary(const char* name, double ratio, double goal, const char* better = "higher") {
    std::printf("bench %s ratio=%.3f goal=%.2f better=%s\n", name, ratio, goal, better);
}

} // namespace vorna::bench
