// The online-service commands through the real dispatcher, against fake services on loopback: the
// host loop as each call uses it, community.log, c_api with LAST_MSG_IDS, the lobby and live lists,
// the feedback chat and its identity, and the usage ping.
#include "command_call.hpp"
#include "commands.hpp"
#include "endpoints.hpp"
#include "fake_online_service.hpp"
#include "loaded_machine.hpp"
#include "memory_shell.hpp"
#include "online/community.hpp"
#include "online/feedback.hpp"
#include "online/service.hpp"
#include "online/usage_ping.hpp"
#include "online_fixture.hpp"
#include "ping_reference.hpp"
#include "reach.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/platform.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace vorna {
namespace {

using test::ClosedPort;
using test::FakeOnlineService;
using test::Scripted;

// Distinctive enough that finding it in a log line, an error text or a request target can only
// mean that the stored token got there.
const std::string TOKEN = "s3cret-session-token";

// Adds to the shared fixture what these tests set up or read back on disk: community.log and an
// installed mod. The servers are asked in the order given here, so the tests put the failing one
// first.
struct Fixture : test::OnlineFixture {
    explicit Fixture(std::vector<std::string> servers) : OnlineFixture(std::move(servers)) {}

    // A missing log file reads as "", so a test that compares with "" passes both when the file
    // was never made and when it is empty.
    std::string log_text() const { return read_file(data_dir().value() / "community.log").value_or(""); }

