/*
 * Tests the key-binding code from bytes to saved files. The lower layers, which are text decoding,
 * key-table parsing, the grid switch, key validation and line rewriting, get literal strings or
 * fixture files and are checked on what they return. The upper calls, which load, save and reset,
 * run on a GameSettings folder in a temporary Documents folder. There _keydefaults.lua is the
 * source of rows and defaults, keydefaults.lua is the active file a save builds from it, and
 * configuration.lua holds the grid switch. The failure tests compare files and the caller's saved
 * map before and after, since a refused save must leave both as they were. The save hook is shared
 * by the whole process, so a test that sets it clears it again.
 */
#include "file_size_limit.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/keys.hpp"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>

using namespace vorna;

namespace {

// VORNA_TEST_FIXTURES has to be defined as a path string when this is compiled.
const fs::path FIXTURES = fs::path(VORNA_TEST_FIXTURES) / "keybindings";

// Returns the bytes as stored, without decoding. Callers pass them straight to the parser or to
// encode_text, so the fixtures read through here have to be UTF-8.
std::string fixture(const char* name) {
    return read_file(FIXTURES / name).value();
}

// Drops the detected encoding, for tests that care only about the text.
// SaveWritesBothFilesInTheirEncodings calls decode_text itself because it needs both.
std::string utf8_of(const fs::path& path) {
    return decode_text(read_file(path).value()).value().text;
}

// A settings folder below a fresh Documents folder, with the game's files in one encoding.
struct GameSettings {
    // Kept as a member because dir lies below it: the folder has to last as long as the test uses
    // the settings.
    TempDir documents;
    fs::path dir;
    // Writes no keydefaults.lua, so a fresh object is a game without an active key file. Tests
    // that need one write it themselves, and the file count and the "custom" flag checked below
    // depend on this.
    explicit GameSettings(TextEncoding enc = TextEncoding::Utf8, bool with_configuration = true) {
        dir = *game_settings_dir(documents.path());
        fs::create_directories(dir);
        write_file_atomic(dir / "_keydefaults.lua", encode_text(fixture("_keydefaults.lua"), enc)).value();
        if (with_configuration)
            write_file_atomic(dir / "configuration.lua", encode_text(fixture("configuration.lua"), enc))
                .value();
    }
    // The calls under test take an optional folder, where nullopt stands for a Documents folder
    // that was not found.
    std::optional<fs::path> opt() const { return dir; }
};

// Finds the nth row with this key, counted from 0, because one key can have several rows. The &&
// lets nth count down on matching rows only: with nth 1 the first match makes it 0 and the second
// is returned. The result points into rows and must not outlive that vector. It is null when there
// are too few matches.
const KeyBinding* find_row(const std::vector<KeyBinding>& rows, const std::string& key, size_t nth = 0) {
    for (const auto& r : rows)
        if (binding_key(r) == key && nth-- == 0) return &r;
    return nullptr;
}

} // namespace

TEST(KeyFiles, SettingsFolderBelowDocuments) {
    // Without a Documents folder there is no path to build, so the result is empty and not a
    // relative path.
    EXPECT_FALSE(game_settings_dir(std::nullopt));
    EXPECT_EQ(*game_settings_dir(fs::path("/home/p/Documents")),
              fs::path("/home/p/Documents/My Games/Dawn of War II - Retribution/Settings"));
}

TEST(KeyFiles, DecodesEveryEncodingAndWritesItBack) {
    // The sample covers a two-byte character, a four-byte one that needs a surrogate pair in
    // UTF-16, and both kinds of line ending, which have to come back unchanged. It starts with 'a'
    // so that the first two bytes show the byte order where there is no mark: 61 00 for little
    // endian, 00 61 for big endian.
    const std::string text = "a = \"\xC3\xA9\xF0\x9F\x98\x80\"\r\nb = \"B\"\n";
    struct Case {
        TextEncoding enc;
        // The two prefixes that contain a zero byte are built with an explicit length. From a
        // plain literal, "\0a" would become an empty string, and starts_with would then accept
        // whatever bytes it was given.
        std::string prefix;
    } cases[] = {
        {TextEncoding::Utf8, "a"},
        {TextEncoding::Utf8Bom, "\xEF\xBB\xBF"},
        {TextEncoding::Utf16Le, std::string("a\0", 2)},
        {TextEncoding::Utf16LeBom, "\xFF\xFE"},
        {TextEncoding::Utf16Be, std::string("\0a", 2)},
        {TextEncoding::Utf16BeBom, "\xFE\xFF"},
    };
    for (const auto& c : cases) {
        std::string bytes = encode_text(text, c.enc);
        EXPECT_TRUE(bytes.starts_with(c.prefix)) << static_cast<int>(c.enc);
        auto decoded = decode_text(bytes);
        // Has to stop the test here, since the next lines dereference the result.
        ASSERT_TRUE(decoded) << static_cast<int>(c.enc);
        EXPECT_EQ(decoded->text, text);
        EXPECT_EQ(decoded->encoding, c.enc);
    }
}

