// The community event stream: the reader's line rules (as one table, each case fed whole and byte by
// byte), and the stream thread's loop against the fake online service with its waits recorded
// instead of slept: resume list, headers, events to the page, reconnection on a session change,
// back-off and rotation, the quiet wait after 503.
#include "fake_online_service.hpp"
#include "online/event_stream.hpp"
#include "online_fixture.hpp"
#include "shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace vorna {
namespace {

using test::FakeOnlineService;
using test::OnlineFixture;
using test::Scripted;
using test::eventually;

// ---- The reader ----------------------------------------------------------------------------------

struct ReadCase {
    const char* what;
    std::string body;
    std::vector<json> events; // {"e", "d"} in order
    bool fails = false;
};

std::vector<ReadCase> read_cases() {
    return {
        {"data lines are joined without a line feed",
         "event: msg\ndata: {\"a\":\ndata:1}\n\n",
         {{{"d", {{"a", 1}}}, {"e", "msg"}}}},
        {"all leading white space of data goes", "data:   [1]\n\n", {{{"d", {1}}, {"e", ""}}}},
        {"event names are trimmed", "event:  presence \t\ndata: 1\n\n", {{{"d", 1}, {"e", "presence"}}}},
        {"comments and other fields change nothing", ": hi\nid: 4\nretry: 9\nevent: x\n: more\nfoo\ndata: 2\n\n",
         {{{"d", 2}, {"e", "x"}}}},
        {"a second empty line sends nothing", "data: 1\n\n\n\n", {{{"d", 1}, {"e", ""}}}},
        {"bad JSON is dropped and the next event still comes", "event: a\ndata: {nope\n\nevent: b\ndata: 3\n\n",
         {{{"d", 3}, {"e", "b"}}}},
        {"a name does not outlive its event", "event: a\ndata: 1\n\ndata: 2\n\n",
         {{{"d", 1}, {"e", "a"}}, {{"d", 2}, {"e", ""}}}},
        {"carriage returns before line feeds go", "event: a\r\ndata: 5\r\n\r\n", {{{"d", 5}, {"e", "a"}}}},
        {"a later name replaces an earlier one", "event: a\nevent: b\ndata: 1\n\n", {{{"d", 1}, {"e", "b"}}}},
        {"an empty data buffer sends nothing", "event: a\n\n", {}},
        {"a line that is not UTF-8 ends the reading", "data: 1\n\ndata: \xff\ndata: 2\n\n", {{{"d", 1}, {"e", ""}}},
         true},
        {"the last line without a line feed still counts", "data: 1\n\ndata: \xfe", {{{"d", 1}, {"e", ""}}}, true},
    };
}

std::pair<std::vector<json>, bool> read_all(const std::string& body, bool byte_by_byte) {
    EventStreamReader reader;
    std::vector<json> got;
    auto sink = [&](StreamEvent e) { got.push_back(stream_event_json(e)); };
    auto gate = [] { return true; };
    auto outcome = EventStreamReader::Outcome::Continue;
    if (byte_by_byte) {
        for (char c : body)
            if ((outcome = reader.feed(std::string_view(&c, 1), gate, sink)) != EventStreamReader::Outcome::Continue)
                break;
    } else {
        outcome = reader.feed(body, gate, sink);
    }
    if (outcome == EventStreamReader::Outcome::Continue) outcome = reader.finish(gate, sink);
    return {got, outcome == EventStreamReader::Outcome::Failed};
}

TEST(StreamReader, LineRules) {
    for (const auto& c : read_cases()) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bytewise ? " (byte by byte)" : ""));
            auto [events, failed] = read_all(c.body, bytewise);
            EXPECT_EQ(json(events), json(c.events));
            EXPECT_EQ(failed, c.fails);
        }
    }
}

TEST(StreamReader, TheGateIsAskedBeforeEachLineIsHandled) {
    EventStreamReader reader;
    int lines = 0;
    std::vector<json> got;
    auto sink = [&](StreamEvent e) { got.push_back(e.data); };
    auto gate = [&] { return ++lines < 3; }; // the third line (the empty one) is not handled
    EXPECT_EQ(reader.feed("data: 1\ndata: 2\n\n", gate, sink), EventStreamReader::Outcome::Stopped);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(lines, 3);
}

