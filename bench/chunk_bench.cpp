// Chunks and digests a 1 GiB buffer of random data the way the rebuild chunks an old file (READ_BLOCK
// blocks through one Chunker) and compares the rate with OpenSSL's SHA-256 over the same buffer.
#include "bench_util.hpp"
#include "vorna/chunker.hpp"
#include "vorna/hash.hpp"

#include <cstdio>
#include <cstdlib>

using namespace vorna;

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::GIB;
    const int runs = 3;
    const auto buffer = bench::random_buffer(size);

    Digest sink{};
    const double sha_s = bench::best_seconds(runs, [&] { sink = sha256(buffer.data(), buffer.size()); });

    std::size_t chunk_count = 0;
    auto chunk_run = [&](Chunker::Threads threads) {
        Chunker chunker;
        chunker.threads = threads;
        for (std::size_t at = 0; at < buffer.size(); at += READ_BLOCK) {
            chunker_feed(chunker, std::span(buffer.data() + at, std::min(READ_BLOCK, buffer.size() - at)));
        }
        chunk_count = chunker_finish(chunker).size();
    };
    // For comparison: each way forced.
    const double single_s = bench::best_seconds(runs, [&] { chunk_run(Chunker::Threads::Caller); });
    const double helper_s = bench::best_seconds(runs, [&] { chunk_run(Chunker::Threads::Helper); });
    const double chunk_s = bench::best_seconds(runs, [&] { chunk_run(Chunker::Threads::Auto); });

    const double sha_rate = bench::gbps(size, sha_s);
    const double chunk_rate = bench::gbps(size, chunk_s);
    std::printf("chunk: %zu bytes, %zu chunks (mean %.0f bytes), digest %02x\n", size, chunk_count,
                static_cast<double>(size) / static_cast<double>(chunk_count ? chunk_count : 1), sink[0]);
    std::printf(
        "chunk: sha256 %.3f GB/s, chunk+digest %.3f GB/s (one thread %.3f GB/s, helper thread %.3f GB/s)\n",
        sha_rate, chunk_rate, bench::gbps(size, single_s), bench::gbps(size, helper_s));
    bench::summary("chunk", chunk_rate / sha_rate, 0.9);
    return 0;
}
