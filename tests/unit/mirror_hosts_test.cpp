// The hosts makers put their mirrors on, as the loopback mirror plays them: answers in a content coding
// nobody asked for (object stores serve what they store), a web page where a document was asked (a
// captive portal, a parked domain), and hosts that shed load for a moment (429, 503 with Retry-After).
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/catalogue_fetch.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace vorna;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
using vorna::test::sign_with_test_key;
using vorna::test::test_public_key_b64;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view CATALOGUE =
    R"({"schema":1,"channels":[{"id":"stable","version":"1.0","default":true}],"news":[{"date":"2025-05-30","title":"A long enough catalogue","text":"that every coding makes it smaller than it is, as a real one"}]})";
constexpr std::string_view WEB_PAGE = "<!DOCTYPE html>\n<html><head><title>Sign in to the "
                                      "network</title></head><body>Accept the terms</body></html>\n";

struct Hosts : ::testing::Test {
    ScopedEnv env;
    TempDir root, game, tree;
    LoopbackMirror m{root.path()};
    std::mutex lines_lock;
    std::vector<std::string> lines;

    void SetUp() override {
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
        BuiltIns b = loopback_builtins();
        b.catalogue_public_key = test_public_key_b64();
        install_builtins(b);
        m.put("launcher.json", CATALOGUE);
        m.put("launcher.json.sig", sign_with_test_key(CATALOGUE));
        fs::create_directories(tree.path() / "data");
        write_file_atomic(tree.path() / "data" / "core.sga", std::string(40000, 'c') + "end").value();
        publish_version(tree.path(), root.path(), "1.0");
    }
    Downloader make(std::vector<std::string> bases = {}) {
        if (bases.empty()) bases = {m.base_url()};
        Downloader d = build_downloader(bases);
        d.log = [this](const std::string& line) {
            std::lock_guard g(lines_lock);
            lines.push_back(line);
        };
        return d;
    }
    std::vector<std::string> logged() {
        std::lock_guard g(lines_lock);
        return lines;
    }
    bool logged(const std::string& line) {
        const auto all = logged();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(m.port()); }
    std::string blob() const {
        return "blobs/" + sha256_hex(read_file(tree.path() / "data" / "core.sga").value());
    }
};

} // namespace

// Every document the mirrors hold, each as its host may serve it, and what the launcher makes of it.
TEST_F(Hosts, DocumentsInAnyCodingAndWebPagesInTheirPlace) {
    const struct Case {
        const char* name;
        const char* path; // the document the rule changes
        PathRule rule;
        bool manifest;     // fetch the version's manifest (else the catalogue)
        std::string error; // empty: fetched and verified; "{host}" stands for the mirror
    } cases[] = {
        {"gzip catalogue", "launcher.json", {.encoding = "gzip"}, false, ""},
        {"deflate catalogue", "launcher.json", {.encoding = "deflate"}, false, ""},
        {"br catalogue signature", "launcher.json.sig", {.encoding = "br"}, false, ""},
        {"catalogue called a web page by its type",
         "launcher.json",
         {.content_type = "text/html"},
         false,
         ""},
        {"gzip catalogue with bytes after its end",
         "launcher.json",
         {.body = vorna::test::encode_content("gzip", CATALOGUE) + "trailing bytes",
          .extra_headers = {{"Content-Encoding", "gzip"}}},
         false,
         "Network: no mirror could deliver launcher.json: {host}: sent it in a coding that cannot be "
         "decoded\n{host}: http://{host}/launcher.json: Bad Header: cannot decode the answer "
         "(Content-Encoding: gzip): bytes follow the end of the encoded data"},
        {"br manifest", "1.0.manifest", {.encoding = "br"}, true, ""},
        {"gzip manifest signature", "1.0.manifest.sig", {.encoding = "gzip"}, true, ""},
        {"web page for the catalogue",
         "launcher.json",
         {.body = std::string(WEB_PAGE), .content_type = "text/html; charset=utf-8"},
         false,
         "{host} answered a web page, not launcher.json"},
        {"gzip web page for the catalogue",
         "launcher.json",
         {.body = std::string(WEB_PAGE), .encoding = "gzip", .content_type = "text/html"},
         false,
         "{host} answered a web page, not launcher.json"},
        {"web page for the catalogue signature",
         "launcher.json.sig",
         {.body = "\xEF\xBB\xBF  " + std::string(WEB_PAGE), .content_type = "text/html"},
         false,
         "{host} answered a web page, not launcher.json.sig"},
        {"web page for the manifest",
         "1.0.manifest",
         {.body = std::string(WEB_PAGE), .content_type = "text/html"},
         true,
         "{host} answered a web page, not 1.0.manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.clear_rules();
        m.clear_requests();
        m.set_rule(c.path, c.rule);
        fs::remove_all(game.path() / ".vorna_cache");
        Downloader d = make();
        std::string error;
        if (c.manifest) {
            auto got = fetch_component_manifest(game.path(), d, "1.0");
            if (got)
                EXPECT_EQ(got->files.size(), 1u);
            else
                error = fmt_core_error(got.error());
        } else {
            auto got = fetch_catalogue(d);
            if (got)
                EXPECT_EQ(got->document, CATALOGUE);
            else
                error = fmt_core_error(got.error());
        }
        std::string expected = c.error;
        for (auto at = expected.find("{host}"); at != std::string::npos; at = expected.find("{host}", at))
            expected.replace(at, 6, host());
        EXPECT_EQ(error, expected);
        // A document request takes the codings a host may send.
        const auto requests = m.requests();
        for (const auto& r : requests) {
            const auto accepted = std::find_if(r.headers.begin(), r.headers.end(),
                                               [](const auto& h) { return h.first == "Accept-Encoding"; });
            ASSERT_NE(accepted, r.headers.end()) << r.path;
            EXPECT_NE(accepted->second.find("gzip"), std::string::npos) << accepted->second;
            EXPECT_NE(accepted->second.find("br"), std::string::npos) << accepted->second;
        }
    }
}

// A document's cap holds for what it decodes to: a small gzip answer of 70 MiB yields the first 64.
TEST_F(Hosts, DecodedDocumentIsCappedAtItsLimit) {
    m.set_rule("huge", {.body = std::string(70u << 20, 'h'), .encoding = "gzip"});
    Downloader d = make();
    auto got = get_with_failover(d, "huge");
    ASSERT_TRUE(got) << fmt_core_error(got.error());
    EXPECT_EQ(got->size(), MIRROR_BODY_CAP);
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [](char c) { return c == 'h'; }));
}