TEST(KeyFiles, RefusesBrokenText) {
    // The lengths are explicit because of the zero bytes inside. After the mark FF FE, the bytes
    // 00 D8 read as D800 with nothing following, and 00 DC as DC00 with no high half before it.
    // Three bytes cannot be split into UTF-16 pairs, and C3 announces a second byte that is not
    // there. The sizes 4, 6, 3 and 2 differ, so the printed size identifies the failing case.
    for (std::string bad : {std::string("\xFF\xFE\x00\xD8", 4),         // lone high surrogate
                            std::string("\xFF\xFE\x00\xDC\x41\x00", 6), // lone low surrogate
                            std::string("a\0b", 3),                     // odd UTF-16
                            std::string("a\xC3", 2)})                   // cut UTF-8
        EXPECT_FALSE(decode_text(bad)) << bad.size();
}

TEST(KeyTable, CommittedUtf16FixtureReadsLikeUtf8) {
    // This file is stored as bytes and not produced by encode_text, so a mistake that encode_text
    // and decode_text share, which the round trip above would not notice, shows up here.
    auto bytes = read_file(FIXTURES / "_keydefaults_utf16le_bom.lua").value();
    auto decoded = decode_text(bytes).value();
    EXPECT_EQ(decoded.encoding, TextEncoding::Utf16LeBom);
    EXPECT_EQ(parse_key_table(decoded.text), parse_key_table(fixture("_keydefaults.lua")));
}

TEST(KeyTable, SectionsGroupsAndRows) {
    auto rows = parse_key_table(fixture("_keydefaults.lua"));
    // A key is the scope, a colon and the name, so a row outside the grid table starts with a bare
    // colon. Inside the grid table the section title can change, as with "Second row", while the
    // group stays "grid". An empty value still makes a row, as ":empty" shows. The line numbers
    // matter because the rewriting of key lines works by line.
    struct Case {
        const char* key;
        const char* value;
        const char* section;
        const char* group;
        size_t line;
    } cases[] = {
        {":pause", "Pause", "System Commands", "system", 3},
        {":select_hero", "Tab", "Universal Taskbar", "system", 6},
        {":letter_a", "A", "Plain Old Letters", "letters", 8},
        {":attack", "A", "Space Marine", "space_marines", 10},
        {":cloak", "C", "Tau Empire", "t_tau", 13},
        {":guard", "G", "IG units", "imperial_guard", 15},
        {":ignite", "I", "Igniting", "common", 17},
        {":after_bogus", "B", "Igniting", "common", 22},
        {":wargear", "W", "SP Specific keys", "campaign", 24},
        {":camera", "Space", "Observer mode", "campaign", 26},
        {":build", "B", "Buildings", "common", 28},
        {"grid:AB_key_1", "Q", "Grid keys", "grid", 31},
        {"grid:AB_key_3", "E", "Second row", "grid", 34},
        {":waaagh", "Control+W", "Ork boyz", "orks", 37},
        {":empty", "", "Ork boyz", "orks", 43},
    };
    for (const auto& c : cases) {
        const KeyBinding* row = find_row(rows, c.key);
        ASSERT_NE(row, nullptr) << c.key;
        EXPECT_EQ(row->value, c.value) << c.key;
        EXPECT_EQ(row->default_key, c.value) << c.key;
        EXPECT_EQ(row->section, c.section) << c.key;
        EXPECT_EQ(row->group, c.group) << c.key;
        EXPECT_EQ(row->line, c.line) << c.key;
    }
    // Names in the fixture text or close to it that must not turn into rows, among them one that
    // starts with a digit, one with a hyphen, and the names of the tables themselves.
    for (const char* none : {":2way", ":my-key", ":x", ":y", ":sm", ":bindings", ":grid_keys"})
        EXPECT_EQ(find_row(rows, none), nullptr) << none;
    // The table above names 15 keys and does not list the rest, such as :move with its two rows.
    // The total catches a surplus row that no lookup would reveal.
    EXPECT_EQ(rows.size(), 19u);
    EXPECT_EQ(binding_pairs(rows).at(":move"), "N"); // the later row wins
}

TEST(KeyTable, GridBraceOnSameLineAndCampaignInGrid) {
    auto rows =
        parse_key_table("-- SP Specific\ngrid_keys = {\n  k = \"Q\",\n  { nested = \"N\" },\n}\nz = \"Z\"\n");
    // Two rows mean that the entry in the nested braces was skipped. The "SP Specific" comment
    // stands before the grid table, yet k gets the group "grid". Once the table closes, z falls
    // back to "campaign", so the grid overrides the current group only while it is open.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].scope, "grid");
    EXPECT_EQ(rows[0].group, "grid");
    EXPECT_EQ(binding_key(rows[1]), ":z");
    EXPECT_EQ(rows[1].group, "campaign");
}

