/*
 * Checks how a component's options and saved settings become values in ini files under the game
 * folder, and how the game folder itself is found and remembered. The helpers build options that
 * share one section and key, so the expected files differ only in value and line ends.
 * write_ini_options consults the state record that installed() writes, so a test has to record the
 * component before it writes options. Failures come back as a list of texts while the remaining
 * files are still written, and the tests check both that list and the files on disk.
 */
#include "fake_steam.hpp"
#include "file_size_limit.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/ini_options.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using namespace vorna;

namespace {
ComponentOption option(std::string id, std::string ini, std::string on = "", std::string off = "",
                       bool def = false) {
    ComponentOption o;
    o.id = std::move(id);
    o.ini = std::move(ini);
    o.section = "Main";
    o.key = "value";
    o.on = std::move(on);
    o.off = std::move(off);
    o.default_ = def;
    return o;
}
// The fixed id "pick" becomes the second half of the settings key, as in "zelgo.pick" below.
ComponentOption pick_option(std::vector<std::string> values, std::string default_value) {
    ComponentOption o = option("pick", "p.ini");
    for (auto& v : values)
        o.choices.push_back(OptionChoice{v, {}});
    o.default_value = std::move(default_value);
    return o;
}
// ASSERT_TRUE needs a void function, and on failure it leaves only this helper, not the calling
// test. An empty version writes a record that does not count as installed.
void installed(const fs::path& game, const std::string& id, const std::string& version) {
    State s;
    s.version = version;
    ASSERT_TRUE(write_state_file(component_state_location(game.string(), id), s));
}
} // namespace

