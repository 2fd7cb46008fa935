// The JSON forms the page receives: every member present, members in byte order of their names.
#include "vorna/catalogue_json.hpp"
#include "vorna/settings.hpp"

#include <gtest/gtest.h>

using namespace vorna;

namespace {

// nlohmann::json objects iterate in the byte order of their keys by default, so comparing this
// list with an expected one checks that no member is missing, extra or renamed.
std::vector<std::string> member_names(const nlohmann::json& o) {
    std::vector<std::string> names;
    for (auto it = o.begin(); it != o.end(); ++it)
        names.push_back(it.key());
    return names;
}

LauncherConfig read_ok(std::string_view doc) {
    auto r = read_launcher_config(doc);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // touched on a successful result. After a failure the test goes on with a default config.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(LauncherConfig{});
}

// An empty document must still give the page all 16 members: schema, six nulls, seven empty lists,
// and the two records filled from built-in values.
TEST(CatalogueJson, DefaultConfig) {
    nlohmann::json j = config_to_json(read_ok("{}"));
    EXPECT_EQ(member_names(j),
              (std::vector<std::string>{"announcements", "api_hosts", "channels", "components", "events",
                                        "game", "launch", "launcher_update", "links", "mirrors", "news",
                                        "news_more", "schema", "subtitle", "title", "update_text"}));
    EXPECT_EQ(j["schema"], 0);
    // Events belongs with the nulls here, not with the empty lists below, because a config that
    // leaves it out differs from one that gives an empty list.
    for (const char* k : {"title", "subtitle", "update_text", "news_more", "events", "launcher_update"}) {
        EXPECT_TRUE(j[k].is_null()) << k;
    }
    for (const char* k :
         {"announcements", "api_hosts", "channels", "components", "links", "mirrors", "news"}) {
        EXPECT_EQ(j[k], nlohmann::json::array()) << k;
    }
    // The dumped text is compared, so member order and number form count as well as the values.
    EXPECT_EQ(
        j["game"].dump(),
        R"({"folder":"Dawn of War II - Retribution","marker":"DOW2.exe","name":"Warhammer 40,000: Dawn of War II - Retribution","requirements":null,"steam_appid":56400,"store_url":"steam://store/56400","web_store_url":"https://store.steampowered.com/app/56400/"})");
    // The {game} placeholder goes out unexpanded; nothing on the way to JSON puts a real folder in
    // its place.
    EXPECT_EQ(
        j["launch"].dump(),
        R"({"linux":{"args":["-applaunch","56400"],"hint":null,"program":"steam"},"macos":{"args":["steam://rungameid/56400"],"hint":null,"program":"open"},"windows":{"args":[],"hint":null,"program":"{game}/Vorna.exe"}})");
}

// An empty list given in the document must not collapse into the null used for absent events.
// Event objects are passed through with their content intact, but their keys come out sorted at
// each depth: b, a becomes a, b, and the inner d, c becomes c, d.
TEST(CatalogueJson, EmptyEventsStayAnArray) {
    EXPECT_EQ(config_to_json(read_ok("{\"events\":[]}"))["events"], nlohmann::json::array());
    auto j = config_to_json(read_ok(R"({"events":[{"b":1,"a":{"d":2,"c":3}}]})"));
    EXPECT_EQ(j["events"].dump(), R"([{"a":{"c":3,"d":2},"b":1}])");
}

TEST(CatalogueJson, TextForms) {
    EXPECT_EQ(text_to_json(Text::none()), nullptr);
    EXPECT_EQ(text_to_json(Text::plain("x")), "x");
    EXPECT_EQ(text_to_json(read_ok(R"({"title":{"ru":"b","en":"a"}})").title).dump(),
              R"({"en":"a","ru":"b"})");
    EXPECT_TRUE(config_to_json(read_ok(R"({"title":null})"))["title"].is_null());
}

TEST(CatalogueJson, OptionWithoutChoices) {
    ComponentOption o;
    std::string text = option_to_json(o).dump();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\"choices\":[]", 0), 0u) << text;
    EXPECT_NE(text.find("\"default_value\":\"\""), std::string::npos);
    // The expected tail, from the quote before section to the closing brace, is exactly 13
    // characters long.
    EXPECT_EQ(text.substr(text.size() - 13), "\"section\":\"\"}") << text;
    EXPECT_EQ(member_names(option_to_json(o)),
              (std::vector<std::string>{"choices", "default", "default_value", "group", "id", "ini", "key",
                                        "name", "off", "on", "section"}));
}

// Default-constructed records are enough here, since empty members are written too and the names
// do not depend on the values.
TEST(CatalogueJson, RecordMemberOrders) {
    using V = std::vector<std::string>;
    EXPECT_EQ(member_names(component_to_json({})),
              (V{"category", "conflicts", "default", "description", "home", "id", "inject", "name", "options",
                 "settings", "version"}));
    EXPECT_EQ(member_names(channel_to_json({})),
              (V{"archive", "args", "badge", "default", "description", "exe", "id", "name", "version"}));
    EXPECT_EQ(member_names(choices_to_json({OptionChoice{}})[0]), (V{"name", "value"}));
    EXPECT_EQ(member_names(link_to_json({})), (V{"title", "url"}));
    EXPECT_EQ(member_names(announcement_to_json({})), (V{"id", "style", "text", "until", "url"}));
    EXPECT_EQ(member_names(news_item_to_json({})), (V{"date", "image", "text", "title", "url"}));
    LauncherUpdate u;
    // The addresses are listed out of order on purpose: windows is given first, yet all must come
    // first in the output.
    u.urls = {{"windows", "w"}, {"all", "a"}};
    EXPECT_EQ(member_names(launcher_update_to_json(u)), (V{"text", "urls", "version"}));
    EXPECT_EQ(launcher_update_to_json(u)["urls"].dump(), R"({"all":"a","windows":"w"})");
}

// Unknown keys are dropped both at the top level and inside a component, while the document itself
// is still accepted.
TEST(CatalogueJson, UnknownKeysNeverReachThePage) {
    auto j = config_to_json(read_ok(R"({"secret":1,"components":[{"id":"a","extra":true}]})"));
    EXPECT_FALSE(j.contains("secret"));
    EXPECT_FALSE(j["components"][0].contains("extra"));
}

TEST(CatalogueJson, MemberAddingFamily) {
    nlohmann::json summary = nlohmann::json::object();
    serialize_count_entry(summary, "updated", 3);
    serialize_count_entry(summary, "removed", 1);
    // This is the largest 64-bit unsigned value. Passing through a double would round it up to
    // 18446744073709551616, so the exact digits show that it stayed an integer.
    serialize_u64_entry(summary, "downloaded", 18446744073709551615ULL);
    serialize_u64_entry(summary, "reused", 0);
    serialize_u64_entry(summary, "from_cache", 5);
    serialize_u64_entry(summary, "from_lan", 6);
    EXPECT_EQ(
        summary.dump(),
        R"({"downloaded":18446744073709551615,"from_cache":5,"from_lan":6,"removed":1,"reused":0,"updated":3})");
    nlohmann::json o = nlohmann::json::object();
    serialize_bool_entry(o, "b", true);
    serialize_u32_entry(o, "n", 4294967295u);
    serialize_text_entry(o, "t", Text::none());
    serialize_string_list_entry(o, "l", {"x", "y"});
    serialize_launch_cmd_entry(o, "c", LaunchCmd{"p", {}, {}});
    serialize_u32_entry(o, "n", 1); // adding a present name replaces it
    EXPECT_EQ(o.dump(),
              R"({"b":true,"c":{"args":[],"hint":null,"program":"p"},"l":["x","y"],"n":1,"t":null})");
}

// With empty settings the catalogue defaults decide what is on; later the saved choices override
// them, and at the end a settings list takes the place of the options.
TEST(CatalogueJson, ComponentStatus) {
    Component c;
    c.id = "x";
    c.version = "2";
    c.default_ = true;
    c.options = {ComponentOption{.id = "a"}, ComponentOption{.id = "b", .default_ = true}};
    Settings s;
    nlohmann::json j = component_status_to_json(c, s, {"tarsel-patches/x.dll"}, "1");
    EXPECT_EQ(member_names(j),
              (std::vector<std::string>{"category", "conflicts", "description", "enabled", "home", "id",
                                        "installed", "latest", "name", "options"}));
    EXPECT_EQ(j["enabled"], true);
    EXPECT_EQ(j["installed"], "1");
    EXPECT_EQ(j["latest"], "2");
    ASSERT_EQ(j["options"].size(), 2u);
    EXPECT_EQ(member_names(j["options"][0]),
              (std::vector<std::string>{"choices", "group", "id", "name", "on", "value"}));
    EXPECT_EQ(j["options"][0]["on"], false);
    EXPECT_EQ(j["options"][1]["on"], true);
    EXPECT_EQ(j["options"][1]["value"], "");
    s.components["x"] = false;
    // A saved option is keyed by component id, a dot and option id, so x.a switches on option a,
    // whose default is off.
    s.comp_options["x.a"] = true;
    j = component_status_to_json(c, s, {}, "");
    EXPECT_EQ(j["enabled"], false);
    EXPECT_EQ(j["options"][0]["on"], true);
    // No value is saved and no default value is given for this option, so the first choice, v1, is
    // reported.
    c.settings = {ComponentOption{.id = "only", .choices = {{"v1", {}}, {"v2", {}}}}};
    j = component_status_to_json(c, s, {}, "");
    ASSERT_EQ(j["options"].size(), 1u);
    EXPECT_EQ(j["options"][0]["id"], "only");
    EXPECT_EQ(j["options"][0]["value"], "v1");
}

TEST(CatalogueJson, LauncherUpdateStatus) {
    EXPECT_TRUE(launcher_update_status(std::nullopt, "1.4.7").is_null());
    LauncherUpdate u;
    u.version = "1.4.7";
    EXPECT_TRUE(launcher_update_status(u, "1.4.7").is_null());
    u.version = "1.4.8";
    // The windows address wins over the general one. Without it all is used, and when only linux
    // is listed the update is still reported, with an empty address.
    u.urls = {{"all", "a"}, {"windows", "w"}};
    EXPECT_EQ(launcher_update_status(u, "1.4.7").dump(), R"({"text":null,"url":"w","version":"1.4.8"})");
    u.urls = {{"all", "a"}};
    EXPECT_EQ(launcher_update_status(u, "1.4.7")["url"], "a");
    u.urls = {{"linux", "l"}};
    EXPECT_EQ(launcher_update_status(u, "1.4.7")["url"], "");
}

} // namespace
