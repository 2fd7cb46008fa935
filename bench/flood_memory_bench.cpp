// Memory after a flood: the launcher's real window with the real page (loopback built-ins, never the
// shipped program, but WebKit's compositing on as shipped) under a private Xvfb, its online service the fake
// one in this process with a long chat history. Once the window is up and its event stream open, the service
// floods it twice for two minutes: 100 chat messages and 1,000 presence events a second. The resident memory
// (VmRSS) of the launcher and of WebKit's web process (which runs the page) is read before the first flood,
// every second during each flood, and a minute after each; the allocator's figures of the launcher show
// whether what it keeps is held by the program or merely kept free, the web process's figures what its memory
// is made of, and the page's drawn chat rows and elements whether the page went back to its bounded window.
// The figures are the most that stayed after any flood against a limit: launcher and web process together
// within 40 MiB of where they started (the main figure, goal at most 1), the launcher alone within 20 MiB. A
// flood may cost memory while it runs, but a minute later both are back, however many floods came.
//
//   bench_flood_memory [--floods N] [--flood-seconds S] [--after-seconds S] [--slow-page MICROSECONDS]
//
// --slow-page makes the page spend that much longer on each community event, so that it falls behind and
// the events wait in the launcher's queue (past its limits, as a "c_gap").
#include "player_window.hpp"

#include <atomic>
#include <stop_token>
#include <thread>

using namespace vorna::bench;

namespace {

constexpr const char* NAME = "flood-memory";
constexpr const char* NAME_LAUNCHER = "flood-memory-launcher";
constexpr double LIMIT_MIB = 40;          // launcher and web process
constexpr double LIMIT_LAUNCHER_MIB = 20; // the launcher alone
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

// WebKit's web process of the window (the one that runs the page); 0 when there is none.
std::vector<pid_t> web_processes(Child& window) {
    std::vector<pid_t> out;
    for (pid_t d : descendants(window.pid()))
        if (proc_name(d).starts_with("WebKitWebProces")) out.push_back(d);
    return out;
}

long web_rss(Child& window) {
    long kib = 0;
    for (pid_t d : web_processes(window))
        kib += rss_kib(d).value_or(0);
    return kib;
}

// What the web process's resident memory is made of: "anon=MiB file=MiB shmem=MiB".
std::string web_parts(Child& window) {
    long anon = 0, file = 0, shmem = 0;
    for (pid_t d : web_processes(window)) {
        const std::string status = "/proc/" + std::to_string(d) + "/status";
        anon += proc_kib(status, "RssAnon").value_or(0);
        file += proc_kib(status, "RssFile").value_or(0);
        shmem += proc_kib(status, "RssShmem").value_or(0);
    }
    char out[96];
    std::snprintf(out, sizeof out, "anon=%.1f file=%.1f shmem=%.1f", mib(anon), mib(file), mib(shmem));
    return out;
}

// The page's drawn chat rows and elements: "rows=N elements=N".
std::string page_figures(PlayerWindow& w) {
    return w
        .eval("return 'rows=' + document.querySelectorAll('#chMsgs .ch-m').length + ' elements=' + "
              "document.getElementsByTagName('*').length;",
              std::chrono::seconds(30))
        .value_or("(no answer)");
}

void run(const Options& o) {
    std::vector<std::string> extra;
    if (o.slow_page_us > 0) extra = {"--slow-page", std::to_string(o.slow_page_us)};
    PlayerWindow w(HISTORY, extra);
    Child& window = w.window();
    vorna::test::FakeOnlineService& service = w.service();
    if (!service.wait_streams_open(1, std::chrono::seconds(60))) die("the launcher opened no event stream");
    // The page's start-up work (history, snapshot, pictures) done.
    sleep_for(std::chrono::seconds(10));
    const long before = own_rss(window), web_before = web_rss(window);
    if (web_before == 0) die("no web process found under the launcher window");
    std::printf("before the floods: VmRSS launcher %.1f MiB, web process %.1f MiB (%s); malloc %s; page %s\n",
                mib(before), mib(web_before), web_parts(window).c_str(), malloc_figures(window).c_str(),
                page_figures(w).c_str());
    std::fflush(stdout);

    std::vector<double> kept, kept_launcher;
    for (int f = 0; f < o.floods; ++f) {
        std::atomic<bool> flooding{true};
        long peak = 0, web_peak = 0;
        {
            std::jthread sender([&](std::stop_token stop) {
                flood(service, o.flood_seconds, stop);
                flooding = false;
            });
            while (flooding) {
                sleep_for(std::chrono::seconds(1));
                peak = std::max(peak, own_rss(window));
                web_peak = std::max(web_peak, web_rss(window));
            }
        }
        const std::string at_end = malloc_figures(window);
        sleep_for(std::chrono::seconds(o.after_seconds));
        const long after = own_rss(window), web_after = web_rss(window);
        kept_launcher.push_back(mib(after - before));
        kept.push_back(mib(after - before + web_after - web_before));
        std::printf(
            "flood %d (%d s): during it VmRSS at most launcher %.1f MiB, web process %.1f MiB (malloc at "
            "its end %s); %d s after it launcher %.1f MiB (%+.1f), web process %.1f MiB (%+.1f; %s), "
            "together "
            "%+.1f MiB from the start; malloc %s; page %s\n",
            f + 1, o.flood_seconds, mib(peak), mib(web_peak), at_end.c_str(), o.after_seconds, mib(after),
            mib(after - before), mib(web_after), mib(web_after - web_before), web_parts(window).c_str(),
            kept.back(), malloc_figures(window).c_str(), page_figures(w).c_str());
        std::fflush(stdout);
        if (service.streams_open() != 1)
            die("the launcher's event stream did not stay open through the flood");
    }
    // The worst flood, not the median: every flood must end within the limit.
    const auto report = [](const char* name, const std::vector<double>& mibs, double limit) {
        const double worst = *std::max_element(mibs.begin(), mibs.end());
        std::printf("%s: most kept after a flood %.1f MiB (limit %.0f MiB)\n", name, worst, limit);
        const Spread each = spread_of(mibs);
        std::printf("spread %s: %.3f-%.3f over %zu floods\n", name, each.min / limit, each.max / limit,
                    each.rounds);
        std::printf("bench %s ratio=%.3f goal=1.00 better=lower\n", name, worst / limit);
    };
    report(NAME_LAUNCHER, kept_launcher, LIMIT_LAUNCHER_MIB);
    report(NAME, kept, LIMIT_MIB);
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
