// The Relic check against loopback stand-ins: game-server ports (listeners or closed ports) and the
// community API (a scripted HTTP server). Times come from a fake clock that the stand-ins move, so
// the thresholds are met exactly.
#include "loopback_mirror.hpp"
#include "netcheck_fakes.hpp"
#include "vorna/netcheck/relic.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vorna;
using vorna::test::ClosedPort;
using vorna::test::ScriptedHttp;
using vorna::test::TcpStandIn;

namespace {

using std::chrono::milliseconds;

struct Bench {
    // Nanoseconds since the start of the test. The counter is atomic and shared because the API's
    // handler moves it while the probe's clock callback reads it.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(0);
    std::vector<std::unique_ptr<TcpStandIn>> open;
    std::vector<std::unique_ptr<ClosedPort>> closed;
    std::map<std::string, std::int64_t> connect_ms; // fake duration of each endpoint's connection
    std::vector<std::string> lines;
    std::unique_ptr<ScriptedHttp> api;

    void advance(std::int64_t ms) { now->fetch_add(ms * 1'000'000); }

    // An endpoint that accepts and "takes" `ms`; a negative value gives a closed one.
    std::string endpoint(std::int64_t ms) {
        std::string ep;
        if (ms < 0) {
            // The object is kept for the life of the bench, as its port number has to stay the
            // closed one that the probe tries.
            closed.push_back(std::make_unique<ClosedPort>());
            ep = "127.0.0.1:" + std::to_string(closed.back()->port());
        } else {
            open.push_back(std::make_unique<TcpStandIn>("127.0.0.1", 0));
            ep = open.back()->endpoint();
        }
        // A closed endpoint is entered with 0 ms, so a refused connection leaves the fake clock
        // where it was.
        connect_ms[ep] = std::max<std::int64_t>(ms, 0);
        return ep;
    }

    // The API answers `body_bytes` per request and takes `step_ms` each; `status(i)` may refuse one.
    void serve(std::size_t body_bytes, std::int64_t step_ms, std::function<int(std::size_t)> status = {}) {
        // The parameters are captured by copy because the handler runs long after `serve` has
        // returned. The clock moves before the answer goes out, so a refused request costs
        // `step_ms` as well.
        api = std::make_unique<ScriptedHttp>([=, this](std::size_t i) {
            advance(step_ms);
            int st = status ? status(i) : 200;
            return ScriptedHttp::Answer{st, std::string(st < 400 ? body_bytes : 5, 'r')};
        });
    }

    RelicEnv env(std::vector<std::string> relays) {
        RelicEnv e;
        e.relays = std::move(relays);
        e.stream_url = api->url("/community/leaderboard/getAvailableLeaderboards?title=dow2r");
        e.timings.relic_connect = milliseconds(5000);
        e.timings.relic_request = milliseconds(20000);
        e.clock = [n = now] { return std::chrono::nanoseconds(n->load()); };
        // The connection is really tried, which decides open or closed, but its duration comes
        // from the table. An endpoint that is not in the table, such as "nonsense", adds no time.
        e.connect = [this](const std::string& ep, milliseconds limit) {
            bool ok = connect_endpoint(ep, limit);
            advance(connect_ms.count(ep) ? connect_ms[ep] : 0);
            return ok;
        };
        // Copies the text, since a view need not stay valid after the call.
        e.log = [this](std::string_view l) { lines.emplace_back(l); };
        return e;
    }
};

} // namespace