    // A game folder with the mod installed at `version`, saved as the settings' game folder.
    fs::path install_game(const std::string& version) {
        fs::path game = home.path() / "game";
        fs::create_directories(game);
        (void)write_file_atomic(game / "DOW2.exe", "MZ");
        // The version takes the same way as a real one: it is written to the state file, and the
        // commands get it from there. Nothing hands it to them directly.
        State st;
        st.version = version;
        EXPECT_TRUE(write_state_file(main_state_location(game), st));
        // Without the saved game folder the state file would not be found, and the usage ping
        // would send "none" as the mod's version.
        change([&](Settings& s) { s.game_dir = game; });
        return game;
    }
};

// The permission bits of settings.json without the file type, so a regular file open to its owner
// alone gives 0600. A missing file gives 0, which makes a comparison with 0600 fail.
mode_t settings_mode() {
    struct stat st {};
    if (::stat((data_dir().value() / "settings.json").c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// ---- The host loop as each call uses it -------------------------------------------------------------

struct CallKind {
    const char* command;
    json args;
    // Given without a query: the fake matches scripts and counts by the path alone, so the
    // fb_thread row also covers requests that end in ?uid=...
    const char* path; // where the fake service receives it
    json good;        // a good answer of the service
    // The whole error text when the server list is empty. It is compared for equality, while
    // html_error is only searched for inside the error.
    const char* not_configured;
    const char* html_error; // the failure for a 200 HTML page; nullptr: the call succeeds anyway
};

// The table that the host loop tests walk, so a new row has to hold in each of them. c_api stands
// here twice, as a GET without a body and as a POST with one.
// NoServersGivesEachCallsTextAndOnlySomeCallsLogIt also relies on the order: it expects the log
// line of live before that of say.
std::vector<CallKind> call_kinds() {
    return {
        {"c_api",
         {{"path", "live"}},
         "/ladder/api/c/live",
         {{"searching", json::array()}},
         "the server is not configured in this build",
         "line 1 column 1"},
        {"c_api",
         {{"path", "say"}, {"body", {{"text", "hi"}}}},
         "/ladder/api/c/say",
         {{"ok", true}},
         "the server is not configured in this build",
         "line 1 column 1"},
        {"rooms_live",
         json::object(),
         "/ladder/api/rooms",
         {{"rooms", json::array()}},
         "the ladder server is not configured in this build",
         "line 1 column 1"},
        {"mm_live",
         json::object(),
         "/ladder/api/mm/live",
         {{"matches", json::array()}},
         "the ladder server is not configured in this build",
         "line 1 column 1"},
        {"fb_send",
         {{"text", "hi"}, {"images", json::array()}},
         "/ladder/api/fb/send",
         {{"ok", true}},
         "feedback is not configured in this build",
         "rejected"},
        {"fb_thread",
         json::object(),
         "/ladder/api/fb/thread",
         {{"messages", json::array()}},
         "feedback is not configured in this build",
         nullptr},
    };
}

// The three statuses that count as a server being unavailable: the loop goes on and the server is
// noted as failed. Six calls with three statuses make 18 rounds.
TEST(OnlineHostLoop, UnavailableFirstServerIsReportedAndTheSecondAnswers) {
    for (const auto& k : call_kinds()) {
        for (int status : {502, 503, 504}) {
            // New services in each round, so the counts start at zero and a count of 1 means that
            // this call reached the server once.
            FakeOnlineService a, b;
            Fixture f({a.base_url(), b.base_url()});
            a.script(k.path, Scripted::code(status));
            b.script(k.path, Scripted::json(k.good));
            auto got = f.call(k.command, k.args);
            ASSERT_TRUE(got) << k.path << " " << got.error();
            EXPECT_EQ(f.reported(), std::vector<std::string>{a.base_url()}) << k.path << " " << status;
            EXPECT_EQ(b.count(k.path), 1u) << k.path;
        }
    }
}

// A server that failed and answers again is shown as answering at once (Settings, Servers): net_status
// gives it the time its answer took and no error.
TEST(OnlineHostLoop, AServerThatAnswersAgainIsShownAsAnswering) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    // once() uses the closed connection up on the first request; the second gets the fake's
    // ordinary answer from the same server.
    a.script("/ladder/api/c/msgs", Scripted::closed().once());
    ASSERT_FALSE(f.call("c_api", {{"path", "msgs?room=all"}}));
    // The failure has to be on record first, or the empty list at the end of the test would prove
    // nothing.
    EXPECT_EQ(f.reported(), std::vector<std::string>{a.base_url()});
    ASSERT_TRUE(f.call("c_api", {{"path", "msgs?room=all"}}));
    auto status = f.call("net_status");
    ASSERT_TRUE(status) << status.error();
    const json& list = (*status)["api"]["list"];
    ASSERT_EQ(list.size(), 1u) << status->dump();
    EXPECT_EQ(list[0]["base"], a.base_url());
    EXPECT_TRUE(list[0]["ms"].is_number_unsigned()) << status->dump();
    EXPECT_EQ(list[0]["err"], "");
    // One success is enough to take the server off the list of failed ones; no separate check of
    // the servers runs in between.
    EXPECT_TRUE(f.reported().empty());
}

TEST(OnlineHostLoop, NotFoundGoesOnWithoutAReport) {
    // Also when the error page breaks off after its head: the server did answer.
    for (const auto& not_found : {Scripted::code(404), Scripted::cut_short(404, 100, "short")}) {
        for (const auto& k : call_kinds()) {
            FakeOnlineService a, b;
            Fixture f({a.base_url(), b.base_url()});
            a.script(k.path, not_found);
            b.script(k.path, Scripted::json(k.good));
            auto got = f.call(k.command, k.args);
            ASSERT_TRUE(got) << k.path << " " << got.error();
            // This is the difference from 502, 503 and 504: a 404 also sends the call on, but
            // leaves no mark on the server. It holds for the cut-off page too, since the status
            // from the head decides and not the broken body.
            EXPECT_TRUE(f.reported().empty()) << k.path;
            EXPECT_EQ(b.count(k.path), 1u) << k.path;
        }
    }
}

// A 200 with an HTML page is an answer, even if the call can do nothing with it. The loop stops
// there, so the second server must not be asked and the first is not noted as failed.
TEST(OnlineHostLoop, HtmlAnswerEndsTheCallWithoutAskingFurther) {
    for (const auto& k : call_kinds()) {
        FakeOnlineService a, b;
        Fixture f({a.base_url(), b.base_url()});
        a.script(k.path, Scripted::html());
        auto got = f.call(k.command, k.args);
        // The calls that parse the body fail at its first character, fb_send says "rejected", and
        // fb_thread (nullptr) succeeds with a thread that has no messages.
        if (k.html_error) {
            ASSERT_FALSE(got) << k.path;
            EXPECT_NE(got.error().find(k.html_error), std::string::npos) << k.path << ": " << got.error();
        } else {
            ASSERT_TRUE(got) << got.error();
        }
        EXPECT_EQ(b.count(k.path), 0u) << k.path;
        EXPECT_TRUE(f.reported().empty());
    }
}

// The two servers fail with different statuses, 503 and then 400, so the text shows whose error
// was kept.
TEST(OnlineHostLoop, AllFailingGivesTheLastServersError) {
    for (const auto& k : call_kinds()) {
        FakeOnlineService a, b;
        Fixture f({a.base_url(), b.base_url()});
        a.script(k.path, Scripted::code(503));
        b.script(k.path, Scripted::code(400));
        auto got = f.call(k.command, k.args);
        ASSERT_FALSE(got) << k.path;
        // Only the two ends of the text are checked. What stands between the path and the status,
        // such as a query, is left open.
        EXPECT_TRUE(got.error().starts_with(b.base_url() + k.path)) << got.error();
        EXPECT_TRUE(got.error().ends_with(": status code 400")) << got.error();
    }
}

TEST(OnlineHostLoop, NoServersGivesEachCallsTextAndOnlySomeCallsLogIt) {
    // One fixture for the whole test: the log gathers its lines in call order. The exact list
    // further down therefore also shows that rooms_live, mm_live, fb_send and fb_thread write
    // nothing to it.
    Fixture f({});
    for (const auto& k : call_kinds()) {
        auto got = f.call(k.command, k.args);
        ASSERT_FALSE(got) << k.command;
        EXPECT_EQ(got.error(), k.not_configured) << k.command;
    }
    // Of these four only me may leave a line in the log; all of them give the same error to the
    // page.
    for (const char* name : {"msgs", "online", "hello", "me"})
        EXPECT_EQ(f.call("c_api", {{"path", name}}).error(), "the server is not configured in this build");
    // The page polls msgs, online and hello: only the other community calls are logged.
    EXPECT_EQ(f.log_messages(),
              (std::vector<std::string>{"api live: the server is not configured in this build",
                                        "api say: the server is not configured in this build",
                                        "api me: the server is not configured in this build"}));
    // fb_info does not fail without servers. It says so in `configured`, where fb_send and
    // fb_thread return an error.
    auto info = f.call("fb_info");
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["configured"], false);
}

TEST(OnlineHostLoop, FailedCommunityCallsLogTheLastErrorButNeverTheToken) {
    FakeOnlineService a;
    ClosedPort closed;
    // The second server refuses the connection, so the last error is one of the transport and not
    // a status. The 503 of the first server must not show up in it.
    const std::string gone = "http://127.0.0.1:" + std::to_string(closed.port());
    Fixture f({a.base_url(), gone});
    f.change([](Settings& s) { s.c_token = TOKEN; });
    a.script("/ladder/api/c/say", Scripted::code(503));
    a.script("/ladder/api/c/msgs", Scripted::code(503));

    auto say = f.call("c_api", {{"path", "say"}, {"body", {{"text", "hi"}}}});
    ASSERT_FALSE(say);
    EXPECT_TRUE(say.error().starts_with(gone + "/ladder/api/c/say: Connection Failed")) << say.error();
    // Fails just like the call before it, but msgs is polled and so must add no line to the log.
    EXPECT_FALSE(f.call("c_api", {{"path", "msgs?room=all"}}));

    auto lines = f.log_messages();
    ASSERT_EQ(lines.size(), 1u) << f.log_text();
    // The log line is the call's name without its query, followed by the very error the page was
    // given.
    EXPECT_EQ(lines[0], "api say: " + say.error());
    EXPECT_EQ(f.log_text().find(TOKEN), std::string::npos);
    EXPECT_EQ(say.error().find(TOKEN), std::string::npos);
    for (const auto& hit : a.requests())
        EXPECT_EQ(hit.target.find(TOKEN), std::string::npos);
    // The counterpart of the checks above: the token did go out, in the body. Without this line
    // they would also pass if no token had been sent at all.
    EXPECT_EQ(json::parse(a.requests("/ladder/api/c/say").at(0).body)["token"], TOKEN);
    // Both servers failed in both calls, yet each is listed once. A 503 and a refused connection
    // count alike here.
    EXPECT_EQ(f.reported(), (std::vector<std::string>{a.base_url(), gone}));
}

// A 3xx that was not followed (a 300 or 304, a redirect without a target) accepted nothing, whatever
// its body holds: every call goes on to the next server, which is not lost to reachability.
TEST(OnlineHostLoop, ARedirectThatWasNotFollowedGoesOnToTheNextServer) {
    for (const auto& k : call_kinds()) {
        // The 302 holds the good answer as its body. A loop that looked at the body before the
        // status would stop at the first server and report success.
        const Scripted unfollowed[] = {Scripted::json(k.good, 302), Scripted::redirect(300, "/elsewhere"),
                                       Scripted::text(304, "")};
        for (const auto& first : unfollowed) {
            FakeOnlineService a, b;
            Fixture f({a.base_url(), b.base_url()});
            a.script(k.path, first);
            b.script(k.path, Scripted::json(k.good));
            auto got = f.call(k.command, k.args);
            ASSERT_TRUE(got) << k.path << " " << first.status << ": " << got.error();
            EXPECT_EQ(b.count(k.path), 1u) << k.path << " " << first.status;
            // Treated like a 404: the server did answer, so it is passed over for this call
            // without being noted as failed.
            EXPECT_TRUE(f.reported().empty()) << k.path << " " << first.status;
        }
    }
}

// A POST succeeds only by an answer to a POST that carried its body: a 301/302/303 would have the text
// dropped and a GET answered in its stead, so that server failed and the next one takes the POST.
TEST(OnlineHostLoop, APostThatARedirectWouldTurnIntoAGetGoesToTheNextServer) {
    struct Post {
        const char* command;
        json args;
        const char* path;
    };
    const Post posts[] = {
        {"c_api", {{"path", "say"}, {"body", {{"room", "all"}, {"text", "hi"}}}}, "/ladder/api/c/say"},
        {"fb_send", {{"text", "hi"}, {"images", json::array()}}, "/ladder/api/fb/send"},
    };
    for (const auto& p : posts) {
        for (int status : {301, 302, 303}) {
            SCOPED_TRACE(std::string(p.path) + " " + std::to_string(status));
            FakeOnlineService a, b;
            // The redirect points to a page that would say {"ok":true}. If it were followed, the
            // call would look like a success although the text had been dropped; the count of
            // /elsewhere gives that away.
            a.script(p.path, Scripted::redirect(status, b.base_url() + "/elsewhere"));
            b.script("/elsewhere", Scripted::json({{"ok", true}}));
            {
                Fixture f({a.base_url(), b.base_url()});
                f.change([](Settings& s) { s.c_token = TOKEN; });
                auto got = f.call(p.command, p.args);
                ASSERT_TRUE(got) << got.error();
                EXPECT_EQ(b.count("/elsewhere"), 0u);
                // The second server has to receive the original request, so the method and the
                // text are checked and not just the count.
                const auto hits = b.requests(p.path);
                ASSERT_EQ(hits.size(), 1u);
                EXPECT_EQ(hits[0].method, "POST");
                EXPECT_EQ(hits[0].json()["text"], "hi");
                EXPECT_TRUE(f.reported().empty());
            }
            // The only server redirects: the call fails.
            Fixture alone({a.base_url()});
            // b still runs as the target of the redirect, and its count covers both halves of the
            // test. The zero below means that no request followed the redirect in either half.
            auto lost = alone.call(p.command, p.args);
            ASSERT_FALSE(lost);
            EXPECT_NE(lost.error().find("refused"), std::string::npos) << lost.error();
            EXPECT_EQ(b.count("/elsewhere"), 0u);
        }
    }
}

// ---- c_api ----------------------------------------------------------------------------------------------

TEST(CommunityApi, NameGateRefusesBeforeAnythingIsSentOrLogged) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    // The first four fail by the name itself: a capital letter, nothing at all, a slash, and a
    // name that is not on offer here. The last two have a good name, msgs, but a space or a '#' in
    // the query. Either of the two errors is accepted for each.
    for (const char* path : {"Say", "", "say/x", "stream", "msgs?room=a b", "msgs?x=#"}) {
        auto got = f.call("c_api", {{"path", path}});
        ASSERT_FALSE(got) << path;
        EXPECT_TRUE(got.error() == "unknown call" || got.error().find("cannot be sent") != std::string::npos)
            << got.error();
    }
    EXPECT_TRUE(a.requests().empty());
    EXPECT_EQ(f.log_text(), "");
    // A missing path differs from an empty one: it is refused as an invalid argument, before the
    // name is looked at.
    auto args = f.call("c_api", {{"body", json::object()}});
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error(),
              "invalid args `path` for command `c_api`: command c_api missing required key path");
}

