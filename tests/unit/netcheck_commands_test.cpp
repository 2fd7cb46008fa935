// The network check commands through the real dispatcher: relic_probe, game_net_check with its
// running flag, net_check, the add-on ini files of the game folder, and the relay list fetched from
// the online service's servers (loopback stand-ins).
#include "commands.hpp"
#include "endpoints.hpp"
#include "fake_online_service.hpp"
#include "game_tree.hpp"
#include "loopback_mirror.hpp"
#include "memory_shell.hpp"
#include "online/netcheck.hpp"
#include "reach.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

using json = nlohmann::json;

namespace vorna {
namespace {

using std::chrono::milliseconds;

void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Instant probes: a check in these tests measures nothing on the network unless it says so.
void fake_probes(GameNetEnv& e) {
    e.game_running = [] { return false; };
    e.relic = [](bool bridge) { return json{{"problem", false}, {"old_bridge", bridge}}; };
    e.udp_probe = [](std::uint32_t, std::uint16_t) {
        return json{{"got", 0}, {"ms", nullptr}, {"n", 40}, {"tail", 0}, {"usable", false}};
    };
    e.tcp_probe = [](std::uint32_t, std::uint16_t) { return json{{"state", "none"}}; };
    e.lobby_probe = [](const std::string&, std::uint16_t, bool stream) {
        return json{{"state", "none"}, {"stream_asked", stream}};
    };
}

struct NetCheckCommands : ::testing::Test {
    TempDir dir;
    ScopedEnv env;
    BuiltIns b = loopback_builtins();
    std::unique_ptr<MemoryShell> shell;
    std::unique_ptr<TaskPool> pool;
    std::unique_ptr<App> app;
    std::unique_ptr<AppHandle> handle;

    void SetUp() override {
        env.set("HOME", dir.path().string());
        env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
        env.set("XDG_DATA_HOME", (dir.path() / "data").string());
        env.unset_proxies();
        fresh_reach();
        NetTimings t;
        t.relic_connect = milliseconds(2000);
        t.relic_request = milliseconds(2000);
        set_net_timings_for_tests(t);
        start();
    }
    void TearDown() override {
        set_game_net_env_hook_for_tests({});
        set_relic_env_hook_for_tests({});
        set_net_timings_for_tests({});
        handle.reset();
        pool.reset();
        while (reach_running(HostKind::Data) || reach_running(HostKind::Api))
            std::this_thread::yield();
        reset_reach_for_tests();
    }
    // An empty reachability table whose clock stays near 0, so a failure report asks for no new ranking.
    static void fresh_reach() {
        reset_reach_for_tests();
        set_reach_clock_for_tests([] { return std::uint64_t{10}; });
    }
    void start() {
        install_builtins(b);
        shell = std::make_unique<MemoryShell>();
        pool = std::make_unique<TaskPool>();
        // The machine's process list is no business of these tests: another test may be running a game
        // stand-in under the game's name.
        StartupState st;
        st.game_check = [] { return false; };
        app = make_app(std::move(st));
        handle = std::make_unique<AppHandle>(AppHandle{*app, *shell, *pool});
    }
    std::future<Result<json>> call_async(const std::string& name) {
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto answer = done->get_future();
        handle_invoke(*handle, name, json::object(),
                      Responder([done](Result<json> r) { done->set_value(std::move(r)); }));
        return answer;
    }
    Result<json> call(const std::string& name) { return call_async(name).get(); }

    // A game folder with the marker and the add-ons' ini files (names in the game's own spelling).
    std::filesystem::path game_folder(std::string_view zelgo, std::string_view kimbraxo) {
        auto game = dir.path() / "game";
        write(game / "DOW2.exe", "");
        if (!zelgo.empty()) write(game / "vorna_dlls" / "ZELGO.INI", zelgo);
        if (!kimbraxo.empty()) write(game / "vorna_dlls" / "kimbraxo.ini", kimbraxo);
        app->user_settings.with([&](Settings& s) { s.game_dir = game; });
        return game;
    }
    std::string community_log_text() {
        auto text = read_file(data_dir().value() / "community.log");
        return text ? *text : "";
    }
};

} // namespace

TEST_F(NetCheckCommands, RelicProbeSkipsWhileTheGameRuns) {
    app->game_running.store(true);
    auto r = call("relic_probe");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"problem", false}, {"skipped", "game"}}));
    EXPECT_EQ(community_log_text(), "");
}

TEST_F(NetCheckCommands, RelicProbeMeasuresAndLogs) {
    // The built-ins name closed loopback ports: every endpoint closed, the stream refused at once.
    game_folder("[zelgo]\nmode=BRIDGE\n", "");
    auto r = call("relic_probe");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["relays_ms"], (json{-1, -1, -1}));
    EXPECT_EQ((*r)["closed"], 3);
    EXPECT_EQ((*r)["old_bridge"], true);
    EXPECT_EQ((*r)["problem"], true);
    EXPECT_EQ((*r)["stream_got"], 0);
    EXPECT_NE(community_log_text().find("relic probe: relays [-1, -1, -1] ms, stream 0/16 requests 0 KB in "),
              std::string::npos);
}

