// The road of every online-service call: servers in the given order, which answers end the call,
// which failures are reported, redirects judged hop by hop, bodies capped; against fake services.
#include "fake_online_service.hpp"
#include "loaded_machine.hpp"
#include "shared_http.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/service_call.hpp"

#include <gtest/gtest.h>

using json = nlohmann::json;

namespace vorna {
namespace {

using test::ClosedPort;
using test::FakeOnlineService;
using test::Scripted;

// The fake services are scripted and counted under this exact target, and a failure text is
// expected to open with the server's base address followed by it.
constexpr const char* PATH = "/ladder/api/rooms";

// Keeps two channels apart: reports takes the servers that call_service holds to be unavailable,
// failures takes the servers named to a call's on_failure, which a test has to install itself.
struct Recorded {
    std::vector<std::string> reports;
    std::vector<std::string> failures;
};

// The callback keeps a reference to rec, so rec has to outlive the returned value; the tests
// declare it before the call for that reason.
ServiceHosts hosts_of(std::vector<std::string> hosts, Recorded& rec) {
    return ServiceHosts{std::move(hosts), [&rec](const std::string& h) { rec.reports.push_back(h); }};
}

// Fields not set here keep the defaults of ServiceCall, so a test that needs a method, a body or a
// cap sets it on the returned value.
ServiceCall get_call(std::string path = PATH) {
    ServiceCall call;
    call.path = std::move(path);
    call.limit = std::chrono::seconds(20);
    return call;
}

// What each of two servers does, and how the call ends.
struct LoopCase {
    const char* name;
    std::optional<Scripted> first; // none: a closed port
    Scripted second;
    // Counts from 1 because it indexes the hosts array of the test, whose entry 0 is an empty
    // filler.
    int answered_by;        // 1, 2, or 0 when the call fails
    // Read only when answered_by is 0; the start of the text is checked separately against the
    // second server's address.
    const char* error_tail; // the end of the failure text
    // Numbers of the servers expected in Recorded::reports, in the order of the reports: {1, 2}
    // means both, the first server first.
    std::vector<int> reported;
    // False where the first server's answer already ends the call, so that the second must see no
    // request.
    bool second_asked;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoopCase; without it a failing case is shown as raw bytes.
void PrintTo(const LoopCase& c, std::ostream* os) {
    *os << c.name;
}

class HostLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(HostLoop, EndsAndReportsAsTheStatusSays) {
    const auto& c = GetParam();
    FakeOnlineService a, b;
    ClosedPort closed;
    // With no script for the first server, its address is a port where nobody listens, so the
    // connection itself fails and no status ever arrives.
    std::string first = c.first ? a.base_url() : "http://127.0.0.1:" + std::to_string(closed.port());
    if (c.first) a.script(PATH, *c.first);
    b.script(PATH, c.second);

    Recorded rec;
    auto call = get_call();
    call.on_failure = [&](const std::string& host, const std::string&) { rec.failures.push_back(host); };
    auto got =
        call_service(shared_http_client(), hosts_of({first, b.base_url()}, rec), call, "not configured");

