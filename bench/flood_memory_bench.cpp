// Memory after a flood: the launcher's real window with the real page (loopback built-ins, never the
// shipped program) under a private Xvfb, its online service the fake one in this process with a long chat
// history. Once the window is up and its event stream open, the service floods it twice for two minutes:
// 100 chat messages and 1,000 presence events a second. The launcher's own resident memory (VmRSS) is read
// before the first flood, every second during each flood, and a minute after each; the allocator's figures
// beside it show whether what stays is held by the program or merely kept free. The figure is the most that
// stayed after any flood over the limit of 20 MiB (goal at most 1): a flood may cost memory while it runs,
// but a minute later the launcher is back within 20 MiB of where it started, however many floods came.
//
//   bench_flood_memory [--floods N] [--flood-seconds S] [--after-seconds S] [--slow-page MICROSECONDS]
//
// --slow-page makes the page spend that much longer on each community event, so that it falls behind and
// the events wait in the launcher's queue (past its limits, as a "c_gap").
#include "fake_online_service.hpp"
#include "gui_bench.hpp"
#include "remembered_data.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <stop_token>
#include <thread>

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "flood-memory";
constexpr double LIMIT_MIB = 20;
constexpr int CHAT_RATE = 100;      // messages a second
constexpr int PRESENCE_RATE = 1000; // presence events a second
constexpr int HISTORY = 3000;       // messages in the common room before the floods

struct Options {
    int floods = 2;
    int flood_seconds = 120;
    int after_seconds = 60;
    int slow_page_us = 0;
};

double mib(long kib) {
    return static_cast<double>(kib) / 1024;
}

// A presence event as the service sends one: players cycle through looking for a game, the launcher
// open and a match, so that the Online block's lists keep changing without growing past 500 players.
std::string presence_event(long i) {
    static constexpr const char* RACES[] = {"space_marines", "eldar", "orks", "tyranids"};
    const long player = i % 500;
    nlohmann::json d = {{"steam", std::to_string(76561198100000000LL + player)}};
    switch ((i / 500) % 3) {
    case 0:
        d["group"] = "searching";
        d["mode"] = "1v1";
        d["race"] = RACES[i % 4];
        d["since"] = 1700000000 + i;
        break;
    case 1:
        d["group"] = "launcher";
        d["state"] = "menu";
        break;
    default:
        d["group"] = "ingame";
        break;
    }
    return "event: presence\ndata: " + d.dump() + "\n\n";
}

// A chat message as players write them.
nlohmann::json chat_message(long i) {
    return {{"avatar", "http://127.0.0.1:9/avatars/" + std::to_string(i % 50) + ".jpg"},
            {"name", "Player " + std::to_string(i % 50)},
            {"steam", std::to_string(76561198000000000LL + i % 50)},
            {"text", "message " + std::to_string(i) + (i % 9 == 0 ? " for @Player 7" : "")},
            {"ts", 1700000000 + i / CHAT_RATE}};
}

// One flood, paced by the clock in steps of 10 ms: each step one chat message (kept in the room's history
// and sent to the stream) and ten presence events. Ends early when asked to stop.
void flood(vorna::test::FakeOnlineService& service, int seconds, std::stop_token stop) {
    static_assert(CHAT_RATE == 100 && PRESENCE_RATE == 10 * CHAT_RATE);
    const auto start = Clock::now();
    for (long step = 0; step < 100L * seconds && !stop.stop_requested() && !g_interrupted; ++step) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * step));
        (void)service.add_message("all", chat_message(step));
        std::string presence;
        for (long k = 10 * step; k < 10 * step + 10; ++k)
            presence += presence_event(k);
        service.stream_push(presence);
    }
}

// "in_use=... free=... mapped=... arenas=..." from the window, or "" when it did not answer.
std::string malloc_figures(Child& window) {
    window.write("malloc\n");
    auto line = window.read_line_starting("malloc ", std::chrono::seconds(30));
    return line ? line->substr(7) : std::string();
}

long own_rss(Child& window) {
    auto kib = rss_kib(window.pid());
    if (!kib) die("the launcher window ended");
    return *kib;
}

void run(const Options& o) {
    TempDir home;
    Xvfb x;
    const auto env = window_environment(home.path(), x.display());
    remember_a_player(home.path() / "config", home.path() / "game");
    vorna::test::FakeOnlineService service;
    service.serve_stream();
    (void)service.seed_room("all", HISTORY);

    std::vector<std::string> args = {VORNA_BENCH_LAUNCHER_WINDOW, "--server", service.base_url()};
    if (o.slow_page_us > 0) args.insert(args.end(), {"--slow-page", std::to_string(o.slow_page_us)});
    Child window(args, env);
    auto ready = window.read_line_starting("ready", std::chrono::seconds(90));
    if (!ready || *ready != "ready catalogue")
        die("the launcher window did not report ready with its catalogue");
    if (!service.wait_streams_open(1, std::chrono::seconds(60))) die("the launcher opened no event stream");
    // The page's start-up work (history, snapshot, pictures) done.
    sleep_for(std::chrono::seconds(10));
    const long before = own_rss(window);
    std::printf("before the floods: VmRSS %.1f MiB; malloc %s\n", mib(before),
                malloc_figures(window).c_str());
    std::fflush(stdout);

    std::vector<double> kept;
    for (int f = 0; f < o.floods; ++f) {
        std::atomic<bool> flooding{true};
        long peak = 0;
        {
            std::jthread sender([&](std::stop_token stop) {
                flood(service, o.flood_seconds, stop);
                flooding = false;
            });
            while (flooding) {
                sleep_for(std::chrono::seconds(1));
                peak = std::max(peak, own_rss(window));
            }
        }
        const std::string at_end = malloc_figures(window);
        sleep_for(std::chrono::seconds(o.after_seconds));
        const long after = own_rss(window);
        kept.push_back(mib(after - before));
        std::printf("flood %d (%d s): VmRSS at most %.1f MiB during it (malloc at its end %s); %d s after it "
                    "%.1f MiB, %+.1f MiB from the start; malloc %s\n",
                    f + 1, o.flood_seconds, mib(peak), at_end.c_str(), o.after_seconds, mib(after),
                    mib(after - before), malloc_figures(window).c_str());
        std::fflush(stdout);
        if (service.streams_open() != 1)
            die("the launcher's event stream did not stay open through the flood");
    }
    const double worst = *std::max_element(kept.begin(), kept.end());
    std::printf("most kept after a flood: %.1f MiB (limit %.0f MiB)\n", worst, LIMIT_MIB);
    // The worst flood, not the median: every flood must end within the limit.
    const Spread each = spread_of(kept);
    std::printf("spread %s: %.3f-%.3f over %zu floods\n", NAME, each.min / LIMIT_MIB, each.max / LIMIT_MIB,
                each.rounds);
    std::printf("bench %s ratio=%.3f goal=1.00 better=lower\n", NAME, worst / LIMIT_MIB);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--floods" && value > 0)
            o.floods = value;
        else if (name == "--flood-seconds" && value > 0)
            o.flood_seconds = value;
        else if (name == "--after-seconds" && value >= 0)
            o.after_seconds = value;
        else if (name == "--slow-page" && value >= 0)
            o.slow_page_us = value;
        else {
            std::fprintf(stderr,
                         "usage: bench_flood_memory [--floods N] [--flood-seconds S] [--after-seconds S] "
                         "[--slow-page MICROSECONDS]\n");
            return 2;
        }
    }
    return run_bench(NAME, [&] { run(o); });
}
