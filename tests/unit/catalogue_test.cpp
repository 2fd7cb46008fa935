// Catalogue records: defaults, both forms, built-in game and launch records, texts, maps, versions.
#include "vorna/catalogue.hpp"
#include "vorna/json_reader.hpp"

#include <gtest/gtest.h>

using namespace vorna;

namespace {

LauncherConfig read_ok(std::string_view doc) {
    auto r = read_launcher_config(doc);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed read is
    // recorded here and the caller carries on with a default config. The document is part of the
    // message because some tests read several in a loop.
    EXPECT_TRUE(r.has_value()) << doc << " => " << r.error();
    return r.value_or(LauncherConfig{});
}

// An object and an array are two forms of the same record, so an empty one of either kind, with or
// without white space around it, must equal a default-constructed config.
TEST(Catalogue, EmptyObjectAndArrayAreTheDefault) {
    for (const char* doc : {"{}", "[]", " \r\n\t{ } \n", "[ ]"}) {
        LauncherConfig c = read_ok(doc);
        EXPECT_EQ(c, LauncherConfig{}) << doc;
        // Equality alone would still hold if the defaults themselves changed, so the main ones are
        // also pinned by value.
        EXPECT_EQ(c.schema, 0u);
        EXPECT_TRUE(c.channels.empty());
        EXPECT_TRUE(c.components.empty());
        EXPECT_EQ(c.game.marker, "DOW2.exe");
        EXPECT_EQ(c.launch.windows.program, "{game}/Vorna.exe");
        EXPECT_FALSE(c.events.has_value());
        EXPECT_FALSE(c.news_more.has_value());
        EXPECT_FALSE(c.launcher_update.has_value());
    }
}

TEST(Catalogue, BuiltInRecords) {
    GameInfo g = default_game_info();
    EXPECT_EQ(g.steam_appid, 56400u);
    EXPECT_EQ(g.name, "Warhammer 40,000: Dawn of War II - Retribution");
    EXPECT_EQ(g.folder, "Dawn of War II - Retribution");
    EXPECT_EQ(g.marker, "DOW2.exe");
    EXPECT_EQ(g.store_url, "steam://store/56400");
    EXPECT_EQ(g.web_store_url.rfind("https://", 0), 0u);
    EXPECT_NE(g.web_store_url.find("/app/56400/"), std::string::npos);
    EXPECT_TRUE(g.requirements.is_none());
    Launch l = default_launch();
    // The three parts are program, arguments and hint. On Windows the game's own program is
    // started, while the other two systems hand the Steam app id to a system command.
    EXPECT_EQ(l.windows, (LaunchCmd{"{game}/Vorna.exe", {}, {}}));
    EXPECT_EQ(l.linux, (LaunchCmd{"steam", {"-applaunch", "56400"}, {}}));
    EXPECT_EQ(l.macos, (LaunchCmd{"open", {"steam://rungameid/56400"}, {}}));
}

// In the array form the position decides which member a value fills, and members past the end of
// the array keep their defaults. Moving a member in the reading order would therefore change the
// meaning of existing documents.
TEST(Catalogue, PositionalForm) {
    LauncherConfig seven = read_ok("[7]");
    EXPECT_EQ(seven.schema, 7u);
    LauncherConfig expected;
    expected.schema = 7;
    EXPECT_EQ(seven, expected);
    LauncherConfig titled = read_ok("[7, \"t\"]");
    EXPECT_EQ(titled.title, Text::plain("t"));
    // All 16 positions are filled. Nested records may use either form whatever the outer one uses:
    // news_more is an object inside the array, and launch is an object whose windows entry is
    // again an array.
    LauncherConfig full =
        read_ok(R"([1, "a", {"en": "b"}, [["main"]], null, [], {"url": "u"}, [], [], [], ["m"], ["h"],
                                      [57400], {"windows": ["x.exe"]}, ["2.0"], [["c"]]])");
    EXPECT_EQ(full.subtitle, Text::localized({{"en", "b"}}));
    ASSERT_EQ(full.channels.size(), 1u);
    EXPECT_EQ(full.channels[0].id, "main");
    ASSERT_TRUE(full.news_more.has_value());
    EXPECT_EQ(full.news_more->url, "u");
    ASSERT_TRUE(full.events.has_value());
    EXPECT_TRUE(full.events->empty());
    EXPECT_EQ(full.mirrors, std::vector<std::string>{"m"});
    EXPECT_EQ(full.api_hosts, std::vector<std::string>{"h"});
    // The one-element array replaces only the app id; the marker checked next still comes from the
    // built-in game record.
    EXPECT_EQ(full.game.steam_appid, 57400u);
    EXPECT_EQ(full.game.marker, "DOW2.exe");
    EXPECT_EQ(full.launch.windows.program, "x.exe");
    // Only windows was given, so the linux command must be untouched.
    EXPECT_EQ(full.launch.linux, default_launch().linux);
    ASSERT_TRUE(full.launcher_update.has_value());
    EXPECT_EQ(full.launcher_update->version, "2.0");
    ASSERT_EQ(full.components.size(), 1u);
    EXPECT_EQ(full.components[0].id, "c");
}

