// settings.json: reading (both forms, defaults, unknown keys, repeats, wrong types), the byte-exact
// writer, the owner-only file, the kept unreadable file and the last-mirror setter.
#include "file_size_limit.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/settings.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorna;

namespace {

// The 26 keys stand in the order of the record, which is also the order of the values in the array
// form. Empty lists and maps stay on one line, and unset values are written as null instead of
// being left out.
const char* DEFAULT_TEXT = R"({
  "game_dir": null,
  "channel": null,
  "lang": "",
  "extra_mirror": "",
  "cache_mb": null,
  "dismissed": [],
  "components": {},
  "comp_options": {},
  "comp_values": {},
  "prev_channel": null,
  "last_mirror": "",
  "net_data": [],
  "net_api": [],
  "usage_stats": null,
  "mute_mention": null,
  "close_quits": null,
  "ping_secret": "",
  "ping_day": 0,
  "fb_uid": "",
  "fb_name": "",
  "lan_share": null,
  "hotkeys": {},
  "c_token": "",
  "c_steam": "",
  "c_name": "",
  "c_avatar": ""
})";

// Reads a document that has to be valid. It returns a value, so it cannot use ASSERT: on failure
// it records the error and hands back defaults, and the caller's own checks go on.
Settings read_ok(std::string_view doc) {
    auto r = read_settings(doc);
    // The streamed part is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << doc << " => " << r.error();
    return r.value_or(Settings{});
}

TEST(SettingsWrite, DefaultRecordByteForByte) {
    std::string text = settings_to_text(Settings{});
    EXPECT_EQ(text, DEFAULT_TEXT);
    // 26 keys and two braces make 28 lines, hence 27 line breaks and none after the closing brace.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
    EXPECT_NE(text.back(), '\n');
}

TEST(SettingsWrite, FullRecordLayout) {
    Settings s;
    s.game_dir = "/games/Dawn of War II - Retribution";
    s.channel = "main";
    // Zero is a choice of its own and has to be written as 0; null is kept for a value never set.
    s.cache_mb = 0;
    s.dismissed = {"a1"};
    // Given out of order on purpose: the writer sorts by byte value, so B (0x42) comes before a
    // (0x61) and b (0x62).
    s.components = {{"b", true}, {"a", false}, {"B", true}};
    // The second probe has no time, which is written as null beside its error text.
    s.net_data = {Probe{"https://m/", 12, ""}, Probe{"https://n/", std::nullopt, "timeout"}};
    s.usage_stats = false;
    s.close_quits = true;
    s.ping_day = 19876;
    s.hotkeys = {{"game:select", "Ctrl+A"}};
    // Covers a tab, a control character without a short escape, a slash and Cyrillic letters. The
    // first two must be escaped, the slash and the UTF-8 bytes must pass through unchanged.
    s.c_name = "tab\there \x01 / \xD0\x96\xD0\xB8";
    std::string text = settings_to_text(s);
    EXPECT_NE(
        text.find("  \"game_dir\": \"/games/Dawn of War II - Retribution\",\n  \"channel\": \"main\",\n"),
        std::string::npos);
    EXPECT_NE(text.find("  \"cache_mb\": 0,\n  \"dismissed\": [\n    \"a1\"\n  ],\n"), std::string::npos);
    EXPECT_NE(text.find("  \"components\": {\n    \"B\": true,\n    \"a\": false,\n    \"b\": true\n  },\n"),
              std::string::npos);
    // Objects inside a list are indented two levels deeper than the key, with one field to a line.
    EXPECT_NE(text.find("  \"net_data\": [\n    {\n      \"base\": \"https://m/\",\n      \"ms\": 12,\n      "
                        "\"err\": \"\"\n"
                        "    },\n    {\n      \"base\": \"https://n/\",\n      \"ms\": null,\n      \"err\": "
                        "\"timeout\"\n"
                        "    }\n  ],\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  \"usage_stats\": false,\n  \"mute_mention\": null,\n  \"close_quits\": true,\n"),
              std::string::npos);
    EXPECT_NE(text.find("  \"ping_day\": 19876,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"c_name\": \"tab\\there \\u0001 / \xD0\x96\xD0\xB8\",\n"), std::string::npos)
        << text;
    // It reads back to the same record.
    EXPECT_EQ(read_ok(text), s);
}