TEST(StreamReader, OverlongLinesAndDataFailInsteadOfGrowing) {
    const auto gate = [] { return true; };
    const auto sink = [](StreamEvent) {};
    {
        EventStreamReader reader;
        const std::string chunk(1 << 20, 'x');
        auto outcome = reader.feed("data: ", gate, sink);
        for (int i = 0; i < 17 && outcome == EventStreamReader::Outcome::Continue; ++i)
            outcome = reader.feed(chunk, gate, sink);
        EXPECT_EQ(outcome, EventStreamReader::Outcome::Failed);
        EXPECT_NE(reader.error().find("longer than"), std::string::npos);
    }
    {
        EventStreamReader reader;
        const std::string line = "data: " + std::string((1 << 20) - 8, 'y') + "\n";
        auto outcome = EventStreamReader::Outcome::Continue;
        for (int i = 0; i < 17 && outcome == EventStreamReader::Outcome::Continue; ++i)
            outcome = reader.feed(line, gate, sink);
        EXPECT_EQ(outcome, EventStreamReader::Outcome::Failed);
        EXPECT_NE(reader.error().find("data"), std::string::npos);
    }
}

TEST(StreamReader, AnEventWhoseTreeWouldCostTooMuchIsDropped) {
    // An event's data is read as an answer is: 1 MiB of "{}," would be about 28 MB as a tree.
    std::string tiny = "[{}";
    while (tiny.size() < (1u << 20))
        tiny += ",{}";
    tiny += "]";
    auto [events, failed] = read_all("data: " + tiny + "\n\ndata: 1\n\n", false);
    EXPECT_EQ(json(events), json({{{"d", 1}, {"e", ""}}}));
    EXPECT_FALSE(failed);
}

TEST(StreamReader, ResumeListAndWait) {
    EXPECT_EQ(stream_resume_list({}), "");
    EXPECT_EQ(stream_resume_list({{"ru", 57}, {"all", 12}}), "all:12,ru:57");
    // Room names come from the service: every byte but the unreserved ones is encoded, the list's
    // own separators included, so a name can neither cut the address nor forge another pair.
    EXPECT_EQ(stream_resume_list({{"a b#c", 5}, {"x:1,y\r\n", 2}, {"Чат", 3}}),
              "a%20b%23c:5,x%3A1%2Cy%0D%0A:2,%D0%A7%D0%B0%D1%82:3");
    EXPECT_EQ(stream_wait(1000ms, 0), 1000ms);
    EXPECT_EQ(stream_wait(2000ms, 65535), 2000ms + 1535ms);
}

// ---- The stream loop ---------------------------------------------------------------------------------

// Runs the loop on a thread of its own for up to `attempts` attempts; the waits are recorded, the
// sleeps return at once.
struct StreamRun {
    StreamRun(OnlineFixture& f, int attempts, std::uint16_t random = 0) {
        env.random = [random] { return std::optional<std::uint16_t>(random); };
        env.sleep = [](std::chrono::milliseconds) {};
        env.on_wait = [this](std::chrono::milliseconds w) {
            std::lock_guard g(lock);
            waits.push_back(w);
        };
        env.go_on = [this, attempts] { return started.fetch_add(1) < attempts && !cancel->load(); };
        env.client.cancel = cancel;
        env.client.connect_timeout = 20s;
        thread = std::thread([this, &f] { run_event_stream(f.handle, env); });
    }
    ~StreamRun() {
        cancel->store(true);
        if (thread.joinable()) thread.join();
    }
    void join() { thread.join(); }
    std::vector<std::chrono::milliseconds> recorded() {
        std::lock_guard g(lock);
        return waits;
    }

    StreamEnv env;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> started{0};
    std::mutex lock;
    std::vector<std::chrono::milliseconds> waits;
    std::thread thread;
};

TEST(StreamLoop, DeliversEventsResumesAfterTheLastMessageAndEndsOnBadText) {
    FakeOnlineService a;
    a.serve_stream();
    OnlineFixture f({a.base_url()});
    note_last_msg_id(json{{"room", "all"}, {"id", 12}});
    StreamRun run(f, 2, 4321);

    ASSERT_TRUE(a.wait_streams_open(1));
    ASSERT_TRUE(eventually([&] { return f.events("c_stream").size() == 1; }));
    EXPECT_EQ(f.events("c_stream")[0], (json{{"host", a.base_url()}, {"up", true}}));
    EXPECT_TRUE(STREAM_UP.load());
    auto first = a.requests("/ladder/api/c/stream").at(0);
    EXPECT_EQ(first.query, "after=all:12");
    EXPECT_EQ(first.header("Accept"), "text/event-stream");
    EXPECT_EQ(first.header("X-State"), "menu");
    EXPECT_FALSE(first.header("X-Token"));

    a.stream_push("event: msg\ndata: {\"room\": \"ru\", \"id\": 57,\n");
    a.stream_push("data: \"text\": \"hi\"}\n\nevent: msg\ndata: {\"room\": \"ru\", \"id\": 9}\n\n");
    a.stream_push("event: presence\ndata: {\"steam\": \"7\"}\n\n");
    ASSERT_TRUE(eventually([&] { return f.events("c_ev").size() == 3; }));
    EXPECT_EQ(f.events("c_ev")[0], (json{{"d", {{"id", 57}, {"room", "ru"}, {"text", "hi"}}}, {"e", "msg"}}));
    EXPECT_EQ(f.events("c_ev")[2]["e"], "presence");
    EXPECT_EQ(last_msg_ids().at("ru"), 57u); // 9 came later but never lowers it

    a.stream_push("data: \xff\n");
    ASSERT_TRUE(eventually([&] { return f.events("c_stream").size() >= 2; }));
    EXPECT_EQ(f.events("c_stream")[1], (json{{"up", false}}));

    ASSERT_TRUE(a.wait_streams_opened(2));
    EXPECT_EQ(a.requests("/ladder/api/c/stream").at(1).query, "after=all:12,ru:57");
    ASSERT_TRUE(eventually([&] { return !run.recorded().empty(); }));
    EXPECT_EQ(run.recorded()[0], 1000ms + 321ms); // the first entry plus 4321 % 2000
    a.stream_close();
    run.join();
    EXPECT_FALSE(STREAM_UP.load());
    EXPECT_TRUE(f.log_messages().empty());
}