// Empty texts fall back to "1" for on and "0" for off. With choices the switch has no say: the
// pick counts if it is offered, then the default if it is offered, then the first choice, so pick
// "z" among a, b, c with default "q" gives "a".
TEST(ResolveOptionValue, Table) {
    struct Case {
        const char* name;
        ComponentOption o;
        bool on;
        std::optional<std::string> pick;
        const char* want;
    } cases[] = {
        {"on text", option("a", "x", "yes", ""), true, std::nullopt, "yes"},
        {"empty off", option("a", "x", "yes", ""), false, std::nullopt, "0"},
        {"both empty on", option("a", "x"), true, std::nullopt, "1"},
        {"both empty off", option("a", "x"), false, std::nullopt, "0"},
        {"pick offered", pick_option({"a", "b", "c"}, "c"), false, "b", "b"},
        {"pick gone, default offered", pick_option({"a", "b", "c"}, "c"), false, "z", "c"},
        {"pick gone, default not offered", pick_option({"a", "b", "c"}, "q"), true, "z", "a"},
        {"no pick, empty default", pick_option({"a", "b"}, ""), true, std::nullopt, "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_option_value(c.o, c.on, c.pick), c.want) << c.name;
}

TEST(WriteIniOptions, InstalledAddOnsOnlySafePathsOnly) {
    TempDir dir;
    const fs::path g = dir.path() / "game";
    fs::create_directories(g / "VORNA_DLLS");
    Component a;
    a.id = "zelgo";
    // settings is filled as well, and then options is not used, so ignored.ini must not appear.
    a.options = {option("ignored", "Vorna_DLLs/ignored.ini")};
    a.settings = {option("on", "Vorna_DLLs/Zelgo.ini", "yes", "", true),
                  pick_option({"x", "y"}, "y"),
                  option("bad1", "../escape.ini"),
                  option("bad2", "/etc/escape.ini"),
                  option("bad3", "C:\\x.ini"),
                  option("bad4", ""),
                  option("sub", "Vorna_DLLs\\sub\\deep.ini")};
    Component b;
    b.id = "notinstalled";
    b.options = {option("o", "b.ini", "", "", true)};
    installed(g, "zelgo", "1.0");
    installed(g, "notinstalled", "");

    Settings s;
    // Keys are component id, dot, option id. This false beats the option's default of true, and
    // "x" below beats the default "y".
    s.comp_options["zelgo.on"] = false;
    s.comp_values["zelgo.pick"] = "x";
    write_ini_options(g, {a, b}, s);

    // Found in the existing folder spelled in other letter case.
    EXPECT_EQ(read_file(g / "VORNA_DLLS" / "Zelgo.ini").value(), "[Main]\r\nvalue=0\r\n");
    EXPECT_EQ(read_file(g / "p.ini").value(), "[Main]\r\nvalue=x\r\n");
    EXPECT_EQ(read_file(g / "VORNA_DLLS" / "sub" / "deep.ini").value(), "[Main]\r\nvalue=0\r\n");
    EXPECT_FALSE(fs::exists(g / "VORNA_DLLS" / "ignored.ini"));
    EXPECT_FALSE(fs::exists(g / "b.ini"));
    // "../escape.ini" taken from the game folder would land here, one level above it.
    EXPECT_FALSE(fs::exists(dir.path() / "escape.ini"));
}

TEST(WriteIniOptions, UnreadableFileLeftAndOthersWritten) {
    TempDir dir;
    const fs::path& g = dir.path();
    Component a;
    a.id = "c";
    a.options = {option("one", "bad.ini"), option("two", "good.ini")};
    installed(g, "c", "1");
    // The byte 0xfe never occurs in UTF-8.
    write_file_atomic(g / "bad.ini", "[Main]\nvalue=\xfe\n").value();
    EXPECT_EQ(write_ini_options(g, {a}, Settings{}),
              (std::vector<std::string>{(g / "bad.ini").string() + ": not UTF-8 text"}));
    EXPECT_EQ(read_file(g / "bad.ini").value(), "[Main]\nvalue=\xfe\n");
    EXPECT_EQ(read_file(g / "good.ini").value(), "[Main]\r\nvalue=0\r\n");
}

// An option that cannot be written is answered with its file named (the others are still written):
// a full disk, a folder that cannot be made, a file in the way.
TEST(WriteIniOptions, EveryFailureIsAnsweredWithTheFileNamed) {
    TempDir dir;
    const fs::path& g = dir.path();
    Component a;
    a.id = "c";
    a.options = {option("full", "full.ini"), option("nofolder", "blocked/x.ini"),
                 option("folder", "folder.ini")};
    installed(g, "c", "1");
    write_file_atomic(g / "full.ini", "[Main]\nvalue=1\n").value();
    write_file_atomic(g / "blocked", "a file where the folder goes").value();
    fs::create_directories(g / "folder.ini");
    std::vector<std::string> problems;
    {
        // The cap holds only to the end of this block; the second call below needs it lifted so
        // that full.ini can be written.
        FileSizeLimit full(4);
        problems = write_ini_options(g, {a}, Settings{});
    }
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], (g / "full.ini").string() + ": " + system_error_text(EFBIG));
    EXPECT_TRUE(problems[1].starts_with((g / "blocked").string())) << problems[1];
    EXPECT_TRUE(problems[2].starts_with((g / "folder.ini").string())) << problems[2];
    EXPECT_EQ(read_file(g / "full.ini").value(), "[Main]\nvalue=1\n");
    EXPECT_EQ(write_ini_options(g, {a}, Settings{}).size(), 2u);
    // An existing file keeps its LF line ends, while the newly made files above get CRLF.
    EXPECT_EQ(read_file(g / "full.ini").value(), "[Main]\nvalue=0\n");
}

TEST(ResolveGameDir, SavesFoundFolderKeepsStaleOne) {
    FakeHome h;
    fs::path share = h.steam_root(".local/share/Steam");
    GameInfo info = default_game_info();
    Settings s;
    s.game_dir = h.root() / "stale";
    // Nothing found: the saved folder stays.
    EXPECT_FALSE(resolve_game_dir(s, info, h.root() / "data"));
    EXPECT_EQ(s.game_dir.value(), h.root() / "stale");
    fs::path g = h.game_in(share);
    auto found = resolve_game_dir(s, info, h.root() / "data");
    ASSERT_TRUE(found);
    EXPECT_EQ(s.game_dir.value(), *found);
    EXPECT_EQ(*found, fs::canonical(g));
    // A catalogue marker that could leave the folder is refused.
    info.marker = "../DOW2.exe";
    // The game from above is still in place and these settings start empty, so the marker alone
    // causes the refusal.
    Settings t;
    EXPECT_FALSE(resolve_game_dir(t, info, h.root() / "data"));
    EXPECT_FALSE(t.game_dir);
}