TEST(SettingsWrite, UnwritableTextsAreReplaced) {
    Settings s;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, yet a Linux path may hold them.
    s.game_dir = std::filesystem::path("/games/\xff\xfe");
    std::string text = settings_to_text(s);
    // Each bad byte becomes one U+FFFD (EF BF BD), two here, so the text stays valid JSON but no
    // longer gives back the same path.
    EXPECT_NE(text.find("\"/games/\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
}

TEST(SettingsRead, DefaultsAndForms) {
    EXPECT_EQ(read_ok("{}"), Settings{});
    // An empty array is the positional form with no values given, so each field keeps its default.
    EXPECT_EQ(read_ok("[]"), Settings{});
    EXPECT_EQ(read_ok(DEFAULT_TEXT), Settings{});
    EXPECT_EQ(read_ok("{\"cache_mb\": null}").cache_mb, std::nullopt);
    // This is 2^64 - 1, the largest value the field can hold; a detour through a double would
    // round it.
    EXPECT_EQ(read_ok("{\"cache_mb\": 18446744073709551615}").cache_mb, 18446744073709551615ULL);
    EXPECT_EQ(read_ok("{\"ping_day\": 5}").ping_day, 5u);
    // Inside a map the last of two equal keys wins, while a repeated key of the record itself is
    // an error, as the duplicate_lang case shows.
    EXPECT_EQ(read_ok(R"({"components": {"a": true, "a": false}})").components, (FlagMap{{"a", false}}));
    EXPECT_EQ(read_ok(R"({"hotkeys": {"k": "x", "k": "y"}})").hotkeys, (StringMap{{"k", "y"}}));
    // An unknown key is passed over together with its whole nested value, and the keys after it
    // are still read.
    Settings unknown = read_ok(R"({"old_key": {"nested": [1, {"x": null}]}, "lang": "de"})");
    EXPECT_EQ(unknown.lang, "de");
    Settings flags = read_ok(R"({"usage_stats": false, "lan_share": true, "mute_mention": null})");
    EXPECT_EQ(flags.usage_stats, false);
    EXPECT_EQ(flags.lan_share, true);
    // An explicit null leaves the flag unset, which is not the same as false: the default of the
    // feature then decides.
    EXPECT_EQ(flags.mute_mention, std::nullopt);
}

// A string that cannot serve as a folder is no read error, unlike a number in its place: the
// document reads without error and only this value is dropped.
TEST(SettingsRead, AGameFolderThatNamesNoUsableFolderReadsAsUnset) {
    struct Case {
        std::string doc;
        std::optional<std::filesystem::path> game_dir;
    } cases[] = {
        {R"({"game_dir": "/games/DoW2", "lang": "de"})", "/games/DoW2"},
        // Every system call would cut the path at the NUL and act on the player's text file.
        {R"({"game_dir": "/home/p/player-notes.txt\u0000/x", "lang": "de"})", std::nullopt},
        // Taken from the launcher's working folder.
        {R"({"game_dir": "relgame", "lang": "de"})", std::nullopt},
        {R"({"game_dir": "", "lang": "de"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const Settings s = read_ok(c.doc);
        EXPECT_EQ(s.game_dir, c.game_dir) << c.doc;
        EXPECT_EQ(s.lang, "de") << c.doc; // the rest of the file still counts
    }
}

TEST(SettingsRead, Probes) {
    // A probe may be an object or an array. The object needs base and may leave out ms and err;
    // the array may stop after two values. The unknown key k is skipped.
    Settings s = read_ok(
        R"({"net_data": [{"base": "x"}, ["y", null], ["z", 5, "e"], {"base":"w","ms":7,"err":"","k":1}]})");
    // Stops the test on a wrong count, before the indexing below could run past the end.
    ASSERT_EQ(s.net_data.size(), 4u);
    EXPECT_EQ(s.net_data[0], (Probe{"x", std::nullopt, ""}));
    EXPECT_EQ(s.net_data[1], (Probe{"y", std::nullopt, ""}));
    EXPECT_EQ(s.net_data[2], (Probe{"z", 5, "e"}));
    EXPECT_EQ(s.net_data[3], (Probe{"w", 7, ""}));
}

TEST(SettingsRead, ArrayFormOfAllKeys) {
    Settings full;
    full.lang = "ru";
    full.c_avatar = "https://a/x.png";
    full.hotkeys = {{"k", "v"}};
    // All 26 values in the order of DEFAULT_TEXT: "ru" is third and so becomes lang, the address
    // is last and becomes c_avatar.
    std::string arr =
        R"([null, null, "ru", "", null, [], {}, {}, {}, null, "", [], [], null, null, null, "", 0, "", "",
                          null, {"k":"v"}, "", "", "", "https://a/x.png"])";
    EXPECT_EQ(read_ok(arr), full);
    // 25 values, the last one left out. A shorter array is accepted and the missing tail takes its
    // defaults; one value too many is an error, as the twenty_seven case shows.
    std::string short_arr =
        R"([null, null, "ru", "", null, [], {}, {}, {}, null, "", [], [], null, null, null, "", 0, "",
                                "", null, {"k":"v"}, "", "", ""])";
    Settings s = read_ok(short_arr);
    EXPECT_EQ(s.c_avatar, "");
    EXPECT_EQ(s.lang, "ru");
}

struct BadCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must not repeat.
    const char* name;
    std::string doc;
    // The whole text including line and column, compared for equality.
    std::string error;
};
// GoogleTest uses this to print the parameter by its name instead of its bytes.
std::ostream& operator<<(std::ostream& os, const BadCase& c) {
    return os << c.name;
}

class SettingsBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(SettingsBadTest, FailsWithText) {
    auto r = read_settings(GetParam().doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().error);
}

