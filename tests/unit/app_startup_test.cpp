// Start-up from the data folder, the status snapshot, the close handler and the task pool.
#include "app_context.hpp"
#include "assets.hpp"
#include "commands.hpp"
#include "memory_shell.hpp"
#include "reach.hpp"
#include "release_news.hpp"
#include "startup.hpp"
#include "status.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/state.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace vorna {
// Declared outside the unnamed namespace below, because in there it would name a different
// function local to this translation unit and the link would fail. The one table serves both the
// window context test and the asset lookup tests.
const AssetTable& shell_test_page_assets();

namespace {

// ASSERT_TRUE returns from the function it stands in, so a failed write ends this helper and marks
// the test as failed, but the caller still runs on. It also forces the return type to stay void.
void put(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(write_file_atomic(p, text));
}

// Gives full paths at every depth, sorted because directory iteration has no fixed order and
// callers compare whole vectors. It covers names alone, so a test that cares about a file's bytes
// has to read them itself.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Start-up never looks at the machine's processes here: other tests start processes named like the game.
bool no_game() {
    return false;
}

TEST(Startup, NoFilesGivesDefaultsAndWritesNothing) {
    TempDir dir;
    auto st = read_startup_state(dir.path(), no_game);
    EXPECT_EQ(st.settings, Settings{});
    EXPECT_FALSE(st.config.has_value());
    EXPECT_TRUE(st.release_news.empty());
    // Reading must not create anything either, not even a settings file holding the defaults.
    EXPECT_TRUE(listing(dir.path()).empty());
}

// Broken files give defaults and stay as they were; a settings.json that holds no settings record is kept
// aside whole at once (before any save could replace it), and the status names where.
TEST(Startup, BrokenFilesGiveDefaultsAndStayUnchanged) {
    TempDir dir;
    // Two complete objects in a row. The first, {"lang":"de"}, is 13 characters long, so the
    // surplus text starts at column 14, which is the position the notice at the end of this test
    // quotes.
    put(dir.path() / "settings.json", "{\"lang\":\"de\"}{\"lang\":\"fr\"}");
    put(dir.path() / "launcher.json", "{\"schema\":1}");
    // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so the signature is unreadable as text
    // and the configuration has to stay empty.
    put(dir.path() / "launcher.json.sig", "\xff\xfe not text");
    put(dir.path() / "news.json", "{\"not\":\"a list\"}");
    auto before = listing(dir.path());
    auto st = read_startup_state(dir.path(), no_game);
    EXPECT_EQ(st.settings, Settings{});
    EXPECT_FALSE(st.config.has_value());
    EXPECT_TRUE(st.release_news.empty());
    // Turns the listing taken before the start into the expected one: settings.json is the one
    // entry that changes its name, and the launcher and news files must still be there under
    // theirs.
    std::replace(before.begin(), before.end(), (dir.path() / "settings.json").string(),
                 (dir.path() / "settings.json.bad").string());
    // A renamed entry may belong at another place, and listing() returns sorted paths, so the
    // expected list has to be sorted again before the two are compared.
    std::sort(before.begin(), before.end());
    EXPECT_EQ(listing(dir.path()), before);
    // The listing compared names; this checks that the file set aside still holds both objects
    // byte for byte.
    EXPECT_EQ(*read_file(dir.path() / "settings.json.bad"), "{\"lang\":\"de\"}{\"lang\":\"fr\"}");
    EXPECT_EQ(settings_file_notice(dir.path()),
              (dir.path() / "settings.json").string() +
                  " could not be read (trailing characters at line 1 column 14): the launcher starts with "
                  "default settings and keeps the file as " +
                  (dir.path() / "settings.json.bad").string());
}

struct NewsCase {
    const char* text;
    size_t items;
};
// GoogleTest finds this overload through the namespace of NewsCase and uses it to show the
// parameter in its output, so it has to stay in the same namespace as the type.
void PrintTo(const NewsCase& c, std::ostream* os) {
    *os << c.text;
}
class NewsFile : public ::testing::TestWithParam<NewsCase> {};
TEST_P(NewsFile, Reads) {
    TempDir dir;
    put(dir.path() / "news.json", GetParam().text);
    EXPECT_EQ(load_news_file(dir.path()).size(), GetParam().items) << GetParam().text;
}
// Elements count whatever their type, so an object, a number and a string give 3, and white space
// after the list is accepted. Another top-level type, a second value after the list, a list cut
// short and an empty file all give 0, with no partial result.
INSTANTIATE_TEST_SUITE_P(Startup, NewsFile,
                         ::testing::Values(NewsCase{"[]", 0}, NewsCase{"[{\"a\":1},2,\"x\"]\n  ", 3},
                                           NewsCase{"{}", 0}, NewsCase{"[1] [2]", 0}, NewsCase{"[1", 0},
                                           NewsCase{"", 0}));

TEST(Startup, NewsDeeperThanTheLimitIsRefused) {
    TempDir dir;
    // The brackets balance, so this is well-formed JSON and its depth is what gets it refused.
    // Read without a depth limit it would be a list of one element, not an empty one.
    put(dir.path() / "news.json", std::string(200, '[') + std::string(200, ']'));
    EXPECT_TRUE(load_news_file(dir.path()).empty());
}

// news.json is read back as bounded as the answers it came from: its size, what its tree may cost, and
// the eight items the news holds (newest first, so the first eight).
TEST(Startup, NewsIsReadBackBounded) {
    // Twelve objects numbered 0 to 11. Eight are kept, and the loop at the end checks that they
    // are 0 to 7 in order, so cutting from the wrong end would fail.
    std::string many = "[";
    for (int i = 0; i < 12; ++i)
        many += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
    many += "]";
    // 300,001 empty objects in 900,004 bytes: little text for each item, but many nodes once
    // parsed. The expected count is 0 and not 8, so a list that costs too much is refused whole
    // before the cut to eight items could apply.
    std::string tiny = "[";
    for (int i = 0; i < 300'000; ++i)
        tiny += "{},";
    tiny += "{}]";
    // The string alone fills the permitted size, and the brackets and quotes put the file four
    // bytes over it.
    std::string large = "[\"" + std::string(RELEASE_NEWS_FILE_MAX, 'x') + "\"]";
    const std::pair<std::string, std::size_t> cases[] = {{many, 8}, {tiny, 0}, {large, 0}};
    for (const auto& [text, items] : cases) {
        TempDir dir;
        put(dir.path() / "news.json", text);
        const auto news = load_news_file(dir.path());
        ASSERT_EQ(news.size(), items) << text.substr(0, 40);
        for (std::size_t i = 0; i < news.size(); ++i)
            EXPECT_EQ(news[i]["n"], i);
    }
}

TEST(Startup, TheGameCheckGivesTheStartValueAndStaysWithApp) {
    TempDir dir;
    int looks = 0;
    // Answers true on the first call and false afterwards, so the later expectations can tell
    // which call a value came from. The lambda refers to looks, which is declared before app and
    // therefore outlives it.
    auto st = read_startup_state(dir.path(), [&looks] { return ++looks == 1; });
    EXPECT_TRUE(st.game_running);
    auto app = make_app(std::move(st));
    EXPECT_TRUE(app->game_running.load());
    EXPECT_FALSE(app->game_check()); // the same check, asked again
    // One call while reading the state and one just above: make_app must use the value it was
    // given and not ask again.
    EXPECT_EQ(looks, 2);
}

TEST(Startup, AppTakesTheStartValues) {
    StartupState st;
    st.game_running = true;
    st.release_news = {json{{"tag", "v1"}}};
    st.settings.lang = "ru";
    auto app = make_app(std::move(st));
    EXPECT_TRUE(app->game_running.load());
    // Nothing above set this or the fields checked last, so they show how a new App begins: idle,
    // without an error, costs, a pending update or a cancel handle.
    EXPECT_FALSE(app->busy.load());
    EXPECT_EQ(app->release_news.get().size(), 1u);
    EXPECT_EQ(app->user_settings.get().lang, "ru");
    EXPECT_TRUE(app->last_error.get().empty());
    EXPECT_TRUE(app->costs.get().empty());
    EXPECT_FALSE(app->pending_update.get().has_value());
    EXPECT_EQ(app->update_cancel.get(), nullptr);
}

TEST(Startup, ContextNeedsThePage) {
    AssetTable empty{nullptr, 0};
    auto bad = build_context_on_big_stack(empty);
    ASSERT_FALSE(bad);
    // The error has to name the absent page, so that a build without its assets can be recognised
    // from the message.
    EXPECT_NE(bad.error().find("index.html"), std::string::npos);
    auto ok = build_context_on_big_stack(shell_test_page_assets());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->window.label, "main");
    EXPECT_EQ(ok->window.width, 1120);
    EXPECT_EQ(ok->window.height, 700);
    EXPECT_EQ(ok->window.min_width, 900);
    EXPECT_EQ(ok->window.min_height, 600);
    // Pins the policy by its length, so an edit that adds or removes characters has to change this
    // number too.
    EXPECT_EQ(ok->content_security_policy.size(), 104u);
    EXPECT_EQ(ok->identifier, "mod.vorna.launcher");
}

// The window opens no larger than the work area: a small screen (or one with panels) shrinks the size and the
// minimum; a large one, or a work area of no size (none known), keeps what the configuration says.
TEST(Startup, WindowFitsTheWorkArea) {
    const WindowConfig w;
    struct Case {
        int area_w, area_h;
        WindowFit want;
    };
    // The first two rows, the second an exact fit, leave the size alone. With 1366x650 the height
    // drops from 700 to 650 while the minimum of 600 still fits. With 1000x560 the height drops
    // below that minimum, so the minimum follows to 560, but the minimum width stays 900. Each
    // axis is fitted on its own, and shrinking either one sets the flag.
    const Case cases[] = {
        {1920, 1040, {1120, 700, 900, 600, false}}, {1120, 700, {1120, 700, 900, 600, false}},
        {900, 600, {900, 600, 900, 600, true}},     {1366, 650, {1120, 650, 900, 600, true}},
        {1000, 560, {1000, 560, 900, 560, true}},   {800, 500, {800, 500, 800, 500, true}},
        {0, 0, {1120, 700, 900, 600, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.area_w) + "x" + std::to_string(c.area_h));
        const WindowFit f = fit_window(w, c.area_w, c.area_h);
        // std::tie compares the five members in turn without WindowFit needing an operator==. A
        // member added to WindowFit has to be added on both sides here, or it goes unchecked.
        EXPECT_EQ(std::tie(f.width, f.height, f.min_width, f.min_height, f.shrunk),
                  std::tie(c.want.width, c.want.height, c.want.min_width, c.want.min_height, c.want.shrunk));
    }
}


// The page's languages are the desktop's message languages as GLib lists them (LANGUAGE first, else LC_ALL,
// LC_MESSAGES, LANG, each with its shorter forms, then "C"), as language tags.
TEST(Startup, PageLanguagesAreTheDesktopsMessageLanguages) {
    using Names = std::vector<std::string>;
    // Codesets and modifiers leave no trace in the tags, the underscore becomes a hyphen, the
    // order is kept and no tag comes twice: the eight sr names give just sr-RS and sr. C and
    // POSIX, with or without a codeset, are no language and give nothing. In the last row a
    // malformed name is skipped without ending the list, so fr still comes through.
    const struct {
        Names names;
        Names tags;
    } cases[] = {
        // LANGUAGE=de:en with LANG=en_US.UTF-8
        {{"de", "en", "C"}, {"de", "en"}},
        // LANG=de_DE.UTF-8 alone
        {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de-DE", "de"}},
        // LC_MESSAGES=en_US.UTF-8 with LANG=de_DE.UTF-8
        {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en-US", "en"}},
        // a modifier and a codeset
        {{"sr_RS.UTF-8@latin", "sr_RS@latin", "sr_RS.UTF-8", "sr_RS", "sr.UTF-8@latin", "sr@latin", "sr.UTF-8",
          "sr", "C"},
         {"sr-RS", "sr"}},
        {{"ru_RU.KOI8-R", "ru_RU", "ru.KOI8-R", "ru", "C"}, {"ru-RU", "ru"}},
        // no language at all
        {{"C"}, {}},
        {{"POSIX", "C"}, {}},
        {{"C.UTF-8", "C"}, {}},
        {{}, {}},
        // what is no tag
        {{"", "_", "-x", "de_", "../etc", "de\xC3\xA4", "en US", "fr"}, {"fr"}},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, and one of the rows has no names at all.
        SCOPED_TRACE(c.names.empty() ? std::string() : c.names.front());
        EXPECT_EQ(page_languages(c.names), c.tags);
    }
}
// HOME and the XDG folders in a private folder, so that neither the data folder nor a Steam search
// touches the real ones (each test runs in its own process).
struct PrivateHome {
    // As a member it exists before the constructor body runs, so its path can be used there.
    // setenv copies the text, which is why the temporary strings passed to it may go at once.
    TempDir home;
    PrivateHome() {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    }
};

// Members are built in the order written, and that order matters: the environment is redirected
// before anything else is made, and the handle comes last because it is built from the app, the
// shell and the pool.
struct StatusFixture {
    PrivateHome home;
    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app = make_app(StartupState{});
    AppHandle handle{*app, shell, pool};
};

// Every object's keys in ascending byte order, checked on the written text.
void expect_sorted_keys(const json& v) {
    if (v.is_object()) {
        std::string prev;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // The first key has nothing before it. Comparing it with the empty prev would fail for
            // a key that is itself empty, since an empty text is not less than another.
            if (!first) {
                EXPECT_LT(prev, it.key());
            }
            prev = it.key();
            first = false;
            expect_sorted_keys(it.value());
        }
    } else if (v.is_array()) {
        for (const auto& x : v)
            expect_sorted_keys(x);
    }
}

TEST(Status, WithoutCatalogueAndGameFolder) {
    BuiltIns b;
    b.default_mirrors = {"http://127.0.0.1:9/a/", "http://127.0.0.1:9/b/", "http://127.0.0.1:9/c/"};
    // The first entry loses its surrounding blanks, the empty one is dropped and the third keeps
    // its final slash, so two of the three reach the snapshot.
    b.default_servers = {" http://127.0.0.1:9/api1 ", "", "http://127.0.0.1:9/api2/"};
    install_builtins(b);
    StatusFixture f;
    json s = build_status(f.handle);
    // The number of keys is pinned here and in two tests further down, so a key added to or
    // removed from the snapshot has to be counted in all three.
    EXPECT_EQ(s.size(), 38u);
    // The page's stand-ins for a host before any server answered: the built-in servers as used, in order.
    EXPECT_EQ(s["builtin_servers"], json::array({"http://127.0.0.1:9/api1", "http://127.0.0.1:9/api2/"}));
    EXPECT_EQ(s["config"], nullptr);
    EXPECT_EQ(s["config_loaded"], false);
    EXPECT_EQ(s["channel"], "");
    EXPECT_EQ(s["target_version"], "");
    EXPECT_EQ(s["main_channel"], "");
    EXPECT_EQ(s["update_available"], false);
    EXPECT_EQ(s["target_older"], false);
    EXPECT_EQ(s["channel_gone"], ""); // nothing is known to be gone without a catalogue
    EXPECT_EQ(s["launcher_update"], nullptr);
    EXPECT_EQ(s["prev_channel"], nullptr);
    EXPECT_EQ(s["components"], json::array());
    EXPECT_EQ(s["mirror_count"], 3);
    // A folder that was not found is null, while the installed version and channel are empty
    // texts. The keys are present in either case.
    EXPECT_EQ(s["game_dir"], nullptr);
    EXPECT_EQ(s["game_found"], false);
    EXPECT_EQ(s["fazzelik_dll"], false);
    EXPECT_EQ(s["installed_version"], "");
    EXPECT_EQ(s["installed_channel"], "");
    EXPECT_EQ(s["old_copies"], json::array());
    EXPECT_EQ(s["cache_mb"], 6144);
    EXPECT_EQ(s["usage_stats"], true);
    EXPECT_EQ(s["lan_share"], true);
    EXPECT_EQ(s["mute_mention"], false);
    EXPECT_EQ(s["close_quits"], false);
    EXPECT_EQ(s["launcher_version"], "1.4.7");
    EXPECT_EQ(s["os"], "windows");
    EXPECT_EQ(s["costs"], json::object());
    EXPECT_EQ(s["settings_problem"], "");
}

TEST(Status, CarriesAppFieldsAndSettings) {
    StatusFixture f;
    f.app->busy = true;
    f.app->game_running = true;
    f.app->last_error.set("offline: no mirror answered");
    // The largest value is 2^64 - 1, which would change if it passed through a double or a signed
    // 64-bit number. The keys are chosen so that byte order (1.9, 10.0, 2.0.0) differs from both
    // version order and the order written here.
    f.app->costs.set({{"2.0.0", 10}, {"10.0", 5}, {"1.9", 18446744073709551615ull}});
    f.app->release_news.set({json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}});
    Settings s;
    s.cache_mb = 100;
    s.usage_stats = false;
    s.lan_share = false;
    s.mute_mention = true;
    s.close_quits = true;
    s.lang = "fr";
    s.extra_mirror = "https://example.invalid/";
    s.dismissed = {"b", "a"};
    f.app->user_settings.set(s);
    json st = build_status(f.handle);
    EXPECT_EQ(st["busy"], true);
    EXPECT_EQ(st["game_running"], true);
    EXPECT_EQ(st["last_error"], "offline: no mirror answered");
    EXPECT_EQ(st["costs"]["1.9"], 18446744073709551615ull);
    EXPECT_EQ(st["cache_mb"], 100);
    EXPECT_EQ(st["usage_stats"], false);
    EXPECT_EQ(st["lan_share"], false);
    EXPECT_EQ(st["mute_mention"], true);
    EXPECT_EQ(st["close_quits"], true);
    EXPECT_EQ(st["lang"], "fr");
    // Sorting applies to object keys; a list keeps the order it was given, here b before a.
    EXPECT_EQ(st["dismissed"], json::array({"b", "a"}));
    EXPECT_EQ(st["release_news"].size(), 1u);

    // Key order on the raw text, at every depth.
    std::string text = st.dump();
    json reread = json::parse(text);
    expect_sorted_keys(reread);
    // The full stop sorts before the digit 0, which puts 1.9 ahead of 10.0. If the left text were
    // absent, find would return npos, the largest value, and the comparison would fail as well.
    EXPECT_LT(text.find("\"1.9\""), text.find("\"10.0\""));
    EXPECT_LT(text.find("\"10.0\""), text.find("\"2.0.0\""));
    // dump() without an indent writes no blanks, so the nested object can be searched for as one
    // piece of text. Inside it b now comes before y, although y was given first.
    EXPECT_LT(text.find("\"a\":{\"b\":3,\"y\":2}"), text.find("\"z\":1"));
    EXPECT_LT(text.find("\"busy\""), text.find("\"cache_mb\""));
    EXPECT_LT(text.find("\"update_available\""), text.find("\"usage_stats\""));
}

// A settings.json that cannot be read is never written over: the player learns that the session's
// changes end with it, in the status line, ahead of any other error.
TEST(Status, TellsThatTheSettingsCannotBeKept) {
    StatusFixture f;
    // Asked after the fixture has redirected the environment, so this is a path under the private
    // home.
    const fs::path data = data_dir().value();
    fs::create_directories(data / "settings.json"); // a folder in its place
    take_startup_state(*f.app, read_startup_state(data, no_game));
    const std::string told = build_status(f.handle)["last_error"];
    // The beginning and the end of the message are checked, and the reason between the brackets is
    // left open.
    EXPECT_TRUE(told.starts_with((data / "settings.json").string() + " cannot be read (")) << told;
    EXPECT_TRUE(told.ends_with("changes to the settings last only until the launcher closes")) << told;
    EXPECT_EQ(build_status(f.handle)["settings_problem"], told);
    f.app->last_error.set("offline: no mirror answered");
    EXPECT_EQ(build_status(f.handle)["last_error"], told + "; offline: no mirror answered");

    // Saved once the way is free again: the status no longer speaks of it.
    fs::remove(data / "settings.json");
    // Clears the other error first, so that an empty last_error below proves the settings notice
    // is gone too.
    f.app->last_error.set("");
    f.app->user_settings.with([&](Settings& s) { EXPECT_TRUE(save_settings(data, s)); });
    EXPECT_EQ(build_status(f.handle)["last_error"], "");
    EXPECT_EQ(build_status(f.handle)["settings_problem"], "");
}

TEST(Status, WithGameFolderAndInstalledState) {
    StatusFixture f;
    fs::path game = f.home.home.path() / "games" / "DoW2";
    fs::create_directories(game / "Vorna_DLLs");
    // This file is what marks the folder as a game folder; removing it at the end of the test
    // makes the same folder count as not found.
    put(game / "DOW2.exe", "MZ");
    put(game / "Vorna_DLLs" / "Fazzelik.dll", "MZ");
    State st;
    st.version = "2.1.0";
    st.channel = "beta";
    ASSERT_TRUE(write_state_file(main_state_location(game), st));
    Settings s;
    s.game_dir = game;
    f.app->user_settings.set(s);
    json status = build_status(f.handle);
    EXPECT_EQ(status["game_found"], true);
    EXPECT_EQ(status["game_dir"], game.string());
    EXPECT_EQ(status["installed_version"], "2.1.0");
    EXPECT_EQ(status["installed_channel"], "beta");
    EXPECT_EQ(status["fazzelik_dll"], true);
    EXPECT_EQ(status["update_available"], false); // no catalogue: nothing to compare with
    EXPECT_EQ(status.size(), 38u);
    EXPECT_EQ(status["old_copies"], json::array());
    // Without a catalogue there are no add-ons, but an old copy on disk is still reported.
    fs::create_directories(game / "Pikendrell");
    put(game / "Pikendrell" / "Pikendrell.dll", "MZ");
    // The snapshot looks at the disk each time it is built, so the new file shows up without the
    // app being told. It is reported relative to the game folder.
    status = build_status(f.handle);
    EXPECT_EQ(status["old_copies"], json::array({"Pikendrell/Pikendrell.dll"}));

    // A saved folder that lost its marker is no game folder.
    fs::remove(game / "DOW2.exe");
    // The settings still name the folder and its state file was not removed, yet without the
    // marker the snapshot reports neither the folder nor the installed version.
    status = build_status(f.handle);
    EXPECT_EQ(status["game_found"], false);
    EXPECT_EQ(status["game_dir"], nullptr);
    EXPECT_EQ(status["installed_version"], "");
    EXPECT_EQ(status["fazzelik_dll"], false);
}

// The two mirrors differ in the final slash alone and count as one. The beta channel stands first
// and has the higher version, so picking stable shows that the default flag decides, not position
// or version. The signature covers the exact bytes, line breaks included.
const char* const CATALOGUE = R"({"schema":1,"mirrors":["http://127.0.0.1:9/x/","http://127.0.0.1:9/x"],
 "channels":[{"id":"beta","version":"2.2.0"},{"id":"stable","version":"2.1.0","default":true}],
 "components":[{"id":"ui","version":"1.0","name":{"en":"UI","de":"Oberfläche"}}],
 "launcher_update":{"version":"1.4.10","text":"new","urls":{"all":"https://example.invalid/"}}})";

