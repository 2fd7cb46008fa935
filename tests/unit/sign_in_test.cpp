// The Steam sign-in and the community session against the fake online service: browser sign-in with
// its claim polling (shortened polls), cancelling by a new click or Cancel, claim errors and failing
// servers, the local sign-in's body and log lines, storing an answer, sign-out with its notice, and
// the status the page reads.
#include "fake_online_service.hpp"
#include "online/event_stream.hpp"
#include "online/sign_in.hpp"
#include "online_fixture.hpp"
#include "vorna/online/sign_in.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace vorna {
namespace {

using test::eventually;
using test::FakeOnlineService;
using test::OnlineFixture;
using test::Scripted;

// Drives the online commands by name through a fixture that swaps in its own sign-in environment,
// then compares the answer returned with the stored settings, the requests the fake services
// received and the log. Where a test must act while c_login waits, the login runs on a second
// thread; the test reads the nonce from the opened address and has the service accept it or
// cancels. Sign-out tests choose which thread the notice runs on. The services are created before
// the fixture, which needs their addresses. The environment is shared by the whole process, so
// each fixture must be gone before the next is built.
const std::string STEAM_ID = "76561198000000001";

// The constructor installs this object's hooks for the whole process and the destructor puts a
// default environment back, so two live fixtures would overwrite each other's hooks. Tests with
// several cases therefore give each fixture a block or a loop pass of its own.
struct SignInFixture : OnlineFixture {
    explicit SignInFixture(std::vector<std::string> servers, std::optional<std::string> machine = "abc")
        : OnlineFixture(std::move(servers)) {
        SignInEnv e;
        // 1,000,000 polls at 5 ms come to about 83 minutes, so a wait ends by a claim, an error or
        // a cancel and not by running out. Tests about the end of the polls lower the count
        // themselves.
        e.poll = 5ms;
        e.polls = 1'000'000;
        // Reads the member at each call instead of copying it, so a test can change or reset the
        // account after construction and the next command sees it.
        e.steam_user = [this]() { return account; };
        e.machine_id = [machine] { return machine; };
        // No thread is made here. Tests that need the notice to run beside the command put their
        // own start_thread over this one.
        e.start_thread = [](std::function<void()> body) {
            body();
        }; // the notice is sent before c_logout answers
        set_sign_in_env_for_tests(e);
    }
    // The steam_user hook holds this object's address. The destructor body runs before the members
    // are destroyed, so the hook is gone before the account it reads.
    ~SignInFixture() { set_sign_in_env_for_tests(SignInEnv{}); }

    // c_login blocks until it is claimed, refused, cancelled or out of polls, so it gets its own
    // thread. The future of std::async waits in its destructor, which keeps that thread from
    // outliving a fixture declared before it.
    std::future<Result<json>> login() {
        return std::async(std::launch::async, [this] { return call("c_login"); });
    }
    // The nonce of the n-th opened sign-in page (1-based), once it was opened.
    std::string nonce(std::size_t n) {
        // EXPECT is used because an ASSERT cannot leave a function that returns a value. If the
        // page was never opened, at() throws below instead of reading past the end.
        EXPECT_TRUE(eventually([&] { return shell.opened().size() >= n; }));
        const std::string url = shell.opened().at(n - 1);
        // "nonce=" has six characters, hence the 6. The rest of the address is taken whole, so the
        // nonce must be its last parameter.
        return url.substr(url.find("nonce=") + 6);
    }
    // Compares whole messages, so the tests using it also fix the wording. Messages with a
    // changing tail are searched for by their beginning instead.
    bool logged(const std::string& message) const {
        const auto log = log_messages();
        return std::find(log.begin(), log.end(), message) != log.end();
    }

