// Fetching a 256 MiB file from the loopback test mirror: the launcher's HTTP layer (4 MiB byte ranges on
// one kept-alive connection, as a rebuild asks for them, plus one whole-file stream) against the curl
// command-line tool fetching the same file in the same round. Prints the median of the per-round
// throughput ratios (ours / curl), with their spread.
#include "bench_util.hpp"
#include "loopback_mirror.hpp"
#include "temp_dir.hpp"
#include "update_common.hpp"
#include "vorna/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace vorna;

namespace {

constexpr std::uint64_t FILE_SIZE = 256ull << 20;
constexpr std::uint64_t RANGE = 4ull << 20;
constexpr double GOAL = 0.9;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "bench http-vs-curl: %s\n", text.c_str());
    std::exit(1);
}

// The tool's own transfer time (`time_total`: from its start of the request to the last byte), so that
// the process's start, which moved the figure by a few per cent from round to round, stays out of it.
double run_curl(const std::string& url) {
    const auto r =
        bench::run({"curl", "-s", "-f", "--noproxy", "*", "-o", "/dev/null", "-w", "%{time_total}", url});
    char* end = nullptr;
    const double s = std::strtod(r.out.c_str(), &end);
    if (end == r.out.c_str() || !(s > 0)) die("curl gave no transfer time: " + r.out);
    return s;
}

} // namespace

int main() {
    TempDir dir;
    {
        std::vector<char> block(1 << 20);
        std::mt19937_64 rng(7);
        for (auto& c : block)
            c = static_cast<char>(rng());
        std::ofstream out(dir.path() / "blob.bin", std::ios::binary);
        for (std::uint64_t i = 0; i < FILE_SIZE / block.size(); ++i)
            out.write(block.data(), block.size());
    }
    // The mirror and both clients on one CPU: the mirror's threads inherit the CPU of the thread that
    // makes it, the curl tool that of the thread that starts it. A fetch then costs its whole work on one
    // CPU, and the ratio compares like with like. Left to the scheduler, the median moved 1.21-1.93 from
    // one run to the next; with the mirror on a CPU of its own, 1.63-2.60 in three runs minutes apart (our
    // side, bound by the copy between the two CPUs' caches, moved with where the host put those CPUs:
    // 3,000-6,000 MiB/s, the tool's 1,550-1,850); on one CPU, 1.43-1.49 in eight runs.
    bench::run_on(bench::pick_cpus().client);
    vorna::test::LoopbackMirror mirror(dir.path());
    const std::string url = mirror.url("blob.bin");
    HttpClient client;

    auto fetch_ranges = [&] {
        std::uint64_t got = 0;
        for (std::uint64_t off = 0; off < FILE_SIZE; off += RANGE) {
            HttpRequest req;
            req.url = url;
            req.range = ByteRange{off, std::min(FILE_SIZE, off + RANGE)};
            req.max_body = req.range->end - req.range->start;
            req.on_data = [](std::string_view) { return true; };
            auto r = client.perform(req);
            if (!r || r->status != 206) die("range fetch failed");
            got += r->body_bytes;
        }
        if (got != FILE_SIZE) die("short ranged fetch");
    };
    auto fetch_whole = [&] {
        HttpRequest req;
        req.url = url;
        req.on_data = [](std::string_view) { return true; };
        auto r = client.perform(req);
        if (!r || r->body_bytes != FILE_SIZE) die("whole fetch failed");
    };

    // Each round: both of our access patterns and the tool, ours first in every other round; the round's
    // ratio takes the slower of our two against the tool. A fetch takes ~0.15 s, and the host's CPU speed
    // moves within that (a round's ratio lands anywhere in 1.0-2.0), so short rounds, ~150 of them, for
    // a median that holds from run to run.
    std::vector<double> ranged, whole, curl;
    const auto ratio = bench::run_rounds(
        bench::RoundPlan{
            .min_rounds = 7, .max_rounds = 1001, .precision = 0.02, .budget = std::chrono::seconds(80)},
        [&](int round) {
            bench::alternate(
                round,
                [&] {
                    ranged.push_back(bench::seconds_of(fetch_ranges));
                    whole.push_back(bench::seconds_of(fetch_whole));
                },
                [&] { curl.push_back(run_curl(url)); });
            return curl.back() / std::max(ranged.back(), whole.back());
        });
    auto mibs = [](std::vector<double> seconds) {
        for (double& s : seconds)
            s = bench::mibps(FILE_SIZE, s);
        return bench::show(seconds, 0);
    };
    std::printf("MiB/s, median (min-max) of %zu rounds:\n", ratio.size());
    std::printf("launcher, 4 MiB ranges: %s\n", mibs(ranged).c_str());
    std::printf("launcher, whole file:   %s\n", mibs(whole).c_str());
    std::printf("curl tool, whole file:  %s\n", mibs(curl).c_str());
    std::printf("mirror connections: %llu (ranges reuse one)\n",
                static_cast<unsigned long long>(mirror.connections()));
    bench::summary("http-vs-curl", ratio, GOAL);
    return 0;
}