// Columns count from 1. In duplicate_lang, column 21 is the closing quote of the second key, so a
// repeat is noticed before its value is read. For a wrong scalar the column is that of its last
// character: 1.5 fills columns 14 to 16 and is reported at 16. A number with an exponent counts as
// floating point even when whole, so 1e3 is refused. The ms field takes 32 bits, and 4294967296 is
// the first number too large for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsBadTest,
    ::testing::Values(
        BadCase{"duplicate_lang", R"({"lang": "ru", "lang": "en"})",
                "duplicate field `lang` at line 1 column 21"},
        BadCase{"cache_negative", R"({"cache_mb": -1})",
                "invalid value: integer `-1`, expected u64 at line 1 column 15"},
        BadCase{"cache_fraction", R"({"cache_mb": 1.5})",
                "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
        BadCase{"cache_exponent", R"({"cache_mb": 1e3})",
                "invalid type: floating point `1000.0`, expected u64 at line 1 column 16"},
        BadCase{"cache_string", R"({"cache_mb": "6144"})",
                "invalid type: string \"6144\", expected u64 at line 1 column 19"},
        BadCase{"ping_day_null", R"({"ping_day": null})",
                "invalid type: null, expected u64 at line 1 column 17"},
        BadCase{"lang_null", R"({"lang": null})",
                "invalid type: null, expected a string at line 1 column 13"},
        BadCase{"game_dir_number", R"({"game_dir": 5})",
                "invalid type: integer `5`, expected path string at line 1 column 14"},
        BadCase{"flag_string", R"({"usage_stats": "yes"})",
                "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
        BadCase{"flag_map_number", R"({"components": {"a": 1}})",
                "invalid type: integer `1`, expected a boolean at line 1 column 22"},
        BadCase{"dismissed_map", R"({"dismissed": {}})",
                "invalid type: map, expected a sequence at line 1 column 14"},
        BadCase{"probe_without_base", R"({"net_data": [{"ms": 5}]})",
                "missing field `base` at line 1 column 23"},
        BadCase{"probe_one_element", R"({"net_data": [["x"]]})",
                "invalid length 1, expected struct Probe with 3 elements at line 1 column 19"},
        BadCase{"probe_empty_array", R"({"net_api": [[]]})",
                "invalid length 0, expected struct Probe with 3 elements at line 1 column 15"},
        BadCase{"probe_four_elements", R"({"net_data": [["x", 5, "e", 1]]})",
                "trailing characters at line 1 column 29"},
        BadCase{"probe_err_null", R"({"net_data": [{"base":"x","err":null}]})",
                "invalid type: null, expected a string at line 1 column 36"},
        BadCase{"probe_ms_too_big", R"({"net_data": [["x", 4294967296]]})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        BadCase{"probe_duplicate_base", R"({"net_data": [{"base":"x","base":"y"}]})",
                "duplicate field `base` at line 1 column 32"},
        BadCase{"probe_string", R"({"net_data": ["x"]})",
                "invalid type: string \"x\", expected struct Probe at line 1 column 17"},
        BadCase{"settings_string", R"("x")",
                "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        BadCase{
            "twenty_seven",
            R"([null,null,"","",null,[],{},{},{},null,"",[],[],null,null,null,"",0,"","",null,{},"","","","",1])",
            "trailing characters at line 1 column 95"},
        BadCase{"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        BadCase{"trailing_text", "{} x", "trailing characters at line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsEffective, UnsetStates) {
    Settings s;
    // Unset means 6144 MiB, and 6144 * 1048576 gives the 6442450944 bytes expected next.
    EXPECT_EQ(effective_cache_mb(s), 6144u);
    EXPECT_EQ(cache_limit_bytes(s), 6442450944ULL);
    // The four flags do not share one default: unset leaves statistics and LAN sharing on, and
    // muted mentions and quitting on close off.
    EXPECT_TRUE(usage_stats_on(s));
    EXPECT_TRUE(lan_share_on(s));
    EXPECT_FALSE(mute_mention_on(s));
    EXPECT_FALSE(close_quits_on(s));
    // A stored zero has to stay zero and must not be taken for unset.
    s.cache_mb = 0;
    EXPECT_EQ(cache_limit_bytes(s), 0u);
    // This is 2^44 - 1; times 2^20 it gives 2^64 - 2^20, just within 64 bits.
    s.cache_mb = 17592186044415ULL; // the largest count that still fits
    EXPECT_EQ(cache_limit_bytes(s), 17592186044415ULL * 1048576ULL);
    // 2^44 * 2^20 is 2^64, which would wrap to 0 and turn a huge limit into none at all; the
    // result is held at the maximum instead.
    s.cache_mb = 17592186044416ULL;
    EXPECT_EQ(cache_limit_bytes(s), UINT64_MAX);
    s.cache_mb = UINT64_MAX;
    EXPECT_EQ(cache_limit_bytes(s), UINT64_MAX);
    s.usage_stats = false;
    s.lan_share = false;
    s.mute_mention = true;
    s.close_quits = true;
    EXPECT_FALSE(usage_stats_on(s));
    EXPECT_FALSE(lan_share_on(s));
    EXPECT_TRUE(mute_mention_on(s));
    EXPECT_TRUE(close_quits_on(s));
}

TEST(SettingsAddOns, EnabledOptionsAndValues) {
    Component c;
    c.id = "x";
    ComponentOption sw;
    sw.id = "s";
    Settings s;
    // The settings say nothing about this add-on, so its own default decides, and that is off
    // until default_ is set.
    EXPECT_FALSE(component_enabled(s, c));
    c.default_ = true;
    EXPECT_TRUE(component_enabled(s, c));
    // A stored choice wins over the add-on's default, in this case to switch it off.
    s.components["x"] = false;
    EXPECT_FALSE(component_enabled(s, c));
    // Options are stored under the add-on and option ids joined by a dot, so equal option ids of
    // two add-ons do not collide.
    EXPECT_EQ(option_key("x", "s"), "x.s");
    // An option without choices is a switch: with no texts of its own it gives "0" for off and "1"
    // for on.
    EXPECT_EQ(option_value(s, c, sw), "0");
    s.comp_options["x.s"] = true;
    EXPECT_EQ(option_value(s, c, sw), "1");
    // Once the option brings its own texts, they replace "1" and "0"; the stored value remains a
    // plain flag.
    sw.on = "yes";
    sw.off = "no";
    EXPECT_EQ(option_value(s, c, sw), "yes");
    s.comp_options["x.s"] = false;
    EXPECT_EQ(option_value(s, c, sw), "no");

    // Having choices makes the option a selection, whose stored value is looked up in comp_values
    // instead of comp_options.
    ComponentOption pick;
    pick.id = "p";
    pick.choices = {{"a", {}}, {"b", {}}, {"c", {}}};
    // A stored value that is not among the choices is ignored. The first choice then stands in, or
    // default_value once one is given.
    s.comp_values["x.p"] = "zzz";
    EXPECT_EQ(option_value(s, c, pick), "a");
    pick.default_value = "c";
    EXPECT_EQ(option_value(s, c, pick), "c");
    // A stored value that is among the choices wins over default_value.
    s.comp_values["x.p"] = "b";
    EXPECT_EQ(option_value(s, c, pick), "b");
}

// Each test gets a temporary folder of its own. The settings folder inside it is not created here,
// so a test starts without folder or file until it saves or calls private_folder.
class SettingsFileTest : public ::testing::Test {
  protected:
    // Has to be declared before dir and file: members are initialised in this order, and both
    // paths are built from it.
    TempDir tmp;
    std::filesystem::path dir = tmp.path() / "VornaLauncher";
    std::filesystem::path file = dir / "settings.json";
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndWritesNothing) {
    EXPECT_EQ(load_settings(dir), Settings{});
    // Loading must not leave a file behind, or a first start could no longer be told from a later
    // one.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFileTest, SaveWritesOwnerOnlyFileAndReadsBack) {
    Settings s;
    s.c_token = "secret";
    s.lang = "fr";
    // The folder does not exist yet, so the save creates it too, and the checks below cover its
    // mode as well as the file's.
    ASSERT_TRUE(save_settings(dir, s).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file holds exactly what the writer gives, with nothing added around it.
    EXPECT_EQ(read_file(file).value(), settings_to_text(s));
    EXPECT_EQ(load_settings(dir), s);
    // No temporary sibling is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFileTest, ExistingLooseFileBecomesOwnerOnly) {
    ASSERT_TRUE(private_folder(dir).has_value());
    // Readable by everyone at first, which a file holding sign-in data must not remain.
    ASSERT_TRUE(write_file_atomic(file, "{}", 0644).has_value());
    // The save must set the mode itself and not take over the one of the file it replaces.
    ASSERT_TRUE(save_settings(dir, Settings{}).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, UnreadableFileIsKeptOnceBeforeTheFirstSave) {
    ASSERT_TRUE(private_folder(dir).has_value());
    // The repeated key makes the whole record unreadable, although the text is well-formed JSON.
    const std::string broken = "{\"lang\": \"ru\", \"lang\": \"en\"}";
    ASSERT_TRUE(write_file_atomic(file, broken, 0600).has_value());
    EXPECT_EQ(load_settings(dir), Settings{});
    EXPECT_EQ(read_file(file).value(), broken); // reading leaves it untouched
    Settings s;
    s.lang = "de";
    // Moves the broken file out of the way before the new one takes its name, so its text is still
    // there after the save.
    ASSERT_TRUE(save_settings(dir, s).has_value());
    EXPECT_EQ(read_file(dir / "settings.json.bad").value(), broken);
    EXPECT_EQ(load_settings(dir).lang, "de");
    // A later save of a good file keeps the kept copy as it is.
    s.lang = "es";
    // The file on disk is readable by now, so this save has nothing to keep aside.
    ASSERT_TRUE(save_settings(dir, s).has_value());
    EXPECT_EQ(read_file(dir / "settings.json.bad").value(), broken);
}

// What cannot be read may be the player's only copy of their settings: it is never written over, the
// session's changes stay in memory, and the reason is kept for the status.
TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNeverReplaced) {
    // Each entry defeats a plain read in its own way: opening a FIFO waits for a writer, a folder
    // has no text, /dev/zero never ends, and mode 000 denies access.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool needs_a_user = false; // root reads a file of mode 000
    } cases[] = {
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"a link to /dev/zero",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"a file of mode 000",
         [](const std::filesystem::path& p) {
             ASSERT_TRUE(write_file_atomic(p, R"({"c_token": "secret"})", 0600));
             ASSERT_EQ(::chmod(p.c_str(), 0), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root is not held back by permission bits, so the file would be read and the case would
        // check nothing.
        if (c.needs_a_user && ::geteuid() == 0) continue;
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(private_folder(dir).has_value());
        c.make(file);
        // lstat looks at the entry itself; stat would follow the link and describe /dev/zero.
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);

        const LoadedSettings loaded = read_settings_file(dir);
        EXPECT_EQ(loaded.file, SettingsFile::Unreadable);
        EXPECT_EQ(loaded.settings, Settings{});
        EXPECT_TRUE(loaded.problem.starts_with(file.string() + " cannot be read (")) << loaded.problem;
        // The reason is remembered for this folder, so the status can be asked for it later
        // without another read.
        EXPECT_EQ(settings_file_problem(dir), loaded.problem);

        Settings s;
        s.lang = "de";
        // The save has to find the obstacle again and give the same text as the read, instead of
        // renaming a new file over the entry.
        auto saved = save_settings(dir, s);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), loaded.problem);
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        // The same inode and mode show that the entry was neither replaced nor changed, which its
        // mere presence would not prove.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // An entry that could not be read is not moved aside either; that is reserved for damaged
        // text.
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));

        // Once it is gone, the next save writes the settings and the problem is over.
        std::filesystem::remove_all(file);
        ASSERT_TRUE(save_settings(dir, s));
        EXPECT_EQ(load_settings(dir).lang, "de");
        EXPECT_EQ(settings_file_problem(dir), "");
    }
}

