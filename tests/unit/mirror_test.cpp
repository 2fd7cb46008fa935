/*
 * Runs the mirror client against HTTP servers on the loopback interface and checks both the answer
 * and the state it leaves behind. A Downloader carries the ordered mirror bases, a failure flag
 * for each, the preferred index, a byte counter and a cancel flag, so one request changes how the
 * next one behaves. The later tests put the manifest fetch on top: it tries the cached pair first,
 * otherwise downloads manifest and signature, checks them and stores them. That logic is tested
 * with a tiny fake format, then once with the real format and real keys.
 */
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/text.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace vorna;
using vorna::test::ClosedPort;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;

namespace {

// Three mirrors serving the same tree.
struct ThreeMirrors : ::testing::Test {
    // Declared before the mirrors because members are built in this order and the mirrors take its
    // path; it is also destroyed after them.
    TempDir root;
    LoopbackMirror a{root.path()}, b{root.path()}, c{root.path()};
    std::vector<std::string> lines;

    // The mirrors get the indices 0, 1 and 2 in the order a, b, c, which the tests use for
    // preferred and failed. The log callback captures the fixture, so the Downloader must not
    // outlive it.
    Downloader make() {
        Downloader d = build_downloader({a.base_url(), b.base_url(), c.base_url()});
        d.log = [this](const std::string& line) { lines.push_back(line); };
        return d;
    }
    std::string host(const LoopbackMirror& m) const { return "127.0.0.1:" + std::to_string(m.port()); }
    // Putting the file through one mirror is enough, since all three serve the same folder.
    void SetUp() override { a.put("launcher.json", "catalogue"); }
};

// A stand-in for the signed manifest: "MANIFEST <version>\n..." signed by its SHA-256 in hex.
struct FakeManifest {
    std::string version;
    // The whole body is kept so that a test can compare what came from the cache with what was
    // published.
    std::string raw;
};
// The version lies between the 9-character prefix and the first newline: in "MANIFEST
// 1.2.3\nfiles..." the newline is at 14, so 5 characters are taken from 9. The prefix holds no
// newline, so the subtraction cannot go below zero.
Result<FakeManifest> parse_fake(std::string_view body) {
    if (!body.starts_with("MANIFEST ")) return fail("not an Vorna manifest");
    auto eol = body.find('\n');
    if (eol == std::string_view::npos) return fail("manifest truncated");
    return FakeManifest{std::string(body.substr(9, eol - 9)), std::string(body)};
}
// No key is involved; a body matches when the signature is its digest. White space around the
// signature is ignored, which lets publish() end it with a newline.
bool verify_fake(std::string_view body, std::string_view sig) {
    return trim_unicode_ws(sig) == sha256_hex(body);
}

} // namespace

// Five addresses become two. The first gains its closing slash and then equals the second, so one
// copy stays. "ftp" is dropped, and so is "HTTPS", because the scheme is compared with its letter
// case.
TEST(BuildDownloader, FiltersAndNormalises) {
    Downloader d = build_downloader({"https://a/x", "https://a/x/", "ftp://b/", "HTTPS://c/", "http://d"});
    EXPECT_EQ(d.mirror_bases, (std::vector<std::string>{"https://a/x/", "http://d/"}));
    EXPECT_EQ(d.failed, (std::vector<bool>{false, false}));
    EXPECT_EQ(d.preferred, 0u);
    EXPECT_EQ(d.downloaded->load(), 0u);
    EXPECT_FALSE(d.cancel->load());
    // No log callback is set by default, so a Downloader has to work without one.
    EXPECT_FALSE(d.log);
    EXPECT_EQ(d.agent.options().user_agent, "VornaLauncher/1.4.7");
    EXPECT_EQ(d.agent.options().connect_timeout, std::chrono::seconds(8));
    EXPECT_EQ(d.agent.options().read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(d.agent.options().total_timeout.count(), 0);
    EXPECT_EQ(d.agent.options().max_redirects, 5);
    // The agent holds the very same flag as the Downloader, which is how setting it can end a
    // transfer that is already running.
    EXPECT_EQ(d.agent.options().cancel, d.cancel);

    // With no mirrors there is no preferred entry to look up, so both accessors give an empty
    // string.
    Downloader empty = build_downloader({});
    EXPECT_TRUE(empty.mirror_bases.empty());
    EXPECT_EQ(current_mirror_url(empty), "");
    EXPECT_EQ(current_mirror_host(empty), "");
}

TEST(UrlHost, Table) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://a:8080/path/", "a:8080"}, {"a/x", "a"},   {"http://h", "h"}, {"", ""},
        {"https://h/x://y", "h"},           {"://h/", "h"}, {"h", "h"},
    };
    for (auto c : cases)
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
    EXPECT_TRUE(string_in_list("a", {"b", "a"}));
    EXPECT_FALSE(string_in_list("A", {"b", "a"}));
}

