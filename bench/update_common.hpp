#pragma once
// Shared harness of the update benchmarks: two scenarios over the loopback test mirror,
//   edit  — a 256 MiB file of which 80 small scattered pieces changed (overwrites, insertions and
//           deletions), updated from the installed old version;
//   fresh — a 1 GiB file installed into an empty game folder;
// and three ways to do each: the launcher's sync engine (`sync_component`, run in a child process of
// this program so that its peak memory is its own), zsync (Debian's client and its .zsync file made
// with zsyncmake, served by the same mirror), and the physical limit of the same work (cp of the old
// file to the new one, then OpenSSL SHA-256 of the result). Each way is one measured round
// (`*_round`); a benchmark pairs ours with another way in every round (bench_util.hpp).
#include "bench_util.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/sync/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorna::bench {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t EDIT_SIZE = 256 * MiB;
constexpr std::uint64_t FRESH_SIZE = 1024 * MiB;
constexpr int EDITS = 80;
const char* const FILE_PATH = "data/big.sga";

[[noreturn]] inline void die(const std::string& text) {
    std::fprintf(stderr, "bench: %s\n", text.c_str());
    std::exit(1);
}

struct BenchDir {
    fs::path path;
    BenchDir() {
        std::string tmpl = (fs::temp_directory_path() / "vorna-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
        path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// SplitMix64 stream of incompressible bytes.
struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    void fill(char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t v = next();
            std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
        }
    }
};

struct Out {
    std::FILE* f;
    explicit Out(const fs::path& p) : f(std::fopen(p.c_str(), "wb")) {
        if (!f) die("cannot create " + p.string());
    }
    void write(const char* p, std::size_t n) {
        if (n && std::fwrite(p, 1, n, f) != n) die("write failed");
    }
    ~Out() {
        if (std::fclose(f) != 0) die("close failed");
    }
};

inline void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
    Random rng(seed);
    std::vector<char> block(4 * MiB);
    Out out(p);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        rng.fill(block.data(), n);
        out.write(block.data(), n);
    }
}

// The new version: the old file with EDITS small edits at scattered places (60 overwrites, 10
// insertions and 10 deletions of 1 to 100 bytes), streamed.
inline void write_edited_copy(const fs::path& from, const fs::path& to, std::uint64_t seed) {
    struct Edit {
        std::uint64_t at;
        int kind; // 0 overwrite, 1 insert, 2 delete
        std::size_t len;
    };
    Random rng(seed);
    const std::uint64_t size = fs::file_size(from);
    std::vector<Edit> edits;
    for (int i = 0; i < EDITS; ++i)
        edits.push_back({rng.next() % (size - 200), i < 60 ? 0 : (i < 70 ? 1 : 2), 1 + rng.next() % 100});
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) die("cannot open " + from.string());
    Out out(to);
    std::vector<char> buf(4 * MiB);
    std::uint64_t pos = 0;
    auto copy_to = [&](std::uint64_t end) {
        while (pos < end) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - pos));
            if (::pread(in, buf.data(), n, static_cast<off_t>(pos)) != static_cast<ssize_t>(n))
                die("read failed");
            out.write(buf.data(), n);
            pos += n;
        }
    };
    char noise[128];
    for (const Edit& e : edits) {
        if (e.at < pos) continue; // overlapping edit: skip
        copy_to(e.at);
        if (e.kind != 2) { // overwrite or insert: new bytes
            rng.fill(noise, e.len);
            out.write(noise, e.len);
        }
        if (e.kind != 1) pos += e.len; // overwrite or delete: old bytes dropped
    }
    copy_to(size);
    ::close(in);
}

// The maker's record of a file: digest and chunks, streamed.
inline ManifestFile describe(const fs::path& p, std::string path) {
    ManifestFile f;
    f.path = std::move(path);
    f.size = fs::file_size(p);
    auto hashed = hash_path(p);
    if (!hashed) die(hashed.error());
    f.digest = hashed->digest;
    auto chunks = chunk_file(p);
    if (!chunks) die(chunks.error());
    f.chunks = std::move(*chunks);
    return f;
}

inline void copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
        die("copy failed: " + ec.message());
}

struct RunResult {
    double seconds = 0;
    long peak_rss_kib = 0; // the kernel's figure: at least this benchmark's own peak when it spawned
    std::string out;       // the child's standard output
};

// Runs a program, collecting its standard output, wall time and peak resident memory.
inline RunResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    RunResult r;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait failed");
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed: " + r.out);
    return r;
}

// One sync of the mod in GAME_DIR to the manifest in MANIFEST_FILE from the mirror at MIRROR_URL (no
// LAN, no cache limit); prints the bytes downloaded and reused as one line and answers where the time went.
inline SyncTimings sync_once(const char* game_dir, const char* manifest_file, const char* mirror) {
    auto bytes = read_file(manifest_file);
    if (!bytes) die(bytes.error());
    auto manifest = parse_component_manifest(*bytes);
    if (!manifest) die(manifest.error());
    LAN_SHARE_ENABLED = false;
    Downloader d = build_downloader({mirror});
    SyncOptions o;
    o.channel = "stable";
    o.cache_limit = 1ull << 40;
    o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
    SyncTimings spent;
    o.timings = &spent;
    auto r = sync_component(main_state_location(game_dir), d, *manifest, o, {});
    if (!r) die(fmt_core_error(r.error()));
    std::printf("%" PRIu64 " %" PRIu64 "\n", r->downloaded, r->reused);
    return spent;
}