TEST(KeyTable, GridSettingLines) {
    // Reading is stricter than writing. Spaces around '=' and before the comma are accepted, but a
    // tab before '=' makes the switch read as off, while set_grid_in_configuration finds such a
    // value and rewrites it in the plain form. Text in a comment or a string does not count as a
    // value, and an absent switch reads as off.
    struct Case {
        const char* text;
        bool on;
    } cases[] = {
        {"{\n setting = \"gridkeys\",\n value = 1,\n}", true},
        {"{\n setting = \"gridkeys\",\r\n value= 1 ,\r\n}", true},
        {"{\n setting = \"gridkeys\",\n value = 0,\n}", false},
        // Another entry's value is not this one's, however near; blank lines inside the entry change nothing.
        {"{\n setting = \"gridkeys\",\n},\n{\n value = 1,\n}", false},
        {"{\n setting = \"gridkeys\",\n\n\n\n value = 1,\n}", true},
        {"{ setting = \"gridkeys\", value = 1 },", true},
        {"{ value = 1, setting = \"gridkeys\" }", true},
        {"{ setting = \"gridkeys\", -- value = 1\n value = 0 }", false},
        {"{ setting = \"gridkeys\", x = \"value = 1\" }", false},
        {"{\n setting = \"gridkeys\",\n value\t= 1,\n}", false},
        {"{\n setting = \"other\",\n value = 1,\n}", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(grid_setting_on(c.text), c.on) << c.text;
}

TEST(KeyState, MissingFolderOrDefaults) {
    EXPECT_EQ(hotkey_state(std::nullopt, {}).error(), "Documents folder not found");
    TempDir empty;
    // The folder exists but has no _keydefaults.lua, which gets a different message from a missing
    // Documents folder. load_hotkeys reports neither case as an error and returns an empty map for
    // both.
    EXPECT_EQ(hotkey_state(empty.path(), {}).error(),
              "the game has not written its key settings yet: start the game once, then come back");
    EXPECT_TRUE(load_hotkeys(empty.path()).empty());
    EXPECT_TRUE(load_hotkeys(std::nullopt).empty());
}

TEST(KeyState, OverridesApplyToEveryRowAndJsonShape) {
    for (auto enc : {TextEncoding::Utf8, TextEncoding::Utf16LeBom, TextEncoding::Utf16Le}) {
        GameSettings game(enc);
        auto state = hotkey_state(game.opt(), {{":move", "K"}}).value();
        EXPECT_FALSE(state["grid"].get<bool>());
        // Stays false although an override is passed in: the flag follows the presence of
        // keydefaults.lua, not the player's choices. The save tests below expect true once that
        // file is written.
        EXPECT_FALSE(state["custom"].get<bool>());
        // The 12 characters are exactly {"bindings": and pin the bindings as the first member of
        // the output.
        EXPECT_EQ(state.dump().substr(0, 12), "{\"bindings\":");
        int moves = 0;
        for (const auto& b : state["bindings"]) {
            EXPECT_EQ(b.size(), 6u);
            EXPECT_FALSE(b.contains("line"));
            if (b["name"] == "move") {
                ++moves;
                EXPECT_EQ(b["value"], "K");
            }
        }
        // The single override has to reach both :move rows of the fixture, or the list would show
        // two different keys for one action.
        EXPECT_EQ(moves, 2);
        auto editable = hotkey_default_entries(state["bindings"]);
        // These four keys belong to the groups system, letters and campaign, whose rows are not
        // offered for change.
        for (const auto& [key, def] : editable)
            EXPECT_TRUE(key != ":pause" && key != ":letter_a" && key != ":wargear" && key != ":camera")
                << key;
        // Fewer than the 19 rows: the rows that are not offered are gone, and the two :move rows
        // share one entry because the result is keyed by name.
        EXPECT_EQ(editable.size(), 13u);
    }
}

TEST(KeyState, LoadHotkeysTakesOnlyChangedKnownRows) {
    GameSettings game;
    // Each line tests one rule. attack differs from its default A and is taken. move equals N, the
    // default of the later :move row, and is left out. only_here has no row in the defaults and is
    // ignored. The grid key is compared under its own scope, so it comes back as grid:AB_key_1.
    write_file_atomic(
        game.dir / "keydefaults.lua",
        "attack = \"X\"\nmove = \"N\"\nonly_here = \"Z\"\ngrid_keys = {\nAB_key_1 = \"F1\"\n}\n")
        .value();
    StringMap expected{{":attack", "X"}, {"grid:AB_key_1", "F1"}};
    EXPECT_EQ(load_hotkeys(game.opt()), expected);
}

TEST(KeyValidation, Table) {
    // A single letter passes in either case, but names and modifiers are case-sensitive, so "f5"
    // and "ctrl+A" fail below. Numbers may have a leading zero as long as the value is in range: 1
    // to 12 after F, 0 to 9 after Numpad. A lone "F" is the letter, not a function key without its
    // number.
    for (const char* ok : {"A", "a", "7", "F1", "F12", "F05", "Numpad0", "Numpad9", "Control+Shift+Alt+K",
                           "MouseMiddle", "NumpadPlus", "F", "Numpad03"})
        EXPECT_TRUE(is_valid_key_text(ok)) << ok;
    for (const char* bad : {"F0", "F13", "f5", "Numpad10", "Numpad", "ctrl+A", "A+", "+A", "A++B", "_", "",
                            "F256", "F+", "Numpad-1", "AB", "F1x"})
        EXPECT_FALSE(is_valid_key_text(bad)) << bad;
    // Two of the three entries are bad, and the message names :b only: checking ends with one
    // error and does not collect them.
    EXPECT_EQ(validate_overrides({{":a", "A"}, {":b", "ctrl+A"}, {":c", "zz"}}).error(),
              ":b: \"ctrl+A\" is not a key the game knows");
}

TEST(KeyWriting, RewriteBindingLine) {
    // Maps a line index to its new key. A line whose index is not in the map, such as 0 here, is
    // returned unchanged. Otherwise the text between the first two quotes is replaced and the rest
    // is kept, including indentation and a trailing comment. With no closing quote the rest of the
    // line is replaced, and with no quote at all the quoted key is appended.
    std::map<size_t, std::string> keys{{1, "K"}};
    EXPECT_EQ(rewrite_binding_line(keys, 0, "a = \"A\""), "a = \"A\"");
    EXPECT_EQ(rewrite_binding_line(keys, 1, "\tattack = \"A\", -- note"), "\tattack = \"K\", -- note");
    EXPECT_EQ(rewrite_binding_line(keys, 1, "x = \"open"), "x = \"K\"");
    EXPECT_EQ(rewrite_binding_line(keys, 1, "no quote"), "no quote\"K\"");
}

TEST(KeyWriting, GridSwitchInConfiguration) {
    std::string with = fixture("configuration.lua");
    std::string on = set_grid_in_configuration(with, 1).value();
    std::string expected = with;
    // The pattern is 10 characters long, so the expected text differs from the fixture in one
    // digit only. This also shows that the fixture starts with the grid off.
    expected.replace(expected.find("value = 0,"), 10, "value = 1,");
    EXPECT_EQ(on, expected);

    std::string without = fixture("configuration_nogrid.lua");
    std::string added = set_grid_in_configuration(without, 0).value();
    // Without a gridkeys entry a whole one is inserted just before the last '}', even when the
    // grid is to be off, and the text on both sides stays as it was. The inserted lines use the
    // file's own line ending, as the CRLF case below shows.
    size_t last = without.rfind('}');
    EXPECT_EQ(added, without.substr(0, last) +
                         "\t \n\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 0,\n\t},\n" +
                         without.substr(last));
    std::string crlf = "S = {\r\n}\r\n";
    EXPECT_EQ(set_grid_in_configuration(crlf, 1).value(),
              "S = {\r\n\t \r\n\t{\r\n\t\tsetting = \"gridkeys\",\r\n\t\tvalue = 1,\r\n\t},\r\n}\r\n");

    // There is no closing brace, so no place to insert an entry. The brace inside a string further
    // down gives the same answer.
    EXPECT_EQ(set_grid_in_configuration("x = 1", 1).error(), "configuration.lua is not what we expect");
    EXPECT_EQ(set_grid_in_configuration("{ \"gridkeys\" }", 1).error(),
              "configuration.lua: gridkeys has no value");
    // The name itself is no value of the switch, and is never written over.
    EXPECT_EQ(set_grid_in_configuration("{ value = \"gridkeys\" }", 1).error(),
              "configuration.lua: gridkeys has no value");
    // A new entry goes before the table's own last '}', not one in a comment or a string after it.
    const std::string commented = "S = {\n}\n-- the end }\n";
    const std::string with_entry = set_grid_in_configuration(commented, GRID_ON).value();
    EXPECT_EQ(with_entry,
              "S = {\n\t \n\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 1,\n\t},\n}\n-- the end }\n");
    EXPECT_TRUE(grid_setting_on(with_entry));
    EXPECT_EQ(set_grid_in_configuration("x = \"}\"", 1).error(), "configuration.lua is not what we expect");
    // A value without its ',' ends at the line break: nothing after it is lost.
    EXPECT_EQ(set_grid_in_configuration("{\"gridkeys\",\nvalue = 0\n},\n{\"x\", value = 3,}", 1).value(),
              "{\"gridkeys\",\nvalue = 1\n},\n{\"x\", value = 3,}");
}

// The switch is read and written inside the gridkeys entry only, whatever layout the file has (a hand
// edit, another tool): every byte outside that entry stays, and what is written reads back.
TEST(KeyWriting, GridSwitchStaysInsideItsEntryWhateverTheLayout) {
    // Both neighbours have a value of their own, 1 before the entry and 5 after it. A search that
    // left the gridkeys entry would read or overwrite one of them, and the comparison of the whole
    // file would show it.
    const std::string head = "Setting =\n{\n\t{\n\t\tsetting = \"fullscreen\",\n\t\tvalue = 1,\n\t},\n";
    const std::string sound = "\t{\n\t\tsetting = \"sound\",\n\t\tvalue = 5,\n\t},\n}\n";
    // Puts '\r' before each '\n'. The insertion moves the '\n' to at + 1, so the search goes on
    // from at + 2. A step of 1 would find the same '\n' again and never end. For "a\nb", at is 1,
    // the string becomes "a\r\nb" and the search resumes at 3, on the 'b'.
    const auto crlf = [](std::string s) {
        for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2)
            s.insert(at, 1, '\r');
        return s;
    };
    // A rewritten value always takes the form "value = N", so the packed "value=0" changes its
    // spacing even when the number stays the same. A table as the value is replaced as a whole,
    // together with the comment in it. In the case without commas, the last two characters of
    // sound are cut off and the closing brace of the outer table moves to the tail.
    struct Case {
        const char* name;
        std::string before, entry, tail;
        std::string off, on; // the entry as written with the grid off and on
    } cases[] = {
        {"the game's", head, "\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 0,\n\t},\n", sound,
         "\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 0,\n\t},\n",
         "\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 1,\n\t},\n"},
        {"CRLF", crlf(head), crlf("\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 1,\n\t},\n"), crlf(sound),
         crlf("\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 0,\n\t},\n"),
         crlf("\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 1,\n\t},\n")},
        {"value first", head, "\t{\n\t\tvalue = 0,\n\t\tsetting = \"gridkeys\",\n\t},\n", sound,
         "\t{\n\t\tvalue = 0,\n\t\tsetting = \"gridkeys\",\n\t},\n",
         "\t{\n\t\tvalue = 1,\n\t\tsetting = \"gridkeys\",\n\t},\n"},
        {"one line", head, "\t{ setting = \"gridkeys\", value = 1 },\n", sound,
         "\t{ setting = \"gridkeys\", value = 0 },\n", "\t{ setting = \"gridkeys\", value = 1 },\n"},
        {"one line, packed, value first", head, "{value=0;setting=\"gridkeys\"}",
         "{setting=\"sound\",value=5}", "{value = 0;setting=\"gridkeys\"}",
         "{value = 1;setting=\"gridkeys\"}"},
        {"last entry without commas", head + sound.substr(0, sound.size() - 2),
         "\t{\n\t\tsetting = \"gridkeys\"\n\t\tvalue = 0\n\t}", "\n}\n",
         "\t{\n\t\tsetting = \"gridkeys\"\n\t\tvalue = 0\n\t}",
         "\t{\n\t\tsetting = \"gridkeys\"\n\t\tvalue = 1\n\t}"},
        {"comments, a tab and braces in strings", head,
         "\t{ -- value = 9, }\n\t\tsetting = \"gridkeys\", note = \"}value = 2\",\n\t\tvalue\t= 0 -- "
         "kept\n\t},\n",
         sound,
         "\t{ -- value = 9, }\n\t\tsetting = \"gridkeys\", note = \"}value = 2\",\n\t\tvalue = 0 -- "
         "kept\n\t},\n",
         "\t{ -- value = 9, }\n\t\tsetting = \"gridkeys\", note = \"}value = 2\",\n\t\tvalue = 1 -- "
         "kept\n\t},\n"},
        {"a table as the value, a comment in it", head,
         "\t{ setting = \"gridkeys\", value = { 0, -- one }\n\t\t} },\n", sound,
         "\t{ setting = \"gridkeys\", value = 0 },\n", "\t{ setting = \"gridkeys\", value = 1 },\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.before + c.entry + c.tail;
        for (std::uint8_t mode : {GRID_OFF, GRID_ON}) {
            const auto written = set_grid_in_configuration(file, mode);
            ASSERT_TRUE(written) << written.error();
            EXPECT_EQ(*written, c.before + (mode == GRID_ON ? c.on : c.off) + c.tail);
            EXPECT_EQ(grid_setting_on(*written), mode == GRID_ON);
            // Writing the same mode again has to change nothing, or the file would drift a little
            // with each save.
            EXPECT_EQ(set_grid_in_configuration(*written, mode).value(), *written);
        }
    }

    // An entry with no value of its own: the save is refused, naming the file, and nothing changes
    // (the next entry's value is never taken for it).
    GameSettings game;
    const std::string no_value = head + "\t{\n\t\tsetting = \"gridkeys\",\n\t},\n" + sound;
    write_file_atomic(game.dir / "configuration.lua", no_value).value();
    // "old" is a marker rather than a key table. If it survives, the bad configuration.lua was
    // noticed before keydefaults.lua was replaced.
    write_file_atomic(game.dir / "keydefaults.lua", "old").value();
    EXPECT_FALSE(grid_setting_on(no_value));
    for (std::uint8_t mode : {GRID_OFF, GRID_ON}) {
        EXPECT_EQ(save_hotkeys(game.opt(), {{":attack", "E"}}, mode).error(),
                  "configuration.lua: gridkeys has no value");
        EXPECT_EQ(read_file(game.dir / "configuration.lua").value(), no_value);
        EXPECT_EQ(read_file(game.dir / "keydefaults.lua").value(), "old");
    }
}

TEST(KeyWriting, ActiveFileKeepsLineEndingsAndAddsFinalBreak) {
    // The last line has no line break and gets one, while the comment after the changed key stays.
    // The CRLF text below gets CRLF in the added header too, and its override for :zzz, which has
    // no row, is dropped without an error.
    std::string lf = build_active_key_file("a = \"A\", -- x\nb = \"B\"", {{":a", "K"}});
    EXPECT_EQ(lf,
              "-- Written by Vorna Launcher from _keydefaults.lua + your changes in the launcher. Edit them "
              "there:\n-- the launcher rebuilds this file after game patches.\na = \"K\", -- x\nb = \"B\"\n");
    std::string crlf = build_active_key_file("a = \"A\"\r\nb = \"B\"\r\n", {{":b", "F1"}, {":zzz", "Q"}});
    EXPECT_EQ(
        crlf,
        "-- Written by Vorna Launcher from _keydefaults.lua + your changes in the launcher. Edit them "
        "there:\r\n-- the launcher rebuilds this file after game patches.\r\na = \"A\"\r\nb = \"F1\"\r\n");
}

TEST(KeyWriting, SaveWritesBothFilesInTheirEncodings) {
    for (auto enc : {TextEncoding::Utf8, TextEncoding::Utf16LeBom, TextEncoding::Utf16Le}) {
        GameSettings game(enc);
        ASSERT_TRUE(save_hotkeys(game.opt(), {{":move", "Control+M"}, {"grid:AB_key_1", "F1"}}, GRID_ON));
        auto active = decode_text(read_file(game.dir / "keydefaults.lua").value()).value();
        // The new file takes its encoding from _keydefaults.lua. It did not exist before the save,
        // so it had none of its own.
        EXPECT_EQ(active.encoding, enc);
        auto rows = parse_key_table(active.text);
        EXPECT_EQ(find_row(rows, ":move")->value, "Control+M");
        // The second :move row is changed along with the first. If only one were rewritten, the
        // two would contradict each other.
        EXPECT_EQ(find_row(rows, ":move", 1)->value, "Control+M");
        EXPECT_EQ(find_row(rows, "grid:AB_key_1")->value, "F1");
        EXPECT_EQ(find_row(rows, ":attack")->value, "A");
        auto configuration = decode_text(read_file(game.dir / "configuration.lua").value()).value();
        EXPECT_EQ(configuration.encoding, enc);
        EXPECT_TRUE(grid_setting_on(configuration.text));
        EXPECT_TRUE(hotkey_state(game.opt(), {}).value()["custom"].get<bool>());
        // No temporary sibling is left behind.
        size_t files = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(game.dir))
            ++files;
        // The three are _keydefaults.lua, configuration.lua and the new keydefaults.lua.
        EXPECT_EQ(files, 3u);
    }
}

TEST(KeyWriting, SaveFailures) {
    EXPECT_EQ(save_hotkeys(std::nullopt, {}, GRID_KEEP).error(), "Documents folder not found");
    GameSettings game(TextEncoding::Utf8, /*with_configuration=*/false);
    // Setting the switch needs an existing configuration.lua: the save does not create one, and
    // the error names the file. With GRID_KEEP below, the same missing file is not what gets
    // reported.
    EXPECT_EQ(save_hotkeys(game.opt(), {}, GRID_ON).error(), "configuration.lua: No such file or directory");
    fs::remove(game.dir / "_keydefaults.lua");
    EXPECT_EQ(save_hotkeys(game.opt(), {{":a", "A"}}, GRID_KEEP).error(),
              "the game has not written its key settings yet: start the game once, then come back");
}

// save_hotkeys writes what the settings hold, whatever key names they use (the game's own file may
// use names the launcher does not offer); only a text that would break the file's row is refused.
TEST(KeyWriting, AKeyTextThatWouldBreakTheRowChangesNoFile) {
    GameSettings game;
    const std::string configuration_before = read_file(game.dir / "configuration.lua").value();
    write_file_atomic(game.dir / "keydefaults.lua", "old").value();
    for (const char* text : {"A\"B", "A\nB", "A\rB"}) {
        // GRID_ON is passed on purpose. The key text has to be refused before the switch is
        // written, or configuration.lua would change although the save failed.
        EXPECT_EQ(save_hotkeys(game.opt(), {{":attack", text}}, GRID_ON).error(),
                  ":attack: \"" + std::string(text) + "\" is not a key the game knows");
        EXPECT_EQ(read_file(game.dir / "configuration.lua").value(), configuration_before);
        EXPECT_EQ(read_file(game.dir / "keydefaults.lua").value(), "old");
    }
    ASSERT_TRUE(save_hotkeys(game.opt(), {{":attack", "MouseWheelUp"}}, GRID_KEEP));
    EXPECT_EQ(find_row(parse_key_table(utf8_of(game.dir / "keydefaults.lua")), ":attack")->value,
              "MouseWheelUp");
}

// A save that fails on the way leaves both key files as they were and no temporary behind.
TEST(KeySave, AFailureOnTheWayChangesNeitherFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare; // the settings folder
        // Without a value the case runs with no limit on file size.
        std::optional<rlim_t> room;                   // bytes a file may take
        std::string error_start;
    } cases[] = {
        {"room for configuration.lua's copy only",
         [](const fs::path& dir) { write_file_atomic(dir / "keydefaults.lua", "guard = \"H\"\n").value(); },
         400, "keydefaults.lua: " + system_error_text(EFBIG)},
        {"keydefaults.lua's place taken by a folder",
         [](const fs::path& dir) {
             // A file cannot be moved over a folder. The file inside lets the later comparison
             // show that the folder's contents survive as well.
             fs::create_directories(dir / "keydefaults.lua");
             write_file_atomic(dir / "keydefaults.lua" / "inside", "x").value();
         },
         std::nullopt, "keydefaults.lua: " + system_error_text(EISDIR)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GameSettings game;
        c.prepare(game.dir);
        // Takes a snapshot of the settings folder, from relative path to content, with a marker
        // for folders. Comparing two snapshots finds changed files as well as leftovers, since a
        // forgotten temporary would be an extra entry.
        const auto before = [&] {
            std::map<std::string, std::string> files;
            for (const auto& e : fs::recursive_directory_iterator(game.dir))
                files[e.path().lexically_relative(game.dir).string()] =
                    e.is_regular_file() ? read_file(e.path()).value() : "<folder>";
            return files;
        };
        const auto files_before = before();
        // The two header lines of the new file take at least 155 bytes, and the changed keys swap
        // one letter for another. If the defaults plus 150 exceed the limit of 400, the new file
        // does too.
        ASSERT_GT(files_before.at("_keydefaults.lua").size() + 150, 400u) << "the new key file must not fit";
        StringMap saved;
        // The limit object lives only inside this lambda and is gone before the checks below run,
        // so it covers the save and nothing after it.
        auto answer = [&] {
            std::optional<FileSizeLimit> full;
            if (c.room) full.emplace(*c.room);
            return hotkeys_save(game.opt(), saved, {{":attack", "E"}}, true);
        }();
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with(c.error_start)) << answer.error();
        EXPECT_EQ(before(), files_before);
        // The player's choices may be stored only after the files are in place, otherwise the
        // settings would claim keys the game does not have.
        EXPECT_TRUE(saved.empty());
    }
}