    // The empty entry lets the numbers of LoopCase index directly: reported {1} becomes hosts[1],
    // the first server.
    const std::string hosts[] = {"", first, b.base_url()};
    if (c.answered_by) {
        // ASSERT leaves the test here on failure, before got is dereferenced without a value.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->host, hosts[c.answered_by]);
    } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().ends_with(c.error_tail)) << got.error();
        EXPECT_TRUE(got.error().starts_with(b.base_url() + PATH)) << got.error(); // the last server's failure
    }
    // Comparing whole vectors checks order and number too: {} demands no report, and a server
    // reported twice would fail.
    std::vector<std::string> expected;
    for (int i : c.reported)
        expected.push_back(hosts[i]);
    EXPECT_EQ(rec.reports, expected);
    // One request exactly, so a second try at the same server would fail the case as well.
    EXPECT_EQ(b.count(PATH), c.second_asked ? 1u : 0u);
}

// Going on and reporting are separate decisions. In these rows an answer outside 2xx moves on to
// the next server, but only 502, 503, 504 or a connection that ends without a response head gets
// the server reported. A 2xx ends the call even when its body is HTML or null.
INSTANTIATE_TEST_SUITE_P(
    Service, HostLoop,
    ::testing::Values(
        LoopCase{"503_then_200",
                 Scripted::code(503),
                 Scripted::json({{"rooms", json::array()}}),
                 2,
                 "",
                 {1},
                 true},
        LoopCase{"502_then_200", Scripted::code(502), Scripted::json(json::object()), 2, "", {1}, true},
        LoopCase{"504_then_200", Scripted::code(504), Scripted::json(json::object()), 2, "", {1}, true},
        LoopCase{
            "404_goes_on_unreported", Scripted::code(404), Scripted::json(json::object()), 2, "", {}, true},
        LoopCase{
            "400_goes_on_unreported", Scripted::code(400), Scripted::json(json::object()), 2, "", {}, true},
        LoopCase{
            "500_goes_on_unreported", Scripted::code(500), Scripted::json(json::object()), 2, "", {}, true},
        LoopCase{
            "html_200_ends_the_call", Scripted::html(), Scripted::json(json::object()), 1, "", {}, false},
        LoopCase{"any_2xx_body_ends", Scripted::json(nullptr, 203), Scripted::code(200), 1, "", {}, false},
        // A 3xx that was not followed accepted nothing, whatever its body: the next server is asked,
        // and the server is not lost to reachability.
        LoopCase{"302_without_target_goes_on_unreported",
                 Scripted::json({{"ok", true}}, 302),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {},
                 true},
        LoopCase{"300_goes_on_unreported",
                 Scripted::redirect(300, "/elsewhere"),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {},
                 true},
        LoopCase{"304_goes_on_unreported",
                 Scripted::text(304, ""),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {},
                 true},
        LoopCase{"302_cut_short_goes_on_unreported",
                 Scripted::cut_short(302, 100, "short"),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {},
                 true},
        LoopCase{
            "all_3xx_fail", Scripted::text(304, ""), Scripted::code(303), 0, ": status code 303", {}, true},
        LoopCase{"closed_port_reported", std::nullopt, Scripted::json(json::object()), 2, "", {1}, true},
        LoopCase{"connection_closed_reported",
                 Scripted::closed(),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {1},
                 true},
        // The head came: the server answered, and only its status says whether it is unavailable.
        LoopCase{"404_cut_short_goes_on_unreported",
                 Scripted::cut_short(404, 100, "short"),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {},
                 true},
        LoopCase{"404_head_alone_goes_on_unreported",
                 Scripted::cut_short(404, 100, ""),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {},
                 true},
        LoopCase{"502_cut_short_reported",
                 Scripted::cut_short(502, 100, "short"),
                 Scripted::json(json::object()),
                 2,
                 "",
                 {1},
                 true},
        LoopCase{"all_fail_last_error",
                 Scripted::code(503),
                 Scripted::code(404),
                 0,
                 ": status code 404",
                 {1},
                 true},
        LoopCase{"all_unavailable",
                 Scripted::code(503),
                 Scripted::code(502),
                 0,
                 ": status code 502",
                 {1, 2},
                 true}));

// With an empty list there is no server to name, so the caller's last argument comes back
// unchanged as the whole error.
TEST(HostLoop, NoServersFailsWithTheCallsOwnTextAndSendsNothing) {
    Recorded rec;
    auto got = call_service(shared_http_client(), hosts_of({}, rec), get_call(),
                            "the ladder server is not configured");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the ladder server is not configured");
}

TEST(HostLoop, ARequestThatCannotBeSentIsNotReported) {
    // libcurl refuses these before anything leaves: a fault of ours, not the server's.
    FakeOnlineService b;
    // One address has a space in its path, the other a scheme that is neither http nor https. Both
    // point at port 1, where an attempted connection would normally fail and be reported, so the
    // empty reports below show that none was tried.
    for (const std::string first : {"http://127.0.0.1:1/a b", "gopher://127.0.0.1:1"}) {
        // A fresh record for each address; otherwise the second pass would also see the failure of
        // the first.
        Recorded rec;
        auto call = get_call();
        call.on_failure = [&](const std::string& host, const std::string&) { rec.failures.push_back(host); };
        auto got = call_service(shared_http_client(), hosts_of({first, b.base_url()}, rec), call, "");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->host, b.base_url());
        EXPECT_TRUE(rec.reports.empty()) << first;
        // The caller still learns of the failure through on_failure, although the server is not
        // reported as unavailable.
        EXPECT_EQ(rec.failures, std::vector<std::string>{first});
    }
}