// Only network and disk errors get a prefix. A cancelled run has a fixed text, and other errors
// appear as they are.
TEST(CoreErrorText, Table) {
    EXPECT_EQ(fmt_core_error(CoreError::cancelled()), "Cancelled");
    EXPECT_EQ(fmt_core_error(CoreError::network("x: y")), "Network: x: y");
    EXPECT_EQ(fmt_core_error(CoreError::disk("full")), "Disk: full");
    EXPECT_EQ(fmt_core_error(CoreError::other("bad version id")), "bad version id");
    EXPECT_EQ(disk_error(ENOSPC).kind, CoreError::Kind::Disk);
    EXPECT_EQ(disk_error(ENOSPC).text, system_error_text(ENOSPC));
}

TEST_F(ThreeMirrors, FirstMirrorServes) {
    Downloader d = make();
    auto body = get_with_failover(d, "launcher.json");
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, "catalogue");
    EXPECT_EQ(d.preferred, 0u);
    // Nine is the length of "catalogue": the counter adds up body bytes.
    EXPECT_EQ(d.downloaded->load(), 9u);
    // A "try" line holds the host, the place in the rotation and the number of mirrors, separated
    // by tabs.
    EXPECT_EQ(lines, (std::vector<std::string>{"try\t" + host(a) + "\t1\t3"}));
    auto reqs = a.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].user_agent, "VornaLauncher/1.4.7");
    EXPECT_EQ(reqs[0].path, "launcher.json");
    EXPECT_EQ(current_mirror_url(d), a.base_url());
    EXPECT_EQ(current_mirror_host(d), host(a));
}

TEST_F(ThreeMirrors, RotationFromPreferredSkipsFlagged) {
    // preferred B, C flagged, B fails: B, (C skipped), A.
    b.set_rule("launcher.json", {.status = 503});
    Downloader d = make();
    d.preferred = 1;
    d.failed[2] = true;
    auto body = get_with_failover(d, "launcher.json");
    ASSERT_TRUE(body) << body.error().text;
    std::string b_url = b.url("launcher.json");
    // A shows as attempt 3 of 3 although it is only the second mirror asked, because the skipped C
    // still uses up place 2.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "try\t" + host(b) + "\t1\t3",
                         "fail\t" + host(b) + "\t" + b_url + ": status code 503",
                         "try\t" + host(a) + "\t3\t3",
                     }));
    EXPECT_EQ(c.requests().size(), 0u);
    // The mirror that delivered becomes the preferred one, so the next request starts there.
    EXPECT_EQ(d.preferred, 0u);
    EXPECT_EQ(d.failed, (std::vector<bool>{false, true, true}));
}