// A start with `catalogue` cached and signed in the data folder, and a game folder under the private home.
StartupState start_with_catalogue(StatusFixture& f, const std::string& catalogue, fs::path& game) {
    install_builtins(loopback_builtins());
    fs::path data = data_dir().value();
    put(data / "launcher.json", catalogue);
    put(data / "launcher.json.sig", test::sign_with_test_key(catalogue) + "\n");
    auto st = read_startup_state(data, no_game);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. Callers therefore assert the same thing again before they go on.
    EXPECT_TRUE(st.config.has_value());
    game = f.home.home.path() / "game";
    fs::create_directories(game);
    put(game / "DOW2.exe", "MZ");
    st.settings.game_dir = game;
    return st;
}

TEST(Status, FullWithSignedCachedCatalogue) {
    StatusFixture f;
    fs::path game;
    auto st = start_with_catalogue(f, CATALOGUE, game);
    ASSERT_TRUE(st.config.has_value());
    fs::path data = data_dir().value();
    State installed;
    installed.version = "2.0.0";
    installed.channel = "stable";
    ASSERT_TRUE(write_state_file(main_state_location(game), installed));
    st.settings.prev_channel = "beta";
    // The state is moved into an App of its own, and the fixture lends its shell and pool. The
    // fixture's own app was made from an empty state and plays no part here.
    auto app = make_app(std::move(st));
    AppHandle handle{*app, f.shell, f.pool};
    json s = build_status(handle);
    EXPECT_EQ(s["config_loaded"], true);
    EXPECT_TRUE(s["config"].is_object());
    EXPECT_EQ(s["channel"], "stable");
    EXPECT_EQ(s["main_channel"], "stable");
    EXPECT_EQ(s["target_version"], "2.1.0");
    EXPECT_EQ(s["update_available"], true);
    EXPECT_EQ(s["prev_channel"], "beta");
    // The catalogue's mirror (written twice) and the two built-in ones: the list the mirror client uses.
    EXPECT_EQ(s["mirror_count"], 3);
    // The expected order is the catalogue's mirror first, in the spelling with the final slash,
    // then the built-in ones as listed.
    std::vector<std::string> hosts{"http://127.0.0.1:9/x/"};
    const BuiltIns builtins = loopback_builtins();
    for (const auto& m : builtins.default_mirrors)
        hosts.push_back(m);
    EXPECT_EQ(get_hosts(HostKind::Data), hosts);
    // This is an update over 1.4.7 only if the parts compare as numbers; as text, 1.4.10 would
    // sort before 1.4.7.
    EXPECT_EQ(s["launcher_update"]["version"], "1.4.10");
    EXPECT_EQ(s["launcher_update"]["url"], "https://example.invalid/");
    ASSERT_EQ(s["components"].size(), 1u);
    EXPECT_EQ(s["components"][0]["id"], "ui");
    EXPECT_EQ(s["components"][0]["installed"], "");
    expect_sorted_keys(json::parse(s.dump()));
    EXPECT_EQ(s.size(), 38u);
    // Only the built-in servers, never the catalogue's.
    EXPECT_EQ(s["builtin_servers"], json(loopback_builtins().default_servers));

    // A signature of other bytes: no catalogue.
    put(data / "launcher.json.sig", test::sign_with_test_key(std::string(CATALOGUE) + " "));
    EXPECT_FALSE(read_startup_state(data, no_game).config.has_value());
}