// The game writes a key file after the save read it and before the save's files are in place: the
// save reads it again and puts the player's changes into what the game wrote.
TEST(KeySave, AChangeTheGameMadeMeanwhileIsKept) {
    // The value 7 for sound marks this text as the game's version, so the result shows which
    // version the save worked from.
    const std::string game_configuration =
        "Setting =\n{\n\t{\n\t\tsetting = \"gridkeys\",\n\t\tvalue = 0,\n\t},\n\t{\n\t\tsetting = "
        "\"sound\",\n\t\tvalue = 7,\n\t},\n}\n";
    struct Case {
        const char* name;
        const char* file;
        std::string game_text;
    } cases[] = {
        {"configuration.lua", "configuration.lua", game_configuration},
        {"keydefaults.lua", "keydefaults.lua", "guard = \"H\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GameSettings game;
        int calls = 0;
        // Only the first call writes, which imitates a game that interferes once. The second
        // attempt then finds the files stable and can finish.
        set_key_save_hook_for_tests([&] {
            if (calls++ == 0) write_file_atomic(game.dir / c.file, c.game_text).value();
        });
        StringMap saved;
        auto answer = hotkeys_save(game.opt(), saved, {{":attack", "E"}}, true);
        // Cleared before the first ASSERT, which may leave the test early. The hook refers to
        // local variables of this loop pass and must not be called once they are gone.
        set_key_save_hook_for_tests({});
        ASSERT_TRUE(answer) << answer.error();
        // A second call proves that the save started over after noticing the change.
        EXPECT_GE(calls, 2);
        const std::string configuration = utf8_of(game.dir / "configuration.lua");
        EXPECT_TRUE(grid_setting_on(configuration));
        auto rows = parse_key_table(utf8_of(game.dir / "keydefaults.lua"));
        EXPECT_EQ(find_row(rows, ":attack")->value, "E");
        // Compared as string_view because == on two char pointers would compare addresses.
        if (std::string_view(c.file) == "configuration.lua") {
            EXPECT_EQ(configuration, set_grid_in_configuration(game_configuration, GRID_ON).value());
        } else {
            EXPECT_EQ(find_row(rows, ":guard")->value, "H");
            // The binding the game wrote during the save also becomes part of the saved choices,
            // next to the player's own.
            EXPECT_EQ(saved, (StringMap{{":attack", "E"}, {":guard", "H"}}));
        }
    }
}

// A game that keeps writing the file while the launcher saves: the save is refused with a text that
// says so, and what the game wrote stays.
TEST(KeySave, AFileTheGameKeepsChangingIsRefused) {
    GameSettings game;
    write_file_atomic(game.dir / "keydefaults.lua", "guard = \"H\"\n").value();
    std::string last;
    set_key_save_hook_for_tests([&] {
        // The added line makes the file differ at each attempt, so trying again never helps and
        // the save has to give up. last holds the newest text written by the hook, which must be
        // the one left on disk.
        last = read_file(game.dir / "configuration.lua").value() + "-- again\n";
        write_file_atomic(game.dir / "configuration.lua", last).value();
    });
    StringMap saved;
    auto answer = hotkeys_save(game.opt(), saved, {{":attack", "E"}}, true);
    set_key_save_hook_for_tests({});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "configuration.lua: the game changed this file while the launcher was saving it; "
              "close the game and save again");
    EXPECT_EQ(read_file(game.dir / "configuration.lua").value(), last);
    EXPECT_EQ(read_file(game.dir / "keydefaults.lua").value(), "guard = \"H\"\n");
    EXPECT_TRUE(saved.empty());
}

