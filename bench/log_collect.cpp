// The log report over a game folder whose add-on log has grown to 2 GiB, beside a folder of small
// logs. Memory: the peak of a process that builds the report, against the same report over a 1 MiB
// add-on log (a report keeps the last 256 KiB of a text, so both should cost the same). Time: the
// report against reading the tails it keeps (the last 256 KiB of every file), the least a report of
// these files can read. Both are paired in rounds; each prints the median of the per-round ratios.
#include "bench_util.hpp"
#include "vorna/diag/log_report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace vorna;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t SMALL_LOGS = 30;

fs::path game_dir(const fs::path& tree) {
    return tree / "lib/steamapps/common/Dawn of War II - Retribution";
}

LogJob job_for(const fs::path& tree) {
    LogJob job;
    job.version = "2.0.0";
    job.channel = "stable";
    job.addon_lines = {"alpha: 1.0 (latest 1.0, installed 1.0, dll, injected)"};
    job.game_dir = game_dir(tree);
    return job;
}

LogPlaces places_for(const fs::path& tree) {
    LogPlaces places;
    places.data_dir = tree / "data";
    places.documents = tree / "docs";
    return places;
}

// A log of `size` bytes made of game-like lines.
bool write_log(const fs::path& path, std::uint64_t size) {
    std::string block;
    for (std::uint64_t n = 0; block.size() < (4u << 20); ++n)
        block += "[12:00:" + std::to_string(n % 60) + "] addon: frame " + std::to_string(n) +
                 " stats ok, units=" + std::to_string(n * 7 % 300) + " — состояние в норме\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    for (std::uint64_t written = 0; written < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
        if (std::fwrite(block.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        written += n;
    }
    return std::fclose(f) == 0;
}

bool make_tree(const fs::path& tree, std::uint64_t addon_log_size) {
    fs::path dlls = game_dir(tree) / "Vorna_DLLs";
    fs::path docs = tree / "docs/My Games/Dawn of War II - Retribution/logs";
    for (const auto& d : {dlls, docs, tree / "data"})
        fs::create_directories(d);
    if (!write_log(dlls / "Vorna_Addon.log", addon_log_size)) return false;
    for (std::uint64_t i = 0; i < SMALL_LOGS; ++i)
        if (!write_log(docs / ("session" + std::to_string(i) + ".log"), 2048 + i * 3000)) return false;
    return write_log(dlls / "Vorna_Addon.ini", 600);
}

// Reads the tail of each file that a report keeps (its last 256 KiB, or all of a smaller file) into
// memory of its own, as anything that gathers them must hold them.
std::uint64_t read_tails(const std::vector<fs::path>& files) {
    std::vector<std::string> tails;
    std::uint64_t total = 0;
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        off_t size = ::lseek(fd, 0, SEEK_END);
        std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), LOG_TEXT_TAIL);
        std::string& tail = tails.emplace_back(want, '\0');
        ssize_t n = ::pread(fd, tail.data(), want, size - static_cast<off_t>(want));
        if (n > 0) total += static_cast<std::uint64_t>(n);
        ::close(fd);
    }
    return total;
}

// Child mode: builds the report once and prints its peak memory (KiB) and the report's size.
int child(const fs::path& tree) {
    LogBundle bundle = collect_log_report(job_for(tree), places_for(tree));
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld %zu %u\n", ru.ru_maxrss, bundle.text.size(), bundle.file_count);
    return 0;
}

struct ChildResult {
    long peak_kib = -1;
    std::size_t report = 0;
    unsigned files = 0;
};

ChildResult run_child(const fs::path& tree) {
    ChildResult result;
    if (auto out = bench::run_self({"--child", tree.string()}))
        std::sscanf(out->c_str(), "%ld %zu %u", &result.peak_kib, &result.report, &result.files);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);

    std::string tmpl = (fs::temp_directory_path() / "log-collect-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const fs::path big = dir / "big";
    const fs::path small = dir / "small";
    int rc = 1;
    if (make_tree(big, 2 * bench::GIB) && make_tree(small, 1u << 20)) {
        // Memory: each report in a fresh process, the big and the small one in every round.
        ChildResult big_run, small_run;
        auto peak = [&](const fs::path& tree, ChildResult& keep) {
            keep = run_child(tree);
            if (keep.peak_kib <= 0) return -1.0;
            return static_cast<double>(keep.peak_kib);
        };
        const bench::Paired mem = bench::paired_rounds(
            bench::RoundPlan{.min_rounds = 7, .budget = std::chrono::seconds(20)},
            [&] { return peak(big, big_run); }, [&] { return peak(small, small_run); });
        const bool children_ok = std::all_of(mem.a.begin(), mem.a.end(), [](double v) { return v > 0; }) &&
                                 std::all_of(mem.b.begin(), mem.b.end(), [](double v) { return v > 0; });

        // Time: the report against reading the tails of the same files, page cache warm. A round takes
        // about a millisecond, so the median is asked for to 1 % (hundreds to thousands of rounds) rather
        // than the 5 % at which runs stopped after 40-160 rounds.
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(big))
            if (e.is_regular_file()) files.push_back(e.path());
        std::uint64_t tail_bytes = read_tails(files);
        LogBundle bundle;
        const bench::Paired time = bench::paired_rounds(
            bench::RoundPlan{
                .min_rounds = 21, .max_rounds = 5001, .precision = 0.01, .budget = std::chrono::seconds(20)},
            [&] {
                return bench::seconds_of([&] { bundle = collect_log_report(job_for(big), places_for(big)); });
            },
            [&] { return bench::seconds_of([&] { tail_bytes = read_tails(files); }); });

        if (children_ok && bundle.file_count == SMALL_LOGS + 2) {
            auto ms = [](std::vector<double> seconds) {
                for (double& s : seconds)
                    s *= 1e3;
                return bench::show(seconds);
            };
            std::printf("log-collect: %zu files, report %zu bytes (%u sections), tails %llu bytes\n",
                        files.size(), bundle.text.size(), bundle.file_count,
                        static_cast<unsigned long long>(tail_bytes));
            std::printf("log-collect: peak memory (KiB), median (min-max) of %zu rounds: with a 2 GiB add-on "
                        "log %s, with a 1 MiB one %s\n",
                        mem.ratio.size(), bench::show(mem.a, 0).c_str(), bench::show(mem.b, 0).c_str());
            std::printf(
                "log-collect: ms, median (min-max) of %zu rounds: report %s, reading the kept tails %s\n",
                time.ratio.size(), ms(time.a).c_str(), ms(time.b).c_str());
            bench::summary("log-collect-time", time.ratio, 2.0, "lower");
            bench::summary("log-collect", mem.ratio, 1.2, "lower");
            rc = 0;
        } else {
            std::fprintf(stderr, "log-collect: a report failed (last peaks %ld/%ld KiB, %u sections)\n",
                         big_run.peak_kib, small_run.peak_kib, bundle.file_count);
        }
    } else {
        std::fprintf(stderr, "log-collect: cannot write the test files in %s\n", dir.c_str());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