// The fallback of the current channel is kept, but said: a channel the catalogue no longer lists is named,
// and a target older than the installed version is going back, never an update.
TEST(Status, ChannelGoneAndTargetOlderAreSaid) {
    struct Case {
        const char* name;
        const char* channels;              // the catalogue's channels
        std::optional<std::string> chosen; // the settings' channel
        const char* installed_channel;
        const char* installed_version;
        const char *channel, *gone;
        bool older, update;
    };
    // With nothing chosen in the settings the installed channel decides, so the third row names
    // beta as gone just like the second. A retired channel does not rule out an update: falling
    // back from beta 2.0 to stable 2.1 is one, while falling back to 1.0 is going back. Equal
    // versions, or nothing installed, are neither.
    const Case cases[] = {
        {"an ordinary update", R"([{"id":"stable","version":"1.1","default":true}])", "stable", "stable",
         "1.0", "stable", "", false, true},
        {"the player's channel retired", R"([{"id":"stable","version":"1.0","default":true}])", "beta",
         "beta", "2.0", "stable", "beta", true, false},
        {"retired, nothing chosen in the settings", R"([{"id":"stable","version":"1.0","default":true}])",
         std::nullopt, "beta", "2.0", "stable", "beta", true, false},
        {"a mirror behind: an older catalogue",
         R"([{"id":"beta","version":"1.9"},{"id":"stable","version":"1.0","default":true}])", "beta", "beta",
         "2.0", "beta", "", true, false},
        {"retired but the main channel is newer", R"([{"id":"stable","version":"2.1","default":true}])",
         "beta", "beta", "2.0", "stable", "beta", false, true},
        {"the same version", R"([{"id":"stable","version":"2.0","default":true}])", "stable", "stable", "2.0",
         "stable", "", false, false},
        {"nothing installed", R"([{"id":"stable","version":"1.0","default":true}])", std::nullopt, "", "",
         "stable", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, so that the state file and catalogue of one row cannot reach
        // the next.
        StatusFixture f;
        fs::path game;
        auto st = start_with_catalogue(f, std::string(R"({"schema":1,"channels":)") + c.channels + "}", game);
        ASSERT_TRUE(st.config.has_value());
        // An empty version stands for nothing installed, so no state file is written at all,
        // rather than one with an empty version in it.
        if (*c.installed_version) {
            State installed;
            installed.version = c.installed_version;
            installed.channel = c.installed_channel;
            ASSERT_TRUE(write_state_file(main_state_location(game), installed));
        }
        st.settings.channel = c.chosen;
        auto app = make_app(std::move(st));
        AppHandle handle{*app, f.shell, f.pool};
        json s = build_status(handle);
        EXPECT_EQ(s["channel"], c.channel);
        EXPECT_EQ(s["channel_gone"], c.gone);
        EXPECT_EQ(s["target_older"], c.older);
        EXPECT_EQ(s["update_available"], c.update);
    }
}

TEST(Status, GetStatusAnswersTheSnapshot) {
    StatusFixture f;
    // A promise can be moved but not copied. The shared pointer gives the callback a hold that can
    // be copied and keeps the promise alive until the answer arrives.
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto answer = done->get_future();
    // The argument is one the command has no use for, and it must not keep the answer from coming.
    EXPECT_TRUE(dispatch_command(f.handle, "get_status", {{"extra", 1}},
                                 Responder([done](Result<json> r) { done->set_value(std::move(r)); })));
    auto r = answer.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, build_status(f.handle));
}