TEST(StreamLoop, ASessionChangeEndsTheConnectionAtTheNextLineAndReconnectsAtOnce) {
    FakeOnlineService a;
    a.serve_stream();
    OnlineFixture f({a.base_url()});
    f.app->game_running.store(true);
    StreamRun run(f, 2);
    ASSERT_TRUE(a.wait_streams_open(1));
    EXPECT_EQ(a.requests("/ladder/api/c/stream").at(0).header("X-State"), "game");

    f.change([](Settings& s) { s.c_token = "tok-new"; });
    SESSION_GENERATION.fetch_add(1);
    a.stream_push(": keep-alive\n");
    ASSERT_TRUE(a.wait_streams_opened(2));
    EXPECT_EQ(a.requests("/ladder/api/c/stream").at(1).header("X-Token"), "tok-new");
    EXPECT_TRUE(run.recorded().empty()); // no wait before the new connection
    ASSERT_TRUE(eventually([&] { return f.events("c_stream").size() == 3; }));
    EXPECT_EQ(f.events("c_stream")[1], (json{{"up", false}}));
    a.stream_close();
    run.join();
}

TEST(StreamLoop, FailuresBackOffRotateAndAreLoggedOncePerRun) {
    FakeOnlineService a;
    test::ClosedPort b;
    a.script("/ladder/api/c/stream", Scripted::code(404));
    const std::string b_url = "http://127.0.0.1:" + std::to_string(b.port());
    OnlineFixture f({a.base_url(), b_url});
    StreamRun run(f, 5);
    run.join();

    EXPECT_EQ(run.recorded(), (std::vector<std::chrono::milliseconds>{2s, 5s, 10s, 30s, 30s}));
    EXPECT_EQ(a.count("/ladder/api/c/stream"), 3u); // attempts 1, 3 and 5; B took 2 and 4
    const auto log = f.log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("stream " + a.base_url() + ": ", 0), 0u);
    EXPECT_NE(log[0].find("404"), std::string::npos);
    EXPECT_EQ(f.reported(), std::vector<std::string>{b_url}); // the 404 is no unavailability
    EXPECT_TRUE(f.events("c_stream").empty());
}

// The only server breaks a connection and then takes the stream again: it is marked lost, then shown as
// answering with the time its answer took, as soon as the stream is up.
TEST(StreamLoop, AServerThatTakesTheStreamAgainIsShownAsAnswering) {
    FakeOnlineService a;
    a.script("/ladder/api/c/stream", Scripted::closed().once());
    a.serve_stream();
    OnlineFixture f({a.base_url()});
    StreamRun run(f, 2);
    ASSERT_TRUE(a.wait_streams_open(1));
    ASSERT_TRUE(eventually([&] { return f.events("c_stream").size() == 1; }));
    const ProbeList results = reach_snapshot(HostKind::Api).results;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].base, a.base_url());
    EXPECT_TRUE(results[0].ms.has_value());
    EXPECT_EQ(results[0].err, "");
    EXPECT_EQ(f.log_messages().size(), 1u); // the failure, once
    a.stream_close();
    run.join();
}

TEST(StreamLoop, ServiceUnavailableWaitsQuietlyOnTheSameServer) {
    FakeOnlineService a, b;
    a.script("/ladder/api/c/stream", Scripted::code(503).once());
    a.serve_stream();
    b.serve_stream();
    OnlineFixture f({a.base_url(), b.base_url()});
    StreamRun run(f, 2);
    ASSERT_TRUE(a.wait_streams_open(1));
    EXPECT_EQ(run.recorded(), std::vector<std::chrono::milliseconds>{30s});
    EXPECT_EQ(a.count("/ladder/api/c/stream"), 2u);
    EXPECT_EQ(b.count("/ladder/api/c/stream"), 0u);
    EXPECT_TRUE(f.log_messages().empty());
    EXPECT_TRUE(f.reported().empty());
    a.stream_close();
    run.join();
}