TEST(HostLoop, ServersAreTriedInTheGivenOrderWithThePathAppendedAsItIs) {
    FakeOnlineService a, b;
    // Scripts go by the full request target, so the prefix taken from the base address belongs in
    // the key.
    a.script("/x/ladder/api/rooms", Scripted::code(503));
    // The double slash comes from a base that ends in a slash joined to a path that begins with
    // one.
    b.script("//ladder/api/rooms", Scripted::json(json::object()));
    Recorded rec;
    // A base with a path and one with a trailing slash: the path is appended without any change.
    auto got = call_service(shared_http_client(), hosts_of({a.base_url() + "/x", b.base_url() + "/"}, rec),
                            get_call(), "");
    ASSERT_TRUE(got) << got.error();
    // at(0) throws when no request came in, which fails the test instead of reading past the end.
    EXPECT_EQ(a.requests().at(0).target, "/x/ladder/api/rooms");
    EXPECT_EQ(b.requests().at(0).target, "//ladder/api/rooms");
    // The host comes back exactly as it was given, slash included, so a caller can match it
    // against its own list.
    EXPECT_EQ(got->host, b.base_url() + "/");
}

TEST(HostLoop, ATimeOutIsATransportFailureAndTheNextServerAnswers) {
    FakeOnlineService a, b;
    // The answer is withheld until release_held, so the client can only run into its limit.
    a.script(PATH, Scripted::held(Scripted::json(json::object())));
    Recorded rec;
    auto call = get_call();
    // The held answer costs the whole limit once; the next server must answer within it.
    call.limit = test::LOADED_MACHINE_BOUND;
    // The limit has to hold for each server by itself: were it shared, the first would use it up
    // and leave nothing for the second.
    auto got = call_service(shared_http_client(), hosts_of({a.base_url(), b.base_url()}, rec), call, "");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host, b.base_url());
    EXPECT_EQ(rec.reports, std::vector<std::string>{a.base_url()});
    // Lets the withheld answer go before the fake service is destroyed at the end of the scope.
    a.release_held();
}

TEST(HostLoop, PostCarriesTheBodyAndItsContentType) {
    FakeOnlineService a;
    Recorded rec;
    // No script is set for this path: the fake service handles it as a chat message, so the entry
    // counted at the end shows that the body arrived and was understood.
    ServiceCall call = get_call("/ladder/api/c/say");
    call.method = "POST";
    call.json_body = R"({"room":"all","text":"hi","token":"t0k"})";
    // Tells the redirect rules that the token travels in the body; no redirect occurs here, so the
    // request goes out as it is.
    call.secret = SecretPlace::Body;
    auto got = call_service(shared_http_client(), hosts_of({a.base_url()}, rec), call, "");
    ASSERT_TRUE(got) << got.error();
    auto hit = a.requests().at(0);
    EXPECT_EQ(hit.method, "POST");
    EXPECT_EQ(hit.body, *call.json_body);
    // The test sets no header itself, so call_service has to add this one because the call has a
    // JSON body.
    EXPECT_EQ(hit.header("Content-Type"), "application/json");
    EXPECT_EQ(a.chat("all").size(), 1u);
}