// Child mode: "--sync GAME_DIR MANIFEST_FILE MIRROR_URL" runs one sync and prints three lines: bytes
// downloaded and reused, where the time went, and its peak resident memory in KiB.
inline int sync_child(int argc, char** argv) {
    if (argc != 5) return 2;
    const SyncTimings spent = sync_once(argv[2], argv[3], argv[4]);
    const SyncTimings& rb = spent;
    std::printf("old-file chunking %.3f s, fetching %.3f s, copying %.3f s, writing %.3f s, hashing %.3f s "
                "(waited %.3f s), "
                "verifying %.3f s, replacing %.3f s, state write %.3f s, checking %.3f s, trim %.3f s\n",
                rb.chunking, rb.fetching, rb.copying, rb.writing, rb.hashing, rb.hash_wait, spent.verifying,
                spent.replacing, spent.state_write, spent.checking, spent.trimming);
    // The kernel's peak for a spawned child (ru_maxrss) includes its spawner's peak at the time of
    // the exec; the peak of this program image alone is its VmHWM.
    long peak_kib = 0;
    if (auto status = read_file("/proc/self/status")) {
        if (auto at = status->find("VmHWM:"); at != std::string::npos)
            peak_kib = std::strtol(status->c_str() + at + 6, nullptr, 10);
    }
    std::printf("%ld\n", peak_kib);
    return 0;
}

// One scenario, set up once; each method restores its own starting point before every round.
struct Scenario {
    std::string name;
    fs::path work;
    fs::path old_file; // empty for a fresh install
    fs::path new_file; // the new version, as the maker has it
    fs::path manifest_file;
    std::uint64_t manifest_bytes = 0;
    std::string blob; // "blobs/<hex>"
    std::string zsync_url;
    std::uint64_t zsync_bytes = 0; // size of the .zsync file
    ManifestFile old_record;
};

// What the rounds of one way saw besides their wall times.
struct Figures {
    std::uint64_t fetched = 0; // content bytes the mirror sent, control files included
    long peak_rss_kib = 0;     // the highest of the rounds
    std::vector<std::pair<double, std::string>> breakdowns; // ours: where each round's time went

    // The breakdown of the median round.
    std::string breakdown() const {
        auto sorted = breakdowns;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? std::string() : sorted[sorted.size() / 2].second;
    }
};

// Line `n` (from 0) of a child's output.
inline std::string output_line(const std::string& out, int n) {
    std::size_t at = 0;
    for (; n > 0 && at != std::string::npos; --n) {
        at = out.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= out.size()) return {};
    return out.substr(at, out.find('\n', at) - at);
}

class Harness {
  public:
    BenchDir dir;
    fs::path served = dir.path / "served";
    std::unique_ptr<vorna::test::LoopbackMirror> mirror;
    std::string self;

    explicit Harness(std::string self_path) : self(std::move(self_path)) {
        fs::create_directories(served / "blobs");
        mirror = std::make_unique<vorna::test::LoopbackMirror>(served);
    }

    Scenario make_edit() {
        Scenario s;
        s.name = "edit";
        s.work = dir.path / "edit";
        fs::create_directories(s.work);
        s.old_file = s.work / "old.bin";
        s.new_file = s.work / "new.bin";
        write_random_file(s.old_file, EDIT_SIZE, 1);
        write_edited_copy(s.old_file, s.new_file, 2);
        s.old_record = describe(s.old_file, FILE_PATH);
        publish(s);
        return s;
    }

    Scenario make_fresh() {
        Scenario s;
        s.name = "fresh";
        s.work = dir.path / "fresh";
        fs::create_directories(s.work);
        s.new_file = s.work / "new.bin";
        write_random_file(s.new_file, FRESH_SIZE, 3);
        publish(s);
        return s;
    }

    // Ours: the game folder holds the old version with its installed state; the sync runs in a child.
    // Answers the round's wall time.
    double ours_round(const Scenario& s, Figures& f) {
        const fs::path game = s.work / "game";
        std::error_code ec;
        fs::remove_all(game, ec);
        fs::create_directories(game);
        if (!s.old_file.empty()) {
            copy_into(s.old_file, join_relative(game, FILE_PATH));
            auto measured = file_size_mtime(join_relative(game, FILE_PATH)).value();
            State st{"1",
                     "stable",
                     {StateFile{FILE_PATH, measured.first, measured.second, to_hex(s.old_record.digest)}}};
            if (!write_state_file(main_state_location(game), st)) die("cannot write the state");
        }
        ::sync();
        const std::uint64_t before = mirror->body_bytes_sent();
        RunResult r = run({self, "--sync", game.string(), s.manifest_file.string(), mirror->base_url()});
        f.fetched = mirror->body_bytes_sent() - before + s.manifest_bytes;
        f.peak_rss_kib = std::max(f.peak_rss_kib, std::strtol(output_line(r.out, 2).c_str(), nullptr, 10));
        f.breakdowns.emplace_back(r.seconds, output_line(r.out, 1));
        check_result(join_relative(game, FILE_PATH), s);
        return r.seconds;
    }