TEST(KeyCommands, SaveMergesGameChangesDropsDefaultsAndIgnoresUnoffered) {
    GameSettings game;
    write_file_atomic(game.dir / "keydefaults.lua", "guard = \"H\"\n").value();
    // The starting choice X for :attack is replaced by A, which is the default, so the entry
    // disappears instead of being stored as A. :guard is not among the changes and comes from the
    // keydefaults.lua written above.
    StringMap saved{{":attack", "X"}};
    StringMap changes{{":attack", "A"},  // back to the default: the choice goes
                      {":move", "K"},    // a new choice
                      {":pause", "P"},   // a system row: not offered
                      {":nothing", "Q"}, // no such row
                      {":wargear", "Q"}};
    auto state = hotkeys_save(game.opt(), saved, changes, true).value();
    StringMap expected{{":guard", "H"}, {":move", "K"}};
    EXPECT_EQ(saved, expected);
    EXPECT_TRUE(state["grid"].get<bool>());
    EXPECT_TRUE(state["custom"].get<bool>());
    auto rows = parse_key_table(utf8_of(game.dir / "keydefaults.lua"));
    EXPECT_EQ(find_row(rows, ":guard")->value, "H");
    EXPECT_EQ(find_row(rows, ":pause")->value, "Pause");
    EXPECT_EQ(find_row(rows, ":attack")->value, "A");
}

