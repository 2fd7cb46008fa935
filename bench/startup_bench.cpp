// Start-up: from starting the program to the window drawn from the first status, warm (one discarded
// round first). The launcher side is its real window with the real page under a private Xvfb (loopback
// built-ins, never the shipped program), until the page has drawn the whole home view from its first
// get_status answer (a full catalogue: 40 add-ons, 12 news, 3 events); the baseline is a minimal GTK
// window with an empty WebKitGTK web view until a script call in it returned. The ratio (goal: at most
// 1.4) is taken on a returning player's start (signed cached catalogue, game folder, settings, and the
// web view's storage as a session leaves it) against the baseline started in the same round, the two in
// alternating order; the figure is the median of the per-round ratios. Both windows share everything up to
// their page's navigation (the program's start, GTK, the web view, WebKit's web process), which a faster
// WebKit shortens for both; what the launcher's page does after its navigation is its own cost. So a second
// figure is that cost alone: in each round, the launcher's time from its page's navigation to the drawing
// less the bare window's from its navigation to its script call, median in ms (its line comes before the
// ratio's). A first start (empty data folder) and the harness (the same start-up and command layer without a
// window: the plain start-up time of the application layer) are shown beside it, measured in the first
// rounds only.
#include "gui_bench.hpp"
#include "remembered_data.hpp"
#include "temp_dir.hpp"

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "startup";
constexpr const char* PAGE_NAME = "startup-page";
constexpr double GOAL = 1.4;
constexpr int SIDE_ROUNDS = 7;   // rounds that also start the cases shown beside the ratio
constexpr int SESSION_MS = 4000; // the warm-up's session: the web view writes its storage within it

struct Case {
    const char* name;
    const char* label;
    const char* program;
    std::vector<std::string> env;
    const char* ready; // the window's "ready" line; none for the harness
    bool with_catalogue;
    std::vector<double> ms;
    std::vector<double> page_ms; // the page's navigation to ready, in the measured rounds (windows only)

    // `stay`: how long the program runs on after it is ready (a session, which leaves its web view's
    // storage).
    double start(std::optional<std::chrono::milliseconds> stay = std::nullopt) const {
        return ready ? measure_window(program, env, ready, stay).ms
                     : measure_harness(program, env, with_catalogue, stay).ms;
    }
    // One measured start of a window, kept with its page's part.
    void measure() {
        const StartFigures f = measure_window(program, env, ready, std::nullopt, true);
        ms.push_back(f.ms);
        page_ms.push_back(f.page_ms);
    }
};

void run() {
    TempDir home;
    Xvfb x;
    const auto h = home.path();
    Case baseline{"baseline",
                  "baseline: GTK window, empty web view, one script call",
                  VORNA_BENCH_BASELINE_WINDOW,
                  window_environment(h / "baseline", x.display()),
                  "ready",
                  false,
                  {}};
    Case returning{"returning",
                   "launcher window, returning player",
                   VORNA_BENCH_LAUNCHER_WINDOW,
                   window_environment(h / "returning", x.display()),
                   "ready catalogue",
                   true,
                   {}};
    std::vector<Case> beside;
    beside.push_back({"first",
                      "launcher window, first start",
                      VORNA_BENCH_LAUNCHER_WINDOW,
                      window_environment(h / "first", x.display()),
                      "ready no-catalogue",
                      false,
                      {}});
    beside.push_back({"harness-returning",
                      "harness (no window), returning player",
                      VORNA_BENCH_HARNESS,
                      harness_environment(h / "harness-returning"),
                      nullptr,
                      true,
                      {}});
    beside.push_back({"harness-first",
                      "harness (no window), first start",
                      VORNA_BENCH_HARNESS,
                      harness_environment(h / "harness-first"),
                      nullptr,
                      false,
                      {}});
    remember_a_player(h / "returning" / "config", h / "returning" / "game");
    remember_a_player(h / "harness-returning" / "config", h / "harness-returning" / "game");

    // One discarded round warms the page cache and the font caches. Each window then stays open a few
    // seconds, as a player's session does, so that a returning player's start finds the web view's storage
    // that a session leaves (the page keeps there the date texts it drew, for instance).
    std::printf("warm-up:");
    for (const Case* c : {&baseline, &returning, &beside[0], &beside[1], &beside[2]})
        std::printf(" %.1f",
                    c->start(c->ready ? std::optional(std::chrono::milliseconds(SESSION_MS)) : std::nullopt));
    std::printf(" ms\n");

    // In each round the baseline and the returning player's start go back to back, in alternating order,
    // so that each side follows the other as often as itself; the cases beside them come after the pair.
    // The ratio sits near its goal, so the median is asked for to 2 % (in practice: the whole budget);
    // at the default 5 % one run stopped at 40 rounds, its median 4 % above the run before.
    const auto ratio = run_rounds(
        RoundPlan{.min_rounds = 15, .max_rounds = 61, .precision = 0.02, .budget = std::chrono::seconds(180)},
        [&](int round) {
            alternate(
                round, [&] { baseline.measure(); }, [&] { returning.measure(); });
            std::printf("run %d: baseline %.1f (page %.1f), returning %.1f (page %.1f)", round + 1,
                        baseline.ms.back(), baseline.page_ms.back(), returning.ms.back(),
                        returning.page_ms.back());
            if (round < SIDE_ROUNDS)
                for (Case& c : beside) {
                    c.ms.push_back(c.start());
                    std::printf(", %s %.1f", c.name, c.ms.back());
                }
            std::printf(" ms\n");
            return returning.ms.back() / baseline.ms.back();
        });
    std::printf(
        "warm starts, start to the first status drawn (the harness: answered), ms, median (min-max):\n");
    for (const Case* c : {&baseline, &returning, &beside[0], &beside[1], &beside[2]})
        std::printf("  %-56s %s over %zu starts\n", c->label, show(c->ms, 1).c_str(), c->ms.size());
    // The first starts against the baselines of the same rounds.
    std::printf("first start / baseline: %s\n", show(ratios(beside[0].ms, baseline.ms)).c_str());
    std::printf("from the page's navigation to ready, ms: baseline %s, returning player %s\n",
                show(baseline.page_ms, 1).c_str(), show(returning.page_ms, 1).c_str());
    std::vector<double> page_work;
    for (std::size_t i = 0; i < returning.page_ms.size(); ++i)
        page_work.push_back(returning.page_ms[i] - baseline.page_ms[i]);
    const Spread page = spread_of(page_work);
    std::printf("the launcher's page after its navigation (returning player less baseline), ms: %s\n",
                show(page, 1).c_str());
    std::printf("returning player / baseline: %s\n", show(ratio).c_str());
    // The page's own cost first, the ratio (the goal) last.
    std::printf("spread %s: %.1f-%.1f over %zu rounds\n", PAGE_NAME, page.min, page.max, page.rounds);
    std::printf("bench %s ms=%.1f better=lower\n", PAGE_NAME, page.median);
    summary(NAME, ratio, GOAL, "lower");
}

} // namespace

int main() {
    return run_bench(NAME, run);
}
