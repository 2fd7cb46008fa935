// Memory: resident memory after start (the page loaded and the home view drawn from its first status,
// then a moment to settle), the median of several starts, for a returning player (a full signed cached
// catalogue of 40 add-ons, 12 news and 3 events, game folder, settings). The launcher side is its real window with the
// real page under a private Xvfb (loopback built-ins, never the shipped program); the baseline,
// measured in the same run, is a minimal GTK window with an empty WebKitGTK web view. Both are read
// from /proc: VmRSS of the program itself (the ratio, goal at most 1.2), and the sums of VmRSS and
// of Pss with WebKit's web and network processes. The harness shows the application layer alone.
#include "gui_bench.hpp"
#include "remembered_data.hpp"
#include "temp_dir.hpp"

#include <set>

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "memory";
constexpr int RUNS = 5;
constexpr double GOAL = 1.2;
constexpr std::chrono::milliseconds SETTLE{2000};

struct Side {
    std::vector<double> ui, rss, pss;
    std::set<std::string> helpers;
    void add(const StartFigures& f) {
        ui.push_back(static_cast<double>(f.ui_rss_kib));
        rss.push_back(static_cast<double>(f.total_rss_kib));
        pss.push_back(static_cast<double>(f.total_pss_kib));
        helpers.insert(f.helpers.begin(), f.helpers.end());
    }
};

void print_side(const char* label, const Side& s) {
    std::string names;
    for (const auto& n : s.helpers)
        names += (names.empty() ? "" : ", ") + n;
    std::printf("  %-9s own VmRSS %7.1f MiB | with helpers: VmRSS %7.1f MiB, Pss %7.1f MiB  (helpers: %s)\n",
                label, median(s.ui) / 1024, median(s.rss) / 1024, median(s.pss) / 1024,
                names.empty() ? "none" : names.c_str());
}

void run() {
    TempDir home;
    Xvfb x;
    const auto baseline_env = window_environment(home.path() / "baseline", x.display());
    const auto launcher_env = window_environment(home.path() / "launcher", x.display());
    const auto harness_env = harness_environment(home.path() / "harness");
    remember_a_player(home.path() / "launcher" / "config", home.path() / "launcher" / "game");
    remember_a_player(home.path() / "harness" / "config", home.path() / "harness" / "game");

    Side baseline, launcher, harness;
    for (int round = 0; round < RUNS; ++round) {
        const bool launcher_first = round % 2 == 0;
        StartFigures b, l;
        if (launcher_first)
            l = measure_window(VORNA_BENCH_LAUNCHER_WINDOW, launcher_env, "ready catalogue", SETTLE);
        b = measure_window(VORNA_BENCH_BASELINE_WINDOW, baseline_env, "ready", SETTLE);
        if (!launcher_first)
            l = measure_window(VORNA_BENCH_LAUNCHER_WINDOW, launcher_env, "ready catalogue", SETTLE);
        StartFigures h = measure_harness(VORNA_BENCH_HARNESS, harness_env, true, SETTLE);
        std::printf(
            "run %d: own VmRSS baseline %ld KiB, launcher window %ld KiB, harness %ld KiB; with helpers: "
            "baseline %ld KiB (Pss %ld), launcher %ld KiB (Pss %ld)\n",
            round + 1, b.ui_rss_kib, l.ui_rss_kib, h.ui_rss_kib, b.total_rss_kib, b.total_pss_kib,
            l.total_rss_kib, l.total_pss_kib);
        baseline.add(b);
        launcher.add(l);
        harness.add(h);
    }
    std::printf("median of %d starts, %lld ms after the first drawing:\n", RUNS,
                static_cast<long long>(SETTLE.count()));
    print_side("baseline", baseline);
    print_side("launcher", launcher);
    print_side("harness", harness);
    std::printf("ratio with helpers (launcher / baseline): VmRSS %.3f, Pss %.3f\n",
                median(launcher.rss) / median(baseline.rss), median(launcher.pss) / median(baseline.pss));
    summary(NAME, median(launcher.ui) / median(baseline.ui), GOAL, "lower");
}

} // namespace

int main() {
    return run_bench(NAME, run);
}