TEST(CommunityApi, BodiesBecomeGetsOrPostsWithTheStoredToken) {
    struct Case {
        json body; // absent key when discarded
        bool signed_in;
        const char* method;
        // The body expected on the wire; none for a GET, which must arrive with an empty body.
        std::optional<json> sent;
    };
    // A missing body and null both make a GET; any other value here makes a POST. A body that is
    // no object, such as [1,2], is replaced by one that holds just the token.
    const Case cases[] = {
        {json::value_t::discarded, true, "GET", std::nullopt},
        {json(nullptr), true, "GET", std::nullopt},
        {json::array({1, 2}), true, "POST", json{{"token", TOKEN}}},
        {json::object(), false, "POST", json{{"token", ""}}},
        {json{{"text", "x"}, {"token", "page's own"}}, true, "POST", json{{"text", "x"}, {"token", TOKEN}}},
    };
    for (const auto& c : cases) {
        FakeOnlineService a;
        Fixture f({a.base_url()});
        // Signed out, the token is still sent, as "". The key is there in each POST, so the
        // service can count on it.
        f.change([&](Settings& s) { s.c_token = c.signed_in ? TOKEN : ""; });
        json args = {{"path", "hello"}};
        if (!c.body.is_discarded()) args["body"] = c.body;
        ASSERT_TRUE(f.call("c_api", args));
        auto hit = a.requests().at(0);
        EXPECT_EQ(hit.method, c.method) << c.body.dump();
        EXPECT_EQ(hit.target, "/ladder/api/c/hello");
        // The stored token wins over one from the page: {"text":"x","token":"page's own"} has to
        // arrive with TOKEN as its token and the text unchanged.
        if (c.sent) {
            EXPECT_EQ(hit.body, c.sent->dump()); // compact, keys in byte order
            EXPECT_EQ(hit.header("Content-Type"), "application/json");
        } else {
            EXPECT_TRUE(hit.body.empty());
        }
    }
}