struct CloseCase {
    std::optional<bool> close_quits;
    bool tray;
    bool exits;
};
void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << "close_quits=" << (c.close_quits ? (*c.close_quits ? "true" : "false") : "unset")
        << " tray=" << c.tray;
}
class CloseRequest : public ::testing::TestWithParam<CloseCase> {};
TEST_P(CloseRequest, EndsOrHides) {
    StatusFixture f;
    Settings s;
    s.close_quits = GetParam().close_quits;
    f.app->user_settings.set(s);
    f.shell.set_has_tray(GetParam().tray);
    on_close_requested(f.handle);
    if (GetParam().exits) {
        // exit_code() is optional, and an empty optional does not equal 0, so this also proves
        // that an exit was asked for.
        EXPECT_EQ(f.shell.exit_code(), 0);
        EXPECT_TRUE(f.shell.window_visible());
    } else {
        EXPECT_FALSE(f.shell.exit_code().has_value());
        EXPECT_FALSE(f.shell.window_visible());
    }
}
// The launcher ends if close_quits is true or there is no tray; otherwise the window is hidden. An
// unset choice behaves like false, so it hides with a tray and ends without one.
INSTANTIATE_TEST_SUITE_P(Window, CloseRequest,
                         ::testing::Values(CloseCase{true, true, true}, CloseCase{std::nullopt, true, false},
                                           CloseCase{false, true, false},
                                           CloseCase{std::nullopt, false, true},
                                           CloseCase{true, false, true}));

