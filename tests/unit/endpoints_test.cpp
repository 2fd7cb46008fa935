/*
 * Checks how mirror and API server lists are assembled from built-in, catalogue and player-given
 * addresses, and how stored probe results reorder them. A test sets hosts or stores results, then
 * reads the lists back through calls such as mirror_list, server_list or the JSON state. All of
 * that lives in process-wide state behind free functions, so the fixture sets it up afresh for
 * each of its tests. Within a test, later steps build on what earlier ones stored.
 */
#include "endpoints.hpp"
#include "vorna/builtins.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace vorna;

namespace {

Probe ok(std::string base, std::uint32_t ms) {
    return Probe{std::move(base), ms, ""};
}
// ReportMirrorOutcome compares whole probes, so the text here must equal the one that
// report_mirror_outcome stores.
Probe lost(std::string base) {
    return Probe{std::move(base), std::nullopt, "lost"};
}

// Built-in endpoints on loopback literals; the clock keeps every failure report too young to start a
// ranking, so nothing here touches the network.
struct Endpoints : ::testing::Test {
    void SetUp() override {
        BuiltIns b;
        // Five entries give four mirrors: the blanks around the second are trimmed and the empty
        // one is dropped. M1 to M4 below spell out the result, so change both together.
        b.default_mirrors = {
            "https://127.0.0.1:9/eu/AbCdEfGhIjK-2024/", " https://127.0.0.2:9/eu/AbCdEfGhIjK-2024/ ", "",
            "https://127.0.0.3:9/eu/AbCdEfGhIjK-2024/", "https://127.0.0.4:9/eu/AbCdEfGhIjK-2024/"};
        b.default_servers = {"https://127.0.0.1:9", "https://127.0.0.2:9"};
        install_builtins(b);
        reset_reach_for_tests();
        set_reach_clock_for_tests([] { return std::uint64_t{10}; });
        // Hosts set by an earlier test in the same process would otherwise still show up in
        // server_list().
        set_api_hosts({});
    }
    void TearDown() override {
        // A ranking still running could store its results after the reset and so leak into the
        // next test. There is no time limit: a ranking that never ends hangs here.
        while (reach_running(HostKind::Data) || reach_running(HostKind::Api))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        reset_reach_for_tests();
    }
    const std::string M1 = "https://127.0.0.1:9/eu/AbCdEfGhIjK-2024/";
    const std::string M2 = "https://127.0.0.2:9/eu/AbCdEfGhIjK-2024/";
    const std::string M3 = "https://127.0.0.3:9/eu/AbCdEfGhIjK-2024/";
    const std::string M4 = "https://127.0.0.4:9/eu/AbCdEfGhIjK-2024/";
};

} // namespace

TEST(HttpsUrls, Table) {
    EXPECT_EQ(
        https_urls({" https://s.example/ ", "http://plain.example", "http:/", "https://t//", "HTTPS://u"}),
        (std::vector<std::string>{"https://s.example", "https://t"}));
}

TEST(Dedup, FirstOfEachGroupStays) {
    // Letter case and trailing slashes are ignored only for comparing; the survivor keeps its own
    // spelling.
    EXPECT_EQ(dedup_endpoints({"https://A/", "https://a", "https://b//", "https://B", "https://c"}),
              (std::vector<std::string>{"https://A/", "https://b//", "https://c"}));
}

TEST_F(Endpoints, DefaultsOnly) {
    Downloader d = mirror_list("", {});
    EXPECT_EQ(d.mirror_bases, (std::vector<std::string>{M1, M2, M3, M4}));
    EXPECT_EQ(get_hosts(HostKind::Data), (std::vector<std::string>{M1, M2, M3, M4}));
}

TEST_F(Endpoints, DefaultsInRankingOrder) {
    // M4 has no result, so it ranks between the answering mirrors (10 ms, then 50 ms) and the lost
    // M2.
    store_probe_results(HostKind::Data, {ok(M3, 10), ok(M1, 50), lost(M2)});
    Downloader d = mirror_list("", {});
    EXPECT_EQ(d.mirror_bases, (std::vector<std::string>{M3, M1, M4, M2}));
}

TEST_F(Endpoints, ExtraMirrorFirstNeverProbed) {
    std::string extra = "https://127.0.0.9:9/mine/";
    // A catalogue mirror that differs only by letter case and trailing '/' is the same endpoint.
    Downloader d = mirror_list("  " + extra + "\t", {"HTTPS://127.0.0.9:9/MINE", M2 + "/"});
    EXPECT_EQ(d.mirror_bases, (std::vector<std::string>{extra, M2 + "/", M1, M3, M4}));
    // mirror_list also sets which data hosts get ranked; the player's own mirror is left out of
    // them.
    EXPECT_EQ(get_hosts(HostKind::Data), (std::vector<std::string>{M2 + "/", M1, M3, M4}));
}

TEST_F(Endpoints, CatalogueMirrorsBeforeDefaults) {
    // A missing final slash is added, and M1, both catalogue and default, is listed once.
    Downloader d = mirror_list("", {"https://127.0.1.1:9/c1", "https://127.0.1.2:9/c2/", M1});
    EXPECT_EQ(d.mirror_bases, (std::vector<std::string>{"https://127.0.1.1:9/c1/", "https://127.0.1.2:9/c2/",
                                                        M1, M2, M3, M4}));
}