TEST(KeyCommands, InvalidKeyChangesNeitherSettingsNorFiles) {
    GameSettings game;
    write_file_atomic(game.dir / "keydefaults.lua", "guard = \"H\"\n").value();
    const std::string configuration_before = read_file(game.dir / "configuration.lua").value();
    StringMap saved{{":attack", "X"}};
    // One bad key refuses the whole batch: the valid choice for :cloak is not stored either, and
    // the game's own :guard is not merged into saved.
    auto answer = hotkeys_save(game.opt(), saved, {{":move", "Ctrl+M"}, {":cloak", "V"}}, true);
    EXPECT_EQ(answer.error(), ":move: \"Ctrl+M\" is not a key the game knows");
    EXPECT_EQ(saved, (StringMap{{":attack", "X"}}));
    EXPECT_EQ(read_file(game.dir / "configuration.lua").value(), configuration_before);
    EXPECT_EQ(read_file(game.dir / "keydefaults.lua").value(), "guard = \"H\"\n");
}

// Only what the player changes in the launcher is checked: a key name in the game's own file that the
// launcher does not offer is carried over as it is, by the save and by the rebuild at game start.
TEST(KeyCommands, AKeyNameOnlyTheGameUsesIsCarriedOver) {
    GameSettings game;
    write_file_atomic(game.dir / "keydefaults.lua", "cloak = \"MouseWheelUp\"\n").value();
    StringMap saved;
    auto answer = hotkeys_save(game.opt(), saved, {{":guard", "H"}}, false);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(saved, (StringMap{{":cloak", "MouseWheelUp"}, {":guard", "H"}}));
    auto rows = parse_key_table(utf8_of(game.dir / "keydefaults.lua"));
    EXPECT_EQ(find_row(rows, ":cloak")->value, "MouseWheelUp");
    EXPECT_EQ(find_row(rows, ":guard")->value, "H");
    // With the active file gone, the next save can take the :cloak key only from saved, which is
    // the situation of a rebuild.
    fs::remove(game.dir / "keydefaults.lua");
    ASSERT_TRUE(save_hotkeys(game.opt(), saved, GRID_KEEP));
    EXPECT_EQ(find_row(parse_key_table(utf8_of(game.dir / "keydefaults.lua")), ":cloak")->value,
              "MouseWheelUp");
    // The player's own choice of that name is refused, and nothing changes.
    auto refused = hotkeys_save(game.opt(), saved, {{":guard", "MouseWheelUp"}}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ":guard: \"MouseWheelUp\" is not a key the game knows");
    EXPECT_EQ(saved, (StringMap{{":cloak", "MouseWheelUp"}, {":guard", "H"}}));
}

