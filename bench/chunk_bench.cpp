// Chunks and digests a 1 GiB buffer of random data the way the rebuild chunks an old file (READ_BLOCK
// blocks through one Chunker) and compares the rate with OpenSSL's SHA-256 over the same buffer, both
// measured in every round.
#include "bench_util.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/hash.hpp"

#include <cstdio>
#include <cstdlib>

using namespace vorna;

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::GIB;
    const auto buffer = bench::random_buffer(size);

    Digest sink{};
    std::size_t chunk_count = 0;
    auto chunk_run = [&](Chunker::Threads threads) {
        Chunker chunker;
        chunker.threads = threads;
        for (std::size_t at = 0; at < buffer.size(); at += READ_BLOCK) {
            chunker_feed(chunker, std::span(buffer.data() + at, std::min(READ_BLOCK, buffer.size() - at)));
        }
        chunk_count = chunker_finish(chunker).size();
    };
    auto rate = [&](double seconds) { return bench::gbps(size, seconds); };
    const bench::Paired p = bench::paired_rounds(
        bench::RoundPlan{.min_rounds = 7, .budget = std::chrono::seconds(30)},
        [&] { return rate(bench::seconds_of([&] { chunk_run(Chunker::Threads::Auto); })); },
        [&] { return rate(bench::seconds_of([&] { sink = sha256(buffer.data(), buffer.size()); })); });
    // For comparison: each way forced.
    const bench::RoundPlan few{.min_rounds = 3, .max_rounds = 3};
    const auto single = bench::run_rounds(
        few, [&](int) { return rate(bench::seconds_of([&] { chunk_run(Chunker::Threads::Caller); })); });
    const auto helper = bench::run_rounds(
        few, [&](int) { return rate(bench::seconds_of([&] { chunk_run(Chunker::Threads::Helper); })); });

    std::printf("chunk: %zu bytes, %zu chunks (mean %.0f bytes), digest %02x\n", size, chunk_count,
                static_cast<double>(size) / static_cast<double>(chunk_count ? chunk_count : 1), sink[0]);
    std::printf("chunk: GB/s, median (min-max) of %zu rounds: sha256 %s, chunk+digest %s\n", p.ratio.size(),
                bench::show(p.b).c_str(), bench::show(p.a).c_str());
    std::printf("chunk: forced, %zu rounds: one thread %s GB/s, helper thread %s GB/s\n", single.size(),
                bench::show(single).c_str(), bench::show(helper).c_str());
    bench::summary("chunk", p.ratio, 0.9);
    return 0;
}