// An unknown value has to be skipped as a whole, however deeply nested, or the reader would lose
// its place before schema. A repeated unknown key is no error either.
TEST(Catalogue, ExtraKeysAreSkipped) {
    LauncherConfig c = read_ok(R"({"comment": {"deep": [[[{"x": null}]]]}, "comment": 1, "schema": 3,
                                  "components": [{"id": "a", "//": "note"}]})");
    EXPECT_EQ(c.schema, 3u);
    ASSERT_EQ(c.components.size(), 1u);
    EXPECT_EQ(c.components[0].id, "a");
}

TEST(Catalogue, U32Limits) {
    // 4294967295 is 2^32 - 1, the largest value the field can hold.
    EXPECT_EQ(read_ok("{\"schema\":4294967295}").schema, 4294967295u);
    EXPECT_EQ(read_ok("{\"schema\":0}").schema, 0u);
}

// Null means the same as leaving the member out. An empty events list is different: the optional
// then holds a value, and that value is an empty array.
TEST(Catalogue, OptionalRecords) {
    EXPECT_FALSE(read_ok("{\"launcher_update\":null}").launcher_update.has_value());
    EXPECT_FALSE(read_ok("{\"news_more\":null}").news_more.has_value());
    EXPECT_FALSE(read_ok("{\"events\":null}").events.has_value());
    auto events = read_ok("{\"events\":[]}").events;
    ASSERT_TRUE(events.has_value());
    EXPECT_TRUE(events->empty());
    // Events are kept as raw JSON without checking their shape, so the number 5 and the null
    // survive as elements next to the object, and the count stays 3.
    auto some =
        read_ok(R"({"events":[{"id":"e","title":{"en":"x"},"start":"2024-01-01T00:00:00Z"}, 5, null]})")
            .events;
    ASSERT_TRUE(some.has_value());
    ASSERT_EQ(some->size(), 3u);
    EXPECT_EQ((*some)[0]["id"], "e");
    EXPECT_EQ((*some)[1], 5);
    EXPECT_TRUE((*some)[2].is_null());
}

// Reading starts from the built-in records and overwrites only what the document names, so an
// empty record in either form leaves them as they were.
TEST(Catalogue, GameAndLaunchStartFromBuiltIns) {
    EXPECT_EQ(read_ok("{\"game\":{}}").game, default_game_info());
    EXPECT_EQ(read_ok("{\"game\":[]}").game, default_game_info());
    GameInfo folder = read_ok(R"({"game":{"folder":"Other"}})").game;
    EXPECT_EQ(folder.folder, "Other");
    EXPECT_EQ(folder.marker, "DOW2.exe");
    EXPECT_EQ(folder.steam_appid, 56400u);
    GameInfo appid = read_ok(R"({"game":[57400]})").game;
    EXPECT_EQ(appid.steam_appid, 57400u);
    EXPECT_EQ(appid.name, default_game_info().name);
    GameInfo req = read_ok(R"({"game":{"requirements":{"en":"need"}}})").game;
    EXPECT_EQ(req.requirements, Text::localized({{"en", "need"}}));

    // Merging stops at the level of one system's command. A windows entry that gives only
    // arguments does not inherit the built-in program but ends up with an empty one, while linux
    // and macos, which are not mentioned, keep their whole commands.
    Launch args_only = read_ok(R"({"launch":{"windows":{"args":["-dev"]}}})").launch;
    EXPECT_EQ(args_only.windows.program, "");
    EXPECT_EQ(args_only.windows.args, std::vector<std::string>{"-dev"});
    EXPECT_EQ(args_only.linux, default_launch().linux);
    EXPECT_EQ(args_only.macos, default_launch().macos);
    Launch hint = read_ok(R"({"launch":{"windows":{"program":"p","hint":"h"}}})").launch;
    EXPECT_EQ(hint.windows.hint, Text::plain("h"));
    EXPECT_EQ(read_ok("{\"launch\":{}}").launch, default_launch());
    EXPECT_EQ(read_ok("{\"launch\":[]}").launch, default_launch());
}

