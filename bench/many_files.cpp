// A fresh install of many small files against curl fetching the same files one by one, in the same run
// and from the same loopback mirror: 10,000 files of 4 KiB in nested folders. Ours is the launcher's
// sync engine (`sync_component`, in a child process: the requests, writing, hashing, putting each file
// in place and the installed state); curl is one process fetching every blob over one kept-alive
// connection, writing each to a file. Both sides run in every round, in alternating order; the figure
// is the median of the per-round ratios (ours / curl), with their spread (bench_util's rounds).
#include "files_common.hpp"
#include "vorna/sync/cache.hpp"

using namespace vorna;
using namespace vorna::bench;

namespace {

constexpr std::size_t FILES = 10000;
constexpr std::size_t FILE_SIZE = 4096;
constexpr double GOAL = 1.5;

struct Setup {
    fs::path manifest_file;
    fs::path curl_config;
    fs::path curl_out;
    std::vector<Digest> digests;
};

Setup publish(Harness& h) {
    Setup s;
    ComponentManifest m;
    m.version = "1";
    std::string config;
    s.curl_out = h.dir.path / "curl-out";
    for (std::size_t i = 0; i < FILES; ++i) {
        const std::string content = file_content(i, FILE_SIZE);
        ManifestFile f = manifest_file_for(nested_path(i, FILES), content);
        write_whole(h.served / blob_path(f.digest), content);
        char name[32];
        std::snprintf(name, sizeof name, "%06zu", i);
        config += "url = \"" + h.mirror->url(blob_path(f.digest)) + "\"\n";
        config += "output = \"" + (s.curl_out / name).string() + "\"\n";
        s.digests.push_back(f.digest);
        m.files.push_back(std::move(f));
    }
    s.manifest_file = h.dir.path / "1.manifest";
    if (!write_file_atomic(s.manifest_file, serialize_manifest(m))) die("cannot write the manifest");
    s.curl_config = h.dir.path / "curl.config";
    if (!write_file_atomic(s.curl_config, config)) die("cannot write curl's list");
    return s;
}

void check_install(const fs::path& game, const Setup& s) {
    for (std::size_t i = 0; i < FILES; i += 97) {
        auto hashed = hash_path(join_relative(game, nested_path(i, FILES)));
        if (!hashed || hashed->digest != s.digests[i])
            die("wrong file in the install: " + nested_path(i, FILES));
    }
    if (load_state_file(main_state_location(game)).files.size() != FILES)
        die("the installed state is incomplete");
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sync") return sync_child(argc, argv);
    Harness h(fs::canonical("/proc/self/exe").string());
    std::printf("many-files: fresh install of %zu files of %zu bytes from the loopback mirror\n", FILES,
                FILE_SIZE);
    const Setup s = publish(h);

    std::vector<double> peaks;
    std::string breakdown;
    std::uint64_t ours_connections = 0, curl_connections = 0;
    auto run_ours = [&] {
        const fs::path game = h.dir.path / "game";
        std::error_code ec;
        fs::remove_all(game, ec);
        fs::create_directories(game);
        ::sync();
        const std::uint64_t before = h.mirror->connections();
        RunResult r = run({h.self, "--sync", game.string(), s.manifest_file.string(), h.mirror->base_url()});
        ours_connections = h.mirror->connections() - before;
        peaks.push_back(std::strtod(output_line(r.out, 2).c_str(), nullptr) / 1024.0);
        breakdown = output_line(r.out, 1);
        check_install(game, s);
        return r.seconds;
    };
    auto run_curl = [&] {
        std::error_code ec;
        fs::remove_all(s.curl_out, ec);
        fs::create_directories(s.curl_out);
        ::sync();
        const std::uint64_t before = h.mirror->connections();
        RunResult r = run({"curl", "-s", "-S", "-f", "--noproxy", "*", "-K", s.curl_config.string()});
        curl_connections = h.mirror->connections() - before;
        h.mirror->clear_requests();
        return r.seconds;
    };
    // A round takes ~4 s and its ratio lands anywhere in 0.8-1.3: the default minute gave 11-14 rounds,
    // and two runs' medians 1.148 and 1.010.
    const Paired p =
        paired_rounds(RoundPlan{.min_rounds = 15, .budget = std::chrono::seconds(150)}, run_ours, run_curl);
    std::printf("  ours : %s s  (%llu connection(s)), peak RSS %s MiB\n", show(p.a).c_str(),
                static_cast<unsigned long long>(ours_connections), show(peaks, 1).c_str());
    std::printf("  ours, where the time went (last round): %s\n", breakdown.c_str());
    std::printf("  curl : %s s  (%llu connection(s))\n", show(p.b).c_str(),
                static_cast<unsigned long long>(curl_connections));
    std::printf("  per file: ours %s ms, curl %s ms\n", show(scaled(p.a, 1000.0 / FILES)).c_str(),
                show(scaled(p.b, 1000.0 / FILES)).c_str());
    std::printf("  ratio ours / curl: %s (goal %.2f)\n", show(p.ratio).c_str(), GOAL);
    summary("many-files", p.ratio, GOAL, "lower");
    return 0;
}