// A damaged file is kept aside whole, never over one kept before: each damaged file the launcher met is
// still there. Start-up keeps it at once and names where; a save keeps one that appeared later.
TEST_F(SettingsFileTest, ADamagedFileIsKeptAsideNeverOverAnEarlierOne) {
    ASSERT_TRUE(private_folder(dir).has_value());
    const std::string first = R"({"c_token": "secret", "c_token": "secret"})";
    const std::string second = "not json";
    // Takes the first name for a kept copy, so the next damaged file has to go under a numbered
    // one.
    ASSERT_TRUE(write_file_atomic(dir / "settings.json.bad", first, 0600));
    ASSERT_TRUE(write_file_atomic(file, second, 0600));

    // Unlike read_settings_file, this call also moves a damaged file aside at once, before any
    // save.
    const LoadedSettings opened = open_settings_file(dir);
    EXPECT_EQ(opened.file, SettingsFile::Damaged);
    EXPECT_EQ(opened.settings, Settings{});
    // The damaged file was moved, not copied, so the next save finds its place empty.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(dir / "settings.json.bad").value(), first);
    EXPECT_EQ(read_file(dir / "settings.json.1.bad").value(), second);
    // The notice repeats the parser's reason and gives the full path of the copy, number included,
    // so the player can find it.
    EXPECT_EQ(settings_file_notice(dir), file.string() + " could not be read (" + opened.damage +
                                             "): the launcher starts with default settings and keeps the "
                                             "file as " +
                                             (dir / "settings.json.1.bad").string());

    // One that turns up while the launcher runs is kept by the save that would replace it.
    ASSERT_TRUE(write_file_atomic(file, "[1, 2", 0600));
    Settings s;
    s.lang = "de";
    ASSERT_TRUE(save_settings(dir, s));
    // The names .bad and .1.bad are taken, so the next free number is 2.
    EXPECT_EQ(read_file(dir / "settings.json.2.bad").value(), "[1, 2");
    EXPECT_EQ(load_settings(dir).lang, "de");
    EXPECT_EQ(read_file(dir / "settings.json.bad").value(), first);
}

