// Start-up: from starting the program to the window drawn from the first status, warm (one discarded
// round first), the median of several starts. The launcher side is its real window with the real page
// under a private Xvfb (loopback built-ins, never the shipped program), until the page has drawn the
// whole home view from its first get_status answer (a full catalogue: 40 add-ons, 12 news, 3 events);
// the baseline, measured in the same run, is a minimal GTK window with an
// empty WebKitGTK web view until a script call in it returned. The ratio (goal: at most 1.2) is
// taken on a returning player's start (signed cached catalogue, game folder, settings); a first
// start (empty data folder) is shown beside it. The harness (the same start-up and command layer
// without a window) gives the plain start-up time of the application layer.
#include "gui_bench.hpp"
#include "remembered_data.hpp"
#include "temp_dir.hpp"

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "startup";
constexpr int RUNS = 9;
constexpr double GOAL = 1.2;

struct Case {
    const char* label;
    const char* program;
    std::vector<std::string> env;
    const char* ready; // the window's "ready" line; none for the harness
    bool with_catalogue;
    std::vector<double> ms;
};

void run() {
    TempDir home;
    Xvfb x;
    const auto h = home.path();
    std::vector<Case> cases;
    cases.push_back({"baseline: GTK window, empty web view, one script call",
                     VORNA_BENCH_BASELINE_WINDOW,
                     window_environment(h / "baseline", x.display()),
                     "ready",
                     false,
                     {}});
    cases.push_back({"launcher window, returning player",
                     VORNA_BENCH_LAUNCHER_WINDOW,
                     window_environment(h / "returning", x.display()),
                     "ready catalogue",
                     true,
                     {}});
    cases.push_back({"launcher window, first start",
                     VORNA_BENCH_LAUNCHER_WINDOW,
                     window_environment(h / "first", x.display()),
                     "ready no-catalogue",
                     false,
                     {}});
    cases.push_back({"harness (no window), returning player",
                     VORNA_BENCH_HARNESS,
                     harness_environment(h / "harness-returning"),
                     nullptr,
                     true,
                     {}});
    cases.push_back({"harness (no window), first start",
                     VORNA_BENCH_HARNESS,
                     harness_environment(h / "harness-first"),
                     nullptr,
                     false,
                     {}});
    remember_a_player(h / "returning" / "config", h / "returning" / "game");
    remember_a_player(h / "harness-returning" / "config", h / "harness-returning" / "game");

    // One discarded round warms the page cache and the font caches; the order rotates per round, so that
    // every case takes every place in a round (within a round, each case still follows the one listed before it).
    for (int round = 0; round <= RUNS; ++round) {
        std::vector<double> ms(cases.size());
        for (size_t k = 0; k < cases.size(); ++k) {
            const size_t i = (round + k) % cases.size();
            Case& c = cases[i];
            ms[i] = c.ready ? measure_window(c.program, c.env, c.ready, std::nullopt).ms
                            : measure_harness(c.program, c.env, c.with_catalogue, std::nullopt).ms;
        }
        std::printf(round == 0 ? "warm-up:" : "run %d:", round);
        for (size_t i = 0; i < cases.size(); ++i)
            std::printf(" %.1f", ms[i]);
        std::printf(" ms\n");
        if (round > 0)
            for (size_t i = 0; i < cases.size(); ++i)
                cases[i].ms.push_back(ms[i]);
    }
    std::printf("median of %d warm starts, start to the first status drawn (the harness: answered):\n", RUNS);
    for (const auto& c : cases)
        std::printf("  %-56s %8.1f ms\n", c.label, median(c.ms));
    const double base = median(cases[0].ms);
    std::printf("first start / baseline: %.3f\n", median(cases[2].ms) / base);
    summary(NAME, median(cases[1].ms) / base, GOAL, "lower");
}

} // namespace

int main() {
    return run_bench(NAME, run);
}