TEST(RelicProbe, MedianOfTheAnsweringEndpoints) {
    struct Case {
        std::vector<std::int64_t> ms;
        std::int64_t median;
        int closed;
        bool problem;
        std::string why;
    };
    // The median covers only the endpoints that answered: 35, 40, 60 gives 40. With two left, 40
    // and 60, the upper one is taken. With none it is -1. The last two rows set the limit: 201 ms
    // is a problem, 200 ms is not.
    const Case cases[] = {
        {{40, 60, 35}, 40, 0, false, ""},
        {{40, 60, -1}, 60, 1, true, "1 of 3 Relic game server ports do not answer"},
        {{-1, -1, -1}, -1, 3, true, "3 of 3 Relic game server ports do not answer"},
        {{201, 150, 250}, 201, 0, true, "Relic answers in 201 ms"},
        {{200, 150, 250}, 200, 0, false, ""},
    };
    for (const auto& c : cases) {
        Bench b;
        b.serve(700, 100);
        std::vector<std::string> relays;
        for (auto ms : c.ms) relays.push_back(b.endpoint(ms));
        SCOPED_TRACE(relays[0]);
        auto r = run_relic_probe(false, b.env(relays));
        EXPECT_EQ(r["median_ms"], c.median);
        EXPECT_EQ(r["closed"], c.closed);
        EXPECT_EQ(r["relays"], relays);
        std::vector<std::int64_t> want_ms = c.ms;
        EXPECT_EQ(r["relays_ms"], want_ms);
        EXPECT_EQ(r["problem"], c.problem);
        EXPECT_EQ(r["why"], c.why);
        // The stream test runs whatever the endpoints did.
        EXPECT_EQ(b.api->requests(), 16u);
        EXPECT_EQ(r["stream_got"], 16);
        EXPECT_EQ(r["stream_ok"], true);
        // Whole kilobytes, rounded down: 16 x 700 = 11200 bytes give 10.
        EXPECT_EQ(r["stream_kb"], 16 * 700 / 1024);
        EXPECT_EQ(r["stream_host"], "127.0.0.1");
        EXPECT_EQ(r["old_bridge"], false);
    }
}