    // Has the same id and name as the answer built by accepted(), so both ways of signing in lead
    // to the same person. An empty optional means a computer without a Steam account.
    std::optional<SteamAccount> account = SteamAccount{STEAM_ID, "Tester"};
};

// Serves as the answer to a claim and to a local sign-in. Only the token differs between uses, so
// the stored token tells which server or path the session came from.
json accepted(const std::string& token) {
    return {{"avatar", "https://cdn.test/a.png"},
            {"name", "Tester"},
            {"ok", true},
            {"steam", STEAM_ID},
            {"token", token}};
}

// The two logins overlap on purpose: starting the second makes the first return "cancelled", while
// the second goes on polling and takes the session.
TEST(BrowserSignIn, ANewClickCancelsTheFirstWaitAndOnlyTheSecondNonceIsClaimed) {
    FakeOnlineService a;
    SignInFixture f({a.base_url()});
    auto first = f.login();
    const std::string n1 = f.nonce(1);
    EXPECT_EQ(f.shell.opened()[0], a.base_url() + "/ladder/api/c/login?nonce=" + n1);
    // 48 lowercase hex digits are 24 bytes, two digits to a byte.
    EXPECT_EQ(n1.size(), 48u);
    EXPECT_EQ(n1.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Waits until the service has seen a request, so that the second click meets a login already
    // polling and not one that has just opened its page.
    ASSERT_TRUE(a.wait_for_requests(1));

    auto second = f.login();
    const std::string n2 = f.nonce(2);
    EXPECT_NE(n1, n2);
    auto r1 = first.get();
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), "cancelled");
    EXPECT_TRUE(f.logged("browser: cancelled (Cancel or a new click)"));
    EXPECT_TRUE(
        f.logged("browser: opening " + a.base_url() + "/ladder/api/c/login (nonce " + n2.substr(0, 8) + ")"));

    // Read after the first login has returned, so the one step expected below belongs to the
    // accepted sign-in alone.
    const auto generation = SESSION_GENERATION.load();
    // Claimed only now that the first login is over, so the session can only have been taken by
    // the second.
    a.claim(n2, accepted("tok-browser"));
    auto r2 = second.get();
    ASSERT_TRUE(r2) << r2.error();
    // The whole object is compared, which also shows that the token is not part of what the page
    // receives.
    EXPECT_EQ(*r2, (json{{"avatar", "https://cdn.test/a.png"},
                         {"configured", true},
                         {"local_found", true},
                         {"local_name", "Tester"},
                         {"name", "Tester"},
                         {"signed_in", true},
                         {"steam", STEAM_ID}}));
    EXPECT_EQ(f.settings().c_token, "tok-browser");
    EXPECT_EQ(SESSION_GENERATION.load(), generation + 1);
    // Only the last claim is looked at, since the first login polled with its own nonce and those
    // requests are in the same list.
    EXPECT_EQ(a.requests("/ladder/api/c/claim").back().param("nonce"), n2);
    // Then this computer's account is registered with the new session.
    auto local = a.requests("/ladder/api/c/local");
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].json()["token"], "tok-browser");
    EXPECT_TRUE(f.logged("browser: signed in as " + STEAM_ID));
    // Searches the raw file, so the token would be found wherever in a line it stood.
    EXPECT_EQ(read_file(data_dir().value() / "community.log").value_or("").find("tok-browser"),
              std::string::npos);
}

// nonce(1) is called only to wait for the page. The cancel comes from the test's thread once a
// request has arrived, and get() then collects the result of the login it interrupted.
TEST(BrowserSignIn, CancelEndsTheWaitAndStoresNothing) {
    FakeOnlineService a;
    SignInFixture f({a.base_url()});
    auto pending = f.login();
    (void)f.nonce(1);
    ASSERT_TRUE(a.wait_for_requests(1));
    ASSERT_TRUE(f.call("c_login_cancel"));
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(f.settings().c_token, "");
    EXPECT_EQ(a.count("/ladder/api/c/local"), 0u);
}