TEST(CommunityApi, QueryIsSentUnchangedAndAnswersPassThrough) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    a.script("/ladder/api/c/online", Scripted::json({{"host", "theirs"}, {"online", {1, 2}}}));
    // %2F has to arrive as %2F. Decoding the query and encoding it again could turn it into a
    // plain slash.
    auto got = f.call("c_api", {{"path", "online?full=1&x=%2F"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (json{{"host", "theirs"}, {"online", {1, 2}}})); // only "live" gets our host
    EXPECT_EQ(a.requests().at(0).target, "/ladder/api/c/online?full=1&x=%2F");
    // A refusal inside a JSON answer is an answer, not a failure.
    a.script("/ladder/api/c/me", Scripted::json({{"error", "no"}, {"ok", false}}));
    // Returned as a success although it says "ok": false; the page has to look at that itself.
    // fb_send is stricter and turns such an answer into an error.
    EXPECT_EQ(*f.call("c_api", {{"path", "me"}}), (json{{"error", "no"}, {"ok", false}}));
}

TEST(CommunityApi, LiveAnswersGetTheHostThatAnswered) {
    struct Case {
        Scripted answer;
        std::optional<json> expected; // none: a refusal
    };
    FakeOnlineService a;
    Fixture f({a.base_url()});
    // In order: a host sent by the service is overwritten, null counts as an empty object, and an
    // array or a number is refused because no host can be put into it.
    const Case cases[] = {
        {Scripted::json({{"host", "https://elsewhere"}, {"matches", json::array()}}),
         json{{"host", a.base_url()}, {"matches", json::array()}}},
        {Scripted::json(nullptr), json{{"host", a.base_url()}}},
        {Scripted::json(json::array({1})), std::nullopt},
        {Scripted::json(42), std::nullopt},
    };
    for (const auto& c : cases) {
        // One service answers all four rounds. once() makes the script end with its own call, so
        // the next round does not get the old answer.
        a.script("/ladder/api/c/live", c.answer.once());
        auto got = f.call("c_api", {{"path", "live"}});
        if (c.expected) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "unexpected answer from " + a.base_url() + ": not a JSON object");
        }
    }
}

TEST(CommunityApi, MessageIdsOnlyRiseAndOnlyIntegersCount) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    // Sends one body as raw text and asks for messages. As raw text, spellings such as 7.0 and 1e3
    // reach the reader just as they are written here.
    auto msgs = [&](const std::string& body) {
        a.script("/ladder/api/c/msgs", Scripted::text(200, body, "application/json").once());
        return f.call("c_api", {{"path", "msgs?room=all&after=0"}});
    };
    ASSERT_TRUE(msgs(R"({"msgs":[{"room":"all","id":12},{"room":"ru","id":3}]})"));
    ASSERT_TRUE(msgs(R"({"msgs":[{"room":"all","id":9},{"room":"ru","id":4}]})"));
    // The highest id of each room is kept: for "all" 9 comes after 12 and is dropped, for "ru" 4
    // replaces 3.
    EXPECT_EQ(last_msg_ids(), (std::map<std::string, std::uint64_t>{{"all", 12}, {"ru", 4}}));

    // Answers that must leave no id behind: whole numbers written as floating point (7.0, 1e3), a
    // negative one, a string, a room that is missing or no string, entries that are no objects,
    // and a "msgs" that is missing or no array.
    const char* ignored[] = {
        R"({"msgs":[{"room":"es","id":7.0}]})",
        R"({"msgs":[{"room":"es","id":-1}]})",
        R"({"msgs":[{"room":"es","id":"7"}]})",
        R"({"msgs":[{"room":"es","id":1e3}]})",
        R"({"msgs":[{"room":5,"id":7}]})",
        R"({"msgs":[{"id":7}, "x", null]})",
        R"({"msgs":{"room":"es","id":7}})",
        R"({"other":[{"room":"es","id":7}]})",
        R"([{"room":"es","id":7}])",
        R"(null)",
    };
    for (const char* body : ignored) {
        auto got = msgs(body);
        // Noting the ids is a side effect: an entry it cannot use must not make the call fail.
        ASSERT_TRUE(got) << body;
        EXPECT_EQ(*got, json::parse(body)); // answered unchanged
    }
    // The same map as before, so "es" must not appear at all, not even with an id of 0.
    EXPECT_EQ(last_msg_ids(), (std::map<std::string, std::uint64_t>{{"all", 12}, {"ru", 4}}));

    // The largest 64-bit unsigned value, 2^64 - 1. A signed number could not hold it, and a double
    // would round it up to 2^64.
    ASSERT_TRUE(msgs(R"({"msgs":[{"room":"es","id":18446744073709551615}]})"));
    EXPECT_EQ(last_msg_ids().at("es"), 18446744073709551615ull);
    // The event stream notes its messages the same way.
    note_last_msg_id(json{{"room", "all"}, {"id", 40}});
    EXPECT_EQ(last_msg_ids().at("all"), 40u);
}