TEST(StreamLoop, RoomNamesOfAnyKindStillReachTheServer) {
    FakeOnlineService a;
    a.serve_stream();
    OnlineFixture f({a.base_url()});
    note_last_msg_id(json{{"room", "a b#c"}, {"id", 5}});
    note_last_msg_id(json{{"room", "x\r\nX-Evil: 1"}, {"id", 6}});
    StreamRun run(f, 1);
    ASSERT_TRUE(a.wait_streams_open(1));
    const auto hit = a.requests("/ladder/api/c/stream").at(0);
    EXPECT_EQ(hit.query, "after=a%20b%23c:5,x%0D%0AX-Evil%3A%201:6");
    EXPECT_FALSE(hit.header("X-Evil"));
    ASSERT_TRUE(eventually([&] { return f.events("c_stream").size() == 1; }));
    EXPECT_TRUE(f.log_messages().empty());
    a.stream_close();
    run.join();
}

TEST(StreamLoop, TheResumeListStaysBounded) {
    // One "msgs" answer naming far more rooms than the service has, and names of any length.
    FakeOnlineService a;
    OnlineFixture f({a.base_url()});
    json msgs = json::array();
    for (int i = 0; i < 2'000; ++i)
        msgs.push_back({{"id", i + 1}, {"room", "room-" + std::to_string(i)}});
    msgs.push_back({{"id", 1}, {"room", std::string(RESUME_ROOM_NAME_MAX + 1, 'r')}});
    a.script("/ladder/api/c/msgs", Scripted::json({{"msgs", msgs}}));
    ASSERT_TRUE(f.call("c_api", {{"path", "msgs?room=all"}}));
    const auto ids = last_msg_ids();
    EXPECT_EQ(ids.size(), RESUME_ROOMS_MAX);
    for (const auto& [room, id] : ids)
        EXPECT_LE(room.size(), RESUME_ROOM_NAME_MAX);
    // Rooms already listed still rise when new rooms no longer fit.
    note_last_msg_id(json{{"room", ids.begin()->first}, {"id", 1'000'000}});
    EXPECT_EQ(last_msg_ids().at(ids.begin()->first), 1'000'000u);
    EXPECT_LE(stream_resume_list(last_msg_ids()).size(), RESUME_ROOMS_MAX * (3 * RESUME_ROOM_NAME_MAX + 22));
}

TEST(StreamLoop, ARequestThatCannotBeSentIsNoServerFailure) {
    // libcurl refuses the address before anything is sent: a local fault, logged once and backed
    // off like any failure, but the server is not reported lost.
    test::ClosedPort closed;
    const std::string unsendable = "http://127.0.0.1:" + std::to_string(closed.port()) + "/a b";
    OnlineFixture f({unsendable});
    StreamRun run(f, 2);
    run.join();
    EXPECT_EQ(run.recorded(), (std::vector<std::chrono::milliseconds>{2s, 5s}));
    EXPECT_TRUE(f.reported().empty());
    const auto log = f.log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("stream " + unsendable + ": ", 0), 0u);
    EXPECT_TRUE(f.events("c_stream").empty());
}

TEST(StreamLoop, ARedirectIsNoStream) {
    // A 3xx is neither followed (the token travels in a header) nor taken for a connected stream:
    // it is a failure with its back-off and log line, and no unavailability.
    FakeOnlineService a, b;
    b.serve_stream();
    a.redirect_stream(b.base_url() + "/ladder/api/c/stream");
    OnlineFixture f({a.base_url()});
    f.change([](Settings& s) { s.c_token = "tok"; });
    StreamRun run(f, 3);
    run.join();
    EXPECT_EQ(run.recorded(), (std::vector<std::chrono::milliseconds>{2s, 5s, 10s}));
    EXPECT_TRUE(f.events("c_stream").empty());
    EXPECT_FALSE(STREAM_UP.load());
    EXPECT_EQ(a.count("/ladder/api/c/stream"), 3u);
    EXPECT_EQ(b.count("/ladder/api/c/stream"), 0u);
    const auto log = f.log_messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("status code 302"), std::string::npos) << log[0];
    EXPECT_TRUE(f.reported().empty());
}

TEST(StreamLoop, NoServerMeansNoStream) {
    OnlineFixture f({});
    StreamRun run(f, 3);
    run.join();
    EXPECT_EQ(run.started.load(), 0);
    EXPECT_TRUE(f.events("c_stream").empty());
}

} // namespace
} // namespace vorna
