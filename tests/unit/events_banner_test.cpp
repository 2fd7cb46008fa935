// The events banner document: two sources in turn, the saved copy, the built-in document.
#include "loopback_mirror.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "vorna/builtins.hpp"
#include "vorna/events_banner.hpp"
#include "vorna/fsutil.hpp"

#include <gtest/gtest.h>

using namespace vorna;
using vorna::test::ClosedPort;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
using json = nlohmann::json;

namespace {

// Checks how load_events_banner picks a document: each source in the order given, then the copy
// saved in the data folder, then the built-in text. A test puts documents on the loopback mirrors,
// calls load() and reads the "source" field to see which step won. Both mirrors serve the same web
// folder, so the one/ and two/ paths keep their documents apart. The folders are declared before
// the mirrors because members are built in that order. SetUp installs the loopback builtins before
// each test body, since the built-in event takes its url from them.
struct EventsBanner : ::testing::Test {
    TempDir web, data;
    LoopbackMirror first{web.path()}, second{web.path()};
    HttpClient agent;
    std::vector<std::string> sources() const {
        return {first.url("one/events.json"), second.url("two/events.json")};
    }
    json load() { return load_events_banner(agent, sources(), data.path()); }
    void SetUp() override { install_builtins(loopback_builtins()); }
};

TEST_F(EventsBanner, FirstGoodSourceIsSavedExactlyAndTheSecondNotAsked) {
    // The extra "other" key and the closing newline are there for the byte comparison below: a
    // copy written back from parsed JSON would lose the newline.
    const std::string body = "{\"events\": [{\"id\": \"a\", \"title\": \"<b>x</b>\"}], \"other\": 1}\n";
    first.put("one/events.json", body);
    json got = load();
    EXPECT_EQ(got["source"], first.url("one/events.json"));
    EXPECT_EQ(got["events"], json::parse(R"([{"id":"a","title":"<b>x</b>"}])"));
    EXPECT_EQ(*read_file(data.path() / "events.json"), body);
    EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(EventsBanner, ADocumentWithoutAnEventsListMovesOn) {
    for (std::string bad :
         {R"({"items": []})", R"({"events": null})", R"({"events": {}})", "[1]", "not json"}) {
        first.put("one/events.json", bad);
        second.put("two/events.json", R"({"events": [1]})");
        json got = load();
        // The data folder lasts through the loop, so from the second round a saved copy exists as
        // well. Checking the source proves that the second mirror is still asked before that copy.
        EXPECT_EQ(got["source"], second.url("two/events.json")) << bad;
        EXPECT_EQ(got["events"], json::array({1}));
    }
}

TEST_F(EventsBanner, AnEmptyListIsGood) {
    first.put("one/events.json", R"({"events": []})");
    json got = load();
    EXPECT_EQ(got["events"], json::array());
    // An empty list counts as an answer. Were it treated like a missing one, this load would end
    // at "built-in", as nothing else is on offer.
    EXPECT_EQ(got["source"], first.url("one/events.json"));
    EXPECT_TRUE(fs::exists(data.path() / "events.json"));
}

TEST_F(EventsBanner, ErrorStatusAndOversizeBodiesMoveOn) {
    first.put("one/events.json", R"({"events": [1]})");
    first.set_rule("one/events.json", PathRule{.status = 500});
    // Larger than the cap, announced and not announced.
    std::string big = R"({"events": [")" + std::string(EVENTS_MAX_BYTES, 'x') + R"("]})";
    // The run of x alone is as long as the cap, so the 16 bytes of JSON around it take the body
    // over. It is otherwise a proper events list, which leaves size as the only reason to refuse
    // it.
    second.put("two/events.json", big);
    json got = load();
    EXPECT_EQ(got["source"], "built-in");
    EXPECT_FALSE(fs::exists(data.path() / "events.json"));
}

// Only an accepted answer (2xx) is a document: a 3xx that was not followed, whatever it carries, moves
// on and is never saved.
TEST_F(EventsBanner, ARedirectThatWasNotFollowedIsNoDocument) {
    for (int status : {300, 302}) {
        SCOPED_TRACE(status);
        first.put("one/events.json", R"({"events": [1]})");
        // The redirect carries a well-formed list of its own, so a loader that looked only at the
        // body would return "3xx" here instead of 2.
        first.set_rule("one/events.json",
                       PathRule{.status = status, .body = std::string(R"({"events": ["3xx"]})")});
        second.put("two/events.json", R"({"events": [2]})");
        json got = load();
        EXPECT_EQ(got["source"], second.url("two/events.json"));
        EXPECT_EQ(got["events"], json::array({2}));
        // value_or turns a missing file into a failed comparison instead of reading an empty
        // optional.
        EXPECT_EQ(read_file(data.path() / "events.json").value_or(""), R"({"events": [2]})");
        first.clear_rules();
    }
}

TEST_F(EventsBanner, SavedCopyWhenNoSourceAnswers) {
    ASSERT_TRUE(write_file_atomic(data.path() / "events.json", R"({"events": [{"id": "saved"}]})"));
    ClosedPort closed;
    json got = load_events_banner(agent, {closed.base_url() + "events.json"}, data.path());
    EXPECT_EQ(got["source"], "cache");
    EXPECT_EQ(got["events"][0]["id"], "saved");
}

TEST_F(EventsBanner, BuiltInWhenNothingElseIsGood) {
    json got = load_events_banner(agent, {}, data.path());
    EXPECT_EQ(got["source"], "built-in");
    // Fatal on purpose: the lines below index element 0.
    ASSERT_EQ(got["events"].size(), 1u);
    EXPECT_EQ(got["events"][0]["id"], "ombrevask-cup-2");
    EXPECT_EQ(got["events"][0]["title"], "Ombrevask Cup #2");
    EXPECT_EQ(got["events"][0]["start"], "2026-11-07T18:00:00+03:00");
    EXPECT_EQ(got["events"][0]["info"]["en"].size(), 2u);
    EXPECT_EQ(got["events"][0]["url"], builtins().builtin_event_url);

    // A saved copy whose "events" is not a list is not used, nor one over the cap.
    ASSERT_TRUE(write_file_atomic(data.path() / "events.json", R"({"events": {"id": 1}})"));
    EXPECT_EQ(load_events_banner(agent, {}, data.path())["source"], "built-in");
    ASSERT_TRUE(write_file_atomic(data.path() / "events.json",
                                  R"({"events": [")" + std::string(EVENTS_MAX_BYTES, 'x') + R"("]})"));
    EXPECT_EQ(load_events_banner(agent, {}, data.path())["source"], "built-in");
}

TEST(EventsBannerDocument, DeepNestingIsNotGood) {
    EXPECT_TRUE(events_list_of(R"({"events": [[[1]]]})"));
    // With the outer object and the events list this is 102 levels deep. The brackets balance, so
    // the text is valid JSON and depth alone rules it out.
    const std::string deep = R"({"events": [)" + std::string(100, '[') + std::string(100, ']') + "]}";
    EXPECT_FALSE(events_list_of(deep));
}

TEST(EventsBannerSources, RawHostThenCdn) {
    const BuiltIns b = loopback_builtins();
    install_builtins(b);
    // Order matters, as the loader stops at the first good source. The two hosts also name the
    // branch differently: "/main/" on the raw host, "@main" on the mirror.
    EXPECT_EQ(events_sources(),
              (std::vector<std::string>{b.github_raw_base + "/quorvane/brennet/main/events.json",
                                        b.github_raw_mirror_base + "/quorvane/brennet@main/events.json"}));
    auto builtin = json::parse(builtin_events_text());
    EXPECT_TRUE(builtin.contains("_readme"));
    EXPECT_TRUE(builtin.contains("_example"));
}

} // namespace
