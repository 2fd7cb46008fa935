// Fetching the signed catalogue from loopback mirrors, and storing the verified pair.
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "process_ids.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/sync/catalogue_fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using vorna::test::ClosedPort;
using vorna::test::generate_key_pair;
using vorna::test::KeyPair;
using vorna::test::LoopbackMirror;
using vorna::test::sign_with_pem;
using vorna::test::sign_with_test_key;
using vorna::test::test_public_key_b64;

namespace {

// Kept as one constant because signatures cover exact bytes: the tests sign, serve, store and
// compare this same text. It lists a single channel, which the checks on `channels[0]` and
// `channels.at(0)` rely on.
constexpr std::string_view CATALOGUE =
    R"({"schema":1,"channels":[{"id":"stable","version":"1.0","default":true}]})";

// Gives each test two loopback mirrors with a folder apiece, and a log of what the downloader
// reports. The folders are declared before the mirrors because members are built in declaration
// order and destroyed in reverse, so a mirror has its folder for its whole life.
struct CatalogueFetch : ::testing::Test {
    TempDir root_a, root_b;
    LoopbackMirror a{root_a.path()}, b{root_b.path()};
    std::vector<std::string> lines;

    void SetUp() override {
        BuiltIns builtin = loopback_builtins();
        builtin.catalogue_public_key = test_public_key_b64();
        // Has to happen before a test fetches or loads anything: signatures are checked against
        // the built-in public key, and the helpers here sign with the test key that matches it.
        install_builtins(builtin);
    }
    // Without `sig` the document is signed with the test key, so the pair verifies. A given `sig`
    // is served as it stands, which lets a test publish a pair that does not match.
    void publish(LoopbackMirror& m, std::string_view doc, std::optional<std::string> sig = {}) {
        m.put("launcher.json", doc);
        m.put("launcher.json.sig", sig ? *sig : sign_with_test_key(doc));
    }
    // The order of `bases` is the order in which mirrors are tried. The log callback keeps `this`,
    // so the downloader must not outlive the fixture.
    Downloader make(std::vector<std::string> bases) {
        Downloader d = build_downloader(bases);
        d.log = [this](const std::string& line) { lines.push_back(line); };
        return d;
    }
};

TEST_F(CatalogueFetch, GoodCatalogueFromTheFirstMirror) {
    publish(a, CATALOGUE);
    Downloader d = make({a.base_url(), b.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_TRUE(got) << fmt_core_error(got.error());
    EXPECT_EQ(got->document, CATALOGUE);
    // The signature is made afresh here, so this comparison needs the test key to give the same
    // signature for the same bytes each time.
    EXPECT_EQ(got->signature, sign_with_test_key(CATALOGUE));
    EXPECT_EQ(got->mirror, a.base_url());
    ASSERT_EQ(got->config.channels.size(), 1u);
    EXPECT_EQ(got->config.channels[0].version, "1.0");
    EXPECT_EQ(b.requests().size(), 0u);
    EXPECT_EQ(lines.size(), 2u); // one "try" per file
}

TEST_F(CatalogueFetch, SignatureMayComeFromAnotherMirror) {
    a.put("launcher.json", CATALOGUE);
    b.put("launcher.json.sig", sign_with_test_key(CATALOGUE));
    Downloader d = make({a.base_url(), b.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_TRUE(got) << fmt_core_error(got.error());
    // Mirror a served the document and b the signature; the result names the mirror the signature
    // came from.
    EXPECT_EQ(got->mirror, b.base_url());
}

TEST_F(CatalogueFetch, BadSignatureIsRefusedWithoutTryingAnotherMirror) {
    const KeyPair other = generate_key_pair();
    // Signed over the right bytes but with a key other than the built-in one. Mirror b holds a
    // good pair, so a fetch that moved on after the refusal would succeed and fail this test.
    publish(a, CATALOGUE, sign_with_pem(other.private_pem, CATALOGUE));
    publish(b, CATALOGUE);
    Downloader d = make({a.base_url(), b.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CoreError::Kind::Other);
    EXPECT_EQ(fmt_core_error(got.error()),
              "launcher.json signature is invalid \xE2\x80\x94 ignoring this mirror's data");
    EXPECT_EQ(b.requests().size(), 0u);
}

TEST_F(CatalogueFetch, SignedDocumentThatDoesNotReadNamesTheReader) {
    // The signature is good, so the check passes and the failure comes from reading the text:
    // `schema` is a string where a number belongs.
    publish(a, R"({"schema":"one"})");
    Downloader d = make({a.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_FALSE(got);
    EXPECT_TRUE(fmt_core_error(got.error()).starts_with("launcher.json: ")) << fmt_core_error(got.error());
}

TEST_F(CatalogueFetch, NoMirrorReachableAsksNoSignature) {
    ClosedPort closed;
    Downloader d = make({closed.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CoreError::Kind::Network);
    // A signature is of no use without its document, so no logged attempt may mention one.
    for (const auto& line : lines)
        EXPECT_EQ(line.find(".sig"), std::string::npos);
    Downloader none = make({});
    EXPECT_EQ(fmt_core_error(fetch_catalogue(none).error()), "Network: no mirrors configured");
}

TEST_F(CatalogueFetch, MissingSignatureFails) {
    a.put("launcher.json", CATALOGUE);
    Downloader d = make({a.base_url()});
    auto got = fetch_catalogue(d);
    ASSERT_FALSE(got);
    // A signature that cannot be had is a Network error, while one that does not verify is Other.
    EXPECT_EQ(got.error().kind, CoreError::Kind::Network);
}

TEST_F(CatalogueFetch, StoredPairReadsBackAndLeavesNoTemporaries) {
    TempDir data;
    const std::string sig = sign_with_test_key(CATALOGUE);
    ASSERT_TRUE(store_catalogue_pair(data.path(), CATALOGUE, sig));
    EXPECT_EQ(*read_file(data.path() / "launcher.json"), CATALOGUE);
    EXPECT_EQ(*read_file(data.path() / "launcher.json.sig"), sig);
    auto loaded = load_cached_catalogue(data.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->channels.at(0).id, "stable");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(data.path()))
        ++entries;
    // Counting entries catches a leftover under any name, not just the pending names known today.
    EXPECT_EQ(entries, 2u);

    // A newer pair replaces both.
    const std::string doc2 = R"({"schema":2})";
    ASSERT_TRUE(store_catalogue_pair(data.path(), doc2, sign_with_test_key(doc2)));
    // Loading verifies the pair, so reading schema 2 shows that both files were replaced: the new
    // document beside the old signature would not load.
    EXPECT_EQ(load_cached_catalogue(data.path())->schema, 2u);
}

TEST_F(CatalogueFetch, FailedStoreLeavesTheOldPairWhole) {
    TempDir data;
    const std::string sig = sign_with_test_key(CATALOGUE);
    ASSERT_TRUE(store_catalogue_pair(data.path(), CATALOGUE, sig));
    // The new signature cannot be written: a folder sits where its temporary file would go.
    fs::create_directory(data.path() / ("launcher.json.sig.pending." + std::to_string(::getpid())));
    const std::string doc2 = R"({"schema":2})";
    EXPECT_FALSE(store_catalogue_pair(data.path(), doc2, sign_with_test_key(doc2)));
    // The old document must survive although the failure lies with the signature, so neither file
    // may be replaced before both temporaries are written.
    EXPECT_EQ(*read_file(data.path() / "launcher.json"), CATALOGUE);
    EXPECT_EQ(*read_file(data.path() / "launcher.json.sig"), sig);
    // The document's own temporary must be gone after the failure too.
    EXPECT_FALSE(fs::exists(data.path() / ("launcher.json.pending." + std::to_string(::getpid()))));
}

// Refreshes killed while they stored the pair leave their pending files; the next store sweeps those of
// processes that have ended, and only once nothing has written them for a while.
TEST_F(CatalogueFetch, StorePutsAwayThePendingFilesOfKilledRefreshes) {
    using namespace std::chrono_literals;
    TempDir data;
    const std::string gone = std::to_string(test::finished_pid());
    test::LiveProcess live;
    ASSERT_GT(live.pid, 0);
    const std::string alive = std::to_string(live.pid), me = std::to_string(::getpid());
    // `swept` is what the second store below should do. With an ended process 4321,
    // `launcher.json.pending.4321` goes, while `.pending.04321` stays because of its leading zero,
    // `.pendingx4321` because it lacks the dot, and the `settings.json` name because it belongs to
    // neither file of the pair.
    struct Case {
        std::string name;
        bool swept;
    } cases[] = {
        {"launcher.json.pending." + gone, true},   {"launcher.json.sig.pending." + gone, true},
        {"launcher.json.pending." + alive, false}, {"launcher.json.sig.pending." + alive, false},
        {"launcher.json.pending.0" + gone, false}, // not a name the launcher gives
        {"launcher.json.pendingx" + gone, false},  {"settings.json.pending." + gone, false},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(write_file_atomic(data.path() / c.name, "partial"));
    // Written a moment ago: left for now, as a writer this process cannot see may still be at work.
    ASSERT_TRUE(store_catalogue_pair(data.path(), CATALOGUE, sign_with_test_key(CATALOGUE)));
    for (const Case& c : cases)
        EXPECT_TRUE(fs::exists(data.path() / c.name)) << c.name;
    // A quiet time of zero takes the files' age out of the decision, leaving the name and whether
    // its process still runs.
    ASSERT_TRUE(store_catalogue_pair(data.path(), CATALOGUE, sign_with_test_key(CATALOGUE), 0s));
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(data.path() / c.name), !c.swept) << c.name;
    EXPECT_FALSE(fs::exists(data.path() / ("launcher.json.pending." + me)));
}

TEST_F(CatalogueFetch, PairThatDoesNotVerifyIsNotLoaded) {
    TempDir data;
    ASSERT_TRUE(write_file_atomic(data.path() / "launcher.json", CATALOGUE));
    EXPECT_FALSE(load_cached_catalogue(data.path())); // no signature
    const std::string doc2 = R"({"schema":2})";
    // A valid signature from the right key, but over other bytes: the key alone is not enough, the
    // signature must belong to this document.
    ASSERT_TRUE(write_file_atomic(data.path() / "launcher.json.sig", sign_with_test_key(doc2)));
    EXPECT_FALSE(load_cached_catalogue(data.path())); // another document's signature
}

} // namespace