TEST(BrowserSignIn, ClaimErrorsFailuresAndTimeOut) {
    {
        SCOPED_TRACE("an error text ends the wait; a bare refusal keeps polling");
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        // once() uses this answer up on the first poll, so the second poll gets the error text.
        // That makes exactly two claims: one that keeps the wait going and one that ends it.
        a.script("/ladder/api/c/claim", Scripted::json({{"ok", false}}).once());
        a.script("/ladder/api/c/claim", Scripted::json({{"error", "steam said no"}, {"ok", false}}));
        auto r = f.call("c_login");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "steam said no");
        EXPECT_EQ(a.count("/ladder/api/c/claim"), 2u);
        EXPECT_TRUE(f.logged("browser: claim error steam said no"));
    }
    {
        SCOPED_TRACE("a failing server is logged and reported, the next one answers");
        FakeOnlineService a, b;
        a.script("/ladder/api/c/claim", Scripted::code(502));
        // The route accepts any nonce, because f.call blocks here and leaves the test no moment to
        // read the nonce and claim it.
        b.route("/ladder/api/c/claim",
                [](const test::ServiceHit&) { return Scripted::json(accepted("tok-b")); });
        SignInFixture f({a.base_url(), b.base_url()});
        auto r = f.call("c_login");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(f.settings().c_token, "tok-b");
        // The whole list is compared: the server that answered 502 is in it once and the one that
        // accepted is not.
        EXPECT_EQ(f.reported(), std::vector<std::string>{a.base_url()});
        const auto log = f.log_messages();
        // Only the beginning is matched, because what follows "failed: " is the error text of the
        // request.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& m) {
            return m.rfind("browser: claim at " + a.base_url() + " failed: ", 0) == 0;
        }));
    }
    {
        SCOPED_TRACE("no claim within the polls");
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        // Starts from the environment the fixture installed and changes only the poll count, which
        // keeps its hooks. This has to follow the fixture's construction, which would otherwise
        // set the count back.
        auto e = sign_in_env();
        e.polls = 3;
        set_sign_in_env_for_tests(e);
        auto r = f.call("c_login");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "timeout");
        // One server and three polls make three requests, after which the login gives up.
        EXPECT_EQ(a.count("/ladder/api/c/claim"), 3u);
        EXPECT_TRUE(f.logged("browser: no answer from Steam in 5 minutes (the Steam page did not come back - "
                             "blocked, closed or not signed in)"));
    }
    {
        SCOPED_TRACE("no server: refused before any page opens");
        // With an empty server list c_login returns an error, while c_status still answers and
        // says configured is false.
        SignInFixture f({});
        auto r = f.call("c_login");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the server is not configured in this build");
        EXPECT_TRUE(f.shell.opened().empty());
        EXPECT_EQ(f.call("c_status")->at("configured"), false);
    }
}

TEST(BrowserSignIn, AFailedClaimLogsTheNonceCutShort) {
    // The claim address carries the whole nonce, which claims the session while the wait lasts;
    // community.log goes out with the player's logs, so it only ever holds the nonce's first digits.
    FakeOnlineService a, b;
    a.script("/ladder/api/c/claim", Scripted::code(500));
    // Nothing listens on this port, so the second failure comes from connecting, while the first
    // server fails with a status code. The two errors are worded differently and both name the
    // claim address.
    test::ClosedPort closed;
    const std::string gone = "http://127.0.0.1:" + std::to_string(closed.port());
    SignInFixture f({a.base_url(), gone, b.base_url()});
    auto pending = f.login();
    const std::string nonce = f.nonce(1);
    // A request at the third server shows that the polling got past the two failing ones, so their
    // failures have happened before the session is handed out.
    ASSERT_TRUE(eventually([&] { return b.count("/ladder/api/c/claim") >= 1; }));
    b.claim(nonce, accepted("tok"));
    ASSERT_TRUE(pending.get());
    const std::string log = read_file(data_dir().value() / "community.log").value_or("");
    EXPECT_EQ(log.find(nonce), std::string::npos) << log;
    EXPECT_TRUE(f.logged("browser: claim at " + a.base_url() + " failed: " + a.base_url() +
                         "/ladder/api/c/claim?nonce=" + nonce.substr(0, 8) + ": status code 500"));
    // The end of this message depends on the connection error, so the known beginning is looked up
    // in the raw text instead of comparing a whole message.
    EXPECT_NE(log.find("browser: claim at " + gone + " failed: " + gone +
                       "/ladder/api/c/claim?nonce=" + nonce.substr(0, 8) + ": "),
              std::string::npos)
        << log;

    // An opener that names the address it could not open.
    struct FailingOpener : ForwardingShell {
        using ForwardingShell::ForwardingShell;
        // Puts the full target, nonce included, into its error text. The log must therefore
        // shorten the nonce in text that comes from the opener too, not only in addresses the
        // sign-in wrote itself.
        Status open(std::string_view target) override { return fail("cannot open " + std::string(target)); }
    } opener(f.shell);
    // Built by hand and passed straight to c_login, because f.call would use the fixture's own
    // shell. The app is still the fixture's, so the message lands in the log read below.
    AppHandle handle{*f.app, opener, f.pool};
    ASSERT_FALSE(c_login(handle));
    const std::string line = f.log_messages().back();
    const std::string shown =
        "browser: could not open: cannot open " + a.base_url() + "/ladder/api/c/login?nonce=";
    ASSERT_TRUE(line.starts_with(shown)) << line;
    EXPECT_EQ(line.size(), shown.size() + 8) << line; // the nonce's first 8 digits and no more
}

