/*
 * Sends real requests from HttpClient to servers on the loopback interface and checks the answer,
 * or the kind and text of the error. Most tests share a fixture whose mirror serves one
 * 100,000-byte file. A test sets a rule for a path, which must come before the request it is to
 * affect, performs the request, then reads the result and often the mirror's request log to see
 * what was really sent. A status such as 404 counts as an answer; a broken, timed out, refused or
 * cancelled transfer is an error.
 */
#include "fake_online_service.hpp"
#include "loaded_machine.hpp"
#include "loopback_mirror.hpp"
#include "temp_dir.hpp"
#include "vorna/http.hpp"
#include "vorna/sync/mirror.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

using namespace vorna;
using vorna::test::ClosedPort;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;

namespace {

// Steps of 7 run through the 26 letters, and i / 251 moves the run on by one letter after each 251
// bytes. At i = 251 the sum is 1757 + 1 = 1758, which leaves 16, 'q', not 'p'. A long slice taken
// 26 bytes off therefore still differs, where a plain run would match.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The mirror is built from the folder's path, so dir must be declared first; it is then destroyed
// last, after the mirror. GoogleTest makes a new fixture for each test, so rules and request logs
// start afresh.
struct HttpFixture : ::testing::Test {
    TempDir dir;
    LoopbackMirror mirror{dir.path()};
    std::string content = pattern(100000);
    void SetUp() override { mirror.put("file.bin", content); }
};

HttpOptions quick_options() {
    HttpOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    o.total_timeout = std::chrono::seconds(60);
    return o;
}

} // namespace

TEST_F(HttpFixture, GetsWholeFile) {
    HttpClient client(quick_options());
    auto r = client.get(mirror.url("file.bin"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, content);
    EXPECT_EQ(r->body_bytes, content.size());
    EXPECT_FALSE(r->capped);
    EXPECT_EQ(r->header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(r->redirects, 0);
}

// A complete answer is a success whatever its status, so callers must look at status themselves.
// status_error_text turns such an answer into the URL followed by, for example, ": status code
// 404".
TEST_F(HttpFixture, ErrorStatusIsAnAnswerNotAnError) {
    for (int status : {404, 500, 502, 503, 504}) {
        mirror.set_rule("file.bin", {.status = status});
        HttpClient client(quick_options());
        auto r = client.get(mirror.url("file.bin"));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(status_error_text(*r), mirror.url("file.bin") + ": status code " + std::to_string(status));
    }
    auto missing = HttpClient(quick_options()).get(mirror.url("nothing-here"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// ByteRange is half open while the HTTP header names the last byte, so {0, 100} is sent as
// bytes=0-99. {99999, 100000} is the file's single last byte, and {0, 100000} is the whole file,
// yet still answered with 206.
TEST_F(HttpFixture, RangeGives206AndExactBytes) {
    struct Case {
        std::uint64_t start, end;
    } cases[] = {{0, 100}, {99999, 100000}, {500, 70000}, {0, 100000}};
    HttpClient client(quick_options());
    for (auto c : cases) {
        HttpRequest req;
        req.url = mirror.url("file.bin");
        req.range = ByteRange{c.start, c.end};
        auto r = client.perform(req);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(r->body, content.substr(c.start, c.end - c.start));
        EXPECT_EQ(r->header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                  std::to_string(c.end - 1) + "/" +
                                                  std::to_string(content.size()));
    }
    auto reqs = mirror.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].range, "bytes=0-99");
    EXPECT_EQ(reqs[1].range, "bytes=99999-99999");
}

// The five requests go through one client, asking for bytes 0 to 9 up to 40 to 49. A client built
// inside the loop would defeat the test, since idle connections are kept by the client.
TEST_F(HttpFixture, ReusesOneConnectionAcrossRequests) {
    HttpClient client(quick_options());
    for (int i = 0; i < 5; ++i) {
        HttpRequest req;
        req.url = mirror.url("file.bin");
        req.range = ByteRange{static_cast<std::uint64_t>(i) * 10, static_cast<std::uint64_t>(i) * 10 + 10};
        ASSERT_TRUE(client.perform(req));
    }
    auto reqs = mirror.requests();
    ASSERT_EQ(reqs.size(), 5u);
    for (const auto& r : reqs)
        EXPECT_EQ(r.connection, reqs[0].connection);
    EXPECT_EQ(mirror.connections(), 1u);
}

TEST_F(HttpFixture, UserAgentOnlyWhenSet) {
    HttpOptions with = quick_options();
    with.user_agent = "VornaLauncher/1.4.7";
    ASSERT_TRUE(HttpClient(with).get(mirror.url("file.bin")));
    ASSERT_TRUE(HttpClient(quick_options()).get(mirror.url("file.bin")));
    auto reqs = mirror.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].user_agent, "VornaLauncher/1.4.7");
    EXPECT_EQ(reqs[1].user_agent, "");
}

// Reaching max_body ends the transfer on our side: 1000 of the 100,000 bytes arrive and the result
// is still a success. A caller that needs the whole body must check capped as well as the status.
TEST_F(HttpFixture, BodyCapCutsAndStillSucceeds) {
    HttpClient client(quick_options());
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.max_body = 1000;
    auto r = client.perform(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->capped);
    EXPECT_EQ(r->body, content.substr(0, 1000));

    req.max_body = content.size(); // exactly the body: not capped
    r = client.perform(req);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->capped);
    EXPECT_EQ(r->body.size(), content.size());
}