// Where a damaged file cannot be kept aside (here every name for a kept copy is taken), it may be the
// player's only copy: it is never written over.
TEST_F(SettingsFileTest, ADamagedFileThatCannotBeKeptAsideIsNeverReplaced) {
    ASSERT_TRUE(private_folder(dir).has_value());
    const std::string damaged = R"({"c_token": "secret", "c_token": "secret"})";
    ASSERT_TRUE(write_file_atomic(file, damaged, 0600));
    // Number 0 stands for the name without a number; from 1 on the number goes before .bad, as in
    // settings.json.7.bad.
    const auto kept_name = [&](int n) {
        return dir /
               (n == 0 ? std::string("settings.json.bad") : "settings.json." + std::to_string(n) + ".bad");
    };
    // Fills the numbers 0 to 9999, after which no name for a kept copy is left.
    for (int n = 0; n < 10000; ++n)
        std::ofstream(kept_name(n)) << "kept " << n;
    const LoadedSettings loaded = open_settings_file(dir);
    EXPECT_EQ(loaded.file, SettingsFile::Damaged);
    // Nothing was moved, so there is no kept copy to tell of; the trouble comes to light when a
    // save fails.
    EXPECT_EQ(settings_file_notice(dir), "");

    Settings s;
    s.lang = "de";
    auto saved = save_settings(dir, s);
    ASSERT_FALSE(saved);
    // The text names the plain .bad file, the first name tried, whatever number was tried last.
    EXPECT_TRUE(saved.error().starts_with(file.string() + " cannot be kept as settings.json.bad ("))
        << saved.error();
    EXPECT_EQ(settings_file_problem(dir), saved.error());
    EXPECT_EQ(read_file(file).value(), damaged);

    // With room for the kept copy, the save goes through, and the copies kept before stay as they were.
    std::filesystem::remove(kept_name(4321));
    // The freed number lies in the middle of the range, so the search has to look for a gap and
    // not just continue after the highest number.
    ASSERT_TRUE(save_settings(dir, s));
    EXPECT_EQ(read_file(kept_name(4321)).value(), damaged);
    EXPECT_EQ(read_file(kept_name(0)).value(), "kept 0");
    EXPECT_EQ(settings_file_problem(dir), "");
}