// Each token is offered through the local and then the browser sign-in, and both must refuse it
// with the same error and leave settings and generation as they were.
TEST(SignIn, ATokenThatCannotTravelInAHeaderIsRefusedAndNothingIsStored) {
    // The length 3 is given because a string built from a plain literal would stop at the zero
    // byte and hold only "a".
    for (const std::string& token : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"),
                                     std::string("a\0b", 3), std::string("\ttok"), std::string("tok\x7f")}) {
        // dump() writes line breaks and the zero byte as escapes, which keeps the trace readable.
        SCOPED_TRACE(json(token).dump());
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        const auto generation = SESSION_GENERATION.load();

        a.local_answer(accepted(token));
        auto local = f.call("c_login_local");
        ASSERT_FALSE(local);
        EXPECT_EQ(local.error(), UNUSABLE_TOKEN);

        auto pending = f.login();
        // The claim needs the nonce, and the nonce exists only once the page is open, so
        // f.nonce(1) also makes the test wait for the login to get that far.
        a.claim(f.nonce(1), accepted(token));
        auto browser = pending.get();
        ASSERT_FALSE(browser);
        EXPECT_EQ(browser.error(), UNUSABLE_TOKEN);
        // The one request is c_login_local's own from above. An accepted browser sign-in would
        // have added a second to register this computer's account.
        EXPECT_EQ(a.count("/ladder/api/c/local"), 1u); // no registration with the refused session

        // The joined text is empty only if all three fields are.
        EXPECT_EQ(f.settings().c_token + f.settings().c_steam + f.settings().c_name, "");
        EXPECT_EQ(SESSION_GENERATION.load(), generation);
        EXPECT_EQ(read_file(data_dir().value() / "settings.json").value_or("").find("tok"),
                  std::string::npos);
        EXPECT_TRUE(f.logged("local: " + std::string(UNUSABLE_TOKEN)));
        EXPECT_TRUE(f.logged("browser: claim error " + std::string(UNUSABLE_TOKEN)));
    }
}

TEST(LocalSignIn, SendsTheAccountAndDeviceAndStoresAnAcceptedAnswer) {
    FakeOnlineService a;
    SignInFixture f({a.base_url()});
    auto r = f.call("c_login_local");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("signed_in"), true);
    auto sent = a.requests("/ladder/api/c/local");
    ASSERT_EQ(sent.size(), 1u);
    const std::string device = device_id(std::string("abc"));
    // Compared as text. json keeps its object keys sorted, so dump() gives the same order each
    // time. The token is empty because nobody is signed in yet.
    EXPECT_EQ(sent[0].body, json({{"device", device},
                                  {"launcher", builtins().version},
                                  {"name", "Tester"},
                                  {"os", "windows"},
                                  {"steam", STEAM_ID},
                                  {"token", ""}})
                                .dump());
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(f.logged("local: steam " + STEAM_ID + " name Tester device " + device.substr(0, 8)));
    // The space at the end stays because the error text follows it and is empty here; a refusal
    // reads "ok=false confirm once".
    EXPECT_TRUE(f.logged("local: " + a.base_url() + " -> ok=true "));
    // The token is the fake service's own choice here, so the test only asks that one was stored.
    EXPECT_FALSE(f.settings().c_token.empty());
}

