// Release news: the notes simplifier, the items, and whole passes against loopback fakes of the
// releases API, the raw-file host and its public mirror.
#include "fake_online_service.hpp"
#include "harness_process.hpp"
#include "loopback_mirror.hpp"
#include "memory_shell.hpp"
#include "release_news.hpp"
#include "shared_http.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/online/answers.hpp"

#include <gtest/gtest.h>

using json = nlohmann::json;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
using Items = std::vector<std::string>;

namespace vorna {
namespace {

// One row of the table below: `name` becomes the test's suffix, `markdown` is the input, and
// `expected` is the exact list of items in their order.
struct NotesCase {
    const char* name;
    std::string markdown;
    Items expected;
};

class SimplifyNotes : public testing::TestWithParam<NotesCase> {};

// Compares whole lists, so a dropped, added or reordered item fails a case just as a wrong text
// does.
TEST_P(SimplifyNotes, Gives) {
    EXPECT_EQ(simplify_release_notes(GetParam().markdown), GetParam().expected);
}

// The expected lists fix the rules. A link target ends at the first ")", so "[a](b(c)d) e" keeps
// "ad) e". "**" goes as a pair, so "***x***" leaves "*x*". Only a line that starts with a space
// goes on with the item above it, and a margin or blank line ends that item for good. googletest
// needs each suffix to be unique and made of letters, digits and underscores, which is why the
// lambda can use the names directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimplifyNotes,
    testing::Values(
        NotesCase{"empty", "", {}}, NotesCase{"plain", "## Changes\n- one\n* two\ntext\n", {"one", "two"}},
        NotesCase{"crlf", "- one\r\n- two\r\n", {"one", "two"}},
        NotesCase{"ten_items_give_eight",
                  "- 1\n- 2\n- 3\n- 4\n- 5\n- 6\n- 7\n- 8\n- 9\n- 10\n",
                  {"1", "2", "3", "4", "5", "6", "7", "8"}},
        NotesCase{"hyphen_without_space", "-text\n- real", {"real"}},
        NotesCase{"indented_item_is_its_own", "- first\n  - second\n", {"first", "second"}},
        NotesCase{
            "continuation", "- first\n  goes on\n   and on\n- second", {"first goes on and on", "second"}},
        NotesCase{
            "margin_line_ends_continuation", "- first\nmargin\n  indented\n- second", {"first", "second"}},
        NotesCase{"blank_line_ends_continuation", "- first\n\n  indented\n", {"first"}},
        NotesCase{"tab_is_not_a_space", "- first\n\tindented\n", {"first"}},
        NotesCase{"link", "- see [the guide](https://x.invalid/g) now", {"see the guide now"}},
        NotesCase{"image_keeps_bang", "- ![logo](a.png) here", {"!logo here"}},
        NotesCase{"parens_in_target", "- [a](b(c)d) e", {"ad) e"}},
        NotesCase{"unfinished_link", "- [a](b and [c", {"[a](b and [c"}},
        NotesCase{"two_links", "- [a](1) and [b](2)", {"a and b"}},
        NotesCase{"marks", "- **bold** and `code` and ***x***", {"bold and code and *x*"}},
        NotesCase{"star_item", "* **Fixed** crash", {"Fixed crash"}},
        NotesCase{"unicode", "- Исправлено  \n", {"Исправлено"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The version is the tag without its leading small "v"s, however many there are; a capital "V"
// stays, and a tag of nothing but "v" gives an empty version. The second rule decides which
// versions may become a folder name in a changelog URL.
TEST(ReleaseNews, VersionAndChangelogRule) {
    EXPECT_EQ(release_version("v1.2.3"), "1.2.3");
    EXPECT_EQ(release_version("vv1.2"), "1.2");
    EXPECT_EQ(release_version("V1.2"), "V1.2");
    EXPECT_EQ(release_version("v"), "");
    EXPECT_TRUE(changelog_version_allowed("1.2.3-beta"));
    // Three dots are an ordinary folder name, while "." and ".." below have a meaning of their own
    // in a path and would change which file is asked for.
    EXPECT_TRUE(changelog_version_allowed("..."));
    EXPECT_FALSE(changelog_version_allowed(""));
    EXPECT_FALSE(changelog_version_allowed("."));
    EXPECT_FALSE(changelog_version_allowed(".."));
    EXPECT_FALSE(changelog_version_allowed("1.2+build"));
    // A slash would split the version into several path parts, so it is refused wherever it
    // stands.
    EXPECT_FALSE(changelog_version_allowed("1/../x"));
    EXPECT_FALSE(changelog_version_allowed("1.2 "));
}

TEST(ReleaseNews, ItemFromRelease) {
    // The empty name makes the title fall back to the tag. The title takes the tag as it is,
    // "vv2.0", while the version loses both letters and becomes "2.0".
    json r = {{"tag_name", "vv2.0"},
              {"name", ""},
              {"published_at", "2026-03-04T05:06:07Z"},
              {"body", "- a\n- b"},
              {"draft", false}};
    json item = release_news_item(r, "patches", {"x"});
    // The JSON object type keeps its keys in alphabetical order, so the dumped text is the same on
    // each run and can be compared as a whole.
    EXPECT_EQ(item.dump(),
              R"({"date":"2026-03-04","items":["a","b"],"items_ru":["x"],"kind":"patches","title":"vv2.0",)"
              R"("ts":"2026-03-04T05:06:07Z","version":"2.0"})");
    // Fields of a wrong type or missing count as empty instead of throwing: the numeric tag gives
    // version "", and the missing body gives an empty item list.
    json odd = {{"tag_name", 5}, {"name", "Name"}, {"published_at", "ДДДДДДДДДДДД"}};
    json item2 = release_news_item(odd, "launcher", {});
    // Each of these letters takes two bytes in UTF-8, so a cut after ten bytes would leave five of
    // them.
    EXPECT_EQ(item2["date"], "ДДДДДДДДДД"); // characters, not bytes
    EXPECT_EQ(item2["title"], "Name");
    EXPECT_EQ(item2["version"], "");
    EXPECT_EQ(item2["items"], json::array());
}

// Items are ordered by the text of "ts", largest first. The two "b" items keep their given order,
// 1 before 4. A numeric or missing "ts" ranks below any of the texts here, and those two items
// also stay in order, 2 before 5.
TEST(ReleaseNews, StableSortNewestFirst) {
    std::vector<json> items = {{{"ts", "b"}, {"n", 1}},
                               {{"ts", 3}, {"n", 2}},
                               {{"ts", "c"}, {"n", 3}},
                               {{"ts", "b"}, {"n", 4}},
                               {{"n", 5}},
                               {{"ts", "a"}, {"n", 6}}};
    sort_release_news(items);
    std::vector<int> order;
    for (const auto& i : items)
        order.push_back(i["n"].get<int>());
    EXPECT_EQ(order, (std::vector<int>{3, 1, 4, 6, 2, 5}));
}

// The three public hosts on loopback.
class ReleaseHosts : public testing::Test {
  protected:
    // googletest builds a new fixture for each test, so each one starts with empty servers. The
    // base URLs must be installed here, before a pass runs, or the pass would not reach the
    // loopback hosts.
    ReleaseHosts() : api(api_dir.path()), raw(raw_dir.path()), cdn(cdn_dir.path()) {
        BuiltIns b = loopback_builtins();
        b.github_api_base = strip(api.base_url());
        b.github_raw_base = strip(raw.base_url());
        b.github_raw_mirror_base = strip(cdn.base_url()) + "/gh";
        install_builtins(b);
    }
    // Base URLs get "/gh" or a path appended, and a slash left at the end would double the one
    // that follows.
    static std::string strip(std::string s) {
        while (s.ends_with('/'))
            s.pop_back();
        return s;
    }
    // Publishes the list as the body of the repository's releases URL. A second call for the same
    // `repo` replaces the first list.
    void releases(std::string_view repo, const json& list) {
        api.put("repos/" + std::string(repo) + "/releases", list.dump());
    }
    std::vector<json> news() { return app.release_news.get(); }
    // Counts the "news" events sent so far in this test, not since the last call. It also checks
    // on the way that the event has no payload: it only signals a change, and the list itself is
    // read from the app's state.
    std::size_t news_events() {
        std::size_t n = 0;
        for (const auto& [name, payload] : shell.events())
            if (name == "news") {
                EXPECT_TRUE(payload.is_null());
                ++n;
            }
        return n;
    }

    // The order of these members matters. They are built from top to bottom, so the folders exist
    // before the servers that take their paths, and `app`, `shell` and `pool` exist before the
    // handle that refers to them. Destruction runs the other way, so the servers stop before their
    // folders go.
    TempDir api_dir, raw_dir, cdn_dir, data;
    LoopbackMirror api, raw, cdn;
    HttpClient client{shared_http_options()};
    App app;
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{app, shell, pool};
};

// A release that the pass accepts: neither draft nor prerelease, with a name and one note item.
// Tests change single fields of it to get the refused kinds.
json release(std::string tag, std::string ts, std::string body = "- change") {
    return {{"tag_name", tag}, {"name", "Release " + tag}, {"published_at", ts},
            {"body", body},    {"draft", false},           {"prerelease", false}};
}

// Four releases remain after the draft and the prerelease fall out, and each takes a different way
// to its Russian notes: no request for 2.1+x, the raw host for 1.4.7, the mirror for 2.0, and a
// 404 for 1.3.
TEST_F(ReleaseHosts, PassBuildsSortedListWithRussianChangelogs) {
    json l1 = release("v1.4.7", "2026-05-01T10:00:00Z");
    json l_draft = release("v1.5.0", "2026-06-01T10:00:00Z");
    l_draft["draft"] = true;
    json l_pre = release("v1.5.0-rc", "2026-06-02T10:00:00Z");
    l_pre["prerelease"] = true;
    json l_odd = release("v1.3", "2026-04-01T10:00:00Z");
    l_odd["draft"] = "yes"; // only JSON true skips
    releases("quorvane/brennet", json::array({l_draft, l_pre, l1, l_odd}));
    json p1 = release("2.0", "2026-05-01T10:00:00Z", "- patch");
    json p2 = release("2.1+x", "2026-05-20T10:00:00Z");
    releases("quorvane/Tarsel-patches", json::array({p2, p1}));
    raw.put("quorvane/brennet/main/changelog/1.4.7/ru.md", "- Изменение\n");
    // The raw host fails for 2.0 with 500: the public mirror answers.
    raw.set_rule("quorvane/Tarsel-patches/main/changelog/2.0/ru.md", {.status = 500});
    // The mirror's path joins repository and branch with "@", where the raw host has a slash.
    cdn.put("gh/quorvane/Tarsel-patches@main/changelog/2.0/ru.md", "* Патч");
    // 1.3: 404 on the raw host ends the search.
    cdn.put("gh/quorvane/brennet@main/changelog/1.3/ru.md", "- never");

    release_news_pass(handle, client, data.path());

    auto list = news();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["version"], "2.1+x");
    // "+" is not allowed in a changelog version, so this release stays in the list but without
    // Russian items. The request count of 0 below shows that it was refused before any request.
    EXPECT_EQ(list[0]["items_ru"], json::array());
    EXPECT_EQ(list[1]["version"], "1.4.7"); // equal time: the launcher item first
    EXPECT_EQ(list[1]["kind"], "launcher");
    EXPECT_EQ(list[1]["items_ru"], json::array({"Изменение"}));
    EXPECT_EQ(list[2]["version"], "2.0");
    EXPECT_EQ(list[2]["kind"], "patches");
    EXPECT_EQ(list[2]["items_ru"], json::array({"Патч"}));
    EXPECT_EQ(list[3]["version"], "1.3");
    EXPECT_EQ(list[3]["items_ru"], json::array());
    EXPECT_EQ(news_events(), 1u);
    EXPECT_EQ(cdn.count("gh/quorvane/brennet@main/changelog/1.3/ru.md"), 0u);
    EXPECT_EQ(raw.count("quorvane/Tarsel-patches/main/changelog/2.1+x/ru.md"), 0u);

    // The API requests carry the launcher's headers; the changelog requests carry none of its own.
    auto reqs = api.requests();
    // One request per repository, the launcher's first. The changelog requests go to the other two
    // servers and so are not in this count.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "repos/quorvane/brennet/releases");
    EXPECT_EQ(reqs[0].query, "per_page=4");
    EXPECT_EQ(reqs[0].user_agent, "VornaLauncher/1.4.7");
    bool accept = false;
    for (const auto& [k, v] : reqs[0].headers)
        if (k == "Accept" && v == "application/vnd.github+json") accept = true;
    EXPECT_TRUE(accept);
    for (const auto& r : raw.requests())
        EXPECT_EQ(r.user_agent, "");

    // news.json holds the compact list.
    auto file = read_file(data.path() / "news.json");
    ASSERT_TRUE(file);
    // The file is the same list in the same order as in memory, so reading it back gives the list
    // that was announced.
    EXPECT_EQ(*file, json(list).dump());
    EXPECT_EQ(file->find('\n'), std::string::npos);

    // A second pass with the same releases sends nothing.
    release_news_pass(handle, client, data.path());
    EXPECT_EQ(news_events(), 1u);
}

// The tags "." and "v.." give the versions "." and "..", which the changelog rule refuses. Both
// releases still reach the list; only their changelog requests are left out.
TEST_F(ReleaseHosts, DotVersionsAskForNoChangelog) {
    releases("quorvane/brennet",
             json::array({release(".", "2026-01-01T00:00:00Z"), release("v..", "2026-01-02T00:00:00Z")}));
    // An empty list is needed here, not a missing one: a 404 for one repository makes the pass
    // change nothing.
    releases("quorvane/Tarsel-patches", json::array());
    release_news_pass(handle, client, data.path());
    ASSERT_EQ(news().size(), 2u);
    EXPECT_TRUE(raw.requests().empty());
    EXPECT_TRUE(cdn.requests().empty());
}

TEST_F(ReleaseHosts, OneFailedRepositoryChangesNothing) {
    // A list that no answer could produce, so any write to the state during the loop shows.
    app.release_news.set({json{{"old", true}}});
    releases("quorvane/brennet", json::array({release("v1", "2026-01-01T00:00:00Z")}));
    // With a `body` the server answers normally with that text; without one, `rule` describes the
    // failure.
    struct Case {
        PathRule rule;
        std::optional<std::string> body;
    };
    // Each row breaks the second answer at another point: the HTTP status, the JSON type, text cut
    // short, or a connection closed early. "[] trailing" starts with a valid empty list, so a
    // reader that stopped at the bracket would wrongly take it for a repository without releases.
    std::vector<Case> cases = {{{.status = 500}, {}},
                               {{.status = 404}, {}},
                               {{}, "{\"not\":\"a list\"}"},
                               {{}, "[1, 2"},
                               {{.close_early = true}, {}},
                               {{}, "[] trailing"},
                               // A 3xx that was not followed brought no list, whatever its body.
                               {{.status = 300, .body = std::string("[]")}, {}},
                               {{.status = 302, .body = std::string("[]")}, {}}};
    for (auto& c : cases) {
        // A rule left from the row before could answer in place of the body that this row puts.
        api.clear_rules();
        if (c.body)
            api.put("repos/quorvane/Tarsel-patches/releases", *c.body);
        else
            api.set_rule("repos/quorvane/Tarsel-patches/releases", c.rule);
        release_news_pass(handle, client, data.path());
        EXPECT_EQ(news(), (std::vector<json>{json{{"old", true}}}));
    }
    EXPECT_EQ(news_events(), 0u);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "news.json"));
}

// Two good answers without releases are a real result, unlike a failed one: the old list goes,
// "[]" is written and one event is sent. The second pass finds the list already empty and stays
// silent.
TEST_F(ReleaseHosts, BothEmptyClearsTheListOnce) {
    app.release_news.set({json{{"old", true}}});
    releases("quorvane/brennet", json::array());
    releases("quorvane/Tarsel-patches", json::array());
    release_news_pass(handle, client, data.path());
    release_news_pass(handle, client, data.path());
    EXPECT_TRUE(news().empty());
    EXPECT_EQ(*read_file(data.path() / "news.json"), "[]");
    EXPECT_EQ(news_events(), 1u);
}

TEST_F(ReleaseHosts, UnwritableNewsFileStillTakesTheList) {
    releases("quorvane/brennet", json::array({release("v1", "2026-01-01T00:00:00Z")}));
    releases("quorvane/Tarsel-patches", json::array());
    // Neither of the two folders exists when the pass starts. The list in memory and its event
    // must not depend on the file being written.
    release_news_pass(handle, client, data.path() / "missing" / "folder");
    EXPECT_EQ(news().size(), 1u);
    EXPECT_EQ(news_events(), 1u);
}

// The server decides how many releases it lists, whatever "per_page" asked: the news keeps the first
// four of each repository that are no draft or prerelease, and asks at most two changelogs for each.
TEST_F(ReleaseHosts, KeepsFourReleasesPerRepositoryWhateverTheAnswerLists) {
    json launcher = json::array();
    for (int i = 0; i < 300; ++i) {
        char ts[32];
        // Counting down from 999999 keeps six digits in each value, so the text order matches the
        // number order and v1.0 is the newest. The result has 20 characters and fits the buffer
        // with its end mark.
        std::snprintf(ts, sizeof ts, "2026-01-01T00:%06d", 999999 - i);
        launcher.push_back(release("v1." + std::to_string(i), ts));
    }
    json patches = json::array();
    json draft = release("p-draft", "2026-03-01T00:00:00Z");
    draft["draft"] = true;
    json pre = release("p-pre", "2026-03-01T00:00:00Z");
    pre["prerelease"] = true;
    // The two unwanted releases stand first on purpose: if they used up places among the four, p2
    // and p3 would be missing from the result.
    patches.push_back(draft);
    patches.push_back(pre);
    // p0 gets day 09, p1 day 08 and so on, so the answer is already newest first. All of them are
    // in February, which puts them above the launcher's January releases.
    for (int i = 0; i < 10; ++i)
        patches.push_back(
            release("p" + std::to_string(i), "2026-02-0" + std::to_string(9 - i) + "T00:00:00Z"));
    releases("quorvane/brennet", launcher);
    releases("quorvane/Tarsel-patches", patches);
    // Every changelog fails on the raw host with an error other than 404, so the mirror is asked too.
    for (int i = 0; i < 300; ++i)
        raw.set_rule("quorvane/brennet/main/changelog/1." + std::to_string(i) + "/ru.md", {.status = 500});
    for (int i = 0; i < 10; ++i)
        raw.set_rule("quorvane/Tarsel-patches/main/changelog/p" + std::to_string(i) + "/ru.md",
                     {.status = 500});

    release_news_pass(handle, client, data.path());

    std::vector<std::string> versions;
    for (const auto& item : news())
        versions.push_back(item["version"].get<std::string>());
    EXPECT_EQ(versions, (std::vector<std::string>{"p0", "p1", "p2", "p3", "1.0", "1.1", "1.2", "1.3"}));
    // Four releases from each of two repositories give 8 raw requests. Each fails with 500 and is
    // followed by one to the mirror, so the sum is 16, the most that one pass may send.
    EXPECT_EQ(raw.requests().size(), 8u);
    EXPECT_EQ(raw.requests().size() + cdn.requests().size(), CHANGELOG_REQUESTS_MAX);
    auto file = parse_answer_json(read_file(data.path() / "news.json").value_or(""));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), RELEASE_NEWS_MAX_ITEMS);
}