TEST_F(NetCheckCommands, RelicProbeAnswersAFailedJob) {
    set_relic_env_hook_for_tests([](RelicEnv&) { throw std::runtime_error("no sockets left"); });
    auto r = call("relic_probe");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"problem", false}, {"why", "no sockets left"}}));
}

TEST_F(NetCheckCommands, GameNetCheckSkipsWhileTheGameRuns) {
    app->game_running.store(true);
    auto r = call("game_net_check");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json{{"skipped", "game"}}));
    EXPECT_FALSE(game_net_check_running());
}

TEST_F(NetCheckCommands, GameNetCheckRunsOneAtATime) {
    auto release = std::make_shared<std::promise<void>>();
    auto gate = release->get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    set_game_net_env_hook_for_tests([gate, entered](GameNetEnv& e) {
        fake_probes(e);
        entered->set_value();
        gate.wait();
    });
    auto first = call_async("game_net_check");
    const bool reached =
        entered->get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!reached) release->set_value(); // the fixture's end then finds no check held at the gate
    ASSERT_TRUE(reached) << "the first check never reached its probes";
    EXPECT_TRUE(game_net_check_running());
    auto second = call("game_net_check");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (json{{"skipped", "busy"}}));
    release->set_value();
    auto r = first.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("nodes"));
    EXPECT_FALSE(game_net_check_running());

    // After the first answered, a third starts a new check.
    set_game_net_env_hook_for_tests(fake_probes);
    auto third = call("game_net_check");
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->contains("nodes"));
}

TEST_F(NetCheckCommands, GameNetCheckWithoutAGameFolderUsesTheDefaults) {
    set_game_net_env_hook_for_tests(fake_probes);
    auto r = call("game_net_check");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["port"], b.relay_udp_port);
    EXPECT_EQ((*r)["lobby"]["stream_check"], true);
    ASSERT_EQ((*r)["lobby"]["servers"].size(), 2u);
    EXPECT_EQ((*r)["lobby"]["servers"][0]["stream_asked"], true);
    EXPECT_EQ((*r)["nodes"].size(), 3u);
    EXPECT_EQ((*r)["list"], "builtin");
}

TEST_F(NetCheckCommands, GameNetCheckReadsTheAddOnIniFiles) {
    game_folder("[Zelgo]\nPort=47200\nnodes=10.0.0.9\nmode=bridge",
                "[kimbraxo]\nstreamcheck=0\nservers=h1.test:1");
    set_game_net_env_hook_for_tests(fake_probes);
    auto r = call("game_net_check");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["port"], 47200);
    EXPECT_EQ((*r)["nodes"].size(), 4u);
    EXPECT_EQ((*r)["relic"]["old_bridge"], true);
    EXPECT_EQ((*r)["lobby"]["stream_check"], false);
    EXPECT_EQ(
        (*r)["lobby"]["servers"],
        (json::array({{{"host", "h1.test"}, {"port", 1}, {"state", "none"}, {"stream_asked", false}}})));
    EXPECT_NE(community_log_text().find("game net: 4 node(s) (built-in list), port 47200: "),
              std::string::npos);

    // An ini file that is not UTF-8 counts as empty.
    game_folder("[zelgo]\nport=47300\n\xff\xfe", "");
    EXPECT_EQ((*call("game_net_check"))["port"], b.relay_udp_port);
}

// Something other than a regular file of the game folder at Zelgo.ini's place reads as a missing file:
// the check neither waits on it, nor reads it without end, nor reads a file outside through it.
TEST_F(NetCheckCommands, GameNetCheckReadsOnlyARegularZelgoIni) {
    set_game_net_env_hook_for_tests(fake_probes);
    for (const vorna::test::Planted kind : vorna::test::PLANTED_KINDS) {
        SCOPED_TRACE(vorna::test::planted_name(kind));
        const auto game = game_folder("", "");
        std::filesystem::remove_all(game / "vorna_dlls");
        const auto outside = dir.path() / "documents" / "Zelgo.ini";
        write(outside, "[zelgo]\nport=47200\nnodes=10.0.0.9\n");
        vorna::test::plant(game / "vorna_dlls" / "ZELGO.INI", kind, outside);
        auto r = call("game_net_check");
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["port"], b.relay_udp_port);
        EXPECT_EQ((*r)["nodes"].size(), 3u);
    }
}

TEST_F(NetCheckCommands, GameNetCheckRejectsAFailedJobAndClearsTheFlag) {
    set_game_net_env_hook_for_tests([](GameNetEnv&) { throw std::runtime_error("boom"); });
    auto r = call("game_net_check");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "boom");
    EXPECT_FALSE(game_net_check_running());
}