// The mirror sends 5000 bytes more than asked, while the request wants bytes 100 to 599 and caps
// at the same 500. The cap holds for on_data too, so a piece that crosses it must be cut before
// the callback sees it.
TEST_F(HttpFixture, SinkStopsExactlyAtByteCountOnOverlongBody) {
    mirror.set_rule("file.bin", {.extra_bytes = 5000});
    HttpClient client(quick_options());
    std::string got;
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.range = ByteRange{100, 600};
    req.max_body = 500;
    req.on_data = [&](std::string_view piece) {
        got.append(piece);
        return true;
    };
    auto r = client.perform(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 206);
    EXPECT_TRUE(r->capped);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, content.substr(100, 500));
}

// The return value of on_head decides whether the body is wanted. Here false for the 404 ends the
// transfer before on_data gets a byte, and perform still returns a success with stopped set,
// because the caller ended it.
TEST_F(HttpFixture, HeadCallbackSeesFinalStatusAndCanSkipBody) {
    mirror.set_rule("file.bin", {.status = 404});
    HttpClient client(quick_options());
    int calls = 0;
    long seen = 0;
    std::string got;
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.on_head = [&](const HttpHead& head) {
        ++calls;
        seen = head.status;
        return head.status < 400;
    };
    req.on_data = [&](std::string_view piece) {
        got.append(piece);
        return true;
    };
    auto r = client.perform(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, 404);
    EXPECT_TRUE(r->stopped);
    EXPECT_TRUE(got.empty());
}

// No body piece arrives here, so a client that called on_head only along with the first piece
// would skip it.
TEST_F(HttpFixture, HeadCallbackRunsForEmptyBody) {
    mirror.put("empty", "");
    int calls = 0;
    HttpRequest req;
    req.url = mirror.url("empty");
    req.on_head = [&](const HttpHead& h) {
        ++calls;
        EXPECT_EQ(h.content_length(), 0u);
        return true;
    };
    auto r = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->status, 200);
}

