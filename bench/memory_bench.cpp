// Memory: resident memory after start (the page loaded and the home view drawn from its first status,
// then a moment to settle), for a returning player (a full signed cached catalogue of 40 add-ons, 12
// news and 3 events, game folder, settings). The launcher side is its real window with the real page
// under a private Xvfb (loopback built-ins, never the shipped program); the baseline, started in the
// same round (the two in alternating order), is a minimal GTK window with an empty WebKitGTK web view.
// Both are read from /proc: VmRSS of the program itself (the ratio, median of the per-round ratios,
// goal at most 1.2), and the sums of VmRSS and of Pss with WebKit's web and network processes. The
// harness, measured in the first rounds, shows the application layer alone.
#include "gui_bench.hpp"
#include "remembered_data.hpp"
#include "temp_dir.hpp"

#include <set>

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "memory";
constexpr double GOAL = 1.2;
constexpr int HARNESS_ROUNDS = 5;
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

std::string mib(std::vector<double> kib) {
    for (double& v : kib)
        v /= 1024;
    return show(kib, 1);
}

void print_side(const char* label, const Side& s) {
    std::string names;
    for (const auto& n : s.helpers)
        names += (names.empty() ? "" : ", ") + n;
    std::printf("  %-9s own VmRSS %s MiB over %zu starts\n", label, mib(s.ui).c_str(), s.ui.size());
    std::printf("  %-9s with helpers: VmRSS %s MiB, Pss %s MiB (helpers: %s)\n", "", mib(s.rss).c_str(),
                mib(s.pss).c_str(), names.empty() ? "none" : names.c_str());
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
    const auto ratio = run_rounds(
        RoundPlan{.min_rounds = 7, .max_rounds = 21, .budget = std::chrono::seconds(60)}, [&](int round) {
            StartFigures b, l;
            alternate(
                round,
                [&] { b = measure_window(VORNA_BENCH_BASELINE_WINDOW, baseline_env, "ready", SETTLE); },
                [&] {
                    l = measure_window(VORNA_BENCH_LAUNCHER_WINDOW, launcher_env, "ready catalogue", SETTLE);
                });
            baseline.add(b);
            launcher.add(l);
            std::printf(
                "run %d: own VmRSS baseline %ld KiB, launcher window %ld KiB; with helpers: baseline %ld "
                "KiB (Pss %ld), launcher %ld KiB (Pss %ld)",
                round + 1, b.ui_rss_kib, l.ui_rss_kib, b.total_rss_kib, b.total_pss_kib, l.total_rss_kib,
                l.total_pss_kib);
            if (round < HARNESS_ROUNDS) {
                const StartFigures hf = measure_harness(VORNA_BENCH_HARNESS, harness_env, true, SETTLE);
                harness.add(hf);
                std::printf("; harness %ld KiB", hf.ui_rss_kib);
            }
            std::printf("\n");
            return static_cast<double>(l.ui_rss_kib) / static_cast<double>(b.ui_rss_kib);
        });
    std::printf("%lld ms after the first drawing, median (min-max):\n",
                static_cast<long long>(SETTLE.count()));
    print_side("baseline", baseline);
    print_side("launcher", launcher);
    print_side("harness", harness);
    std::printf("ratio with helpers (launcher / baseline): VmRSS %s, Pss %s\n",
                show(ratios(launcher.rss, baseline.rss)).c_str(),
                show(ratios(launcher.pss, baseline.pss)).c_str());
    summary(NAME, ratio, GOAL, "lower");
}

} // namespace

int main() {
    return run_bench(NAME, run);
}
