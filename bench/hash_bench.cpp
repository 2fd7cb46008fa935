// The check pass: hash_file over a 1 GiB file (page cache warm) against OpenSSL's SHA-256
// over the same bytes in memory, the limit a file hash can reach.
#include "bench_util.hpp"
#include "vorna/cache.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace vorna;

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::GIB;
    const int runs = 3;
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
        Digest sink{};
        const double sha_s = bench::best_seconds(runs, [&] { sink = sha256(buffer.data(), buffer.size()); });
        bool same = true;
        (void)hash_path(file); // warm the page cache
        const double file_s = bench::best_seconds(runs, [&] {
            auto h = hash_path(file);
            same = same && h && h->digest == sink && h->count == size;
        });
        const double sha_rate = bench::gbps(size, sha_s);
        const double file_rate = bench::gbps(size, file_s);
        std::printf("hash: %zu bytes, digests %s\n", size, same ? "agree" : "DIFFER");
        std::printf("hash: sha256 in memory %.3f GB/s, hash_file %.3f GB/s\n", sha_rate, file_rate);
        bench::summary("hash", file_rate / sha_rate, 0.95);
        rc = same ? 0 : 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