TEST(LocalSignIn, RefusalsNumbersBlankMachinesAndMissingAccounts) {
    {
        SCOPED_TRACE("a numeric steam is stored as empty");
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        // The id is a JSON number where a string is expected. It is dropped, but the sign-in
        // stands: signed_in is true although steam is empty.
        a.local_answer(json{{"name", "N"}, {"ok", true}, {"steam", 76561198000000001ull}, {"token", "t"}});
        auto r = f.call("c_login_local");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("signed_in"), true);
        EXPECT_EQ(r->at("steam"), "");
    }
    {
        SCOPED_TRACE("a refusal is answered unchanged and stores nothing");
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        // A local refusal comes back as a successful call whose value is the server's object, so
        // need_browser reaches the caller. In the browser sign-in an error text fails the call
        // instead.
        const json refusal = {{"error", "confirm once"}, {"need_browser", true}, {"ok", false}};
        a.local_answer(refusal);
        const auto generation = SESSION_GENERATION.load();
        EXPECT_EQ(f.call("c_login_local").value(), refusal);
        EXPECT_EQ(f.settings().c_token, "");
        EXPECT_EQ(SESSION_GENERATION.load(), generation);
        EXPECT_TRUE(f.logged("local: " + a.base_url() + " -> ok=false confirm once"));
    }
    {
        SCOPED_TRACE("a blank machine id gives an empty device id");
        FakeOnlineService a;
        // Only white space is left in the machine id, so trimming leaves nothing. The request then
        // carries an empty device and the log shows "-" in its place.
        SignInFixture f({a.base_url()}, std::string(" \t\n"));
        ASSERT_TRUE(f.call("c_login_local"));
        EXPECT_EQ(a.requests("/ladder/api/c/local").at(0).json()["device"], "");
        EXPECT_TRUE(f.logged("local: steam " + STEAM_ID + " name Tester device -"));
    }
    {
        SCOPED_TRACE("no Steam account: nothing is sent");
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        f.account.reset();
        // A missing account is an answer with ok set to false and not a failed call, and it is
        // given before any request is made.
        EXPECT_EQ(
            f.call("c_login_local").value(),
            (json{{"error", "no Steam account found on this computer"}, {"no_steam", true}, {"ok", false}}));
        EXPECT_EQ(a.count("/ladder/api/c/local"), 0u);
        EXPECT_TRUE(f.logged("local: no Steam account found on this computer (loginusers.vdf / ActiveUser)"));
        // c_status sees the reset account as well. at() throws for a missing key, so local_name
        // has to be present even when it is empty.
        EXPECT_EQ(f.call("c_status")->at("local_found"), false);
        EXPECT_EQ(f.call("c_status")->at("local_name"), "");
    }
}