TEST(CommunityApi, SayHasItsOwnLimit) {
    FakeOnlineService a, b;
    Fixture f({a.base_url(), b.base_url()});
    OnlineLimits limits;
    // The held answer costs the whole limit once; the next server must answer within it.
    limits.community_say = test::LOADED_MACHINE_BOUND;
    set_online_limits_for_tests(limits);
    // Held until release_held(), so this server takes the request but gives no answer within the
    // limit. The call can only come back through the second one.
    a.script("/ladder/api/c/say", Scripted::held(Scripted::json({{"ok", true}})));
    b.script("/ladder/api/c/say", Scripted::json({{"id", 2}, {"ok", true}}));
    auto got = f.call("c_api", {{"path", "say?x=1"}, {"body", {{"text", "hi"}}}});
    ASSERT_TRUE(got) << got.error();
    // The id is in the second server's answer alone, so it shows whose answer was returned.
    EXPECT_EQ((*got)["id"], 2);
    EXPECT_EQ(f.reported(), std::vector<std::string>{a.base_url()}); // a time-out is a transport failure
    a.release_held();
}

// ---- Lobbies and live matchmaking -------------------------------------------------------------------

TEST(LiveLists, TheSecondServerAnswersAfterTheFirstTimedOut) {
    for (const char* command : {"rooms_live", "mm_live"}) {
        FakeOnlineService a, b;
        Fixture f({a.base_url(), b.base_url()});
        OnlineLimits limits;
        // Both limits are set in each round, although a round uses just the one that belongs to
        // its command.
        limits.rooms = limits.mm_live = test::LOADED_MACHINE_BOUND; // the next server answers within it
        set_online_limits_for_tests(limits);
        const std::string path =
            std::string(command) == "rooms_live" ? "/ladder/api/rooms" : "/ladder/api/mm/live";
        a.script(path, Scripted::held(Scripted::json(json::object())));
        // The same body serves both commands, since keys other than host pass through unchanged.
        // The host in it is out of date and has to be replaced by the server that answered.
        b.script(path, Scripted::json({{"host", "https://old"}, {"rooms", json::array()}}));
        auto got = f.call(command);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, (json{{"host", b.base_url()}, {"rooms", json::array()}}));
        EXPECT_EQ(f.reported(), std::vector<std::string>{a.base_url()});
        EXPECT_EQ(f.log_text(), ""); // nothing is logged by these calls
        a.release_held();
    }
}

TEST(LiveLists, NullBecomesHostOnlyAndOtherKindsAreRefused) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    a.script("/ladder/api/rooms", Scripted::json(nullptr).once());
    EXPECT_EQ(*f.call("rooms_live"), (json{{"host", a.base_url()}}));
    a.script("/ladder/api/mm/live", Scripted::json("text").once());
    // A JSON string is valid JSON but has no place for a host, so it is refused like the array and
    // the number in LiveAnswersGetTheHostThatAnswered.
    EXPECT_FALSE(f.call("mm_live"));
    a.script("/ladder/api/rooms",
             Scripted::text(200, std::string(200, '[') + "1", "application/json").once());
    EXPECT_FALSE(f.call("rooms_live")); // malformed and deep: refused, the process goes on
}

TEST(LiveLists, AnswersPastSixteenMebibytesAreNotRead) {
    FakeOnlineService a, b;
    Fixture f({a.base_url(), b.base_url()});
    // The string alone is 16777216 bytes long, the whole limit. The key, quotes and braces around
    // it add 12 more in compact form and take the answer just past it.
    a.script("/ladder/api/rooms", Scripted::json({{"rooms", std::string(16u << 20, 'x')}}));
    OnlineLimits limits;
    limits.rooms = std::chrono::minutes(10); // 16 MiB through a sanitizer build on a busy machine
    set_online_limits_for_tests(limits);
    auto got = f.call("rooms_live");
    ASSERT_FALSE(got);
    // The error names the server, the path and the limit in bytes, so it is told apart from a
    // time-out or a broken connection.
    EXPECT_EQ(got.error(), a.base_url() + "/ladder/api/rooms: the answer is larger than 16777216 bytes");
    EXPECT_EQ(b.count("/ladder/api/rooms"), 0u); // it was an answer all the same
}

TEST(OnlineHostLoop, AnAnswerOfTinyValuesIsRefusedBeforeItsTreeIsBuilt) {
    // 4 MiB of "{}," would take over 100 MB as a tree; the call fails with the reader's message,
    // and the answer still ends the call.
    FakeOnlineService a, b;
    Fixture f({a.base_url(), b.base_url()});
    // Grows by three bytes at a time until it reaches 4 MiB: 1398102 empty objects in 4194306
    // bytes, and the closing bracket makes 4194307. The text is well formed, so only its cost in
    // memory can be the reason for refusing it.
    std::string tiny = "[{}";
    tiny.reserve(4u << 20);
    while (tiny.size() < (4u << 20))
        tiny += ",{}";
    tiny += "]";
    a.script("/ladder/api/c/online", Scripted::text(200, tiny, "application/json"));
    auto got = f.call("c_api", {{"path", "online"}});
    ASSERT_FALSE(got);
    // The budget depends on the length of the answer, so it is worked out from the finished text,
    // closing bracket included. The column is left open, as it depends on where the budget runs
    // out.
    EXPECT_TRUE(got.error().starts_with("the answer would take more than " +
                                        std::to_string(answer_memory_budget(tiny.size())) +
                                        " bytes of memory at line 1 column "))
        << got.error().substr(0, 200);
    EXPECT_EQ(b.count("/ladder/api/c/online"), 0u);
}

// ---- Feedback -----------------------------------------------------------------------------------------