TEST(Catalogue, Channels) {
    EXPECT_EQ(main_channel_id(read_ok("{\"channels\":[]}")), "");
    // The last channel uses the array form with all nine positions. The null keeps the
    // description's place so that the later values land right: the sixth is the badge and the
    // seventh, the only true, is the archive flag.
    LauncherConfig c = read_ok(R"({"channels":[{}, {"id":"a","default":true}, {"id":"b","default":true},
                                   ["c", "C", "1.0", null, false, "new", true, "bin/x.exe", ["-a"]]]})");
    ASSERT_EQ(c.channels.size(), 4u);
    EXPECT_EQ(c.channels[0], Channel{});
    // Two channels are marked as default, and the first in list order wins. The empty channel
    // before them is passed over because its flag is false.
    EXPECT_EQ(main_channel_id(c), "a");
    const Channel& last = c.channels[3];
    EXPECT_EQ(last.name, Text::plain("C"));
    EXPECT_EQ(last.version, "1.0");
    EXPECT_TRUE(last.description.is_none());
    EXPECT_EQ(last.badge, Text::plain("new"));
    EXPECT_TRUE(last.archive);
    EXPECT_EQ(last.args, std::vector<std::string>{"-a"});
}

// A channel overrides the Windows command part by part: its program and its arguments each take
// effect only when they are set.
TEST(Catalogue, ChannelChangesTheStartCommand) {
    Launch launch = default_launch();
    launch.windows.args = {"-w"};
    Channel ch;
    ch.exe = "bin/x.exe";
    LaunchCmd cmd = channel_launch_cmd(launch, &ch);
    // The channel's program is given relative to the game folder, so the placeholder and a slash
    // are put in front of it.
    EXPECT_EQ(cmd.program, "{game}/bin/x.exe");
    EXPECT_EQ(cmd.args, std::vector<std::string>{"-w"});
    ch.args = {"-a", "{game}"};
    // Channel arguments replace those of the launch record instead of being added, so -w is gone.
    // A {game} inside an argument is left for a later step to expand.
    EXPECT_EQ(channel_launch_cmd(launch, &ch).args, (std::vector<std::string>{"-a", "{game}"}));
    // A null channel is allowed and yields the launch record's command unchanged.
    EXPECT_EQ(channel_launch_cmd(launch, nullptr), launch.windows);
    Channel plain;
    EXPECT_EQ(channel_launch_cmd(launch, &plain).program, "{game}/Vorna.exe");
}

TEST(Catalogue, Components) {
    // Both empty forms give a default component, and the two-element array fills id and name only.
    // The last entry sets the remaining members by key, with an empty settings list and an unknown
    // comment among them.
    LauncherConfig c = read_ok(R"({"components":[{}, [], ["z", "Zed"],
        {"id":"x","default":true,"home":true,"category":"network","inject":"x.dll","conflicts":["a/b.dll"],
         "options":[{"id":"o","ini":"x.ini","section":"S","key":"K","default":true,"group":"G","on":"yes","off":"no",
                     "choices":[["v1"],{"value":"v2","name":"Two"}],"default_value":"v2"}],
         "settings":[], "comment":"ignored"}]})");
    ASSERT_EQ(c.components.size(), 4u);
    EXPECT_EQ(c.components[0], Component{});
    EXPECT_EQ(c.components[1], Component{});
    EXPECT_EQ(c.components[2].id, "z");
    EXPECT_EQ(c.components[2].name, Text::plain("Zed"));
    EXPECT_FALSE(c.components[2].default_);
    const Component& x = c.components[3];
    EXPECT_TRUE(x.default_);
    EXPECT_TRUE(x.home);
    EXPECT_EQ(x.category, "network");
    EXPECT_EQ(x.inject, "x.dll");
    EXPECT_EQ(x.conflicts, std::vector<std::string>{"a/b.dll"});
    ASSERT_EQ(x.options.size(), 1u);
    const ComponentOption& o = x.options[0];
    EXPECT_EQ(o.ini, "x.ini");
    EXPECT_EQ(o.section, "S");
    EXPECT_EQ(o.key, "K");
    EXPECT_TRUE(o.default_);
    EXPECT_EQ(o.group, Text::plain("G"));
    EXPECT_EQ(o.on, "yes");
    EXPECT_EQ(o.off, "no");
    ASSERT_EQ(o.choices.size(), 2u);
    // A choice given as a one-element array has a value but no name, so its text is none and not
    // an empty string.
    EXPECT_EQ(o.choices[0], (OptionChoice{"v1", {}}));
    EXPECT_EQ(o.choices[1], (OptionChoice{"v2", Text::plain("Two")}));
    EXPECT_EQ(o.default_value, "v2");
    // Comparing addresses shows that the function returns a reference to the component's own list
    // and not a copy; such a reference must not outlive the component. The empty settings list
    // does not take over from the options.
    EXPECT_EQ(&effective_options(x), &x.options);
}