TEST_F(NetCheckCommands, NetCheckAnswersTheReachabilityStatus) {
    auto r = call("net_check");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("data"));
    EXPECT_EQ((*r)["api"]["checked"], true);
    // The mirror ranking runs on beside the answer; it ends on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reach_snapshot(HostKind::Data).probed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(reach_snapshot(HostKind::Data).probed);
}

// ---- the relay list from the online service's servers ----

namespace {
bool reported(const std::string& host) {
    auto snap = reach_snapshot(HostKind::Api);
    return std::any_of(snap.results.begin(), snap.results.end(),
                       [&](const Probe& p) { return endpoint_key(p.base) == endpoint_key(host); });
}
} // namespace

TEST_F(NetCheckCommands, RelayListFromTheServersInTurn) {
    test::FakeOnlineService one, two;
    two.set_relays(json::array({{{"ip", "10.0.0.5"}, {"name", "Riga"}}}));
    test::ClosedPort closed;
    const std::string gone = "http://127.0.0.1:" + std::to_string(closed.port());

    struct Case {
        const char* name;
        std::optional<test::Scripted> first; // none: the first server is not listening
        bool ladder;
        std::size_t second_asked;
        bool first_reported;
    };
    const Case cases[] = {
        {"404 then a list", test::Scripted::code(404), true, 1, false},
        {"503 then a list", test::Scripted::code(503), true, 1, true},
        {"no connection then a list", std::nullopt, true, 1, true},
        {"a broken body ends the search", test::Scripted::text(200, "{\"v\":1,"), false, 0, false},
        {"an HTML page ends the search", test::Scripted::html(), false, 0, false},
        {"a signed list without entries", test::Scripted::text(200, test::signed_relay_list(json::array())),
         true, 0, false},
        // The server answered: an error page that breaks off is no unavailability.
        {"a 404 whose body breaks off then a list", test::Scripted::cut_short(404, 100, "short"), true, 1,
         false},
        {"a 503 whose body breaks off then a list", test::Scripted::cut_short(503, 100, "short"), true, 1,
         true},
        // Far under the list's size cap, far past any depth a list has: the built-in nodes, no crash.
        {"a list nested 30,000 deep ends the search",
         test::Scripted::text(200, R"({"v":1,"relays":)" + std::string(30'000, '[') +
                                       std::string(30'000, ']') + R"(,"ts":1,"sig":"AAAA"})"),
         false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = c.first ? one.base_url() : gone;
        b.default_servers = {first, two.base_url()};
        start();
        fresh_reach();
        one.clear_scripts();
        if (c.first) one.script("/ladder/api/relays", *c.first);
        two.clear_requests();
        set_game_net_env_hook_for_tests([](GameNetEnv& e) {
            auto fetch = e.fetch_relay_list;
            fake_probes(e);
            e.fetch_relay_list = fetch;
        });
        auto r = call("game_net_check");
        ASSERT_TRUE(r);
        const bool riga = (*r)["nodes"].size() == 4u && (*r)["nodes"][3]["name"] == "Riga";
        EXPECT_EQ((*r)["list"], c.ladder ? "ladder" : "builtin");
        EXPECT_EQ(riga, c.ladder && c.second_asked == 1);
        EXPECT_EQ(two.count("/ladder/api/relays"), c.second_asked);
        EXPECT_EQ(reported(first), c.first_reported);
        EXPECT_FALSE(reported(two.base_url()));
    }
}

TEST_F(NetCheckCommands, RelayListAsked) {
    test::FakeOnlineService service;
    b.default_servers = {service.base_url()};
    start();
    ASSERT_TRUE(fetch_relay_list());
    auto hits = service.requests("/ladder/api/relays");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].method, "GET");
    EXPECT_EQ(hits[0].target, "/ladder/api/relays");
    EXPECT_TRUE(hits[0].body.empty());
}

TEST_F(NetCheckCommands, RelayListWithNoServerAnswering) {
    test::ClosedPort closed;
    b.default_servers = {"http://127.0.0.1:" + std::to_string(closed.port())};
    start();
    EXPECT_FALSE(fetch_relay_list());
    auto snap = reach_snapshot(HostKind::Api);
    ASSERT_EQ(snap.results.size(), 1u);
    EXPECT_EQ(snap.results[0].err, "lost");

    b.default_servers = {};
    start();
    EXPECT_FALSE(fetch_relay_list());
}

TEST_F(NetCheckCommands, RelayListTimeLimit) {
    // A server that holds its answer past the request's limit counts as failed and is reported;
    // the next server's list is used.
    test::FakeOnlineService slow, fast;
    fast.set_relays(json::array({{{"ip", "10.0.0.6"}}}));
    slow.script("/ladder/api/relays", test::Scripted::held(test::Scripted::code(200)));
    b.default_servers = {slow.base_url(), fast.base_url()};
    start();
    NetTimings t;
    t.relay_list = milliseconds(1000);
    set_net_timings_for_tests(t);
    auto body = fetch_relay_list();
    slow.release_held();
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("10.0.0.6"), std::string::npos);
    EXPECT_TRUE(reported(slow.base_url()));
}

} // namespace vorna