TEST(KeyCommands, GetMergesSavedOverGameChanges) {
    GameSettings game;
    // :attack has three candidates: the default A, Y in the game's file and X in the saved
    // choices, and the saved one wins. :guard has no saved choice, so the game's H is shown
    // instead of the default G.
    write_file_atomic(game.dir / "keydefaults.lua", "guard = \"H\"\nattack = \"Y\"\n").value();
    auto state = hotkeys_get(game.opt(), {{":attack", "X"}}).value();
    std::map<std::string, std::string> values;
    for (const auto& b : state["bindings"])
        values[b["scope"].get<std::string>() + ":" + b["name"].get<std::string>()] = b["value"];
    EXPECT_EQ(values[":attack"], "X");
    EXPECT_EQ(values[":guard"], "H");
    EXPECT_TRUE(state["custom"].get<bool>());
}

TEST(KeyCommands, ResetDeletesActiveFileThenClearsChoices) {
    GameSettings game;
    StringMap saved{{":attack", "X"}};
    ASSERT_TRUE(hotkeys_save(game.opt(), saved, {{":move", "K"}}, false));
    ASSERT_TRUE(fs::exists(game.dir / "keydefaults.lua"));
    const std::string configuration_before = read_file(game.dir / "configuration.lua").value();
    // Reset removes the active file and empties the map, including the X that was there before the
    // save. The grid switch in configuration.lua is left alone.
    auto state = hotkeys_reset(game.opt(), saved).value();
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(fs::exists(game.dir / "keydefaults.lua"));
    EXPECT_FALSE(state["custom"].get<bool>());
    EXPECT_EQ(read_file(game.dir / "configuration.lua").value(), configuration_before);
    // Again, with nothing to delete.
    EXPECT_TRUE(hotkeys_reset(game.opt(), saved));
    // Without a settings folder nothing changes.
    StringMap kept{{":a", "A"}};
    // The error comes before the map is cleared, so the choices are still there for a later
    // attempt.
    EXPECT_EQ(hotkeys_reset(std::nullopt, kept).error(), "Documents folder not found");
    EXPECT_EQ(kept.size(), 1u);
}

TEST(KeyCommands, SaveFailureWhenDefaultsMissingKeepsSettings) {
    TempDir documents;
    // The folder is created but stays empty, as if the game had never been started. The save then
    // has no defaults to compare with, and saved must keep A instead of taking the requested B.
    auto dir = game_settings_dir(documents.path());
    fs::create_directories(*dir);
    StringMap saved{{":a", "A"}};
    EXPECT_EQ(hotkeys_save(dir, saved, {{":a", "B"}}, true).error(),
              "the game has not written its key settings yet: start the game once, then come back");
    EXPECT_EQ(saved, (StringMap{{":a", "A"}}));
}