TEST(TaskPool, ABlockedTaskDoesNotStarveAnother) {
    TaskPool pool(0, std::chrono::milliseconds(50));
    // Each task waits for the next one, so they can only finish if every one has its own thread.
    constexpr int N = 8;
    std::vector<std::promise<void>> gates(N + 1);
    std::vector<std::future<void>> waits;
    for (auto& g : gates)
        waits.push_back(g.get_future());
    std::promise<void> all;
    auto finished = all.get_future();
    std::atomic<int> ends{0};
    for (int i = 0; i < N; ++i) {
        // i is captured by value because the loop goes on changing it while the tasks run; the
        // rest is shared by reference.
        pool.submit([&, i] {
            waits[i + 1].wait();
            gates[i].set_value();
            // Each increment yields a different number, so exactly one task sees N. A second
            // set_value on the same promise would throw.
            if (++ends == N) all.set_value();
        });
    }
    // Opened after all the tasks are submitted. Task 7 waits for this gate and then opens gate 7
    // for task 6, and so on down to task 0, the first one submitted. With fewer than eight threads
    // the waiting tasks would hold them all and the chain could not start.
    gates[N].set_value();
    finished.wait();
    EXPECT_EQ(ends.load(), N);
    EXPECT_GE(pool.thread_count(), 0u);
}