TEST_F(Endpoints, ExtraMirrorFirstEvenWhenLost) {
    std::string extra = "https://127.0.0.9:9/mine/";
    store_probe_results(HostKind::Data, {lost(extra), ok(M1, 5)});
    Downloader d = mirror_list(extra, {});
    EXPECT_EQ(d.mirror_bases.front(), extra);
}

TEST_F(Endpoints, ServerListAndApiHosts) {
    EXPECT_EQ(server_list(), (std::vector<std::string>{"https://127.0.0.1:9", "https://127.0.0.2:9"}));
    // Only the first is new: the second is not https, the third has no host, and the last repeats
    // a built-in once its slash is cut.
    set_api_hosts({" https://127.0.0.7:9/ ", "http://127.0.0.8:9", "https:/", "https://127.0.0.1:9/"});
    EXPECT_EQ(server_list(), (std::vector<std::string>{"https://127.0.0.1:9", "https://127.0.0.2:9",
                                                       "https://127.0.0.7:9"}));
    EXPECT_EQ(get_hosts(HostKind::Api), server_list());
    EXPECT_FALSE(reach_running(HostKind::Api)); // asks for no ranking

    store_probe_results(HostKind::Api, {ok("https://127.0.0.7:9", 3), lost("https://127.0.0.1:9")});
    EXPECT_EQ(ordered_servers(), (std::vector<std::string>{"https://127.0.0.7:9", "https://127.0.0.2:9",
                                                           "https://127.0.0.1:9"}));

    set_api_hosts({"http://only.plain"});
    EXPECT_EQ(server_list(), (std::vector<std::string>{"https://127.0.0.1:9", "https://127.0.0.2:9"}));
}

TEST_F(Endpoints, ReportMirrorOutcome) {
    store_probe_results(HostKind::Data, {ok(M1, 5), ok(M2, 6)});
    Downloader d = mirror_list("", {});
    ASSERT_EQ(d.mirror_bases.front(), M1);

    report_mirror_outcome(d, true); // served by the first: nothing
    EXPECT_EQ(reach_snapshot(HostKind::Data).results, (ProbeList{ok(M1, 5), ok(M2, 6)}));

    d.preferred = 1; // success elsewhere: the first mirror is reported
    report_mirror_outcome(d, true);
    // The lost entry replaces M1's 5 ms result instead of joining it, and moves behind M2.
    EXPECT_EQ(reach_snapshot(HostKind::Data).results, (ProbeList{ok(M2, 6), lost(M1)}));

    // A failed run whose first mirror was the player's own adds it as lost.
    Downloader e = mirror_list("https://127.0.0.9:9/mine", {});
    report_mirror_outcome(e, false);
    EXPECT_EQ(reach_snapshot(HostKind::Data).results.back(), lost("https://127.0.0.9:9/mine/"));

    report_mirror_outcome(build_downloader({}), false); // no mirrors: nothing
    // M2, M1 and the player's mirror make three; the empty downloader added none.
    EXPECT_EQ(reach_snapshot(HostKind::Data).results.size(), 3u);
}

TEST_F(Endpoints, NetStatusJson) {
    EXPECT_EQ(net_status_json().dump(),
              R"({"api":{"checked":false,"list":[]},"data":{"checked":false,"list":[]}})");
    // Storing results leaves "checked" false; a completed probe_all_hosts sets it, even for an
    // empty list as below.
    store_probe_results(HostKind::Data,
                        {ok("https://m/", 12), Probe{"https://n", std::nullopt, "short answer (3 bytes)"}});
    EXPECT_EQ(reach_state_json(HostKind::Data).dump(),
              R"({"checked":false,"list":[{"base":"https://m/","err":"","ms":12},)"
              R"x({"base":"https://n","err":"short answer (3 bytes)","ms":null}]})x");
    probe_all_hosts(HostKind::Api, {});
    EXPECT_EQ(reach_state_json(HostKind::Api).dump(), R"({"checked":true,"list":[]})");
}

TEST_F(Endpoints, FromRecords) {
    Settings s;
    s.extra_mirror = " https://127.0.0.9:9/mine ";
    LauncherConfig config;
    config.mirrors = {"https://127.0.1.1:9/c1/"};
    config.api_hosts = {"https://127.0.0.7:9/"};
    Downloader d = mirror_list(s, &config);
    EXPECT_EQ(d.mirror_bases, (std::vector<std::string>{"https://127.0.0.9:9/mine/",
                                                        "https://127.0.1.1:9/c1/", M1, M2, M3, M4}));
    // A null config is allowed and simply contributes no catalogue mirrors.
    Downloader none = mirror_list(Settings{}, nullptr);
    EXPECT_EQ(none.mirror_bases, (std::vector<std::string>{M1, M2, M3, M4}));
    set_api_hosts(config.api_hosts);
    EXPECT_EQ(server_list().back(), "https://127.0.0.7:9");
}
