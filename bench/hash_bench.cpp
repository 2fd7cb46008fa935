// The check pass: hash_file over a 1 GiB file (page cache warm) against OpenSSL's SHA-256 over the
// same bytes in memory, the limit a file hash can reach; both measured in every round.
#include "bench_util.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/sync/cache.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace vorna;

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::GIB;
    const auto buffer = bench::random_buffer(size, 7);
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorna-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path file = dir / "big.bin";
    int rc = 0;
    if (auto written =
            write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(buffer.data()), size));
        !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        rc = 1;
    } else {
        const Digest expected = sha256(buffer.data(), buffer.size());
        bool same = true;
        (void)hash_path(file); // warm the page cache
        auto rate = [&](double seconds) { return bench::gbps(size, seconds); };
        const bench::Paired p = bench::paired_rounds(
            // The ratio sits a few per cent over its goal, so its median is asked for to 2 % rather
            // than the default 5 % (which let two runs' medians differ by as much).
            bench::RoundPlan{
                .min_rounds = 15, .max_rounds = 61, .precision = 0.02, .budget = std::chrono::seconds(60)},
            [&] {
                return rate(bench::seconds_of([&] {
                    auto h = hash_path(file);
                    same = same && h && h->digest == expected && h->count == size;
                }));
            },
            [&] {
                return rate(bench::seconds_of([&] {
                    const Digest d = sha256(buffer.data(), buffer.size());
                    same = same && d == expected;
                }));
            });
        std::printf("hash: %zu bytes, digests %s\n", size, same ? "agree" : "DIFFER");
        std::printf("hash: GB/s, median (min-max) of %zu rounds: sha256 in memory %s, hash_file %s\n",
                    p.ratio.size(), bench::show(p.b).c_str(), bench::show(p.a).c_str());
        bench::summary("hash", p.ratio, 0.95);
        rc = same ? 0 : 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