// A settings list with even one entry hides all the options: two become one, and the lists are not
// joined.
TEST(Catalogue, SettingsListReplacesOptions) {
    Component c;
    c.options = {ComponentOption{.id = "a"}, ComponentOption{.id = "b"}};
    EXPECT_EQ(effective_options(c).size(), 2u);
    c.settings = {ComponentOption{.id = "s"}};
    ASSERT_EQ(effective_options(c).size(), 1u);
    EXPECT_EQ(effective_options(c)[0].id, "s");
}

// None, an empty plain string and an empty language map are three distinct values, and reading
// must not merge them. When a language is repeated the later text wins, and the order of languages
// in the document does not affect equality.
TEST(Catalogue, TextForms) {
    EXPECT_TRUE(read_ok("{\"title\":null}").title.is_none());
    EXPECT_EQ(read_ok("{\"title\":\"\"}").title, Text::plain(""));
    EXPECT_EQ(read_ok("{\"title\":{}}").title, Text::localized({}));
    EXPECT_EQ(read_ok(R"({"title":{"en":"a","en":"b"}})").title, Text::localized({{"en", "b"}}));
    EXPECT_EQ(read_ok(R"({"title":{"ru":"r","de":"d"}})").title, Text::localized({{"de", "d"}, {"ru", "r"}}));
}

// The wanted language is tried first, then en, then the first language in byte order. For fr, a
// text with ru and de therefore gives de, but one with en and de gives en. An empty entry counts
// as missing, so an empty fr also falls back to en.
TEST(Catalogue, TextShownInALanguage) {
    Text ru_de = Text::localized({{"ru", "r"}, {"de", "d"}});
    EXPECT_EQ(text_for_language(ru_de, "fr"), "d");
    EXPECT_EQ(text_for_language(ru_de, "ru"), "r");
    EXPECT_EQ(text_for_language(Text::localized({{"en", "e"}, {"de", "d"}}), "fr"), "e");
    EXPECT_EQ(text_for_language(Text::localized({{"fr", ""}, {"en", "e"}}), "fr"), "e");
    EXPECT_EQ(text_for_language(Text::none(), "en"), "");
    EXPECT_EQ(text_for_language(Text::plain("p"), "de"), "p");
    EXPECT_EQ(text_for_language(Text::localized({}), "en"), "");
}

TEST(Catalogue, LauncherUpdateAndStringMap) {
    auto u =
        read_ok(
            R"({"launcher_update":{"version":"2","text":"t","urls":{"windows":"w","all":"a","windows":"w2"}}})")
            .launcher_update;
    ASSERT_TRUE(u.has_value());
    // The repeated windows key leaves a single entry holding the later value.
    EXPECT_EQ(u->urls, (StringMap{{"all", "a"}, {"windows", "w2"}}));
}