// A part of a file is the stored bytes or nothing: a range is asked unencoded, and one that comes
// encoded all the same is refused naming the coding; the mirror is flagged as for any wrong answer.
TEST_F(Hosts, EncodedRangeIsRefusedNamingItsCoding) {
    m.set_rule(blob(), {.encoding = "gzip"});
    Downloader d = make();
    TempDir out;
    const int fd = ::open((out.path() / "part").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const RangeFetch got = fetch_range(d, fd, 0, blob(), 0, 1000);
    ::close(fd);
    EXPECT_EQ(got.outcome, RangeFetch::Outcome::Failed);
    EXPECT_TRUE(got.error.starts_with("no mirror could deliver " + blob() + ": " + host() +
                                      ": sent the part encoded as gzip, not as stored\n"))
        << got.error;
    EXPECT_NE(got.error.find("encoded answer (Content-Encoding: gzip)"), std::string::npos) << got.error;
    EXPECT_TRUE(d.failed[0]);
    const auto requests = m.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& h = requests[0].headers;
    EXPECT_NE(
        std::find(h.begin(), h.end(), std::pair<std::string, std::string>("Accept-Encoding", "identity")),
        h.end());
    EXPECT_EQ(requests[0].range, "bytes=0-999");
}

TEST(RetryAfter, SecondsOrADate) {
    using namespace std::chrono;
    const auto now = system_clock::from_time_t(784111770); // Sun, 06 Nov 1994 08:49:30 GMT
    const struct {
        const char* value;
        std::optional<milliseconds> wait;
    } cases[] = {
        {"1", seconds(1)},
        {" 2 ", seconds(2)},
        {"0", milliseconds(0)},
        {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(7)},
        {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(7)},
        {"Sun Nov  6 08:49:37 1994", seconds(7)},
        {"Sun, 06 Nov 1994 08:49:00 GMT", milliseconds(0)}, // gone by: no wait
        {"86400", hours(24)},
        {"999999", hours(24)}, // six digits, yet more than a day
        {"99999999", hours(24)},
        // Dates past what the clock holds are as far ahead as may be, never a wrapped date gone by.
        {"Fri, 11 Apr 2262 23:47:17 GMT", hours(24)},
        {"Wed, 21 Oct 4052 07:28:00 GMT", hours(24)},
        {"1Oct4052", hours(24)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", hours(24)},
        {"Sat, 01 Jan 1600 00:00:00 GMT", milliseconds(0)},
        {"Mon, 07 Nov 1994 08:49:30 GMT", hours(24)},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_after_wait(c.value, now), c.wait) << c.value;
}

// A host that sheds load for a moment is waited out and asked again, within one update or refresh;
// the player's status line tells of the wait ("wait" line), and the request is the same each time.
TEST_F(Hosts, BusyAnswersAreWaitedOut) {
    const PathRule busy_once{.status = 503, .extra_headers = {{"Retry-After", "1"}}, .times = 1};
    const PathRule busy_twice{.status = 503, .extra_headers = {{"Retry-After", "1"}}, .times = 2};
    const PathRule too_many{.status = 429, .extra_headers = {{"Retry-After", "2"}}, .times = 1};
    const struct Case {
        const char* name;
        bool catalogue; // else the mod's install from 1.0's manifest
        std::string path;
        PathRule rule;
        std::size_t asked; // requests of that path
        std::string wait;  // the status line's "wait" entry
    } cases[] = {
        {"503 with Retry-After 1 on a blob", false, blob(), busy_once, 2, "1"},
        {"two 503s in a row on a blob", false, blob(), busy_twice, 3, "1"},
        {"429 with Retry-After 2 on the catalogue", true, "launcher.json", too_many, 2, "2"},
        {"503 on the manifest", false, "1.0.manifest", busy_once, 2, "1"},
        // Without a Retry-After: a short pause, growing (this program shortens it: busy_pause_test.cpp).
        {"two 503s without Retry-After", false, blob(), PathRule{.status = 503, .times = 2}, 3, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.clear_rules();
        m.clear_requests();
        {
            std::lock_guard g(lines_lock);
            lines.clear();
        }
        fs::remove_all(game.path());
        fs::create_directories(game.path());
        m.set_rule(c.path, c.rule);
        Downloader d = make();
        if (c.catalogue) {
            auto got = fetch_catalogue(d);
            ASSERT_TRUE(got) << fmt_core_error(got.error());
        } else {
            auto manifest = fetch_component_manifest(game.path(), d, "1.0");
            ASSERT_TRUE(manifest) << fmt_core_error(manifest.error());
            SyncOptions o;
            o.channel = "stable";
            o.cache_limit = 1ull << 40;
            o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
            auto synced = sync_component(main_state_location(game.path()), d, *manifest, o, {});
            ASSERT_TRUE(synced) << fmt_core_error(synced.error());
            EXPECT_EQ(read_file(game.path() / "data" / "core.sga").value(), std::string(40000, 'c') + "end");
        }
        EXPECT_EQ(m.count(c.path), c.asked);
        EXPECT_TRUE(logged("wait\t" + host() + "\t" + c.wait));
        EXPECT_FALSE(d.failed[0]); // the answer that came last clears the flag
        // The same request each time.
        std::vector<std::string> ranges;
        const auto requests = m.requests();
        for (const auto& r : requests)
            if (r.path == c.path) ranges.push_back(r.range);
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ranges.front()), static_cast<long>(ranges.size()));
    }
}

// Only the last mirror of a rotation is waited for: another one is asked at once, as before.
TEST_F(Hosts, ABusyMirrorBeforeAnotherIsNotWaitedFor) {
    LoopbackMirror second(root.path());
    m.set_rule("launcher.json", {.status = 503, .extra_headers = {{"Retry-After", "30"}}});
    Downloader d = make({m.base_url(), second.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_TRUE(got) << fmt_core_error(got.error());
    EXPECT_EQ(m.count("launcher.json"), 1u);
    for (const std::string& line : logged())
        EXPECT_FALSE(line.starts_with("wait\t")) << line;
    EXPECT_TRUE(d.failed[0]);
}

// Cancel ends a wait at once; a host that stays busy past the run's waiting budget fails as it did
// without waiting, with the texts it always had.
TEST_F(Hosts, CancelEndsAWaitAndTheBudgetEndsWaiting) {
    m.set_rule("launcher.json", {.status = 503, .extra_headers = {{"Retry-After", "30"}}});
    {
        Downloader d = make();
        auto flag = d.cancel;
        std::thread canceller([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!logged("wait\t" + host() + "\t30") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            flag->store(true);
        });
        auto got = get_with_failover(d, "launcher.json");
        canceller.join();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), CoreError::cancelled());
        EXPECT_EQ(m.count("launcher.json"), 1u);
    }
    m.clear_requests();
    m.set_rule("launcher.json", {.status = 503, .extra_headers = {{"Retry-After", "1"}}});
    Downloader d = make();
    d.busy.budget = std::chrono::milliseconds(1500);
    auto got = get_with_failover(d, "launcher.json");
    ASSERT_FALSE(got);
    // One second, then what is left of the budget; then the answer stands.
    EXPECT_EQ(m.count("launcher.json"), 3u);
    EXPECT_EQ(got.error().text, "no mirror could deliver launcher.json: " + host() +
                                    ": is unavailable (HTTP 503)\n" + host() + ": " + m.url("launcher.json") +
                                    ": status code 503");
    EXPECT_TRUE(d.failed[0]);
}