// A releases answer is read as the online service's answers are: one whose tree would cost more than
// its budget (here 900 KB of empty lists inside one release) is refused before it is built, and the
// pass changes nothing.
TEST_F(ReleaseHosts, AnAnswerOfTinyValuesIsRefusedBeforeItsTreeIsBuilt) {
    app.release_news.set({json{{"old", true}}});
    // 300,000 times three bytes make the 900 KB, and each three bytes would become a value of its
    // own in the tree. The closing "[]" takes the last comma, so the text is valid JSON and only
    // the budget can refuse it.
    std::string padding;
    for (int i = 0; i < 300'000; ++i)
        padding += "[],";
    api.put("repos/quorvane/brennet/releases",
            R"([{"tag_name": "v1", "published_at": "2026-01-01T00:00:00Z", "padding": [)" + padding +
                "[]]}]");
    // The other repository answers well, so the refusal above is the only reason for the pass to
    // change nothing.
    releases("quorvane/Tarsel-patches", json::array());
    release_news_pass(handle, client, data.path());
    EXPECT_EQ(news(), (std::vector<json>{json{{"old", true}}}));
    EXPECT_EQ(news_events(), 0u);
    EXPECT_FALSE(std::filesystem::exists(data.path() / "news.json"));
}

TEST_F(ReleaseHosts, ChangelogFallbacks) {
    // Both fail: "".
    raw.set_rule("o/r/main/changelog/1/ru.md", {.status = 503});
    cdn.set_rule("gh/o/r@main/changelog/1/ru.md", {.status = 502});
    EXPECT_EQ(fetch_russian_changelog(client, "o/r", "1"), "");
    // A 404 from the mirror ends it too.
    EXPECT_EQ(fetch_russian_changelog(client, "o/r", "2"), "");
    // The raw host has no file for version 2 and answers 404, which settles the matter after one
    // request: the mirror is not asked.
    EXPECT_EQ(raw.count("o/r/main/changelog/2/ru.md"), 1u);
    EXPECT_EQ(cdn.count("gh/o/r@main/changelog/2/ru.md"), 0u);
    // A body that is not UTF-8 text gives "".
    raw.put("o/r/main/changelog/3/ru.md", "\xff\xfe bad");
    EXPECT_EQ(fetch_russian_changelog(client, "o/r", "3"), "");
    raw.put("o/r/main/changelog/4/ru.md", "- ok");
    // The text comes back as it was served, with its hyphen; turning it into items is a separate
    // step.
    EXPECT_EQ(fetch_russian_changelog(client, "o/r", "4"), "- ok");
}

// The test harness puts the three public hosts below one loopback server (`--release-news BASE`), so
// that a test drives the real release-news thread: here the fake online service, through its scripts.
TEST(ReleaseNewsHarness, ReadsTheNewsFromTheGivenLoopbackHost) {
    TempDir home;
    test::FakeOnlineService host;
    // Six releases, v1.0 the newest and each next one a day older, so the limit of four must drop
    // v1.4 and v1.5.
    json launcher = json::array();
    for (int i = 0; i < 6; ++i)
        launcher.push_back(
            release("v1." + std::to_string(i), "2026-01-0" + std::to_string(9 - i) + "T00:00:00Z"));
    host.script("/news-api/repos/quorvane/brennet/releases", test::Scripted::json(launcher));
    host.script("/news-api/repos/quorvane/Tarsel-patches/releases", test::Scripted::json(json::array()));
    // The 500 sends the real thread on to the mirror, so this one release covers all three
    // prefixes below the base URL.
    host.script("/news-raw/quorvane/brennet/main/changelog/1.0/ru.md", test::Scripted::code(500));
    host.script("/news-mirror/quorvane/brennet@main/changelog/1.0/ru.md",
                test::Scripted::text(200, "- Изменение\n", "text/plain; charset=utf-8"));
    // Home, settings and data point into the temporary folder, so the process neither reads nor
    // changes those of the user who runs the tests.
    const std::vector<std::string> env = {
        "HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
        "XDG_DATA_HOME=" + (home.path() / "data").string(), "ASAN_OPTIONS=detect_leaks=0"};

    Harness h({NO_GAME_CHECK, "--no-servers", "--release-news", host.base_url() + "/"}, env);
    ASSERT_TRUE(h.running());
    // The pass runs on a thread of its own. Waiting for its event first makes sure that the status
    // asked for next already holds the list.
    ASSERT_TRUE(h.event("news").is_object()) << "the harness ended";
    h.send(1, "get_status");
    const json status = h.answer(1);
    ASSERT_TRUE(status.is_object()) << "the harness ended";
    const json list = status["value"]["release_news"];
    ASSERT_EQ(list.size(), 4u) << list.dump();
    EXPECT_EQ(list[0]["version"], "1.0");
    EXPECT_EQ(list[0]["items_ru"], json::array({"Изменение"}));
    EXPECT_EQ(list[3]["version"], "1.3");
    EXPECT_EQ(host.requests("/news-api/repos/quorvane/brennet/releases").at(0).param("per_page"), "4");
    // v1.4 is the fifth release. Its changelog is not asked for, so the limit applies before the
    // changelog requests and not after them.
    EXPECT_EQ(host.count("/news-raw/quorvane/brennet/main/changelog/1.4/ru.md"), 0u);
    EXPECT_EQ(h.wait_exit(), 0);

    // Loopback hosts only.
    Harness outside({NO_GAME_CHECK, "--release-news", "http://192.0.2.1"}, env);
    ASSERT_TRUE(outside.running());
    EXPECT_EQ(outside.wait_own_exit(), 2);
}

} // namespace
} // namespace vorna