    // zsync: the old file as its input, the new file as its output, the control file from the mirror.
    double zsync_round(const Scenario& s, Figures& f) {
        const fs::path z = s.work / "zsync";
        std::error_code ec;
        fs::remove_all(z, ec);
        fs::create_directories(z);
        std::vector<std::string> args = {"zsync", "-q"};
        if (!s.old_file.empty()) {
            copy_into(s.old_file, z / "old.bin");
            args.insert(args.end(), {"-i", "old.bin"});
        }
        args.insert(args.end(), {"-o", "new.bin", s.zsync_url});
        ::sync();
        const std::uint64_t before = mirror->body_bytes_sent();
        RunResult r = run(args, z);
        f.fetched = mirror->body_bytes_sent() - before;
        f.peak_rss_kib = std::max(f.peak_rss_kib, r.peak_rss_kib);
        check_result(z / "new.bin", s);
        fs::remove_all(z, ec);
        return r.seconds;
    }

    // The physical limit of the same work: read the old file (the blob for a fresh install) and write
    // the new one (cp), then hash the result with OpenSSL's SHA-256.
    double limit_round(const Scenario& s, Figures&) {
        const fs::path from = s.old_file.empty() ? served / s.blob : s.old_file;
        const fs::path out = s.work / "limit.bin";
        std::error_code ec;
        fs::remove(out, ec);
        ::sync();
        const double seconds = seconds_of([&] {
            run({"cp", from.string(), out.string()});
            auto hashed = hash_path(out);
            if (!hashed) die(hashed.error());
        });
        fs::remove(out, ec);
        return seconds;
    }

  private:
    void publish(Scenario& s) {
        ManifestFile rec = describe(s.new_file, FILE_PATH);
        s.blob = blob_path(rec.digest);
        fs::rename(s.new_file, served / s.blob);
        s.new_file = served / s.blob;
        ComponentManifest m{"2", {rec}};
        const std::string bytes = serialize_manifest(m);
        s.manifest_file = s.work / "2.manifest";
        if (!write_file_atomic(s.manifest_file, bytes)) die("cannot write the manifest");
        s.manifest_bytes = bytes.size();
        const fs::path control = served / (s.name + ".zsync");
        run({"zsyncmake", "-o", control.string(), "-u", mirror->url(s.blob), s.new_file.string()});
        s.zsync_url = mirror->url(s.name + ".zsync");
        s.zsync_bytes = fs::file_size(control);
        expected_digest_[s.name] = rec.digest;
    }

    void check_result(const fs::path& p, const Scenario& s) {
        auto hashed = hash_path(p);
        if (!hashed || hashed->digest != expected_digest_.at(s.name)) die("wrong result in " + p.string());
    }

    std::map<std::string, Digest> expected_digest_;
};

// One scenario's rounds: ours against another way, paired in every round.
struct Comparison {
    Scenario scenario;
    Figures ours, other;
    Paired seconds; // a: ours, b: the other way, ratio: ours / other
};

// Runs the two scenarios ("edit" or "fresh" as `only` runs that one alone, while working on it), ours
// paired in every round with `other` (a Harness member: zsync_round or limit_round), hands each
// scenario's figures to `report`, and answers the per-round ratios of the scenario whose median ratio is
// the worst (highest).
template <class Report>
std::vector<double> compare_scenarios(Harness& h, const std::string& only,
                                      double (Harness::*other)(const Scenario&, Figures&), Report report) {
    std::vector<double> worst;
    for (const char* name : {"edit", "fresh"}) {
        if (!only.empty() && only != name) continue;
        const bool edit = std::string(name) == "edit";
        Comparison c;
        c.scenario = edit ? h.make_edit() : h.make_fresh();
        // Rounds over a minute or more: zsync's time follows the single-core speed a shared host gives
        // (which differs between cores and drifts over tens of seconds) while ours hardly does, so a
        // short run of rounds caught one state of the host and its median with it. The edit's rounds
        // are short: it takes more of them for the same window.
        c.seconds = paired_rounds(
            RoundPlan{.min_rounds = edit ? 15 : 7, .budget = std::chrono::seconds(90)},
            [&] { return h.ours_round(c.scenario, c.ours); },
            [&] { return (h.*other)(c.scenario, c.other); });
        report(c);
        if (worst.empty() || median(c.seconds.ratio) > median(worst)) worst = c.seconds.ratio;
    }
    return worst;
}

inline std::string mib(std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(bytes) / MiB);
    return buf;
}

} // namespace vorna::bench