// Inserting returns nothing for a new key and the replaced value for a known one. The map stays in
// byte order after each insertion, whatever order the keys arrive in.
TEST(StringMapTest, InsertAndFind) {
    StringMap m;
    EXPECT_FALSE(string_map_insert(m, "b", "1").has_value());
    EXPECT_FALSE(string_map_insert(m, "a", "2").has_value());
    EXPECT_FALSE(string_map_insert(m, "B", "3").has_value());
    EXPECT_FALSE(string_map_insert(m, "ab", "4").has_value());
    auto prev = string_map_insert(m, "a", "5");
    ASSERT_TRUE(prev.has_value());
    EXPECT_EQ(*prev, "2");
    std::vector<std::string> keys;
    for (const auto& [k, v] : m)
        keys.push_back(k);
    // Upper case sorts before lower case (B is 0x42, a is 0x61), and a prefix sorts before the
    // longer key.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
    EXPECT_EQ(m["a"], "5");
    EXPECT_EQ(string_map_find(m, "a")->first, "a");
    // A lookup that misses still returns a usable position, here the entry for ab. Callers must
    // compare the key found, not just test for end().
    EXPECT_EQ(string_map_find(m, "aa")->first, "ab"); // where it would go
    EXPECT_EQ(string_map_find(m, "c"), m.end());
    // Bytes above 0x7f sort after ASCII.
    string_map_insert(m, "\xC3\xA9", "e");
    // Keys must be compared as unsigned bytes: 0xC3 is 195 and sorts last, while as a signed char
    // it would be negative and sort first.
    EXPECT_EQ(std::prev(m.end())->first, "\xC3\xA9");
}

struct VersionCase {
    const char* candidate;
    const char* current;
    bool newer;
};

// The class is empty because it exists only to carry the parameter type for the cases listed
// further down.
class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, Newer) {
    EXPECT_EQ(is_newer_version(GetParam().candidate, GetParam().current), GetParam().newer)
        << GetParam().candidate << " vs " << GetParam().current;
}

INSTANTIATE_TEST_SUITE_P(
    Launcher147, VersionTest,
    ::testing::Values(VersionCase{"1.4.7", "1.4.7", false}, VersionCase{"1.4.07", "1.4.7", false},
                      VersionCase{"1.4", "1.4.7", false}, VersionCase{"1.4.8", "1.4.7", true},
                      VersionCase{"1.4.7.1", "1.4.7", true}, VersionCase{"1.5.0-beta", "1.4.7", true},
                      VersionCase{"v1.5", "1.4.7", true}, VersionCase{"", "1.4.7", false},
                      VersionCase{"abc", "", false}, VersionCase{"1.10", "1.9", true},
                      VersionCase{"99999999999999999999999.0", "1.4.7", false},
                      VersionCase{"2", "1.4.7", true}));

TEST(Versions, Numbers) {
    // Anything that is not a digit separates numbers, and the empty piece between two dots adds no
    // zero.
    EXPECT_EQ(version_numbers("v1..2-rc3"), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(version_numbers("18446744073709551615"), (std::vector<std::uint64_t>{18446744073709551615ULL}));
    // This is 2^64, one more than the type can hold. The number keeps its place in the list as 0
    // and is not dropped.
    EXPECT_EQ(version_numbers("18446744073709551616"), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(version_numbers("").empty());
    // A missing part ranks below an explicit zero, so 1.2 and 1.2.0 are not equal.
    EXPECT_EQ(compare_versions("1.2", "1.2.0"), -1);
    EXPECT_EQ(compare_versions("1.2.0", "1.2"), 1);
    EXPECT_EQ(compare_versions("a1b2", "1.2"), 0);
}

// Reader functions for single records, as other record code uses them.
TEST(Catalogue, SingleRecordReaders) {
    // The two elements use different forms, since the form is chosen for each record and not for
    // the whole list.
    JsonReader in(R"([{"title":"a","url":"u"}, ["b"]])");
    std::vector<Link> links;
    ASSERT_TRUE(read_link_list(in, links));
    EXPECT_TRUE(in.finish());
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].title, Text::plain("b"));

    JsonReader news(R"([{"date":"2024-05-01","title":"t","text":{"en":"x"},"url":"https://a","image":"i"}])");
    std::vector<NewsItem> items;
    ASSERT_TRUE(read_news_list(news, items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].image, "i");

    // The empty third string holds its place so that warning is the fourth value and lands in
    // style, with the date after it in until.
    JsonReader ann(R"([["id1", "hello", "", "warning", "2030-01-01"]])");
    std::vector<Announcement> anns;
    ASSERT_TRUE(read_announcement_list(ann, anns));
    EXPECT_EQ(anns[0].style, "warning");
    EXPECT_EQ(anns[0].until, "2030-01-01");
}

} // namespace