// The rotation is B, C, A. A is flagged, but with B and C failing it is the last chance, and the
// last place is never skipped. Two tries with their failures make four lines, so its own try is
// the fifth.
TEST_F(ThreeMirrors, LastAttemptRunsEvenOnFlaggedMirror) {
    b.set_rule("launcher.json", {.status = 502});
    c.set_rule("launcher.json", {.status = 504});
    Downloader d = make();
    d.preferred = 1;
    d.failed[0] = true;
    auto body = get_with_failover(d, "launcher.json");
    ASSERT_TRUE(body);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "try\t" + host(a) + "\t3\t3");
    EXPECT_EQ(d.preferred, 0u);
    // Delivering the file clears the flag A started with.
    EXPECT_EQ(d.failed, (std::vector<bool>{false, true, true}));
}

TEST_F(ThreeMirrors, AllFailNamesEveryMirrorInOrder) {
    for (auto* m : {&a, &b, &c})
        m->set_rule("launcher.json", {.status = 500});
    Downloader d = make();
    auto body = get_with_failover(d, "launcher.json");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, CoreError::Kind::Network);
    // One line a player reads, then each mirror's whole answer.
    EXPECT_EQ(body.error().text,
              "no mirror could deliver launcher.json: " + host(a) + ": is unavailable (HTTP 500); " +
                  host(b) + ": is unavailable (HTTP 500); " + host(c) + ": is unavailable (HTTP 500)\n" +
                  host(a) + ": " + a.url("launcher.json") + ": status code 500\n" + host(b) + ": " +
                  b.url("launcher.json") + ": status code 500\n" + host(c) + ": " + c.url("launcher.json") +
                  ": status code 500");
    EXPECT_EQ(d.failed, (std::vector<bool>{true, true, true}));
    // Nothing delivered, so the preferred mirror stays as it was, and the bodies of error answers
    // are not counted as downloaded.
    EXPECT_EQ(d.preferred, 0u);
    EXPECT_EQ(d.downloaded->load(), 0u);

    // The flags carry over: the next request of the run goes straight to the last attempt.
    c.clear_rules();
    lines.clear();
    ASSERT_TRUE(get_with_failover(d, "launcher.json"));
    // Starting from A, C holds place 3. As this is the first line logged, A and B were passed over
    // without a request.
    EXPECT_EQ(lines.front(), "try\t" + host(c) + "\t3\t3");
}

// A 404 speaks about one file, so the mirror stays usable for others; a 503 speaks about the
// mirror and flags it. With a single mirror that one is also the last, so it would be asked even
// when flagged.
TEST(MirrorClient, NotFoundLeavesFlagButServerErrorSetsIt) {
    TempDir root;
    LoopbackMirror m(root.path());
    std::string host = "127.0.0.1:" + std::to_string(m.port());
    Downloader d = build_downloader({m.base_url()});
    auto r = get_with_failover(d, "missing.manifest");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no mirror could deliver missing.manifest: " + host +
                                  ": does not have the file (HTTP 404)\n" + host + ": " +
                                  m.url("missing.manifest") + ": status code 404");
    EXPECT_FALSE(d.failed[0]);

    m.set_rule("x", {.status = 503});
    r = get_with_failover(d, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(d.failed[0]);
}

TEST(MirrorClient, UnreachableMirrorThenGoodOne) {
    TempDir root;
    ClosedPort closed;
    LoopbackMirror good(root.path());
    good.put("f", "data");
    std::vector<std::string> lines;
    Downloader d = build_downloader({closed.base_url(), good.base_url()});
    d.log = [&](const std::string& l) { lines.push_back(l); };
    auto r = get_with_failover(d, "f");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "data");
    // The three lines are the try and failure of the closed port, then the try of the good mirror.
    ASSERT_EQ(lines.size(), 3u);
    std::string closed_host = "127.0.0.1:" + std::to_string(closed.port());
    // Only the start is compared, as the rest of the line is the system's own wording of the
    // refusal.
    EXPECT_TRUE(
        lines[1].starts_with("fail\t" + closed_host + "\t" + closed.base_url() + "f: Connection Failed"))
        << lines[1];
    EXPECT_EQ(d.failed, (std::vector<bool>{true, false}));
    EXPECT_EQ(d.preferred, 1u);
}

