// The first opening of each view: the launcher's real window with the real page (loopback built-ins, never
// the shipped program) under a private Xvfb, a returning player's data folder, and the fake online service of
// this process with a chat history (2,000 messages unless --history says otherwise). Each round starts a new
// window, lets it settle after its first drawing, then opens every header view and every settings panel once,
// as a player clicks them: the time from the click to the second frame after it (the view drawn and shown).
// WebKit styles, lays out and paints a view's elements the first time it shows them, and its compositor sets
// up what they need (the window runs as shipped, compositing on: on this machine through Mesa's software
// renderer); later openings reuse that work. The figure is the slowest first opening of a round against the
// limit of 300 ms (goal at most 1), the median of the rounds.
//
//   bench_view_open [--rounds N] [--history MESSAGES] [--prepare SCRIPT_FILE]
//
// --prepare runs the file's page script (the body of an async function, without line comments) before the
// openings: the page in another state than the returning player's first one.
#include "player_window.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "view-open";
constexpr double LIMIT_MS = 300;

// Opens every view and settings panel once from the home view; answers {"view": ms, ...}.
constexpr const char* OPEN_EVERY_VIEW = R"JS(
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const tab = (v) => document.querySelector(`header .tab[data-view="${v}"]`);
  const out = {};
  const open = async (name, el) => { const t0 = performance.now(); el.click(); await frames(); out[name] = performance.now() - t0; };
  await frames();
  for (const v of ['addons', 'rooms', 'settings']) {
    await open(v, tab(v));
    if (v !== 'settings') { tab('home').click(); await frames(); }
  }
  for (const b of [...document.querySelectorAll('.set-tab')].slice(1)) await open('settings/' + b.dataset.set, b);
  tab('home').click(); await frames();
  return JSON.stringify(out);)JS";

// Runs a page script in the window; its answer.
std::string eval(PlayerWindow& w, const std::string& script) {
    auto answer = w.eval(script);
    if (!answer) die("the page did not answer");
    return *answer;
}

std::map<std::string, double> one_round(int history, const std::string& prepare) {
    PlayerWindow w(history);
    // The start-up's own work (the refresh, the first reads) done, as when a player reaches for a tab.
    sleep_for(std::chrono::seconds(4));
    if (!prepare.empty()) std::printf("prepared: %s\n", eval(w, prepare).c_str());
    const std::string answer = eval(w, OPEN_EVERY_VIEW);
    const auto figures = nlohmann::json::parse(answer, nullptr, false);
    if (!figures.is_object() || figures.empty()) die("the page answered " + answer);
    std::map<std::string, double> out;
    for (const auto& [view, ms] : figures.items())
        out[view] = ms.get<double>();
    return out;
}

void run(int rounds, int history, const std::string& prepare) {
    std::vector<double> slowest;
    std::map<std::string, std::vector<double>> each;
    for (int r = 0; r < rounds; ++r) {
        const auto round = one_round(history, prepare);
        double worst = 0;
        std::string line;
        for (const auto& [view, ms] : round) {
            each[view].push_back(ms);
            worst = std::max(worst, ms);
            line += " " + view + "=" + std::to_string(static_cast<long>(ms));
        }
        slowest.push_back(worst / LIMIT_MS);
        std::printf("round %d: first openings (ms):%s\n", r + 1, line.c_str());
        std::fflush(stdout);
    }
    for (const auto& [view, ms] : each)
        std::printf("%-18s median %.0f ms (%.0f-%.0f)\n", view.c_str(), median(ms), spread_of(ms).min,
                    spread_of(ms).max);
    summary(NAME, slowest, 1.0, "lower");
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    int history = 2000;
    std::string prepare;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--prepare") {
            std::ifstream in(argv[i + 1]);
            prepare.assign(std::istreambuf_iterator<char>(in), {});
            if (prepare.empty()) return 2;
        } else if (name == "--rounds" && value > 0) {
            rounds = value;
        } else if (name == "--history" && value >= 0) {
            history = value;
        } else {
            std::fprintf(
                stderr, "usage: bench_view_open [--rounds N] [--history MESSAGES] [--prepare SCRIPT_FILE]\n");
            return 2;
        }
    }
    return run_bench(NAME, [&] { run(rounds, history, prepare); });
}
