/*
 * Checks a table that keeps, for each HostKind, the last known reachability and answer time of
 * servers and orders host lists by it. The first tests feed the table hand-made records and a
 * clock they set themselves; the later ones send real HTTP probes to servers on the loopback
 * interface. Records change through a ranking, which replaces the list and announces it, or
 * through single failure and success reports, which may in turn ask for a ranking. The table
 * outlives a single test and rankings can run in the background, so the fixture resets it around
 * each test and the tests wait for a ranking to end before they judge its result.
 */
#include "loopback_mirror.hpp"
#include "moved_clocks.hpp"
#include "reach.hpp"
#include "temp_dir.hpp"
#include "vorna/text.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace vorna;
using vorna::test::ClosedPort;
using vorna::test::LoopbackMirror;
using namespace std::chrono_literals;

namespace {

// A reachable record: the time is present and the error text is empty.
Probe ok(std::string base, std::uint32_t ms) {
    return Probe{std::move(base), ms, ""};
}
// A failed record: the absent time is what marks it as failed, and the text gives the reason. The
// default "x" serves tests in which the reason's wording plays no part.
Probe bad(std::string base, std::string err = "x") {
    return Probe{std::move(base), std::nullopt, std::move(err)};
}

// Returns at once when no ranking of this kind runs, so it also serves before a check that a
// request started nothing.
void wait_idle(HostKind kind) {
    while (reach_running(kind))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Gives each test an emptied table, a clock it moves by hand and, on request, a record of the
// announced rankings.
struct Reach : ::testing::Test {
    // Atomic because background work reads the clock while a test moves it.
    std::atomic<std::uint64_t> now{10}; // close to 0: no failure report is old enough to re-rank
    // Guards heard, since the listener may run on a ranking's own thread.
    std::mutex m;
    // One entry for each announced ranking, in the order of the announcements.
    std::vector<std::pair<HostKind, ProbeList>> heard;

    // Whatever an earlier test left in the table is cleared before this fixture's clock goes in.
    void SetUp() override {
        reset_reach_for_tests();
        set_reach_clock_for_tests([this] { return now.load(); });
    }
    // The clock and the listener capture this fixture, so running rankings of both kinds must end
    // before its members are destroyed.
    void TearDown() override {
        wait_idle(HostKind::Data);
        wait_idle(HostKind::Api);
        reset_reach_for_tests();
    }
    // Not part of SetUp, so that a test can install a listener of its own or do without one.
    void listen() {
        set_reach_listener([this](HostKind k, const ProbeList& l) {
            std::lock_guard g(m);
            heard.emplace_back(k, l);
        });
    }
    // Takes the lock, as a ranking may be announcing at this moment. Tests that then read heard
    // directly do so after the ranking that filled it has returned.
    std::size_t heard_count() {
        std::lock_guard g(m);
        return heard.size();
    }
};

} // namespace

TEST_F(Reach, OrderHostsRanksReachableThenUnprobedThenFailed) {
    // C (40 ms) goes before A (120 ms); D has no record and stands between them and the failed B.
    store_probe_results(HostKind::Data, {ok("A", 120), bad("B"), ok("C", 40)});
    EXPECT_EQ(order_hosts(HostKind::Data, {"A", "B", "C", "D"}),
              (std::vector<std::string>{"C", "A", "D", "B"}));
    // E and D are both unprobed and keep their given order, while B drops behind them. The stored
    // A and C are not asked for and so are not added.
    EXPECT_EQ(order_hosts(HostKind::Data, {"E", "B", "D"}), (std::vector<std::string>{"E", "D", "B"}));
    EXPECT_EQ(order_hosts(HostKind::Api, {"A", "B"}), (std::vector<std::string>{"A", "B"})); // other kind
}

TEST_F(Reach, EqualTimesKeepListOrder) {
    store_probe_results(HostKind::Api, {ok("https://x", 5), ok("https://y", 5)});
    // Both took 5 ms, so the order of the list passed in decides, not the order in which the
    // records were stored.
    EXPECT_EQ(order_hosts(HostKind::Api, {"https://y", "https://x"}),
              (std::vector<std::string>{"https://y", "https://x"}));
}

TEST_F(Reach, EndpointKeyIgnoresTrailingSlashesAndAsciiCase) {
    EXPECT_EQ(endpoint_key("https://Mirror.Example//"), "https://mirror.example");
    // The bytes of "é" lie outside ASCII and pass through unchanged; the slash after them still
    // goes.
    EXPECT_EQ(endpoint_key("https://m/é/"), "https://m/é");
    store_probe_results(HostKind::Data, {ok("https://M.example/eu//", 10), bad("https://f.example")});
    // Texts come back unchanged, ordered by the matching records.
    EXPECT_EQ(order_hosts(HostKind::Data, {"https://F.EXAMPLE/", "https://m.example/EU"}),
              (std::vector<std::string>{"https://m.example/EU", "https://F.EXAMPLE/"}));
}

TEST_F(Reach, StoreProbeResultsSeedsOnlyAnEmptyUnrankedTable) {
    store_probe_results(HostKind::Data, {ok("A", 1)});
    store_probe_results(HostKind::Data, {ok("B", 1)}); // something is there already
    EXPECT_EQ(reach_snapshot(HostKind::Data).results, (ProbeList{ok("A", 1)}));
    // Seeding does not count as a ranking.
    EXPECT_FALSE(reach_snapshot(HostKind::Data).probed);

    // Ranking no hosts leaves the list empty but marks the kind as probed. The seed after it is
    // refused for that mark alone, so checking for an empty list would not be enough.
    probe_all_hosts(HostKind::Api, {});
    store_probe_results(HostKind::Api, {ok("C", 1)}); // ranked already
    EXPECT_TRUE(reach_snapshot(HostKind::Api).results.empty());
    EXPECT_TRUE(reach_snapshot(HostKind::Api).probed);
}

TEST_F(Reach, EmptyRankingStoresAndAnnounces) {
    listen();
    // An old record, to show that a ranking replaces the list even when it has no hosts to probe.
    store_probe_results(HostKind::Api, {ok("old", 1)});
    auto out = probe_all_hosts(HostKind::Api, {});
    EXPECT_TRUE(out.empty());
    auto snap = reach_snapshot(HostKind::Api);
    EXPECT_TRUE(snap.results.empty());
    EXPECT_TRUE(snap.probed);
    ASSERT_EQ(heard_count(), 1u);
    EXPECT_EQ(heard[0].first, HostKind::Api);
    EXPECT_TRUE(heard[0].second.empty());
    // The ranking is stamped with the test clock's 10.
    EXPECT_EQ(reach_last_probe(HostKind::Api), 10u);
}

TEST_F(Reach, ReportDemotesReachableHostOnce) {
    store_probe_results(HostKind::Data, {ok("https://a/", 5), ok("https://b", 7)});
    report_host_failure(HostKind::Data, "HTTPS://A");
    EXPECT_EQ(reach_snapshot(HostKind::Data).results,
              (ProbeList{ok("https://b", 7), bad("https://a/", "lost")}));
    EXPECT_FALSE(reach_running(HostKind::Data)); // the last ranking (at 0) is only 10 s old
    report_host_failure(HostKind::Data, "https://a");
    EXPECT_EQ(reach_snapshot(HostKind::Data).results,
              (ProbeList{ok("https://b", 7), bad("https://a/", "lost")}));
    // A host without a record gets a failed one at the end, spelled as it was reported.
    report_host_failure(HostKind::Data, "https://new//");
    EXPECT_EQ(reach_snapshot(HostKind::Data).results.back(), bad("https://new//", "lost"));
    EXPECT_FALSE(reach_snapshot(HostKind::Data).probed);
    EXPECT_EQ(order_hosts(HostKind::Data, {"https://a", "https://b"}),
              (std::vector<std::string>{"https://b", "https://a"}));
}

TEST_F(Reach, ReportAsksForRankingWhenLastIsOldEnough) {
    listen();
    // No ranking has run, so the last one counts as started at 0 and is 1000 s old, well past the
    // age a report requires.
    now = 1000;
    store_probe_results(HostKind::Api, {ok("https://s", 3)});
    report_host_failure(HostKind::Api, "https://s");
    wait_idle(HostKind::Api);
    // The ranking runs in the background and stores before it announces, so once the announcement
    // is here the list can be checked.
    while (heard_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(reach_last_probe(HostKind::Api), 1000u);
    // No hosts are set, so the ranking replaced the "lost" record with an empty list.
    EXPECT_TRUE(reach_snapshot(HostKind::Api).results.empty());
}

TEST_F(Reach, ReportOfFailedHostAsksForNothing) {
    listen();
    now = 1000; // old enough for a ranking, yet none may start
    store_probe_results(HostKind::Api, {bad("https://gone", "timeout")});
    // The report matches the failed record despite the slash, and its reason stays "timeout"
    // instead of turning into "lost".
    report_host_failure(HostKind::Api, "https://gone/");
    EXPECT_FALSE(reach_running(HostKind::Api));
    EXPECT_EQ(reach_last_probe(HostKind::Api), 0u);
    EXPECT_EQ(heard_count(), 0u);
    EXPECT_EQ(reach_snapshot(HostKind::Api).results, (ProbeList{bad("https://gone", "timeout")}));
}

TEST_F(Reach, RequestProbeMinimumAge) {
    listen();
    now = 1000;
    probe_all_hosts(HostKind::Data, {});
    ASSERT_EQ(reach_last_probe(HostKind::Data), 1000u);

    // 29 s after the start at 1000, one second short of the minimum of 30.
    now = 1029;
    request_probe(HostKind::Data, 30);
    wait_idle(HostKind::Data);
    EXPECT_EQ(heard_count(), 1u);
    EXPECT_EQ(reach_last_probe(HostKind::Data), 1000u);

    // Exactly 30 s old is enough.
    now = 1030;
    request_probe(HostKind::Data, 30);
    wait_idle(HostKind::Data);
    EXPECT_EQ(heard_count(), 2u);
    EXPECT_EQ(reach_last_probe(HostKind::Data), 1030u);

    // Minimum age 0 ranks however recent the last one.
    request_probe(HostKind::Data, 0);
    wait_idle(HostKind::Data);
    EXPECT_EQ(heard_count(), 3u);

    // A clock earlier than the last start counts as age 0.
    now = 500;
    // The last start was at 1030. Unsigned, 500 - 1030 would wrap round to a huge age and start a
    // ranking.
    request_probe(HostKind::Data, 30);
    wait_idle(HostKind::Data);
    EXPECT_EQ(heard_count(), 3u);
}

// Started with the wall clock a day fast, a ranking, the clock put right: 40 s later a failure still asks
// for a ranking; and a wall clock that jumps a day ahead does not make a ranking 10 s old old enough.
TEST_F(Reach, RankingAgesFollowTheSteadyClockNotTheWallClock) {
    listen();
    set_reach_clock_for_tests(nullptr); // the table's own clock
    test::MovedClocks clocks;
    // The first ranking starts while the wall clock is a day ahead.
    clocks.step_wall(24h);
    probe_all_hosts(HostKind::Api, {});
    clocks.step_wall(-24h);
    clocks.pass(40s);
    // By the wall clock the ranking would now lie almost a day in the future and count as age 0.
    // By the steady clock it is 40 s old, past the 30 s needed.
    report_host_failure(HostKind::Api, "https://s");
    wait_idle(HostKind::Api);
    EXPECT_EQ(heard_count(), 2u);

    // By the wall clock the second ranking is now more than a day old, by the steady clock 10 s
    // after the pass below, so the report must start nothing.
    clocks.step_wall(24h);
    clocks.pass(10s);
    report_host_failure(HostKind::Api, "https://t");
    wait_idle(HostKind::Api);
    EXPECT_EQ(heard_count(), 2u);
}

// A server that answers again is shown as answering at once, with the time that answer took, and a
// ranking follows as soon as the last one is 30 s old; a failure report for a server already failed
// still changes nothing.
TEST_F(Reach, AServerThatAnswersAgainIsShownAtOnceAndRankedWhenDue) {
    listen();
    std::mutex cm;
    std::vector<HostKind> changes;
    // This listener hears of records changed by single reports; the one from listen() hears of
    // finished rankings. The two counts below are kept apart for that reason.
    set_reach_change_listener([&](HostKind k) {
        std::lock_guard g(cm);
        changes.push_back(k);
    });
    auto changed = [&] {
        std::lock_guard g(cm);
        return changes.size();
    };
    now = 1000;
    probe_all_hosts(HostKind::Api, {});
    now = 1005;
    report_host_failure(HostKind::Api, "https://s/");
    report_host_failure(HostKind::Api, "https://s"); // already failed
    // The first failure is one change. The repeated report adds none, and neither did the ranking
    // before it.
    EXPECT_EQ(changed(), 1u);
    EXPECT_EQ(heard_count(), 1u); // too young for a ranking

    report_host_success(HostKind::Api, "https://S", 42);
    EXPECT_EQ(reach_snapshot(HostKind::Api).results, (ProbeList{ok("https://s/", 42)}));
    EXPECT_EQ(changed(), 2u);
    // At 1005 the last ranking is 5 s old, so the new one is left waiting until 1030 instead of
    // starting now.
    EXPECT_TRUE(reach_due_waiting(HostKind::Api));
    EXPECT_EQ(heard_count(), 1u);

    // 1000 + 30: the waiting ranking falls due on the test clock. The deadline below runs on the
    // real clock, so that a failing run ends.
    now = 1030;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (heard_count() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(heard_count(), 2u);
    EXPECT_EQ(reach_last_probe(HostKind::Api), 1030u);
    while (reach_due_waiting(HostKind::Api) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(reach_due_waiting(HostKind::Api));
}

TEST_F(Reach, ASuccessRestoresOnlyAFailedRecordInItsPlace) {
    // The failed records carry the text "x", which is neither a short answer nor an error status.
    // That matters here, because a success would leave a record with such a verdict as it is.
    store_probe_results(HostKind::Data, {ok("a", 10), ok("b", 50), bad("c"), bad("d")});
    // The cases run in order on one table, so each expected list builds on the one before. c with
    // 30 ms lands between 10 and 50; the last case finds d through "D/" and, with 50 ms, places it
    // behind b, which has the same time.
    struct Case {
        std::string host;
        std::optional<std::uint32_t> ms;
        ProbeList after;
    } cases[] = {
        {"c", 30, {ok("a", 10), ok("c", 30), ok("b", 50), bad("d")}},
        {"b", 5, {ok("a", 10), ok("c", 30), ok("b", 50), bad("d")}}, // reachable: the ranking's time stays
        {"e", 1, {ok("a", 10), ok("c", 30), ok("b", 50), bad("d")}}, // unknown: not yet probed
        {"d", std::nullopt, {ok("a", 10), ok("c", 30), ok("b", 50), bad("d")}}, // no time: the ranking tells
        {"D/", 50, {ok("a", 10), ok("c", 30), ok("b", 50), ok("d", 50)}},       // after those as fast
    };
    for (const auto& c : cases) {
        report_host_success(HostKind::Data, c.host, c.ms);
        EXPECT_EQ(reach_snapshot(HostKind::Data).results, c.after) << c.host;
    }
    // Restored records do not make the table count as ranked.
    EXPECT_FALSE(reach_snapshot(HostKind::Data).probed);
}

// A ranking that starts after the success probes the server again: the waiter then asks for none.
TEST_F(Reach, ARankingMeanwhileStandsForTheDueOne) {
    listen();
    now = 1000;
    probe_all_hosts(HostKind::Api, {});
    store_probe_results(HostKind::Api, {});
    report_host_failure(HostKind::Api, "https://s");
    // The ranking is 0 s old, so the success leaves one waiting for 1030.
    report_host_success(HostKind::Api, "https://s", 7);
    ASSERT_TRUE(reach_due_waiting(HostKind::Api));
    now = 1010;
    probe_all_hosts(HostKind::Api, {}); // the network check
    // Now both rankings, 50 s and 40 s old, are past the 30 s. A waiter that looked at the age
    // alone would start a third; it has to notice that a ranking began after the success.
    now = 1050;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (reach_due_waiting(HostKind::Api) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    wait_idle(HostKind::Api);
    // Both announcements come from the direct calls, and the last start stays at 1010.
    EXPECT_EQ(heard_count(), 2u);
    EXPECT_EQ(reach_last_probe(HostKind::Api), 1010u);
}

TEST_F(Reach, SecondRequestWhileRankingRunsDoesNothing) {
    std::mutex lm;
    std::condition_variable cv;
    bool entered = false, release = false;
    int calls = 0;
    // Blocks inside the announcement, which holds the ranking in its running state for as long as
    // the test needs.
    set_reach_listener([&](HostKind, const ProbeList&) {
        std::unique_lock g(lm);
        ++calls;
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return release; });
    });
    request_probe(HostKind::Data, 0);
    {
        std::unique_lock g(lm);
        cv.wait(g, [&] { return entered; });
    }
    // The flag stays set until the ranking has stored and announced its results.
    EXPECT_TRUE(reach_running(HostKind::Data));
    // A minimum age of 0 rules out a refusal for age, so the ranking in progress is what stops
    // this request.
    request_probe(HostKind::Data, 0);
    {
        std::lock_guard g(lm);
        // Set under the lock, so that the listener cannot miss the wake-up between testing the
        // flag and going to sleep.
        release = true;
    }
    cv.notify_all();
    // The listener uses this function's locals and must have returned before they go.
    wait_idle(HostKind::Data);
    std::lock_guard g(lm);
    EXPECT_EQ(calls, 1);
}

TEST_F(Reach, RankMirrorsThreadRanksDataHosts) {
    listen();
    set_hosts(HostKind::Data, {});
    // Called directly, it ranks on the calling thread, so the announcement is there when it
    // returns.
    rank_mirrors_thread();
    ASSERT_EQ(heard_count(), 1u);
    EXPECT_EQ(heard[0].first, HostKind::Data);
    EXPECT_FALSE(reach_running(HostKind::Data));
    set_hosts(HostKind::Data, {"a", "b"});
    EXPECT_EQ(get_hosts(HostKind::Data), (std::vector<std::string>{"a", "b"}));
}

TEST(ProbeUrl, Table) {
    // Trailing slashes go while the path "eu/x" stays, so a mirror may live in a subfolder.
    EXPECT_EQ(probe_url("https://m/eu/x//", HostKind::Data), "https://m/eu/x/launcher.json");
    EXPECT_EQ(probe_url("https://s", HostKind::Api),
              "https://s/ladder/api/c/msgs?room=all&after=0&limit=120");
}

// --- probes against the loopback mirror ---

struct Probes : Reach {
    // Declared before the mirror, which is built from its path and is destroyed first.
    TempDir root;
    LoopbackMirror mirror{root.path()};
};

TEST_F(Probes, AnswerLengthDecides) {
    // 16384 bytes is the least that counts as reachable: one byte less fails, and the error names
    // the length received.
    struct Case {
        std::size_t size;
        bool reachable;
    } cases[] = {{16384, true}, {16383, false}, {1 << 20, true}, {0, false}};
    for (auto c : cases) {
        mirror.put("launcher.json", std::string(c.size, 'j'));
        Probe p = probe_host(mirror.base_url(), HostKind::Data);
        EXPECT_EQ(p.base, mirror.base_url());
        EXPECT_EQ(p.ms.has_value(), c.reachable) << c.size;
        if (c.reachable) {
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_EQ(p.err, "short answer (" + std::to_string(c.size) + " bytes)");
        }
    }
}

TEST_F(Probes, RequestShape) {
    mirror.put("launcher.json", std::string(20000, 'j'));
    std::string doubled = mirror.base_url() + "/"; // two trailing '/'
    Probe p = probe_host(doubled, HostKind::Data);
    EXPECT_TRUE(p.ms) << p.err;
    // The record keeps the base as it was given, though the request went out without the extra
    // slashes.
    EXPECT_EQ(p.base, doubled);
    auto reqs = mirror.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/launcher.json");
    EXPECT_EQ(reqs[0].user_agent, "VornaLauncher/1.4.7 reach");

    // A run of '[' is not valid JSON, yet the probe passes: it judges the length, not the content.
    mirror.set_rule("ladder/api/c/msgs", {.body = std::string(16384, '[')});
    Probe api = probe_host("http://127.0.0.1:" + std::to_string(mirror.port()), HostKind::Api);
    EXPECT_TRUE(api.ms) << api.err;
    EXPECT_EQ(mirror.requests().back().target, "/ladder/api/c/msgs?room=all&after=0&limit=120");
}

TEST_F(Probes, ErrorStatusFailsWhateverTheLength) {
    // 100000 bytes would pass the length test, so the failure comes from the status.
    mirror.set_rule("launcher.json", {.status = 404, .body = std::string(100000, 'e')});
    Probe p = probe_host(mirror.base_url(), HostKind::Data);
    EXPECT_FALSE(p.ms);
    // Error texts are cut to 120 characters, and a long address can use up part of that.
    EXPECT_EQ(p.err, utf8_truncate(mirror.url("launcher.json") + ": status code 404", 120));
}

TEST_F(Probes, UnreachableHostFailsWithShortText) {
    ClosedPort closed;
    Probe p = probe_host(closed.base_url(), HostKind::Data);
    EXPECT_FALSE(p.ms);
    EXPECT_FALSE(p.err.empty());
    EXPECT_LE(utf8_length(p.err), 120u);
    EXPECT_NE(p.err.find("Connection Failed"), std::string::npos) << p.err;
}

TEST_F(Probes, RankingSortsReachableFirstAndKeepsFailedOrder) {
    listen();
    ClosedPort closed;
    TempDir other;
    LoopbackMirror missing(other.path()); // answers 404
    mirror.put("launcher.json", std::string(20000, 'j'));
    // The host that answers stands last, so it has to move to the front. The two failed ones keep
    // this order although they fail in different ways.
    std::vector<std::string> hosts = {closed.base_url(), missing.base_url(), mirror.base_url()};
    auto ranked = probe_all_hosts(HostKind::Data, hosts);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].base, mirror.base_url());
    EXPECT_TRUE(ranked[0].ms);
    EXPECT_EQ(ranked[1].base, closed.base_url());
    EXPECT_EQ(ranked[2].base, missing.base_url());
    // The returned, the stored and the announced list are the same.
    EXPECT_EQ(reach_snapshot(HostKind::Data).results, ranked);
    ASSERT_EQ(heard_count(), 1u);
    EXPECT_EQ(heard[0].second, ranked);
    EXPECT_EQ(order_hosts(HostKind::Data, hosts),
              (std::vector<std::string>{mirror.base_url(), closed.base_url(), missing.base_url()}));
}

TEST_F(Probes, ProxyFromEnvironmentCarriesProbes) {
    TempDir other;
    LoopbackMirror proxy(other.path());
    proxy.put("launcher.json", std::string(20000, 'p'));
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
    // The mirror itself could answer 404 only, as it has no such file, so a success already shows
    // that the proxy replied.
    Probe p = probe_host(mirror.base_url(), HostKind::Data);
    ::unsetenv("HTTP_PROXY");
    EXPECT_TRUE(p.ms) << p.err;
    EXPECT_TRUE(mirror.requests().empty());
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A client sends a proxy the full URL as the request target, where a server gets the path
    // alone.
    EXPECT_TRUE(proxy.requests()[0].absolute_form);
}

// A probe counts the document's length, whatever coding its host sends it in.
TEST_F(Probes, EncodedAnswerCountsItsDecodedLength) {
    // 20000 equal bytes shrink far below 16384 in transit, so a probe that counted the bytes
    // received would call this answer short.
    mirror.put("launcher.json", std::string(20000, 'j'));
    for (const char* coding : {"gzip", "br", "deflate"}) {
        mirror.set_rule("launcher.json", {.encoding = coding});
        Probe p = probe_host(mirror.base_url(), HostKind::Data);
        EXPECT_TRUE(p.ms) << coding << ": " << p.err;
    }
}

// Another call's success sets back only a server the probe could not reach (refused, timed out, not
// found); a probe's verdict on the answer itself (a short answer, an error status) stands until the
// next probe, also when it was stored by an earlier run.
TEST_F(Probes, AVerdictOnTheAnswerStandsUntilTheNextProbe) {
    ClosedPort closed;
    TempDir other;
    LoopbackMirror short_one(other.path());
    short_one.put("launcher.json", std::string(24, 's'));
    LoopbackMirror erring(other.path());
    erring.set_rule("launcher.json", {.status = 500});
    const std::vector<std::string> hosts = {closed.base_url(), short_one.base_url(), erring.base_url()};
    probe_all_hosts(HostKind::Data, hosts);
    // Finds a record by its exact base text, not by endpoint key; the probes keep the texts in
    // hosts unchanged.
    auto record = [](const std::string& host) {
        for (const Probe& p : reach_snapshot(HostKind::Data).results)
            if (p.base == host) return p;
        return Probe{};
    };
    ASSERT_EQ(record(short_one.base_url()).err, "short answer (24 bytes)");
    for (const std::string& host : hosts)
        report_host_success(HostKind::Data, host, 12);
    // The refused connection said nothing about an answer, so the success restores this record
    // with its 12 ms.
    EXPECT_EQ(record(closed.base_url()).ms, std::optional<std::uint32_t>(12));
    EXPECT_FALSE(record(short_one.base_url()).ms);
    EXPECT_EQ(record(short_one.base_url()).err, "short answer (24 bytes)");
    EXPECT_FALSE(record(erring.base_url()).ms);
    report_host_success(HostKind::Data, short_one.base_url(), std::nullopt); // a mirror run's success
    EXPECT_FALSE(record(short_one.base_url()).ms);

    // Stored by the run before: the same.
    reset_reach_for_tests();
    // The clock is installed anew after the reset, as in SetUp.
    set_reach_clock_for_tests([this] { return now.load(); });
    // No probe has run since the reset, so the wording of the error is what tells the cases apart:
    // a short answer and a status code are verdicts on an answer, a failed connection is not.
    store_probe_results(HostKind::Data,
                        {bad("https://s/", "short answer (24 bytes)"),
                         bad("https://e/", "https://e/launcher.json: status code 503"),
                         bad("https://c/", "https://c/launcher.json: Connection Failed: refused")});
    for (const char* host : {"https://s/", "https://e/", "https://c/"})
        report_host_success(HostKind::Data, host, 30);
    // c becomes reachable and moves ahead of the failed records, which keep their order and their
    // texts.
    EXPECT_EQ(reach_snapshot(HostKind::Data).results,
              (ProbeList{ok("https://c/", 30), bad("https://s/", "short answer (24 bytes)"),
                         bad("https://e/", "https://e/launcher.json: status code 503")}));
    wait_idle(HostKind::Data);
}