TEST(RelicProbe, StreamBudgetAndFailures) {
    struct Case {
        const char* name;
        std::int64_t step_ms;
        std::function<int(std::size_t)> status;
        std::size_t requests;
        int got;
        bool ok;
        std::string why_prefix;
        double seconds;
    };
    // The 12 s budget is checked between requests and must be exceeded. In the second row 15
    // answers take exactly 12.0 s, and the sixteenth is still sent. The sizes are rounded down: 9
    // x 700 bytes give 6 KB and 4 x 700 give 2 KB.
    const Case cases[] = {
        // 12 s pass after the ninth answer (9 x 1.4 s): too slow.
        {"budget out after 9", 1400, {}, 9, 9, false, "the stream to Relic stopped after 6 KB (too slow)", 12.6},
        // They pass only with the sixteenth answer (16 x 0.8 s): good.
        {"budget out after 16", 800, {}, 16, 16, true, "", 12.8},
        // The fifth request answered 503: four answered, the sixth never sent.
        {"503 on the fifth", 100, [](std::size_t i) { return i == 4 ? 503 : 200; }, 5, 4, false,
         "the stream to Relic stopped after 2 KB (http://127.0.0.1:", 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.serve(700, c.step_ms, c.status);
        auto r = run_relic_probe(false, b.env({b.endpoint(30), b.endpoint(35), b.endpoint(40)}));
        EXPECT_EQ(b.api->requests(), c.requests);
        EXPECT_EQ(r["stream_got"], c.got);
        EXPECT_EQ(r["stream_ok"], c.ok);
        EXPECT_EQ(r["problem"], !c.ok);
        // Only the start is compared, because the full reason goes on with a URL whose port
        // differs from run to run.
        EXPECT_TRUE(r["why"].get<std::string>().starts_with(c.why_prefix)) << r["why"];
        // The 105 ms of the three connections are not part of this time; it counts the stream
        // alone. The failed request is included, so five requests of 0.1 s give 0.5.
        EXPECT_DOUBLE_EQ(r["stream_s"].get<double>(), c.seconds);
        if (c.status) {
            EXPECT_NE(r["why"].get<std::string>().find("503"), std::string::npos) << r["why"];
        }
    }
}

TEST(RelicProbe, ReasonsInTheirOrder) {
    // The decision table alone: first match wins.
    struct Case {
        int closed;
        std::int64_t median;
        bool stream_ok;
        bool bridge;
        std::string why;
    };
    const std::string stream = "the stream to Relic stopped after 3 KB (boom)";
    // The order is closed ports, stream, slow answers, old setting. The first row has all four
    // faults and names only the ports. In the last row a median of -1 means that nothing was
    // measured, and it does not count as slow.
    const Case cases[] = {
        {1, 500, false, true, "1 of 3 Relic game server ports do not answer"},
        {0, 201, false, true, stream},
        {0, 201, true, true, "Relic answers in 201 ms"},
        {0, 40, false, true, stream},
        {0, 40, true, true, "your earlier setting sent every game through our server"},
        {0, -1, true, false, ""},
    };
    for (const auto& c : cases) {
        nlohmann::json r = {{"closed", c.closed}, {"median_ms", c.median}, {"relays", {"a", "b", "c"}}};
        // 3 x 1024 + 5 bytes show that the size in the reason is rounded down to 3 KB.
        RelicStream s{4, 3 * 1024 + 5, c.stream_ok, c.stream_ok ? "" : "boom"};
        decide_relic_problem(r, s, c.bridge);
        EXPECT_EQ(r["why"], c.why);
        EXPECT_EQ(r["problem"], !c.why.empty());
    }
}

TEST(RelicProbe, OldBridgeSetting) {
    struct Case {
        const char* text;
        bool bridge;
    };
    // Upper and lower case do not matter, and space around the line is ignored, a carriage return
    // included. Spaces next to "=" are not accepted, the value must match as a whole, and a "#" in
    // front makes the line no setting.
    const Case cases[] = {
        {"[zelgo]\nmode=BRIDGE\n", true},
        {"  Mode=bridge  \r\n", true},
        {"Mode = bridge", false},
        {"Mode=bridge2", false},
        {"# Mode=bridge", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(zelgo_mode_is_bridge(c.text), c.bridge) << c.text;

    // A good connection with the old setting is a problem of its own.
    Bench b;
    b.serve(100, 10);
    auto r = run_relic_probe(zelgo_mode_is_bridge("[Zelgo]\nmode=BRIDGE"), b.env({b.endpoint(30), b.endpoint(31), b.endpoint(32)}));
    EXPECT_EQ(r["problem"], true);
    EXPECT_EQ(r["old_bridge"], true);
    EXPECT_EQ(r["why"], "your earlier setting sent every game through our server");
}

TEST(RelicProbe, UnreadableEndpointsCountAsClosed) {
    Bench b;
    b.serve(100, 10);
    // Text that is no address with a port is reported like a closed port: -1 at its own place in
    // the list. The one endpoint left gives the median, 20.
    auto r = run_relic_probe(false, b.env({"nonsense", "127.0.0.1", b.endpoint(20)}));
    EXPECT_EQ(r["closed"], 2);
    EXPECT_EQ(r["relays_ms"], (std::vector<std::int64_t>{-1, -1, 20}));
    EXPECT_EQ(r["median_ms"], 20);
    // Port 0 and a port above 65535 must give false, and so must a host name in place of a numeric
    // address.
    EXPECT_FALSE(connect_endpoint("127.0.0.1:0", milliseconds(100)));
    EXPECT_FALSE(connect_endpoint("127.0.0.1:70000", milliseconds(100)));
    EXPECT_FALSE(connect_endpoint("localhost:80", milliseconds(100)));
}

TEST(RelicProbe, LogLine) {
    Bench b;
    b.serve(1024, 200);
    auto r = run_relic_probe(false, b.env({b.endpoint(31), b.endpoint(35), b.endpoint(-1)}));
    ASSERT_EQ(b.lines.size(), 1u);
    // Each run logs one line, with the times in the order of the endpoints and -1 for the closed
    // one. 16 x 200 ms give the 3.2 s.
    EXPECT_EQ(b.lines[0], "relic probe: relays [31, 35, -1] ms, stream 16/16 requests 16 KB in 3.2 s - PROBLEM: "
                          "1 of 3 Relic game server ports do not answer");
    Bench good;
    good.serve(1024, 10);
    run_relic_probe(false, good.env({good.endpoint(1), good.endpoint(2), good.endpoint(3)}));
    ASSERT_EQ(good.lines.size(), 1u);
    // Without a problem the line ends after the time. 16 x 10 ms are 160 ms, which round up to 0.2
    // s.
    EXPECT_EQ(good.lines[0], "relic probe: relays [1, 2, 3] ms, stream 16/16 requests 16 KB in 0.2 s");
}

// The result is in tenths: 3449 ms are 34.49 and give 34, while 3450 ms are 34.5 and give 35. The
// last two values show that the rounding is done once, from nanoseconds: rounding 49,999,999 ns to
// 50 ms first would give 1 instead of 0.
TEST(RelicProbe, SecondsRoundHalvesAwayFromZero) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(tenths_of_second(milliseconds(3449)), 34);
    EXPECT_EQ(tenths_of_second(milliseconds(3450)), 35);
    EXPECT_EQ(tenths_of_second(milliseconds(0)), 0);
    EXPECT_EQ(tenths_of_second(nanoseconds(49'999'999)), 0);
    EXPECT_EQ(tenths_of_second(nanoseconds(50'000'000)), 1);
}