TEST(Feedback, IdentityIsMadeOnceSavedOwnerOnlyAndReplacedWhenShort) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    auto info = f.call("fb_info");
    ASSERT_TRUE(info) << info.error();
    const std::string uid = (*info)["uid"];
    EXPECT_EQ(uid.size(), 36u);
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ((*info)["configured"], true);
    EXPECT_EQ((*info)["name"], "");
    // Read from the file and not from the running app: an id that lived only in memory would
    // change with the next start.
    EXPECT_EQ(load_settings(data_dir().value()).fb_uid, uid);
    EXPECT_EQ(settings_mode(), 0600u);
    EXPECT_EQ((*f.call("fb_info"))["uid"], uid); // kept

    // Three characters are too short, so the next fb_info makes a new id instead of using this
    // one.
    f.change([](Settings& s) { s.fb_uid = "abc"; });
    const std::string fresh = (*f.call("fb_info"))["uid"];
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, "abc");
    // Kept as it is, although it has 16 characters and is not hexadecimal: the length decides, not
    // the alphabet or the 36 characters of a new id.
    f.change([](Settings& s) { s.fb_uid = "sixteen-bytes-id"; });
    EXPECT_EQ((*f.call("fb_info"))["uid"], "sixteen-bytes-id");
    // The identity is made on this machine; asking for it sends nothing, even with a server
    // configured.
    EXPECT_TRUE(a.requests().empty());
}

TEST(Feedback, SetNameTrimsAndKeepsFortyEightScalarValues) {
    Fixture f({});
    // 60 letters of two bytes each, 120 bytes in all. The limit counts letters, so 48 of them, or
    // 96 bytes, must remain; a cut at 48 bytes would leave 24.
    std::string long_name;
    for (int i = 0; i < 60; ++i)
        long_name += "\xd0\x96"; // a two-byte letter
    // Spaces and tabs go from both ends, and a name made of nothing else becomes "", which is also
    // how a name is cleared.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(60, 'x'), std::string(48, 'x')},
        {"  Nick \t", "Nick"},
        {long_name, long_name.substr(0, 96)},
        {"   ", ""},
    };
    for (const auto& [in, out] : cases) {
        auto got = f.call("fb_set_name", {{"name", in}});
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->is_null());
        // Checked in memory and on disk, since the command has to change both.
        EXPECT_EQ(f.settings().fb_name, out);
        EXPECT_EQ(load_settings(data_dir().value()).fb_name, out);
    }
}

TEST(Feedback, SendPostsTheMessageWithItsIdentityAndVersions) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    f.install_game("2.1.0");
    f.change([](Settings& s) { s.fb_name = "Nick"; });
    auto got = f.call("fb_send", {{"text", "crash on start"}, {"images", {"data:image/png;base64,AA=="}}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["ok"], true);
    auto hit = a.requests().at(0);
    EXPECT_EQ(hit.method, "POST");
    EXPECT_EQ(hit.header("Content-Type"), "application/json");
    // Read after the call: the test sets no id itself, so fb_send had to make and save one before
    // it sent the message.
    const std::string uid = f.settings().fb_uid;
    // Compared as text and not as JSON, so an extra key, another order or added spaces would fail
    // the test as well.
    EXPECT_EQ(hit.body, json({{"images", {"data:image/png;base64,AA=="}},
                              {"launcher", "1.4.7"},
                              {"name", "Nick"},
                              {"os", "windows"},
                              {"text", "crash on start"},
                              {"uid", uid},
                              {"vorna", "2.1.0"}})
                            .dump());
    // The fake files the message under the id from the body, the same one that the settings now
    // hold.
    EXPECT_EQ(a.feedback(uid).size(), 1u);
    EXPECT_FALSE(f.call("fb_send", {{"text", "x"}})); // images are required
}

TEST(Feedback, OnlyOkTrueSucceedsAndARefusalAsksNoOtherServer) {
    struct Case {
        Scripted first;
        const char* error; // nullptr: success from the second server
        bool second_asked;
    };
    // {"ok":1} is refused because only the value true counts. A refusal with an error text passes
    // that text on, one without gives "rejected", and a 200 that is no JSON is a refusal too. Just
    // the 502 leaves the question open for the next server.
    const Case cases[] = {
        {Scripted::json({{"ok", 1}}), "rejected", false},
        {Scripted::json({{"ok", false}}), "rejected", false},
        {Scripted::json({{"error", "too large"}, {"ok", false}}), "too large", false},
        {Scripted::text(200, "OK", "text/plain"), "rejected", false},
        {Scripted::code(502), nullptr, true},
    };
    for (const auto& c : cases) {
        FakeOnlineService a, b;
        Fixture f({a.base_url(), b.base_url()});
        a.script("/ladder/api/fb/send", c.first);
        auto got = f.call("fb_send", {{"text", "hi"}, {"images", json::array()}});
        if (c.error) {
            ASSERT_FALSE(got) << c.first.body;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(f.reported(), std::vector<std::string>{a.base_url()});
        }
        // Asking the second server after a refusal could store a message that the first one had
        // turned down.
        EXPECT_EQ(b.count("/ladder/api/fb/send"), c.second_asked ? 1u : 0u) << c.first.body;
        EXPECT_EQ(f.settings().fb_uid.size(), 36u); // made before the request, whatever came of it
    }
}

TEST(Feedback, ThreadAsksForTheEncodedIdAndAddsImageBase) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    // At 22 characters it is long enough to be kept; a shorter id would be replaced before the
    // request and the encoding never tested.
    f.change([](Settings& s) { s.fb_uid = "id with/odd&chars-0123"; });
    a.script("/ladder/api/fb/thread",
             Scripted::json({{"messages", {{{"author", "dev"}, {"id", 1}}}}}).once());
    auto got = f.call("fb_thread");
    ASSERT_TRUE(got) << got.error();
    // The space, slash and ampersand are encoded. A bare ampersand would end the uid at "id
    // with/odd" and start another parameter.
    EXPECT_EQ(a.requests().at(0).target, "/ladder/api/fb/thread?uid=id%20with%2Fodd%26chars-0123");
    // The page gets the id as it is stored, not in the encoded form used for the request.
    EXPECT_EQ(*got, (json{{"img_base", a.base_url() + "/ladder/api/fb/img/"},
                          {"messages", {{{"author", "dev"}, {"id", 1}}}},
                          {"uid", "id with/odd&chars-0123"}}));
    // A page that is no JSON gives a thread without "messages", not an error; this is the row with
    // nullptr in call_kinds().
    a.script("/ladder/api/fb/thread", Scripted::text(200, "<html>", "text/html").once());
    EXPECT_EQ(*f.call("fb_thread"),
              (json{{"img_base", a.base_url() + "/ladder/api/fb/img/"}, {"uid", "id with/odd&chars-0123"}}));
}