// The session calls succeed only by a 2xx answer to the request as it was sent: a POST redirected
// towards a GET (the local sign-in, the logout notice) and a 3xx that was not followed (any of them,
// the claim too) fail that server, and the next one is asked. What such an answer held is never stored.
TEST(SignIn, OnlyAnAcceptedAnswerToTheRequestAsSentCounts) {
    struct Case {
        const char* name;
        const char* command;
        const char* path;
        // Takes the second server because a redirect has to name its address, which exists only
        // once the loop has created that server.
        std::function<Scripted(const FakeOnlineService& to)> first;
    };
    // Points the redirect at the second server, where a client that followed it would show up as a
    // request to /elsewhere.
    const auto redirect = [](int status) {
        return [status](const FakeOnlineService& to) {
            return Scripted::redirect(status, to.base_url() + "/elsewhere");
        };
    };
    // Gives a fixed answer the same shape as the redirects, ignoring the server passed in, so that
    // both kinds fit one table.
    const auto unfollowed = [](Scripted answer) {
        return [answer](const FakeOnlineService&) { return answer; };
    };
    const Case cases[] = {
        {"local_301", "c_login_local", "/ladder/api/c/local", redirect(301)},
        {"local_302", "c_login_local", "/ladder/api/c/local", redirect(302)},
        {"local_303", "c_login_local", "/ladder/api/c/local", redirect(303)},
        {"local_302_without_target", "c_login_local", "/ladder/api/c/local",
         unfollowed(Scripted::json(accepted("tok-from-a-3xx"), 302))},
        {"local_304", "c_login_local", "/ladder/api/c/local", unfollowed(Scripted::text(304, ""))},
        {"logout_302", "c_logout", "/ladder/api/c/logout", redirect(302)},
        {"logout_303", "c_logout", "/ladder/api/c/logout", redirect(303)},
        {"logout_300", "c_logout", "/ladder/api/c/logout", unfollowed(Scripted::redirect(300, "/elsewhere"))},
        {"claim_302_without_target", "c_login", "/ladder/api/c/claim",
         unfollowed(Scripted::json(accepted("tok-from-a-3xx"), 302))},
        {"claim_300", "c_login", "/ladder/api/c/claim", unfollowed(Scripted::redirect(300, "/elsewhere"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOnlineService a, b;
        a.script(c.path, c.first(b));
        // If a redirect were followed as a GET, this token would come back, and the checks below
        // would find it in the settings.
        b.script("/elsewhere", Scripted::json(accepted("tok-from-a-get")));
        b.route("/ladder/api/c/claim",
                [](const test::ServiceHit&) { return Scripted::json(accepted("tok-b")); });
        SignInFixture f({a.base_url(), b.base_url()});
        // With the fixture's million polls a claim case that nobody accepts would wait for over an
        // hour. Twenty polls of 5 ms end it soon.
        auto e = sign_in_env();
        e.polls = 20; // the first poll is answered
        set_sign_in_env_for_tests(e);
        // Gives the logout cases a token to send, which the second server must receive unchanged.
        f.change([](Settings& s) { s.c_token = "tok-old"; });
        auto r = f.call(c.command);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(b.count("/elsewhere"), 0u);
        const auto hits = b.requests(c.path);
        ASSERT_FALSE(hits.empty());
        // path is a plain char pointer, so it is wrapped to compare the text and not the
        // addresses.
        if (std::string_view(c.path) == "/ladder/api/c/logout") {
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(hits[0].method, "POST");
            EXPECT_EQ(hits[0].body, R"({"token":"tok-old"})");
            EXPECT_EQ(f.settings().c_token, "");
        } else {
            const std::string token = f.settings().c_token;
            EXPECT_NE(token, "tok-from-a-3xx");
            EXPECT_NE(token, "tok-from-a-get");
            EXPECT_FALSE(token.empty());
        }
        // These answers move the request on to the next server but do not get the first one
        // reported, unlike the 502 to a claim in ClaimErrorsFailuresAndTimeOut.
        EXPECT_TRUE(f.reported().empty());
    }
}

// Text from the service or from this computer's Steam files never writes a line of its own in
// community.log (which Send logs uploads): a line break in it is escaped where the log is written.
TEST(SignIn, OutsideTextNeverForgesALineInTheLog) {
    // Has the form of a real log line, seconds then a space then a message, so an unescaped line
    // break in front of it would produce a line that looks genuine.
    const std::string forged = "1700000000 browser: signed in as 76561198000000666";
    // Shared by the cases, because their functions hold it by reference and the expected local
    // text contains its address.
    FakeOnlineService a;
    const std::string local = "local: " + a.base_url() + " -> ok=false ";
    struct Case {
        const char* name;
        std::function<void(SignInFixture&)> run;
        std::string logged; // how the message begins in the log, the forged line escaped inside it
    };
    const Case cases[] = {
        {"claim error",
         [&](SignInFixture& f) {
             a.script("/ladder/api/c/claim", Scripted::json({{"error", "no\n" + forged}, {"ok", false}}));
             (void)f.call("c_login");
         },
         "browser: claim error no\\n" + forged},
        {"claimed steam id",
         [&](SignInFixture& f) {
             // The break sits inside the id of an otherwise accepted answer, so this case goes
             // through the success message and not an error.
             json answer = accepted("tok-new");
             answer["steam"] = STEAM_ID + "\r\n" + forged;
             a.script("/ladder/api/c/claim", Scripted::json(answer));
             (void)f.call("c_login");
         },
         "browser: signed in as " + STEAM_ID + "\\r\\n" + forged},
        {"local refusal",
         [&](SignInFixture& f) {
             a.local_answer(json{{"error", "confirm\x0b\xc2\x85\n" + forged}, {"ok", false}});
             (void)f.call("c_login_local");
         },
         local + "confirm\\x0b\\u0085\\n" + forged},
        {"persona name from the Steam files",
         [&](SignInFixture& f) {
             // U+2028 is the Unicode line separator. This text comes from the account on the
             // computer and not from a server's answer.
             f.account = SteamAccount{STEAM_ID, "Tester\u2028" + forged};
             (void)f.call("c_login_local");
         },
         "local: steam " + STEAM_ID + " name Tester\\u2028" + forged + " device "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service outlives each case, so the answers set by the one before are removed first.
        a.clear_scripts();
        a.local_answer(std::nullopt);
        SignInFixture f({a.base_url()});
        c.run(f);
        const std::string text = read_file(data_dir().value() / "community.log").value_or("");
        const auto log = f.log_messages();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const std::string& m) { return m.starts_with(c.logged); }),
                  1)
            << text;
        // Every line is one message: its seconds, a space, the message; none is the forged one.
        std::size_t lines = 0;
        for (std::size_t pos = 0; pos < text.size(); ++lines) {
            // find() gives npos, the largest value, when no line break is left. min() then ends
            // the line at the end of the text, and pos moves past it and stops the loop.
            const std::size_t end = std::min(text.find('\n', pos), text.size());
            const std::string line = text.substr(pos, end - pos);
            // The first character that is not a digit must be the first space. For "1700000000
            // text" both positions are 10.
            EXPECT_TRUE(line.find_first_not_of("0123456789") == line.find(' ') && line.find(' ') > 0) << line;
            // The two checks catch two kinds of forgery: the outside text standing as a message
            // after genuine seconds, and the outside text as a line of its own, whose seconds are
            // cut off before comparing.
            EXPECT_NE(line.substr(line.find(' ') + 1), forged) << line;
            EXPECT_NE(line.substr(line.find(' ') + 1), forged.substr(forged.find(' ') + 1)) << line;
            pos = end + 1;
        }
        // Counting lines in the file and messages in the log must agree, so a break that got
        // through would show here as well.
        EXPECT_EQ(lines, log.size());
    }
}

// The id has 32 hex digits, or 16 bytes. White space around the machine id does not change it, so
// one read with its line end gives the same device, and a missing id is treated like a blank one.
TEST(DeviceId, StableTrimmedAndEmptyWhenBlank) {
    const std::string d = device_id(std::string("abc"));
    EXPECT_EQ(d.size(), 32u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(device_id(std::string("  abc\n")), d);
    EXPECT_NE(device_id(std::string("abd")), d);
    EXPECT_EQ(device_id(std::nullopt), "");
    EXPECT_EQ(device_id(std::string("   ")), "");
}

TEST(SignOut, ClearsTheSessionAndTellsTheServiceBestEffort) {
    {
        SCOPED_TRACE("signed out: still posts an empty token");
        FakeOnlineService a;
        SignInFixture f({a.base_url()});
        auto r = f.call("c_logout");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->at("signed_in"), false);
        ASSERT_EQ(a.count("/ladder/api/c/logout"), 1u);
        EXPECT_EQ(a.requests("/ladder/api/c/logout")[0].body, R"({"token":""})");
    }
    {
        SCOPED_TRACE("signed in: cleared, saved, the stream told; a 503 is not reported");
        // The 503 makes the notice move on, so the second server is the one that must have
        // received the old token.
        FakeOnlineService a, b;
        a.script("/ladder/api/c/logout", Scripted::code(503));
        SignInFixture f({a.base_url(), b.base_url()});
        f.change([](Settings& s) {
            s.c_token = "tok-old";
            s.c_steam = STEAM_ID;
            s.c_name = "Tester";
            s.c_avatar = "https://cdn.test/a.png";
        });
        const auto generation = SESSION_GENERATION.load();
        auto r = f.call("c_logout");
        ASSERT_TRUE(r);
        // One step of the generation is how this test sees that the running stream was told of the
        // change.
        EXPECT_EQ(SESSION_GENERATION.load(), generation + 1);
        const Settings s = f.settings();
        EXPECT_EQ(s.c_token + s.c_steam + s.c_name + s.c_avatar, "");
        EXPECT_EQ(read_file(data_dir().value() / "settings.json").value_or("").find("tok-old"),
                  std::string::npos);
        // The notice carries the token that the settings no longer hold once the command has
        // returned.
        EXPECT_EQ(b.requests("/ladder/api/c/logout").at(0).body, R"({"token":"tok-old"})");
        EXPECT_TRUE(f.reported().empty());
    }
}

TEST(SignOut, TheNoticeReadsNoAnswerBody) {
    // Only whether a server took the notice counts: it ends with the answer's head, even when the
    // body that follows keeps coming, a byte at a time, for far longer than the test waits.
    FakeOnlineService a;
    // Written on the service's side and read by the test, hence atomic.
    std::atomic<bool> peer_left{false};
    a.raw_route("/ladder/api/c/logout", [&](test::LoopbackConnection& conn, const test::ServiceHit&) {
        bool sent = conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                              "1000000\r\n\r\n{");
        // One byte goes out about every 50 ms, so the 999,999 still promised would take almost 14
        // hours. The loop ends when a send fails, the client hangs up or the service stops.
        while (sent && !conn.stopping() && !conn.peer_closed(std::chrono::milliseconds(50)))
            sent = conn.send(" ");
        // Stays false when the service's own stop ended the loop, so true means that the client
        // left by itself.
        peer_left = !conn.stopping();
        return false;
    });
    SignInFixture f({a.base_url()});
    std::thread notice;
    auto e = sign_in_env();
    e.logout_limit = 120s; // far past the test's own deadline: only a skipped body ends it in time
    // A real thread is needed: run inline, a notice that read the body would hold up c_logout
    // itself. It is kept in a variable so the test can join it.
    e.start_thread = [&](std::function<void()> body) { notice = std::thread(std::move(body)); };
    set_sign_in_env_for_tests(e);
    ASSERT_TRUE(f.call("c_logout"));
    EXPECT_TRUE(eventually([&] { return peer_left.load(); }));
    a.stop(); // ends a notice that is still reading
    // Joined after the stop, since a notice still reading could otherwise hold the test for up to
    // 120 s. A thread destroyed without a join would end the process.
    notice.join();
    EXPECT_EQ(a.count("/ladder/api/c/logout"), 1u);
}