TEST(HostLoop, ABodyPastTheCapIsNotKeptAndSaysWhy) {
    FakeOnlineService a;
    // The JSON text comes to a little over 4096 bytes, about four times the cap set below.
    a.script(PATH, Scripted::json(json{{"rooms", std::string(4096, 'x')}}));
    Recorded rec;
    auto call = get_call();
    call.max_body = 1024;
    auto got = call_service(shared_http_client(), hosts_of({a.base_url()}, rec), call, "");
    // The status arrived, so the call counts as answered; only the body is given up.
    ASSERT_TRUE(got) << got.error();
    // No partial body is left, since the first 1024 bytes would look like damaged JSON rather than
    // an answer that was too large.
    EXPECT_TRUE(got->body.empty());
    EXPECT_NE(got->body_error.find("larger than 1024 bytes"), std::string::npos) << got->body_error;
    // The strict reader passes on the reason for the dropped body instead of a parse error about
    // empty text; the lenient one below gives null.
    auto value = read_answer_json(*got);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), got->body_error);
    EXPECT_TRUE(answer_json_or_null(*got).is_null());
    EXPECT_EQ(SERVICE_MAX_BODY, 16u * 1024 * 1024);
}

// ---- Redirects ----------------------------------------------------------------------------------------

struct RedirectCase {
    const char* name;
    const char* method;
    // Where the request is declared to carry the token. The verdict follows this value, not a
    // search of the request.
    SecretPlace secret;
    int status;
    bool other_host; // the target is 127.0.0.2 instead of 127.0.0.1
    // When false, the case expects a refusal and the two fields after it are not read.
    bool followed;
    const char* method_after; // at the target
    bool body_after;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.name;
}

class Redirects : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, AreJudgedBeforeTheyAreFollowed) {
    const auto& c = GetParam();
    // Each fake service has a port of its own, so even a target on the same host differs from the
    // source by its port.
    FakeOnlineService from, to(c.other_host ? "127.0.0.2" : "127.0.0.1");
    from.script("/a", Scripted::redirect(c.status, to.base_url() + "/b"));
    to.script("/b", Scripted::json({{"ok", true}}));

    HttpRequest req;
    req.method = c.method;
    req.url = from.base_url() + "/a";
    // This body holds the token even where the case says SecretPlace::None; post_307_keeps_body is
    // followed all the same, because only the declared place counts.
    if (std::string_view(c.method) == "POST") {
        req.body = R"({"token":"s3cret"})";
        req.headers.emplace_back("Content-Type", "application/json");
    }
    if (c.secret == SecretPlace::Headers) req.headers.emplace_back("X-Token", "s3cret");
    req.total_timeout = std::chrono::seconds(20);
    // Called without the server loop around it, so the transport flag of the error can be checked
    // directly.
    auto got = perform_with_redirects(shared_http_client(), req, c.secret);

    if (!c.followed) {
        ASSERT_FALSE(got);
        EXPECT_FALSE(got.error().transport); // a refusal is no sign of an unavailable server
        EXPECT_NE(got.error().text.find("refused"), std::string::npos) << got.error().text;
        // The refusal text must not repeat the token, wherever the request carried it.
        EXPECT_EQ(got.error().text.find("s3cret"), std::string::npos);
        // The verdict comes before the next hop is sent: the target sees no request at all.
        EXPECT_EQ(to.count("/b"), 0u);
        return;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->redirects, 1);
    EXPECT_EQ(got->body, R"({"ok":true})");
    ASSERT_EQ(to.count("/b"), 1u);
    auto hit = to.requests("/b").at(0);
    EXPECT_EQ(hit.method, c.method_after);
    EXPECT_EQ(!hit.body.empty(), c.body_after);
    if (!c.body_after) {
        // A request that arrives without a body must not announce a type for one.
        EXPECT_FALSE(hit.header("Content-Type"));
    }
}