TEST(Feedback, SentMessagesComeBackInTheThread) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    // Nothing is scripted here: the fake keeps what fb_send posts and hands it out by id. Both
    // commands therefore have to use the same saved id, or the thread would come back empty.
    ASSERT_TRUE(f.call("fb_send", {{"text", "first"}, {"images", json::array()}}));
    auto thread = f.call("fb_thread");
    ASSERT_TRUE(thread);
    ASSERT_EQ((*thread)["messages"].size(), 1u);
    EXPECT_EQ((*thread)["messages"][0]["text"], "first");
}

// ---- Usage ping ---------------------------------------------------------------------------------------

constexpr std::int64_t DAY = 86400;
// 1728043200 seconds. Midday leaves twelve hours on either side, so adding 60 seconds stays on the
// same day and adding DAY moves on by exactly one.
constexpr std::int64_t NOON = 20000 * DAY + DAY / 2; // day 20000, midday UTC

// A clock that stands still at the given second. Only `now` is set, which is enough for a single
// pass; the loop test at the end also replaces `sleep`.
UsagePingEnv at(std::int64_t seconds) {
    UsagePingEnv env;
    env.now = [seconds] { return seconds; };
    return env;
}

TEST(UsagePing, OffSendsNothingAndMakesNoSecret) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    f.change([](Settings& s) { s.usage_stats = false; });
    EXPECT_EQ(usage_ping_pass(*f.app, at(NOON)), UsagePingOutcome::Off);
    EXPECT_TRUE(a.requests().empty());
    // Switched off, the pass must stop before it makes the secret, so the settings show no trace
    // of it.
    EXPECT_EQ(f.settings().ping_secret, "");
    EXPECT_EQ(f.settings().ping_day, 0u);
}

TEST(UsagePing, OncePerUtcDayWithThatDaysId) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    EXPECT_EQ(usage_ping_pass(*f.app, at(NOON)), UsagePingOutcome::Sent); // usage_stats unset counts as on
    // A copy from after the first pass. The checks after midnight compare with it to show that the
    // secret stayed the same.
    const Settings s = f.settings();
    ASSERT_EQ(s.ping_secret.size(), 64u);
    EXPECT_EQ(s.ping_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s.ping_day, 20000u);
    EXPECT_EQ(load_settings(data_dir().value()).ping_day, 20000u);
    EXPECT_EQ(settings_mode(), 0600u);
    ASSERT_EQ(a.count("/stats/api/ping"), 1u);
    auto hit = a.requests().at(0);
    EXPECT_EQ(hit.method, "GET");
    // The expected id comes from the test's own reference function, which takes the secret and the
    // day number and nothing else.
    EXPECT_EQ(hit.param("h"), test::reference_ping_id(s.ping_secret, 20000));
    EXPECT_EQ(hit.param("v"), "1.4.7");
    EXPECT_EQ(hit.param("os"), "windows");
    EXPECT_EQ(hit.param("vorna"), "none"); // no game folder
    EXPECT_EQ(a.pings(), 1u);

    // Later the same day (up to its last second): nothing.
    EXPECT_EQ(usage_ping_pass(*f.app, at(20001 * DAY - 1)), UsagePingOutcome::AlreadySent);
    // 20001 * DAY - 1 is 1728086399, which divided by 86400 still gives day 20000. One second
    // later the day is 20001 and the next ping is due.
    EXPECT_EQ(a.requests().size(), 1u);

    // The first pass after midnight UTC: a new id from the same secret.
    EXPECT_EQ(usage_ping_pass(*f.app, at(20001 * DAY)), UsagePingOutcome::Sent);
    ASSERT_EQ(a.requests().size(), 2u);
    EXPECT_EQ(a.requests().at(1).param("h"), test::reference_ping_id(s.ping_secret, 20001));
    EXPECT_NE(a.requests().at(1).param("h"), a.requests().at(0).param("h"));
    EXPECT_EQ(f.settings().ping_secret, s.ping_secret);
    EXPECT_EQ(f.settings().ping_day, 20001u);

    // Before 1970 there is no day to count.
    f.change([](Settings& st) { st.ping_day = 5; });
    EXPECT_EQ(usage_ping_pass(*f.app, at(-10)), UsagePingOutcome::AlreadySent);
}

// Two starts on one day across a clock put back: the day's identifier goes out once. The clock ran a
// day fast (that day's ping went out), was put back (nothing), and only the day after the one pinged
// sends again; a last ping dated a year ahead by a clock far off is not waited for.
TEST(UsagePing, EachDaysIdGoesOutOnceAcrossAClockPutBack) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    struct Step {
        std::int64_t when;
        UsagePingOutcome outcome;
        // The day the settings must hold after the step, whether or not a ping went out.
        std::uint64_t ping_day;
    } steps[] = {
        {NOON, UsagePingOutcome::Sent, 20000},
        {NOON + DAY, UsagePingOutcome::Sent, 20001},       // the clock a day fast
        {NOON + 60, UsagePingOutcome::AlreadySent, 20001}, // put back: day 20000 went out already
        {NOON + DAY + 60, UsagePingOutcome::AlreadySent, 20001},
        {NOON + 2 * DAY, UsagePingOutcome::Sent, 20002},
        {NOON + 400 * DAY, UsagePingOutcome::Sent, 20400}, // a year ahead
        {NOON + 3 * DAY, UsagePingOutcome::Sent, 20003},   // put right: not waited for
    };
    // The steps build on each other through the stored day. At NOON + 60 it is day 20000 and 20001
    // is stored, one day ahead, so nothing is sent. At NOON + 3 * DAY it is day 20003 and 20400 is
    // stored, 397 days ahead, so the stored day is ignored and then set back to 20003.
    for (const auto& step : steps) {
        EXPECT_EQ(usage_ping_pass(*f.app, at(step.when)), step.outcome) << step.when;
        EXPECT_EQ(f.settings().ping_day, step.ping_day) << step.when;
    }
    std::vector<std::string> ids;
    for (const auto& hit : a.requests("/stats/api/ping"))
        ids.push_back(hit.param("h").value_or(""));
    // Five of the seven steps send.
    EXPECT_EQ(ids.size(), 5u);
    // std::unique only finds equal neighbours, so the ids are sorted first. It returns the end
    // when there are no duplicates.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(UsagePing, ASecretOfTheWrongLengthIsReplaced) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    f.change([](Settings& s) { s.ping_secret = std::string(63, 'a'); });
    EXPECT_EQ(usage_ping_pass(*f.app, at(NOON)), UsagePingOutcome::Sent);
    const std::string secret = f.settings().ping_secret;
    EXPECT_EQ(secret.size(), 64u);
    // The short secret must be replaced as a whole, not filled up to 64 characters.
    EXPECT_NE(secret, std::string(63, 'a') + "a");
    EXPECT_EQ(a.requests().at(0).param("h"), test::reference_ping_id(secret, 20000));
}