// A value this version cannot read (what another version may write) falls back to its default alone: the
// game folder, language, key bindings and the rest stay, and the player is told which value went back.
TEST_F(SettingsFileTest, AValueOfAnotherTypeFallsBackAloneAndIsNamed) {
    // The reasons are those of the strict reader without the line and column. One bad entry, such
    // as "on" for hud, sets back the whole map it stands in.
    struct Case {
        const char* key;
        const char* value;
        const char* reason;
    } cases[] = {
        {"close_quits", R"("ask")", R"(invalid type: string "ask", expected a boolean)"},
        {"cache_mb", "1.5", "invalid type: floating point `1.5`, expected u64"},
        {"cache_mb", "-1", "invalid value: integer `-1`, expected u64"},
        {"lang", "null", "invalid type: null, expected a string"},
        {"ping_day", R"({"utc": 20000})", "invalid type: map, expected u64"},
        {"components", R"({"hud": "on"})", R"(invalid type: string "on", expected a boolean)"},
        {"net_data", R"([{"ms": 5}])", "missing field `base`"},
        {"hotkeys", "[]", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.value);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(private_folder(dir).has_value());
        // The key under test has good keys before it and an unknown one after it, so reading has
        // to go on past the bad value.
        const std::string text =
            std::string(R"({"game_dir": "/games/dow2", "lang": "de", "channel": "beta",)") +
            R"( "hotkeys": {"game:pause": "P"}, "fb_name": "Jürgen", ")" + c.key + "\": " + c.value +
            R"(, "future_key": {"x": [1, 2]}})";
        // Keys given twice in the text (lang, hotkeys) are no case here.
        if (std::string_view(c.key) == "lang" || std::string_view(c.key) == "hotkeys") {
            const std::string alone = std::string(R"({"game_dir": "/games/dow2", "channel": "beta",)") +
                                      R"( "fb_name": "Jürgen", ")" + c.key + "\": " + c.value + "}";
            ASSERT_TRUE(write_file_atomic(file, alone, 0600));
        } else {
            ASSERT_TRUE(write_file_atomic(file, text, 0600));
        }
        const LoadedSettings opened = open_settings_file(dir);
        EXPECT_EQ(opened.file, SettingsFile::Read);
        // Comparing the whole list shows that this key was set back and no other.
        ASSERT_EQ(opened.set_back, (std::vector<SetBack>{{c.key, c.reason}}));
        EXPECT_EQ(opened.settings.game_dir, std::filesystem::path("/games/dow2"));
        EXPECT_EQ(opened.settings.channel, "beta");
        EXPECT_EQ(opened.settings.fb_name, "Jürgen");
        // The case's own key must have its default, and the other keys compared here are absent
        // from the document, so one set of checks serves all cases.
        const Settings defaults;
        EXPECT_EQ(opened.settings.close_quits, defaults.close_quits);
        EXPECT_EQ(opened.settings.cache_mb, defaults.cache_mb);
        EXPECT_EQ(opened.settings.ping_day, defaults.ping_day);
        EXPECT_EQ(opened.settings.components, defaults.components);
        EXPECT_EQ(opened.settings.net_data, defaults.net_data);
        // The shorter document does not give these two, so there is nothing to compare in their
        // own cases.
        if (std::string_view(c.key) != "lang" && std::string_view(c.key) != "hotkeys") {
            EXPECT_EQ(opened.settings.lang, "de");
            EXPECT_EQ(opened.settings.hotkeys, (StringMap{{"game:pause", "P"}}));
        }
        EXPECT_EQ(settings_file_notice(dir), file.string() + ": " + c.key + " (" + c.reason +
                                                 ") could not be read and is set back to its default; the "
                                                 "other settings are kept");
        // The file is not touched until a save writes the record read.
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));
    }
}