// The server stops 100 bytes before the end of the body. The part that did arrive is not returned;
// the whole request fails and the mirror is flagged.
TEST(MirrorClient, BrokenBodyFailsAndFlags) {
    TempDir root;
    LoopbackMirror m(root.path());
    m.put("f", std::string(10000, 'z'));
    m.set_rule("f", {.short_by = 100});
    Downloader d = build_downloader({m.base_url()});
    auto r = get_with_failover(d, "f");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("Network Error"), std::string::npos) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with(
        "no mirror could deliver f: 127.0.0.1:" + std::to_string(m.port()) + ": the connection broke\n"))
        << r.error().text;
    EXPECT_TRUE(d.failed[0]);
}

TEST(MirrorClient, FailureReasonsAPlayerReads) {
    // A mirror is named by its address without the scheme; one below a path keeps it, so two on one
    // host stay apart.
    EXPECT_EQ(mirror_name("http://127.0.0.1:8080/"), "127.0.0.1:8080");
    EXPECT_EQ(mirror_name("https://m.test/m2/"), "m.test/m2");
    // Timeouts share one error kind but get three reasons, depending on whether data stopped, came
    // too slowly or never started. A broken connection mentions the amounts only if something had
    // arrived: 1'200'000 of 3'000'000 bytes becomes "1.20 MB of 3.00 MB".
    const struct {
        HttpError error;
        std::uint64_t received, expected;
        std::string reason;
    } cases[] = {
        {{HttpErrorKind::Connect, "u: Connection Failed: refused"}, 0, 0, "cannot be reached"},
        {{HttpErrorKind::Dns, "u: Dns Failed: x"}, 0, 0, "its name was not found"},
        {{HttpErrorKind::Network, "u: Network Error: closed"},
         1'200'000,
         3'000'000,
         "the connection broke after 1.20 MB of 3.00 MB"},
        {{HttpErrorKind::Network, "u: Network Error: closed"}, 0, 0, "the connection broke"},
        {{HttpErrorKind::Timeout, "u: Network Error: no data for 30000 ms", 206},
         5000,
         9000,
         "stopped sending"},
        {{HttpErrorKind::Timeout, "u: Network Error: slower than 1024 bytes a second for 60000 ms", 206},
         5000,
         9000,
         "sent too slowly"},
        {{HttpErrorKind::Timeout, "u: Network Error: connect"}, 0, 0, "did not answer in time"},
        {{HttpErrorKind::Tls, "u: Connection Failed: tls"}, 0, 0, "the secure connection failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transfer_failure_reason(c.error, c.received, c.expected), c.reason) << c.error.text;
    EXPECT_EQ(status_failure_reason(404), "does not have the file (HTTP 404)");
    EXPECT_EQ(status_failure_reason(403), "refused access (HTTP 403)");
    EXPECT_EQ(status_failure_reason(503), "is unavailable (HTTP 503)");
    // A status without a wording of its own falls back to a neutral one that still shows the
    // number.
    EXPECT_EQ(status_failure_reason(416), "answered (HTTP 416)");
    // Units step by 1000, not 1024, so 102'400 bytes are 102.4 KB. Rounding can carry into the
    // next unit: 999'999 is shown as 1.00 MB and not as 1000.0 KB. Larger numbers get fewer
    // decimals, as 3.40 and 512.0 show.
    EXPECT_EQ(size_text(0), "0 bytes");
    EXPECT_EQ(size_text(999), "999 bytes");
    EXPECT_EQ(size_text(102'400), "102.4 KB");
    EXPECT_EQ(size_text(999'999), "1.00 MB");
    EXPECT_EQ(size_text(3'400'000), "3.40 MB");
    EXPECT_EQ(size_text(512'000'000), "512.0 MB");
    EXPECT_EQ(size_text(1'250'000'000), "1.25 GB");
}

TEST(MirrorClient, NoMirrorsAndCancel) {
    // The only address has a scheme that is filtered out, so the list is empty and the request
    // must fail with a text of its own.
    Downloader none = build_downloader({"ftp://x/"});
    auto r = get_with_failover(none, "launcher.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::network("no mirrors configured"));

    TempDir root;
    LoopbackMirror m(root.path());
    m.put("launcher.json", "x");
    Downloader d = build_downloader({m.base_url()});
    std::vector<std::string> lines;
    d.log = [&](const std::string& l) { lines.push_back(l); };
    // Cancelled before the start: the run ends without a request and without even a "try" line.
    d.cancel->store(true);
    r = get_with_failover(d, "launcher.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    EXPECT_TRUE(m.requests().empty());
    EXPECT_TRUE(lines.empty());
}

TEST(MirrorClient, CancelDuringStalledBodyEndsTheRun) {
    TempDir root;
    LoopbackMirror m(root.path());
    m.put("big", std::string(100000, 'q'));
    m.set_rule("big", {.stall_after = 100});
    // The second base leads to the same server, so a wrong move to the next mirror would show up
    // as a second request.
    Downloader d = build_downloader({m.base_url(), m.base_url() + "other/"});
    auto flag = d.cancel;
    // Waits until the server has seen the request, so that the cancel strikes during the stalled
    // body and not before the start. The thread works through the flag and leaves the Downloader
    // alone.
    std::thread t([&] {
        while (m.count("big") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flag->store(true);
    });
    auto r = get_with_failover(d, "big");
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
    // A cancel says nothing about the mirror, so no flag is set.
    EXPECT_EQ(d.failed, (std::vector<bool>{false, false}));
    EXPECT_EQ(m.requests().size(), 1u);
}

// A body over the cap is cut and still counts as a success. Callers get no sign of the cut and
// have to notice it themselves, as the manifest fetch does through its signature.
TEST(MirrorClient, BodyCapAt64MiB) {
    TempDir root;
    LoopbackMirror m(root.path());
    const std::uint64_t size = 70ull * 1024 * 1024;
    {
        std::ofstream out(root.path() / "huge", std::ios::binary);
        std::string block(1 << 20, 'h');
        for (int i = 0; i < 70; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_EQ(std::filesystem::file_size(root.path() / "huge"), size);
    Downloader d = build_downloader({m.base_url()});
    auto r = get_with_failover(d, "huge");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->size(), MIRROR_BODY_CAP);
    EXPECT_EQ(d.downloaded->load(), MIRROR_BODY_CAP);
}

TEST(MirrorClient, ReusesConnectionAcrossRequests) {
    TempDir root;
    LoopbackMirror m(root.path());
    m.put("a", "1");
    m.put("b", "2");
    Downloader d = build_downloader({m.base_url()});
    ASSERT_TRUE(get_with_failover(d, "a"));
    ASSERT_TRUE(get_with_failover(d, "b"));
    ASSERT_TRUE(get_with_failover(d, "a"));
    // Three requests over one connection: the agent keeps it open between calls on the same
    // Downloader.
    EXPECT_EQ(m.connections(), 1u);
}

// --- manifest fetch with its cache ---

struct ManifestFetch : ::testing::Test {
    // The order of the members matters: the mirror needs the folder, and the Downloader below
    // needs the mirror's address.
    TempDir root, game;
    LoopbackMirror m{root.path()};
    // One Downloader serves the whole test, so flags and a cancel carry over from one fetch to the
    // next.
    Downloader d = build_downloader({m.base_url()});

    // An empty sig stands for the correct one, the body's digest and a newline. Anything else is
    // published exactly as given.
    void publish(const std::string& version, const std::string& body, std::string sig = "") {
        m.put(version + ".manifest", body);
        m.put(version + ".manifest.sig", sig.empty() ? sha256_hex(body) + "\n" : sig);
    }
    CoreResult<FakeManifest> fetch(std::string_view version) {
        return fetch_manifest_with<FakeManifest>(game.path(), d, version, verify_fake, parse_fake);
    }
    std::filesystem::path cached(const std::string& name) { return manifest_cache_dir(game.path()) / name; }
};

// The version becomes part of a file name and of an address, so separators and ".." must be
// stopped first. Neither a request nor the cache folder may result from a refused one.
TEST_F(ManifestFetch, BadVersionIdsRefusedBeforeAnyAccess) {
    for (const char* v : {"1.2/../x", "", "a\\b", "..", "a/b"}) {
        auto r = fetch(v);
        ASSERT_FALSE(r) << v;
        EXPECT_EQ(r.error(), CoreError::other("bad version id")) << v;
    }
    EXPECT_TRUE(m.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(game.path() / ".vorna_cache"));
    EXPECT_TRUE(is_valid_version_id("1.2.3"));
}

TEST_F(ManifestFetch, FetchesVerifiesAndCaches) {
    std::string body = "MANIFEST 1.2.3\nfiles...";
    publish("1.2.3", body);
    auto r = fetch("1.2.3");
    ASSERT_TRUE(r) << fmt_core_error(r.error());
    EXPECT_EQ(r->version, "1.2.3");
    EXPECT_EQ(read_file(cached("1.2.3.manifest")).value(), body);
    EXPECT_EQ(read_file(cached("1.2.3.manifest.sig")).value(), sha256_hex(body) + "\n");
    auto reqs = m.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "1.2.3.manifest");
    EXPECT_EQ(reqs[1].path, "1.2.3.manifest.sig");

    // The cached pair serves without any request, even with the mirror gone.
    m.stop();
    auto again = fetch("1.2.3");
    ASSERT_TRUE(again) << fmt_core_error(again.error());
    EXPECT_EQ(again->raw, body);
}

// A cached signature that does not match is not an error but a reason to download. Both files are
// requested again, not just the edited one, and the good copy replaces the edit.
TEST_F(ManifestFetch, EditedCachedSignatureIsFetchedAgain) {
    std::string body = "MANIFEST 7\nx";
    publish("7", body);
    ASSERT_TRUE(fetch("7"));
    write_file_atomic(cached("7.manifest.sig"), "edited").value();
    m.clear_requests();
    auto r = fetch("7");
    ASSERT_TRUE(r);
    EXPECT_EQ(m.requests().size(), 2u);
    EXPECT_EQ(read_file(cached("7.manifest.sig")).value(), sha256_hex(body) + "\n");
}

TEST_F(ManifestFetch, CachedPairThatNoLongerParsesIsFetchedAgain) {
    // The folder is created by hand because the pair is planted before any fetch could have made
    // it.
    std::filesystem::create_directories(manifest_cache_dir(game.path()));
    write_file_atomic(cached("7.manifest"), "garbage").value();
    // The signature fits the garbage, so the pair passes verification and it is the parser that
    // turns it down.
    write_file_atomic(cached("7.manifest.sig"), sha256_hex("garbage")).value();
    publish("7", "MANIFEST 7\n");
    auto r = fetch("7");
    ASSERT_TRUE(r);
    EXPECT_EQ(m.requests().size(), 2u);
}

// The fetches share one Downloader and run in order. The cancel comes last because the flag stays
// set and would end every later fetch.
TEST_F(ManifestFetch, Failures) {
    publish("1", "MANIFEST 1\n", "not the signature");
    auto r = fetch("1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::other("manifest 1: signature is invalid"));

    // Correctly signed, but for version 3 while 2 was asked for. Without this check a mirror could
    // pass off one signed version as another.
    publish("2", "MANIFEST 3\n");
    r = fetch("2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::other("manifest version mismatch"));

    // publish() signs this properly, so it is the parser's own text that comes through.
    publish("4", "JUNK");
    r = fetch("4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::other("not an Vorna manifest"));

    r = fetch("5"); // not on the mirror
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Network);
    const std::string host = "127.0.0.1:" + std::to_string(m.port());
    EXPECT_EQ(fmt_core_error(r.error()), "Network: no mirror could deliver 5.manifest: " + host +
                                             ": does not have the file (HTTP 404)\n" + host + ": " +
                                             m.url("5.manifest") + ": status code 404");
    // What was refused must not reach the cache.
    EXPECT_FALSE(std::filesystem::exists(cached("1.manifest")));
    EXPECT_FALSE(std::filesystem::exists(cached("2.manifest")));

    d.cancel->store(true);
    // Version 1 would fail on its signature again, so getting "cancelled" shows that the flag was
    // heeded first.
    r = fetch("1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::cancelled());
}

TEST_F(ManifestFetch, SignatureFromAnotherMirrorAndInvalidUtf8) {
    std::string body = "MANIFEST 9\n";
    m.put("9.manifest", body);
    // The extra byte is neither white space nor valid UTF-8. The result is the ordinary signature
    // error and not one about the encoding.
    m.put("9.manifest.sig", sha256_hex(body) + "\xff");
    auto r = fetch("9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::other("manifest 9: signature is invalid"));
}

// A plain file sits where the cache folder belongs. The manifest itself is fine, yet the fetch
// fails, because a manifest that cannot be stored is not returned.
TEST_F(ManifestFetch, UnwritableCacheIsDiskError) {
    write_file_atomic(game.path() / ".vorna_cache", "a file in the way").value();
    publish("1", "MANIFEST 1\n");
    auto r = fetch("1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Disk);
}

// The signature covers 11 bytes plus 70 MiB, but the client keeps just the first 64 MiB, so the
// digests differ.
TEST_F(ManifestFetch, OversizedManifestIsCutAndFailsItsSignature) {
    std::string body = "MANIFEST 8\n" + std::string(70u << 20, 'm');
    publish("8", body);
    auto r = fetch("8");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::other("manifest 8: signature is invalid"));
}

// --- the real manifest format and signature ---

TEST(ComponentManifestFetch, SignedWithTheBuiltInKey) {
    TempDir tree, root, game;
    std::filesystem::create_directories(tree.path() / "Vorna_DLLs");
    write_file_atomic(tree.path() / "Vorna_DLLs" / "a.dll", std::string(5000, 'a')).value();
    test::KeyPair key = test::generate_key_pair();
    publish_version(tree.path(), root.path(), "1.2.3", false, key.private_pem);
    // The public key reaches the fetch through the installed built-ins and not as an argument, so
    // they must be in place before the first fetch. They are shared state: installing them again
    // further down changes the key for every call after it. The newline after the key is accepted.
    BuiltIns b;
    b.catalogue_public_key = key.public_b64 + "\n";
    install_builtins(b);

    LoopbackMirror m(root.path());
    Downloader d = build_downloader({m.base_url()});
    auto r = fetch_component_manifest(game.path(), d, "1.2.3");
    ASSERT_TRUE(r) << fmt_core_error(r.error());
    EXPECT_EQ(r->version, "1.2.3");
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].path, "Vorna_DLLs/a.dll");
    EXPECT_TRUE(std::filesystem::exists(manifest_cache_dir(game.path()) / "1.2.3.manifest.sig"));

    m.stop(); // the cached pair serves alone
    auto cached = fetch_component_manifest(game.path(), d, "1.2.3");
    ASSERT_TRUE(cached) << fmt_core_error(cached.error());
    EXPECT_EQ(*cached, *r);

    // Another key: the cache no longer verifies, and the mirror's copy does not either.
    LoopbackMirror again(root.path());
    // The first Downloader still points at the stopped mirror, so the new server needs a new one.
    Downloader d2 = build_downloader({again.base_url()});
    b.catalogue_public_key = test::generate_key_pair().public_b64 + "\n";
    install_builtins(b);
    auto refused = fetch_component_manifest(game.path(), d2, "1.2.3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::other("manifest 1.2.3: signature is invalid"));
    // Two requests show that the cached pair was rejected under the new key and that both files
    // were then asked for before the fetch gave up.
    EXPECT_EQ(again.requests().size(), 2u);
}