TEST(TaskPool, RunsQueuedWorkBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        // The inner block ends the pool while work may still be queued. Its destructor has to run
        // all of that before it returns, or the count falls short of 50. The counter is declared
        // outside, so it outlives the tasks.
        TaskPool pool;
        for (int i = 0; i < 50; ++i)
            pool.submit([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(Assets, LookupDecompressAndTypes) {
    const AssetTable& t = shell_test_page_assets();
    ASSERT_GE(t.count, 3u);
    // The paths must ascend strictly, which also rules out a path listed twice. Making one side a
    // string_view compares the texts; two plain char pointers would be compared as addresses.
    for (size_t i = 1; i < t.count; ++i)
        EXPECT_LT(std::string_view(t.items[i - 1].path), t.items[i].path);
    const EmbeddedAsset* index = find_asset(t, "/index.html");
    ASSERT_NE(index, nullptr);
    auto plain = decompress_asset(*index);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, *read_file(fs::path(VORNA_TEST_FIXTURES) / "shell-page" / "index.html"));
    // Lookup is exact: another letter case or a path without its leading slash finds nothing.
    EXPECT_EQ(find_asset(t, "/INDEX.html"), nullptr);
    EXPECT_EQ(find_asset(t, "index.html"), nullptr);
    EXPECT_EQ(find_asset(t, "/missing.png"), nullptr);
    // The bare slash is served as index.html, with the decompressed body.
    auto root = serve_asset(t, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->body, *plain);
    EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
    auto js = serve_asset(t, "/page.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
    // A path with dots is not resolved to /index.html; it is refused like an unknown one.
    EXPECT_FALSE(serve_asset(t, "/../index.html"));
    // The type follows from the ending of the path alone, without a look at the table, and an
    // ending it does not know gives the general binary type.
    EXPECT_EQ(asset_content_type("/fonts/cinzel-700.ttf"), "font/ttf");
    EXPECT_EQ(asset_content_type("/races/orks.png"), "image/png");
    EXPECT_EQ(asset_content_type("/style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(asset_content_type("/x.bin"), "application/octet-stream");
}

TEST(Assets, CorruptStreamIsAnError) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    EmbeddedAsset bad{"/x", junk, sizeof junk, 10};
    // Data that cannot be decompressed must come back as a failed result, not as partial bytes or
    // an exception.
    EXPECT_FALSE(decompress_asset(bad));
}

} // namespace
} // namespace vorna