// A value that is well-formed JSON but that no value of this version can hold (a number past a double's
// range, a lone surrogate escape) is set back alone as well: the game folder, key bindings, channel,
// add-ons, sign-in and the rest stay, and the file is not kept aside.
TEST_F(SettingsFileTest, AValueThatCannotBeHeldFallsBackAloneAndIsNamed) {
    // The values are raw JSON text, so that a case can put in something that no Settings object
    // could be made to write.
    const std::vector<std::pair<std::string, std::string>> written = {
        {"game_dir", R"("/games/dow2")"},
        {"channel", R"("beta")"},
        {"lang", R"("de")"},
        {"cache_mb", "2048"},
        {"components", R"({"hud": true})"},
        {"comp_values", R"({"hud.size": "large"})"},
        {"net_data", R"([{"base": "http://127.0.0.1:9/", "ms": 40, "err": ""}])"},
        {"close_quits", "true"},
        {"fb_name", R"("Jürgen")"},
        {"hotkeys", R"({"game:pause": "P"})"},
        {"c_token", R"("token")"},
        {"c_name", R"("Jürgen")"},
    };
    // The document with `key` given `value`, or without `key` when none; then `more`.
    auto document = [&](std::string_view key, const char* value, std::string_view more = "") {
        std::string text = "{";
        for (const auto& [k, v] : written) {
            // Leaves the key out altogether, which gives the document that the damaged one is
            // measured against.
            if (k == key && !value) continue;
            // The comma depends on the text so far and not on the position, so leaving out the
            // very first key does not produce a stray one.
            if (text.size() > 1) text += ",\n ";
            text += "\"" + k + "\": " + (k == key ? std::string(value) : v);
        }
        // The extra text brings its own leading comma and goes in before the closing brace.
        return text + std::string(more) + "}";
    };
    // A key of another version that holds such values is passed over as any unknown key.
    const std::string_view unknown = R"(, "future_key": [1e400, "\ud800"], "\udc00": -1e400)";
    struct Case {
        const char* key;
        const char* value;
        const char* reason;
    } cases[] = {
        {"cache_mb", "1e400", "number out of range"},
        {"cache_mb", "-1e400", "number out of range"},
        {"lang", R"("\ud800")", "unexpected end of hex escape"},
        {"lang", R"("\udc00x")", "lone leading surrogate in hex escape"},
        {"game_dir", R"("/games/\udfff")", "lone leading surrogate in hex escape"},
        {"fb_name", R"("J\ud800rgen")", "unexpected end of hex escape"},
        {"close_quits", "-1e400", "number out of range"},
        {"hotkeys", R"({"game:pause": "\ud83d"})", "unexpected end of hex escape"},
        {"hotkeys", R"({"\udc00": "P"})", "lone leading surrogate in hex escape"},
        {"net_data", R"([{"base": "http://127.0.0.1:9/", "ms": 1e400}])", "number out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.value);
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(private_folder(dir).has_value());
        ASSERT_TRUE(write_file_atomic(file, document(c.key, c.value, unknown), 0600));
        // What the file gives is what it would give without the key: every other setting as written.
        const Settings expected = read_ok(document(c.key, nullptr));
        const LoadedSettings opened = open_settings_file(dir);
        EXPECT_EQ(opened.file, SettingsFile::Read);
        // The unknown key holds such values too but must not show up here, since nothing of it is
        // used.
        ASSERT_EQ(opened.set_back, (std::vector<SetBack>{{c.key, c.reason}}));
        EXPECT_EQ(opened.settings, expected);
        // In the game_dir case this value is itself the one set back, so it is absent.
        if (std::string_view(c.key) != "game_dir") {
            EXPECT_EQ(opened.settings.game_dir, std::filesystem::path("/games/dow2"));
        }
        EXPECT_EQ(opened.settings.c_token, "token");
        EXPECT_EQ(settings_file_notice(dir), file.string() + ": " + c.key + " (" + c.reason +
                                                 ") could not be read and is set back to its default; the "
                                                 "other settings are kept");
        // The next save writes the record read over the file; nothing is kept aside.
        ASSERT_TRUE(save_settings(dir, opened.settings));
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));
        EXPECT_EQ(load_settings(dir), expected);
    }
    // The same in the positional form of the record.
    const std::string positional = R"(["/games/dow2", "beta", "\ud800", "", 1e400])";
    ASSERT_TRUE(write_file_atomic(file, positional, 0600));
    const LoadedSettings opened = open_settings_file(dir);
    EXPECT_EQ(opened.set_back, (std::vector<SetBack>{{"lang", "unexpected end of hex escape"},
                                                     {"cache_mb", "number out of range"}}));
    EXPECT_EQ(opened.settings.game_dir, std::filesystem::path("/games/dow2"));
    EXPECT_EQ(opened.settings.channel, "beta");
}

// Two values at once are named together; a file read whole tells nothing.
TEST_F(SettingsFileTest, SeveralValuesSetBackAreNamedTogether) {
    ASSERT_TRUE(private_folder(dir).has_value());
    // close_quits comes first in the file, yet the notice names cache_mb first: the order is that
    // of the record.
    ASSERT_TRUE(write_file_atomic(file, R"({"lang": "fr", "close_quits": "ask", "cache_mb": 1.5})", 0600));
    EXPECT_EQ(open_settings_file(dir).settings.lang, "fr");
    EXPECT_EQ(
        settings_file_notice(dir),
        file.string() + R"(: cache_mb (invalid type: floating point `1.5`, expected u64) and close_quits )" +
            R"((invalid type: string "ask", expected a boolean) could not be read and are set back to )" +
            "their defaults; the other settings are kept");
    ASSERT_TRUE(write_file_atomic(file, R"({"lang": "fr"})", 0600));
    EXPECT_EQ(open_settings_file(dir).settings.lang, "fr");
    // Opening a file that reads whole also clears the notice left by the opening before it.
    EXPECT_EQ(settings_file_notice(dir), "");
}

TEST_F(SettingsFileTest, MissingAndReadFilesAreToldApart) {
    // The settings folder itself does not exist yet, and that counts as a missing file, not as an
    // unreadable one.
    EXPECT_EQ(read_settings_file(dir).file, SettingsFile::Missing);
    Settings s;
    s.lang = "fr";
    ASSERT_TRUE(save_settings(dir, s));
    const LoadedSettings loaded = read_settings_file(dir);
    EXPECT_EQ(loaded.file, SettingsFile::Read);
    EXPECT_EQ(loaded.settings, s);
    EXPECT_EQ(loaded.problem, "");
}

