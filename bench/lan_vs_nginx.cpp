// Serving a 128 MiB blob over loopback: the LAN file server against nginx serving the same file in the
// same run, both read by the launcher's own LAN client, one fetch of each per round. Prints the median of
// the per-round throughput ratios (LAN / nginx) with their spread.
#include "bench_util.hpp"
#include "vorna/hash.hpp"
#include "vorna/socket.hpp"
#include "vorna/sync/lan.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace vorna;

namespace {

constexpr std::uint64_t BLOB_SIZE = 128ull << 20;
constexpr double GOAL = 0.95;
const Ipv4Endpoint LOOPBACK{0x7f000001, 0};

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "bench lan-vs-nginx: %s\n", text.c_str());
    std::exit(1);
}

// A folder removed on exit, readable by nginx's unprivileged workers.
struct BenchDir {
    fs::path path;
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorna-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
        path = tmpl;
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Writes the blob (a random 1 MiB block repeated) and answers its digest text.
std::string write_blob(const fs::path& dir) {
    std::mt19937_64 rng(42);
    std::vector<char> block(1 << 20);
    for (auto& c : block)
        c = static_cast<char>(rng());
    fs::path tmp = dir / "blob.tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) die("cannot create the blob");
    Sha256 hash;
    for (std::uint64_t done = 0; done < BLOB_SIZE; done += block.size()) {
        block[0] = static_cast<char>(done >> 20); // no two blocks alike
        hash.update(block.data(), block.size());
        if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) die("cannot write the blob");
    }
    if (std::fclose(f) != 0) die("cannot write the blob");
    std::string hex = to_hex(hash.finish());
    fs::create_directories(dir / "root" / "blob");
    fs::rename(tmp, dir / "root" / "blob" / hex);
    for (const fs::path& p : {dir / "root", dir / "root" / "blob"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "root" / "blob" / hex, fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read);
    return hex;
}

std::uint16_t free_port() {
    auto fd = bind_tcp_listener(LOOPBACK).value();
    return local_endpoint(fd.get()).value().port;
}

struct Nginx {
    pid_t pid = -1;
    Ipv4Endpoint at;

    Nginx(const fs::path& dir, const fs::path& root) {
        const char* binary = nullptr;
        for (const char* c : {"/usr/sbin/nginx", "/usr/bin/nginx"})
            if (::access(c, X_OK) == 0) binary = c;
        if (!binary) die("nginx not found (Debian package nginx-light)");
        at = {LOOPBACK.addr, free_port()};
        fs::path conf = dir / "nginx.conf";
        auto at_dir = [&](const char* name) { return (dir / name).string(); };
        std::string text = "worker_processes 1;\ndaemon off;\n";
        text += "pid " + at_dir("nginx.pid") + ";\n";
        text += "error_log " + at_dir("nginx-error.log") + " error;\n";
        text += "events { worker_connections 64; }\n";
        text += "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n";
        text += "  default_type application/octet-stream;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            text += std::string("  ") + temp + "_temp_path " + at_dir(temp) + ";\n";
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(at.port) + ";\n";
        text += "    root " + root.string() + ";\n  }\n}\n";
        std::ofstream out(conf);
        out << text;
        out.close();
        std::string err_log = (dir / "nginx-error.log").string();
        std::vector<std::string> args = {binary, "-e", err_log, "-p", dir.string(), "-c", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, binary, nullptr, nullptr, argv.data(), environ) != 0)
            die("cannot start nginx");
        for (int i = 0; i < 200; ++i) {
            if (connect_tcp(at, std::chrono::milliseconds(100))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        die("nginx did not start; see " + err_log);
    }
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// One full fetch through the LAN client; answers MiB/s. With `verify` the body is hashed too.
double fetch_rate(const Ipv4Endpoint& peer, const std::string& hex, bool verify = false) {
    std::atomic<bool> cancel{false};
    Sha256 hash;
    std::uint64_t got = 0;
    auto start = std::chrono::steady_clock::now();
    bool ok = fetch_from_peers({peer}, hex, BLOB_SIZE,
                               [&](const char* data, std::size_t n) {
                                   if (verify) hash.update(data, n);
                                   got += n;
                                   return true;
                               },
                               cancel, {std::chrono::milliseconds(2000), std::chrono::milliseconds(30000)});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || got != BLOB_SIZE) die("fetch from " + peer.to_string() + " failed");
    if (verify && to_hex(hash.finish()) != hex) die("wrong content from " + peer.to_string());
    return bench::mibps(BLOB_SIZE, secs);
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

} // namespace

int main() {
    BenchDir dir;
    std::string hex = write_blob(dir.path);
    fs::path blob = dir.path / "root" / "blob" / hex;

    // The client on one CPU, both servers on another (`bench::Placement`): the LAN server's threads (its
    // acceptor and the thread it makes per connection) and nginx's processes inherit the CPU of the thread
    // that starts them.
    const bench::Placement cpus = bench::pick_cpus();
    bench::run_on(cpus.server);
    LAN_SHARE_ENABLED = true;
    auto lan =
        start_lan_sharing({LOOPBACK, LOOPBACK}, [&](std::string_view digest) -> std::optional<LanFile> {
            if (digest != hex) return std::nullopt;
            return LanFile{blob, BLOB_SIZE};
        });
    if (!lan->tcp_endpoint()) die("cannot bind the LAN file server");
    Nginx nginx(dir.path, dir.path / "root");
    bench::run_on(cpus.client);

    // Warm-up (page cache) and a check that both serve the right bytes.
    fetch_rate(*lan->tcp_endpoint(), hex, true);
    fetch_rate(nginx.at, hex, true);

    // The speed the shared host gives its CPUs changes from one moment to the next (single fetches of
    // either server run 2,300-5,400 MiB/s), and a round's ratio only cancels what stays put while it
    // lasts. So a round is short (a fetch takes ~50 ms) and there are many: with 1 GiB fetches and up to
    // 121 rounds the median moved 0.95-1.05 between runs; with these, nine runs gave 0.97-1.01.
    const bench::Paired p = bench::paired_rounds(
        bench::RoundPlan{
            .min_rounds = 41, .max_rounds = 2001, .precision = 0.02, .budget = std::chrono::seconds(60)},
        [&] { return fetch_rate(*lan->tcp_endpoint(), hex); }, [&] { return fetch_rate(nginx.at, hex); });
    std::printf("blob: 128 MiB over 127.0.0.1, median (min-max) of %zu rounds; client on CPU %d, servers on "
                "CPU %d\n",
                p.ratio.size(), cpus.client, cpus.server);
    std::printf("lan file server: %s MiB/s\n", bench::show(p.a, 0).c_str());
    std::printf("nginx (sendfile on): %s MiB/s\n", bench::show(p.b, 0).c_str());
    std::printf("ratio, quartiles: %.3f %.3f %.3f\n", quantile(p.ratio, 0.25), bench::median(p.ratio),
                quantile(p.ratio, 0.75));
    bench::summary("lan-vs-nginx", p.ratio, GOAL);
    return 0;
}