// The notice thread is not waited for: when the process ends while it is still inside a request,
// nothing it uses may be gone (the shared client, the server list). Run in a child process that ends
// through exit(), so that static destructors run while the notice waits for its answer, which is
// released only after them.
FakeOnlineService* g_outliving_service = nullptr;
// Global because the exit handler is a plain function and cannot capture. Both objects are never
// deleted, so their destructors do not run while the process ends.
SignInFixture* g_outliving_fixture = nullptr;
// An atomic bool has nothing to destroy, so the detached thread can still set it after the static
// destructors have run.
std::atomic<bool> g_outliving_notice_done{false};

TEST(SignOutDeathTest, TheNoticeMayOutliveTheProcessEnd) {
    // In this style the child starts the test program anew and runs only this test, instead of
    // going on from a copy of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells where the child stopped: 3 the logout failed, 4 the notice never reached
    // the service, 5 it finished before the exit began, 6 it did not finish after the release.
    // Only 0 passes.
    EXPECT_EXIT(
        {
            // Registered before anything the notice builds, so it runs after their destructors.
            std::atexit([] {
                // The answer has been held back until now, so the notice goes on with its work
                // only after the static destructors.
                g_outliving_service->release_held();
                if (!eventually([] { return g_outliving_notice_done.load(); }, 20s)) std::_Exit(6);
                // The notice ended without touching anything destroyed (the sanitizer would have ended
                // the process otherwise). End here: the handlers left (the leak check) would count
                // what the process still holds on purpose.
                std::_Exit(0);
            });
            g_outliving_service = new FakeOnlineService;
            g_outliving_service->script("/ladder/api/c/logout",
                                        Scripted::held(Scripted::json({{"ok", true}})));
            g_outliving_fixture = new SignInFixture({g_outliving_service->base_url()});
            auto* f = g_outliving_fixture;
            auto e = sign_in_env();
            e.start_thread = [](std::function<void()> body) {
                // Detached so that nothing waits for it at exit. The flag is set after body()
                // returns and is the only sign that the notice ended.
                std::thread([body = std::move(body)] {
                    body();
                    g_outliving_notice_done = true;
                }).detach();
            };
            set_sign_in_env_for_tests(e);
            if (!f->call("c_logout")) std::_Exit(3);
            if (!g_outliving_service->wait_until_held(1)) std::_Exit(4);
            std::exit(g_outliving_notice_done.load() ? 5 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vorna