TEST_F(SettingsFileTest, ByteOrderMarkAndTrailingTextGiveDefaults) {
    ASSERT_TRUE(private_folder(dir).has_value());
    // The reader does not skip a byte order mark, so the text fails at its first character and all
    // settings are defaults.
    ASSERT_TRUE(write_file_atomic(file, "\xEF\xBB\xBF{\"lang\":\"ru\"}", 0600).has_value());
    EXPECT_EQ(load_settings(dir), Settings{});
    // Blanks, tabs and line breaks after the closing brace are allowed; the x in the next document
    // is not.
    ASSERT_TRUE(write_file_atomic(file, "{\"lang\":\"ru\"} \n\t\r ", 0600).has_value());
    EXPECT_EQ(load_settings(dir).lang, "ru");
    ASSERT_TRUE(write_file_atomic(file, "{\"lang\":\"ru\"} x", 0600).has_value());
    EXPECT_EQ(load_settings(dir), Settings{});
}

TEST_F(SettingsFileTest, FailedWriteKeepsTheRecordAndReports) {
    // A plain file stands where the settings folder should be, so nothing can be created below it.
    ASSERT_TRUE(write_file_atomic(tmp.path() / "plainfile", "x", 0600).has_value());
    Settings s;
    s.lang = "ru";
    EXPECT_FALSE(save_settings(tmp.path() / "plainfile", s).has_value());
    // The failed save leaves the record in memory as it was, so the session can go on with it.
    EXPECT_EQ(s.lang, "ru");
}

// A save that cannot write the file (a full disk here) is answered with the file named, the file stays
// as it was, and the status is told until a save succeeds again.
TEST_F(SettingsFileTest, AWriteThatFailsIsToldUntilASaveSucceeds) {
    Settings s;
    s.lang = "en";
    ASSERT_TRUE(save_settings(dir, s));
    const std::string before = read_file(file).value();
    s.lang = "de";
    // The lambda ends the size limit right after the save; otherwise the later save in this test
    // would fail as well.
    auto saved = [&] {
        // 16 bytes are far fewer than the settings text needs, so the write breaks off with EFBIG,
        // the error named in the text below.
        FileSizeLimit full(16);
        return save_settings(dir, s);
    }();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), file.string() + " cannot be written (" + system_error_text(EFBIG) +
                                 "): changes to the settings last only until the launcher closes");
    EXPECT_EQ(settings_file_problem(dir), saved.error());
    // The failed text never reached the real file, because it is put in place only after it has
    // been written in full.
    EXPECT_EQ(read_file(file).value(), before);
    ASSERT_TRUE(save_settings(dir, s));
    EXPECT_EQ(settings_file_problem(dir), "");
    EXPECT_EQ(load_settings(dir).lang, "de");
}

// What a launcher killed while it saved left beside settings.json goes with the next save, once its
// writer has ended; a save in progress elsewhere (a writer that still runs) keeps its own.
TEST_F(SettingsFileTest, WhatAKilledSaveLeftGoesWithTheNextSave) {
    ASSERT_TRUE(save_settings(dir, Settings{}));
    // Gives a process id whose owner has certainly ended. _exit leaves at once, without flushing
    // buffers or running exit handlers copied from the parent.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The name carries the id of its writer, by which a later save can tell whether that process
    // still runs.
    const auto left = dir / ("settings.json.tmp-" + std::to_string(child) + "-0123abcd");
    // This process is alive, so its id marks the file as belonging to a save still under way.
    const auto running = dir / ("settings.json.tmp-" + std::to_string(::getpid()) + "-89abcdef");
    ASSERT_TRUE(write_file_atomic(left, "{\"lang\": \"half"));
    // Dates the leftover an hour back, so it is not taken for a file written just now.
    std::filesystem::last_write_time(left,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ASSERT_TRUE(write_file_atomic(running, "{}"));
    ASSERT_TRUE(save_settings(dir, Settings{}));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(running));
}

TEST_F(SettingsFileTest, SetLastMirror) {
    Settings s;
    // An empty address is ignored: the call gives false and does not even create the file.
    EXPECT_FALSE(set_last_mirror(s, dir, ""));
    EXPECT_FALSE(std::filesystem::exists(file));
    // True means that the value changed; the record in memory and the file are both brought up to
    // date.
    EXPECT_TRUE(set_last_mirror(s, dir, "https://m1/"));
    EXPECT_EQ(s.last_mirror, "https://m1/");
    EXPECT_EQ(load_settings(dir).last_mirror, "https://m1/");
    // The same value: nothing is written (a changed file on disk shows it).
    ASSERT_TRUE(write_file_atomic(file, "{}", 0600).has_value());
    // The comparison is with the record in memory, which still holds this address although the
    // file no longer does.
    EXPECT_FALSE(set_last_mirror(s, dir, "https://m1/"));
    EXPECT_EQ(read_file(file).value(), "{}");
    EXPECT_TRUE(set_last_mirror(s, dir, "https://m2/"));
    EXPECT_EQ(load_settings(dir).last_mirror, "https://m2/");
}

TEST(SettingsCopy, CloneIsDeep) {
    Settings s;
    s.net_data = {Probe{"a", 1, ""}};
    Settings c = clone_settings(s);
    // Changes a probe inside the copied list, which would show through in s if the two shared
    // their elements.
    c.net_data[0].base = "b";
    EXPECT_EQ(s.net_data[0].base, "a");
    ProbeList l = clone_probe_list(s.net_data);
    EXPECT_EQ(l, s.net_data);
}

} // namespace