// The flag is already true when the request starts, so the client has to look at it before
// sending; the empty log proves that it did.
TEST_F(HttpFixture, CancelBeforeRequestSendsNothing) {
    auto opts = quick_options();
    opts.cancel = std::make_shared<std::atomic<bool>>(true);
    auto r = HttpClient(opts).get(mirror.url("file.bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_TRUE(mirror.requests().empty());
}

// The mirror falls silent after 1000 bytes, and the flag is raised only once a piece has reached
// on_data. The cancel thus comes in the middle of the body, and the client must notice it without
// waiting for new data.
TEST_F(HttpFixture, CancelStopsStalledBody) {
    mirror.set_rule("file.bin", {.stall_after = 1000});
    auto opts = quick_options();
    opts.cancel = std::make_shared<std::atomic<bool>>(false);
    HttpClient client(opts);
    std::atomic<bool> got_data{false};
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.on_data = [&](std::string_view) {
        got_data = true;
        return true;
    };
    std::thread canceller([&] {
        while (!got_data)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        opts.cancel->store(true);
    });
    auto r = client.perform(req);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Cancelled);
}

// Ten bytes come, then nothing. The 300 ms limit on silence has to fire, long before the 60 second
// total from quick_options.
TEST_F(HttpFixture, ReadTimeoutEndsStalledBody) {
    mirror.set_rule("file.bin", {.stall_after = 10});
    auto opts = quick_options();
    opts.read_timeout = std::chrono::milliseconds(300);
    auto r = HttpClient(opts).get(mirror.url("file.bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
    EXPECT_NE(r.error().text.find(mirror.url("file.bin") + ": Network Error"), std::string::npos)
        << r.error().text;
    // Silence after the answer began is a line that dropped: worth going on from where it stopped.
    EXPECT_TRUE(transfer_broke(r.error()));
}

// At 100 bytes per 200 ms the file would need 1000 blocks, about 200 seconds. The request's own
// 300 ms takes the place of the 60 seconds in the options and ends it after a block or two.
TEST_F(HttpFixture, TotalTimeoutEndsSlowBody) {
    mirror.set_rule("file.bin", {.block_delay = std::chrono::milliseconds(200), .block_size = 100});
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.total_timeout = std::chrono::milliseconds(300);
    auto r = HttpClient(quick_options()).perform(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
    EXPECT_FALSE(transfer_broke(r.error())) << "a slow answer is no broken line";
}

// The drip brings 20 bytes a second against a floor of 1000, so its 300 ms window must end it. The
// steady body needs 13 blocks of up to 8192 bytes, 2 ms apart, and stays far above the floor.
TEST_F(HttpFixture, ABodyBelowTheFloorSpeedEndsWhileOneAboveItCompletes) {
    struct Case {
        const char* name;
        PathRule rule;
        std::chrono::milliseconds window;
        bool completes;
    } cases[] = {
        // A byte every 50 ms never leaves the line silent for long, but brings 20 bytes a second: it
        // ends after a short window as after any other.
        {"drip",
         {.block_delay = std::chrono::milliseconds(50), .block_size = 1},
         std::chrono::milliseconds(300),
         false},
        // What must complete is measured over a window that a loaded machine's pauses stay within.
        {"steady",
         {.block_delay = std::chrono::milliseconds(2), .block_size = 8192},
         vorna::test::LOADED_MACHINE_BOUND,
         true},
    };
    for (const auto& c : cases) {
        mirror.set_rule("file.bin", c.rule);
        auto opts = quick_options();
        // Far longer than the 50 ms between the drip's bytes, so silence cannot be what ends it.
        opts.read_timeout = std::chrono::milliseconds(30'000);
        opts.floor_speed = 1000;
        opts.floor_window = c.window;
        HttpRequest req;
        req.url = mirror.url("file.bin");
        req.total_timeout =
            std::chrono::seconds(120); // the drip without a floor: 100,000 bytes at 20 a second
        auto r = HttpClient(opts).perform(req);
        if (c.completes) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text;
            EXPECT_EQ(r->body, content) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout) << c.name;
        // The numbers come from floor_speed and the drip's window; another failing case with a
        // different window needs its own text here.
        EXPECT_EQ(r.error().text,
                  mirror.url("file.bin") + ": Network Error: slower than 1000 bytes a second for 300 ms");
        EXPECT_FALSE(transfer_broke(r.error())) << c.name;
    }
    // The mirrors' own client has such a floor.
    const HttpOptions mirror_options = mirror_http_options(nullptr);
    EXPECT_EQ(mirror_options.floor_speed, 1024u);
    EXPECT_EQ(mirror_options.floor_window, std::chrono::seconds(60));
}

TEST_F(HttpFixture, SlowBodyStillCompletes) {
    mirror.set_rule("file.bin", {.block_delay = std::chrono::milliseconds(2), .block_size = 8192});
    auto r = HttpClient(quick_options()).get(mirror.url("file.bin"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, content);
}

// A body that does not arrive whole must give an error, not a short body with status 200. The text
// shares the words "Network Error" with timeouts, so only the kind tells the two apart.
TEST_F(HttpFixture, BrokenBodiesAreNetworkErrors) {
    struct Case {
        const char* name;
        PathRule rule;
    } cases[] = {
        {"short", {.short_by = 10}},
        {"close", {.close_early = true}},
    };
    for (const auto& c : cases) {
        mirror.set_rule("file.bin", c.rule);
        auto r = HttpClient(quick_options()).get(mirror.url("file.bin"));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, HttpErrorKind::Network) << c.name;
        EXPECT_TRUE(r.error().text.starts_with(mirror.url("file.bin") + ": Network Error: "))
            << r.error().text;
    }
}

// An answer whose coding cannot be decoded (bytes after the compressed stream's end, bytes of no such
// coding, more codings stacked than are decoded) is named by its decoding and the codings it gave, never
// as a connection that broke: the player hears that the host sent it in a coding that cannot be decoded.
TEST_F(HttpFixture, AnAnswerThatCannotBeDecodedNamesItsCodings) {
    const std::string gzip = vorna::test::encode_content("gzip", content);
    const std::string deflate = vorna::test::encode_content("deflate", content);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string long_name(100, 'x');
    // Five stacked codings are the most that get decoded. With seven in three headers, the first
    // two bring 2 + 2 = 4 names; the third would make 7 and is refused whole, so four names and an
    // ellipsis are due. Six in one header leave no name and no bracket. In the last case the names
    // are cut at 64 characters: "gzip, " is 6, plus 58 of the long name.
    struct Case {
        const char* name;
        PathRule rule;
        std::string codings; // as named; none: not named
        std::string why;     // what follows, when it is the launcher's own text
    } cases[] = {
        {"gzip with bytes after its end",
         {.body = gzip + "trailing garbage", .extra_headers = {{"Content-Encoding", "gzip"}}},
         "gzip",
         "bytes follow the end of the encoded data"},
        {"deflate with bytes after its end",
         {.body = deflate + std::string(5000, 'z'), .extra_headers = {{"Content-Encoding", "deflate"}}},
         "deflate",
         "bytes follow the end of the encoded data"},
        {"no gzip at all", {.body = content, .extra_headers = {{"Content-Encoding", "gzip"}}}, "gzip"},
        // libcurl refuses the header that stacks a sixth coding without handing it over: those it
        // handed over are named, and that more followed.
        {"six codings in six headers",
         {.body = gzip, .extra_headers = Headers(6, {"Content-Encoding", "gzip"})},
         "gzip, gzip, gzip, gzip, gzip, …"},
        {"seven codings in three headers",
         {.body = gzip,
          .extra_headers = {{"Content-Encoding", "gzip, deflate"},
                            {"Content-Encoding", "br, gzip"},
                            {"Content-Encoding", "gzip, gzip, gzip"}}},
         "gzip, deflate, br, gzip, …"},
        {"six codings in one header, none handed over",
         {.body = gzip, .extra_headers = {{"Content-Encoding", "gzip, gzip, gzip, gzip, gzip, gzip"}}},
         ""},
        {"codings named past the bound",
         {.body = gzip, .extra_headers = {{"Content-Encoding", "gzip"}, {"Content-Encoding", long_name}}},
         "gzip, " + long_name.substr(0, 58)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.set_rule("file.bin", c.rule);
        HttpRequest req;
        req.url = mirror.url("file.bin");
        req.coding = BodyCoding::decoded;
        auto r = HttpClient(quick_options()).perform(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, HttpErrorKind::BadHeader);
        const std::string named = req.url + ": Bad Header: cannot decode the answer" +
                                  (c.codings.empty() ? "" : " (Content-Encoding: " + c.codings + ")") + ": ";
        EXPECT_TRUE(r.error().text.starts_with(named)) << r.error().text;
        if (!c.why.empty()) {
            EXPECT_EQ(r.error().text, named + c.why);
        }
        EXPECT_EQ(transfer_failure_reason(r.error(), 0, content.size()),
                  "sent it in a coding that cannot be decoded");
        // Asked as stored (a range, the installer), the same answer is its bytes as they are.
        req.coding = BodyCoding::identity;
        auto stored = HttpClient(quick_options()).perform(req);
        ASSERT_TRUE(stored) << stored.error().text;
        EXPECT_EQ(stored->body, *c.rule.body);
    }
    // What our own side ends is no decoding fault: a body cut at its cap, or stopped by its reader.
    mirror.set_rule("file.bin", cases[0].rule);
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.coding = BodyCoding::decoded;
    // The cap counts decoded bytes, so the body is the first 1000 of content and not of the gzip
    // stream. Read to its end, the same answer would be a BadHeader error.
    req.max_body = 1000;
    auto capped = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(capped) << capped.error().text;
    EXPECT_TRUE(capped->capped);
    EXPECT_EQ(capped->body, content.substr(0, 1000));
    req.max_body = std::numeric_limits<std::uint64_t>::max();
    req.on_data = [](std::string_view) { return false; };
    auto stopped = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(stopped) << stopped.error().text;
    EXPECT_TRUE(stopped->stopped);
}

// A server may answer a range with the whole file. The client passes on all 100,000 bytes, neither
// cut to the ten asked for nor refused, so a caller must see 206 before treating the body as the
// range.
TEST_F(HttpFixture, IgnoredRangeGives200) {
    mirror.set_rule("file.bin", {.ignore_range = true});
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.range = ByteRange{10, 20};
    auto r = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), content.size());
}

TEST_F(HttpFixture, UnsatisfiableRangeGives416) {
    HttpRequest req;
    req.url = mirror.url("file.bin");
    req.range = ByteRange{content.size(), content.size() + 5};
    auto r = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 416);
}

// The first hop gives only a path and the second a full URL, so both forms of redirect target have
// to work. The result's url is where the chain ended, not the one asked for.
TEST_F(HttpFixture, FollowsRedirectChain) {
    mirror.set_rule("a", {.redirect_to = "/b"});
    mirror.set_rule("b", {.redirect_to = mirror.url("file.bin"), .redirect_status = 301});
    auto r = HttpClient(quick_options()).get(mirror.url("a"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->redirects, 2);
    EXPECT_EQ(r->url, mirror.url("file.bin"));
    EXPECT_EQ(r->body, content);

    mirror.set_rule("file.bin", {.status = 503});
    r = HttpClient(quick_options()).get(mirror.url("a"));
    ASSERT_TRUE(r);
    EXPECT_EQ(status_error_text(*r),
              mirror.url("file.bin") + ": status code 503 (redirected from " + mirror.url("a") + ")");
}

// Seven redirects lead from r0 to r7, which has no rule or file. quick_options leaves
// max_redirects at its default, which has to be below seven: with a higher one the chain would end
// as a plain 404 answer.
TEST_F(HttpFixture, TooManyRedirects) {
    for (int i = 0; i < 7; ++i) {
        std::string from(1, 'r'), to = "/r";
        from += std::to_string(i);
        to += std::to_string(i + 1);
        mirror.set_rule(from, {.redirect_to = to});
    }
    auto r = HttpClient(quick_options()).get(mirror.url("r0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::TooManyRedirects);
    EXPECT_NE(r.error().text.find("Too Many Redirects"), std::string::npos);
}

// With zero the 302 itself is the answer, and not a TooManyRedirects error.
TEST_F(HttpFixture, NoRedirectsWhenDisabled) {
    mirror.set_rule("a", {.redirect_to = "/file.bin"});
    auto opts = quick_options();
    opts.max_redirects = 0;
    auto r = HttpClient(opts).get(mirror.url("a"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
}

// The URL names the file that the mirror serves, so the refusal comes from the scheme and not from
// a failed read. The second half shows that the rule holds for redirect targets as well as for the
// URL first asked for.
TEST_F(HttpFixture, OnlyHttpAndHttpsSchemes) {
    auto file_url = "file://" + (dir.path() / "file.bin").string();
    auto r = HttpClient(quick_options()).get(file_url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::UnknownScheme);

    mirror.set_rule("a", {.redirect_to = file_url});
    r = HttpClient(quick_options()).get(mirror.url("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::UnknownScheme);
}

TEST(Http, RefusedConnectionAndBadUrl) {
    ClosedPort closed;
    HttpOptions o;
    o.connect_timeout = std::chrono::seconds(5);
    auto r = HttpClient(o).get(closed.base_url() + "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
    EXPECT_TRUE(r.error().text.starts_with(closed.base_url() + "x: Connection Failed: ")) << r.error().text;

    // An unclosed bracket, a port above 65535 and plain words. Either kind is accepted, since
    // which one applies depends on how far the text can be parsed; both count as local errors.
    for (const char* bad : {"http://[::1", "http://127.0.0.1:99999/", "not a url at all"}) {
        auto b = HttpClient(o).get(bad);
        ASSERT_FALSE(b) << bad;
        EXPECT_TRUE(b.error().kind == HttpErrorKind::BadUrl || b.error().kind == HttpErrorKind::UnknownScheme)
            << bad << " " << b.error().text;
    }
}

TEST_F(HttpFixture, PostSendsBody) {
    HttpRequest req;
    req.method = "POST";
    req.url = mirror.url("file.bin");
    req.body = "{\"a\":1}";
    req.headers = {{"Content-Type", "application/json"}};
    auto r = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(r);
    auto reqs = mirror.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
}

// The answer to HEAD announces 100,000 bytes but carries none. The client must finish after the
// headers; waiting for the announced body would run into a time limit.
TEST_F(HttpFixture, HeadRequest) {
    HttpRequest req;
    req.method = "HEAD";
    req.url = mirror.url("file.bin");
    auto r = HttpClient(quick_options()).perform(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->header("Content-Length"), std::to_string(content.size()));
}

// The proxy is a second mirror on the same folder, so it can answer with the file itself. The
// first mirror's empty log shows that the client did not go there directly. Absolute form means
// the request line holds the full URL, from which a proxy learns the target.
TEST_F(HttpFixture, ExplicitProxyCarriesTheRequest) {
    LoopbackMirror proxy(dir.path());
    auto opts = quick_options();
    opts.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto r = HttpClient(opts).get(mirror.url("file.bin"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, content);
    EXPECT_TRUE(mirror.requests().empty());
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].absolute_form);
    EXPECT_EQ(reqs[0].path, "file.bin");
}

// The kind is Proxy and not Connect, and the client must not fall back to a direct request, which
// would show in the working mirror's log.
TEST_F(HttpFixture, FailingProxy) {
    ClosedPort closed;
    auto opts = quick_options();
    opts.proxy = "http://127.0.0.1:" + std::to_string(closed.port());
    auto r = HttpClient(opts).get(mirror.url("file.bin"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Proxy);
    EXPECT_NE(r.error().text.find("Proxy failed to connect"), std::string::npos) << r.error().text;
    EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(HttpFixture, EnvironmentProxyIsNeverPickedUpImplicitly) {
    ClosedPort closed;
    std::string dead = "http://127.0.0.1:" + std::to_string(closed.port());
    ::setenv("http_proxy", dead.c_str(), 1);
    ::setenv("ALL_PROXY", dead.c_str(), 1);
    ::setenv("NO_PROXY", "", 1);
    // libcurl by itself takes a proxy from such variables. If the client left that on, this
    // request would go to the closed port and fail. The variables belong to the whole process, so
    // they are unset before the assertion, which returns on failure.
    auto r = HttpClient(quick_options()).get(mirror.url("file.bin"));
    ::unsetenv("http_proxy");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("NO_PROXY");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(mirror.requests().size(), 1u);
}

// Each variable stays set while the next is added, so a check shows whether the newer one wins
// over those before it: HTTPS_PROXY beats http_proxy, and ALL_PROXY beats both.
TEST(Http, ProxyFromEnvironmentOrderAndValidity) {
    const char* names[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                           "https_proxy", "HTTP_PROXY", "http_proxy"};
    for (auto n : names)
        ::unsetenv(n);
    EXPECT_EQ(proxy_from_environment(), "");
    ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
    EXPECT_EQ(proxy_from_environment(), "http://127.0.0.1:3128");
    ::setenv("HTTPS_PROXY", "socks5://user:pw@127.0.0.1:1080", 1);
    EXPECT_EQ(proxy_from_environment(), "socks5://user:pw@127.0.0.1:1080");
    ::setenv("all_proxy", "ftp://127.0.0.1:21", 1); // not a proxy scheme: skipped
    EXPECT_EQ(proxy_from_environment(), "socks5://user:pw@127.0.0.1:1080");
    ::setenv("ALL_PROXY", "127.0.0.1:8080", 1);
    EXPECT_EQ(proxy_from_environment(), "127.0.0.1:8080");
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // The NO_PROXY list is not applied by this function, even when it names the proxy's own host.
    EXPECT_EQ(proxy_from_environment(), "127.0.0.1:8080");
    for (auto n : names)
        ::unsetenv(n);
    ::unsetenv("NO_PROXY");

    // Scheme and port may be left out, and the scheme may be in capitals. A given port must be a
    // number from 1 to 65535, so 0, 65536 and x fail, as do a path, an absent host and a password
    // without a user name.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"http://h:1", true},
        {"socks4://h:1080", true},
        {"socks4a://h", true},
        {"SOCKS5://u@h:1", true},
        {"h:3128", true},
        {"http://[::1]:8080", true},
        {"", false},
        {"https://h:1", false},
        {"http://", false},
        {"http://h:0", false},
        {"http://h:65536", false},
        {"http://h:x", false},
        {"http://h/path", false},
        {"ftp://h", false},
        {"http://:pw@h", false},
    };
    for (auto c : cases)
        EXPECT_EQ(is_valid_proxy_address(c.text), c.ok) << c.text;
}

// Four threads with five requests each make 20 good answers. The threads only count, and the check
// follows the joins, because a failing ASSERT inside a thread would leave just that thread's
// function.
TEST_F(HttpFixture, ConcurrentRequestsOnOneClient) {
    HttpClient client(quick_options());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                auto r = client.get(mirror.url("file.bin"));
                if (r && r->body == content) ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good, 20);
}

TEST_F(HttpFixture, HeaderTextThatWouldAddLinesIsRefusedBeforeSending) {
    HttpClient client(quick_options());
    // Each entry has a carriage return, line feed or zero byte in its value or name. The length 5
    // keeps the zero byte; a string made from the literal alone would stop at "tok".
    const std::pair<std::string, std::string> bad[] = {
        {"X-Token", "tok\r\nX-Evil: 1"},       {"X-Token", "tok\nX-Evil: 1"}, {"X-Token", "tok\r"},
        {"X-Token", std::string("tok\0x", 5)}, {"X-A\r\nX-Evil", "1"},
    };
    for (const auto& header : bad) {
        HttpRequest req;
        req.url = mirror.url("file.bin");
        req.headers = {header};
        auto r = client.perform(req);
        ASSERT_FALSE(r) << header.first;
        EXPECT_EQ(r.error().kind, HttpErrorKind::UnsendableHeader);
        EXPECT_TRUE(is_local_error(r.error().kind));
        EXPECT_EQ(r.error().text.find("tok"), std::string::npos)
            << r.error().text; // the value is never repeated
    }
    EXPECT_TRUE(mirror.requests().empty());
    // Tabs and other text still go as given.
    HttpRequest ok;
    ok.url = mirror.url("file.bin");
    ok.headers = {{"X-Token", "a\tb c"}};
    ASSERT_TRUE(client.perform(ok));
}

// A local error comes from the request's own URL or headers, so another host would not help.
// Cancelled is not one, although it too arises on our side.
TEST(Http, LocalErrorsAreTheRequestsOwn) {
    for (auto kind : {HttpErrorKind::BadUrl, HttpErrorKind::UnknownScheme, HttpErrorKind::UnsendableHeader})
        EXPECT_TRUE(is_local_error(kind));
    for (auto kind :
         {HttpErrorKind::Connect, HttpErrorKind::Timeout, HttpErrorKind::Network, HttpErrorKind::Dns,
          HttpErrorKind::Tls, HttpErrorKind::BadStatus, HttpErrorKind::Cancelled})
        EXPECT_FALSE(is_local_error(kind));
}

// A burst of concurrent requests takes a handle (and a connection) each; afterwards only a few
// idle handles stay with the client, instead of every one with its sockets for the rest of the run.
TEST(Http, IdleHandlesBeyondASmallPoolAreClosed) {
    // The open directory adds an entry of its own to each count, so it cancels out when two counts
    // are compared.
    auto descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    constexpr int BURST = 100;
    const std::size_t before = descriptors();
    {
        HttpClient client(quick_options());
        {
            // The server lives in the inner block so that its descriptors are gone at the next
            // count, and what is left over is the client's.
            test::FakeOnlineService server;
            server.script("/slow", test::Scripted::held(test::Scripted::code(200)));
            std::vector<std::thread> calls;
            std::atomic<int> answered{0};
            for (int i = 0; i < BURST; ++i)
                calls.emplace_back([&] {
                    HttpRequest req;
                    req.url = server.base_url() + "/slow";
                    if (auto r = client.perform(req); r && r->status == 200) ++answered;
                });
            // Answers are held until all 100 requests are in at once. No call can finish early and
            // pass its handle to another, so the client has to open 100 of them.
            ASSERT_TRUE(server.wait_until_held(BURST, std::chrono::seconds(60)));
            server.release_held();
            for (auto& t : calls)
                t.join();
            EXPECT_EQ(answered.load(), BURST);
        } // the server's side of every connection is closed here
        const std::size_t after = descriptors();
        // Had each handle kept its connection, about 100 descriptors would be left over; 12 leaves
        // room for a small pool only.
        EXPECT_LE(after, before + 12) << "descriptors before " << before << ", after the burst " << after;
    }
    EXPECT_LE(descriptors(), before + 2);
}