// 307 and 308 repeat the method and the body, so among the POST cases these are the ones that can
// be followed; a GET stays a GET under 301, 302 and 303.
INSTANTIATE_TEST_SUITE_P(
    Service, Redirects,
    ::testing::Values(
        // Without the token anything http(s) within five hops is followed.
        RedirectCase{"get_other_host", "GET", SecretPlace::None, 302, true, true, "GET", false},
        RedirectCase{"get_301", "GET", SecretPlace::None, 301, false, true, "GET", false},
        RedirectCase{"get_303", "GET", SecretPlace::None, 303, false, true, "GET", false},
        RedirectCase{"post_307_keeps_body", "POST", SecretPlace::None, 307, true, true, "POST", true},
        RedirectCase{"post_308_keeps_body", "POST", SecretPlace::None, 308, false, true, "POST", true},
        // A POST succeeds only by an answer to a POST that carried its body: a redirect that would turn
        // it into a GET without it fails that server.
        RedirectCase{"post_301_refused", "POST", SecretPlace::None, 301, false, false, "", false},
        RedirectCase{"post_302_refused", "POST", SecretPlace::None, 302, false, false, "", false},
        RedirectCase{"post_303_refused", "POST", SecretPlace::None, 303, false, false, "", false},
        RedirectCase{"token_body_303_refused", "POST", SecretPlace::Body, 303, true, false, "", false},
        // With the token: never to plain http, never to another host.
        RedirectCase{"token_body_307_http", "POST", SecretPlace::Body, 307, false, false, "", false},
        RedirectCase{"token_body_308_other_host", "POST", SecretPlace::Body, 308, true, false, "", false},
        RedirectCase{"token_header_http", "GET", SecretPlace::Headers, 302, false, false, "", false}));

TEST(RedirectLimits, AtMostFiveHopsThenATransportFailure) {
    FakeOnlineService a;
    // Six redirects, /r0 to /r5, each leading to the next number, one more than the limit allows.
    for (int i = 0; i < 6; ++i)
        a.script("/r" + std::to_string(i), Scripted::redirect(302, "/r" + std::to_string(i + 1)));
    // The loop has already given /r5 a redirect, and that earlier script is the one expected to
    // answer first.
    a.script("/r5", Scripted::json(json::object()));
    HttpRequest req;
    req.url = a.base_url() + "/r0";
    auto five = perform_with_redirects(shared_http_client(), req, SecretPlace::None);
    ASSERT_FALSE(five); // /r5 is the sixth answer and a redirect too
    // Unlike a refused redirect, a chain that is too long counts as a transport failure.
    EXPECT_TRUE(five.error().transport);
    EXPECT_NE(five.error().text.find("Too Many Redirects"), std::string::npos);

    // Removes what is still scripted for /r5 too, so that the second round meets its built-in
    // answer.
    a.clear_scripts();
    // Five redirects now: /r4 leads to /r5, which is reached on the fifth hop and is still within
    // the limit.
    for (int i = 0; i < 5; ++i)
        a.script("/r" + std::to_string(i), Scripted::redirect(302, "/r" + std::to_string(i + 1)));
    auto ok = perform_with_redirects(shared_http_client(), req, SecretPlace::None);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->redirects, 5);
    EXPECT_EQ(ok->status, 404); // the built-in answer of /r5
    // The text names the address that gave the status first and the address first asked in
    // parentheses, so both ends of the chain can be found.
    EXPECT_EQ(status_error_text(*ok),
              a.base_url() + "/r5: status code 404 (redirected from " + req.url + ")");
}

TEST(RedirectLimits, OnlyHttpAndHttpsTargets) {
    FakeOnlineService a;
    // libcurl can read file addresses, so following this one could hand back a local file as the
    // server's answer.
    a.script("/a", Scripted::redirect(302, "file:///etc/passwd"));
    HttpRequest req;
    req.url = a.base_url() + "/a";
    auto got = perform_with_redirects(shared_http_client(), req, SecretPlace::None);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().transport);
}

TEST(HttpUrlHost, LowerCasedHostOfHttpAddressesOnly) {
    // Port, path and query are dropped and the case is lowered, so two spellings of one host
    // compare equal.
    EXPECT_EQ(http_url_host("https://Server.Example:8443/x?y"), "server.example");
    EXPECT_EQ(http_url_host("http://127.0.0.1:9"), "127.0.0.1");
    // An address without http or https gives no value rather than an empty host, which might
    // compare equal to another empty one.
    EXPECT_FALSE(http_url_host("file:///etc/passwd"));
    EXPECT_FALSE(http_url_host("not a url"));
}

} // namespace
} // namespace vorna