TEST(UsagePing, TheModsVersionIsCleanedAndCut) {
    // Spaces and plus signs are dropped first and the rest is cut to 16 characters. In the second
    // row the cut comes after "build."; cutting before the cleaning would lose that last dot. An
    // empty version is sent as "none", just as when there is no game folder.
    const std::pair<const char*, const char*> cases[] = {
        {"1.2 beta+7", "1.2beta7"},
        {"2.0.0-rc.1+build.2024.05", "2.0.0-rc.1build."},
        {"", "none"},
    };
    for (auto [installed, sent] : cases) {
        FakeOnlineService a;
        Fixture f({a.base_url()});
        f.install_game(installed);
        EXPECT_EQ(usage_ping_pass(*f.app, at(NOON)), UsagePingOutcome::Sent);
        EXPECT_EQ(a.requests().at(0).param("vorna"), sent) << installed;
    }
}

TEST(UsagePing, AllServersFailingChangesNothingAndReportsNothing) {
    FakeOnlineService a;
    ClosedPort closed;
    Fixture f({a.base_url(), "http://127.0.0.1:" + std::to_string(closed.port())});
    // The day before the one in at(NOON), so a ping is due and the pass has to try the servers.
    f.change([](Settings& s) { s.ping_day = 19999; });
    a.script("/stats/api/ping", Scripted::code(503));
    EXPECT_EQ(usage_ping_pass(*f.app, at(NOON)), UsagePingOutcome::Failed);
    // The day is stored only after a success, so a later pass on the same day can try again.
    EXPECT_EQ(f.settings().ping_day, 19999u);
    // Unlike the calls in the host loop tests, where a 503 puts the server on the list of failed
    // ones, the ping leaves no result behind.
    EXPECT_TRUE(reach_snapshot(HostKind::Api).results.empty());
    EXPECT_EQ(f.settings().ping_secret.size(), 64u); // made before sending, and kept

    // An empty server list is a failure as well, not Off or AlreadySent.
    Fixture none({});
    EXPECT_EQ(usage_ping_pass(*none.app, at(NOON)), UsagePingOutcome::Failed);
}

// A ping counts as sent only when a server accepted it (2xx); a 3xx that was not followed is that
// server's failure.
TEST(UsagePing, ARedirectThatWasNotFollowedIsNotCounted) {
    const Scripted unfollowed[] = {Scripted::json({{"ok", true}}, 302), Scripted::redirect(300, "/elsewhere"),
                                   Scripted::text(304, "")};
    for (const auto& first : unfollowed) {
        SCOPED_TRACE(first.status);
        FakeOnlineService a, b;
        {
            Fixture f({a.base_url(), b.base_url()});
            a.script("/stats/api/ping", first);
            // Sent because the second server accepted the ping; the count below shows that it was
            // this one.
            EXPECT_EQ(usage_ping_pass(*f.app, at(NOON)), UsagePingOutcome::Sent);
            EXPECT_EQ(b.pings(), 1u);
            EXPECT_TRUE(reach_snapshot(HostKind::Api).results.empty());
        }
        // The script on a has no once(), so the same redirect meets the second fixture, where no
        // other server can take over.
        Fixture alone({a.base_url()});
        EXPECT_EQ(usage_ping_pass(*alone.app, at(NOON)), UsagePingOutcome::Failed);
        EXPECT_EQ(alone.settings().ping_day, 0u);
    }
}

TEST(UsagePing, ThreadWaitsThirtySecondsThenFourHoursBetweenPasses) {
    FakeOnlineService a;
    Fixture f({a.base_url()});
    std::vector<std::chrono::seconds> sleeps;
    std::vector<std::size_t> pings_seen;
    std::int64_t now = NOON;
    UsagePingEnv env;
    env.now = [&] { return now; };
    // Stands in for the waiting: notes how long the loop wanted to sleep and how many requests had
    // gone out by then, and returns at once.
    env.sleep = [&](std::chrono::seconds d) {
        sleeps.push_back(d);
        pings_seen.push_back(a.requests().size());
        // Moves the clock on just for the long waits. Without a new day the second pass would find
        // its ping already sent, and the count would stay at 1.
        if (d == std::chrono::seconds(14'400)) now += DAY; // every pass finds a new day
        // False on the fifth sleep, which ends the loop; otherwise usage_ping_loop would not
        // return to the test.
        return sleeps.size() < 5;
    };
    usage_ping_loop(*f.app, env);
    using std::chrono::seconds;
    EXPECT_EQ(sleeps, (std::vector<seconds>{seconds(30), seconds(14'400), seconds(30), seconds(14'400),
                                            seconds(30)}));
    // No request before the first 30 seconds are over, one after the first pass, two after the
    // second. The fifth sleep ends the loop before a third pass, so the count stays at 2.
    EXPECT_EQ(pings_seen, (std::vector<std::size_t>{0, 1, 1, 2, 2}));
}

} // namespace
} // namespace vorna
