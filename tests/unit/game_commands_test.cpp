// The settings, channel, add-on, play, clean-up, lobby-join, key-binding and removal commands,
// through the real dispatcher with the in-memory shell and fixture game folders.
#include "child_process.hpp"
#include "commands.hpp"
#include "fake_compat.hpp"
#include "file_size_limit.hpp"
#include "game_access.hpp"
#include "game_commands.hpp"
#include "memory_shell.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "update.hpp"
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/state.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace vorna {
namespace {

// The build passes the fixtures folder in as a macro. Tests copy what they need out of it into
// their own temporary folder (the starter program, the key binding files), so a command under test
// changes only the copies.
const fs::path FIXTURES = VORNA_TEST_FIXTURES;

// Puts a file with this content in a test's folder and makes the missing parent folders first, so
// a test can lay out a game folder in any order. The write result is unwrapped with value() and
// not dropped, so the setup does not go on as if a failed write had worked.
void put(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, content).value();
}

// Reads a file for a comparison without ending the test when it cannot be read: the text
// "<missing>" then shows up in the failure message. A check that some text is absent also holds
// for "<missing>", so use present() where the file itself must be there.
std::string slurp(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
}

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as present. The error code overload keeps a missing path from throwing; it answers false, also
// when a parent folder is missing or is a file.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A catalogue add-on whose library is `inject`, a bare file name that play looks for in
// Vorna_DLLs. `on_by_default` counts only until the settings hold a switch for the id:
// AddOnBookkeeping gives "on" a false here and turns it on through settings.components.
Component comp(std::string id, std::string inject, bool on_by_default) {
    Component c;
    c.id = std::move(id);
    c.inject = std::move(inject);
    c.default_ = on_by_default;
    return c;
}

// A channel with no starter and no arguments of its own, so play uses Vorna.exe in the game
// folder. Tests that need another starter set `exe` and `args` afterwards.
Channel chan(std::string id, std::string version, bool def = false) {
    Channel c;
    c.id = std::move(id);
    c.version = std::move(version);
    c.default_ = def;
    return c;
}

// Records an installed version, which is what makes the commands treat the mod or an add-on as
// installed. An empty component_id writes the mod's own state, any other id that add-on's state.
// The function returns void because ASSERT_TRUE needs that; a failed assertion leaves only this
// helper, and the calling test goes on.
void write_state(const fs::path& game, const std::string& component_id, const std::string& version,
                 const std::string& channel, const std::vector<std::string>& paths) {
    State st;
    st.version = version;
    st.channel = channel;
    // Each listed file gets the same made-up numbers and hash, whatever lies on disk. A test can
    // therefore tell that a command refreshed an entry: the 1 and 100 are replaced by the file's
    // real size and time.
    for (const auto& p : paths)
        st.files.push_back({p, 1, 100, std::string(64, 'a')});
    auto loc = component_id.empty() ? main_state_location(game)
                                    : component_state_location(game.string(), component_id);
    ASSERT_TRUE(write_state_file(loc, st).has_value());
}

// A launcher with its own home, Steam and game folder, driven through the same dispatcher as the
// page's commands. The order of the members matters, as they are built from top to bottom: the
// paths, then the environment and files, then the App that uses them, then the handle that refers
// to App, shell and pool. They are destroyed the other way round, so the temporary folder goes
// last.
struct GameFixture {
    TempDir root;
    fs::path home = root.path() / "home";
    fs::path game = root.path() / "Dawn of War II - Retribution";
    fs::path steam = home / ".local" / "share" / "Steam";
    // The bool is there only so that this setup runs at this point, before App is made. HOME and
    // the XDG folders point into the temporary folder, which keeps settings.json and the Steam
    // search away from the real ones. They stay set after the test, and the next fixture sets them
    // again. Without DISPLAY no window can be brought to the front, which the room_join tests
    // count on.
    bool env = [this] {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::unsetenv("DISPLAY");
        // DOW2.exe is the marker by which a folder counts as the game folder. Tests remove it to
        // reach the "game folder not found" answers.
        put(game / "DOW2.exe", "MZ");
        // The player's Steam with a Proton that runs the Windows starter in the end, as a real
        // one does.
        fake_compat::valve_proton(steam, "Proton 9.0", fake_compat::Tool::Pass);
        return true;
    }();
    MemoryShell shell;
    TaskPool pool;
    // What App's game check answers: never the machine's processes, which other tests share.
    std::atomic<bool> game_seen{false};
    // The game folder is handed over in the startup settings and not through a command, so no
    // settings.json exists until a command saves. Tests rely on that to show that a refused
    // command wrote nothing. The lambda reads game_seen at each check, so a test can change the
    // answer later; game_seen must be declared before `app`.
    std::unique_ptr<App> app = [this] {
        StartupState st;
        st.settings.game_dir = game;
        st.game_check = [this] { return game_seen.load(); };
        return make_app(std::move(st));
    }();
    AppHandle handle{*app, shell, pool};
    // An update that passes its refusals is not run here: its thread would outlive the test.
    bool no_update_threads = [] {
        // The starter hook belongs to the whole process, not to this App. It answers with a
        // failure, so an update that gets as far as starting its thread ends as a failed start. A
        // test that needs a successful start sets a hook of its own.
        set_update_thread_starter(
            [](std::function<void()>) -> Status { return fail("no update threads here"); });
        return true;
    }();
    // Takes the hook back, so that a function set by this test is not called in a later one.
    ~GameFixture() { set_update_thread_starter({}); }

    // Runs one command and waits for its answer, from whichever thread it comes. A command that
    // gives no answer hangs the test here. A promise can be moved but not copied, so it sits
    // behind a shared pointer: that lets the lambda be copied and keeps the promise alive until
    // the answer is in.
    Result<json> call(const std::string& name, json args = json::object()) {
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto answer = done->get_future();
        handle_invoke(handle, name, std::move(args),
                      Responder([done](Result<json> r) { done->set_value(std::move(r)); }));
        return answer.get();
    }
    // What the running session uses. It can differ from saved(): after a save that failed, the
    // change is here and not in the file, so tests choose the one they mean.
    Settings settings() const { return app->user_settings.get(); }
    // What settings.json holds now.
    Settings saved() const {
        auto bytes = read_file(data_dir().value() / "settings.json");
        // With no file the answer is a default Settings, not an error. An unset value in saved()
        // therefore does not show by itself that a save took place.
        if (!bytes) return Settings{};
        return read_settings(*bytes).value();
    }
    // Replaces the whole launcher configuration, so a second call drops the components and
    // channels of the first. The rest, such as the game's marker and the launch arguments, is that
    // of a fresh LauncherConfig; a test that needs those changed sets app->config itself.
    void catalogue(std::vector<Component> components, std::vector<Channel> channels = {}) {
        LauncherConfig c;
        c.components = std::move(components);
        c.channels = std::move(channels);
        app->config.set(std::move(c));
    }
};

// ---- set_setting --------------------------------------------------------------------------------

struct SettingCase {
    // One call of set_setting: the key and value as the page sends them, and a check that is run
    // on the session's settings afterwards.
    const char* key;
    json value;
    std::function<void(const Settings&)> check;
};

// GoogleTest finds this by the type's namespace and uses it to name the failing case, for example
// lang="fr". Without it the struct would be printed as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.key << "=" << c.value.dump();
}

class SetSetting : public ::testing::TestWithParam<SettingCase> {};

// Each case starts from the same filled settings, makes one call and checks one field. The
// session's settings are then compared as a whole with the file, so a change that reached only one
// of the two fails whatever field it is in.
TEST_P(SetSetting, CoercesStoresAndSaves) {
    GameFixture f;
    // Start from set values, so that clearing shows.
    f.app->user_settings.with([](Settings& s) {
        s.lang = "de";
        s.extra_mirror = "https://m/";
        s.cache_mb = 100;
        s.usage_stats = false;
        s.mute_mention = true;
        s.close_quits = true;
        s.lan_share = false;
        s.dismissed = {"a"};
    });
    // The sharing flag is shared by the whole process, so an earlier case could have left it on.
    // Starting from false, the two lan_share cases below pass only if the call itself turned it
    // on.
    LAN_SHARE_ENABLED = false;
    const auto& c = GetParam();
    auto r = f.call("set_setting", {{"key", c.key}, {"value", c.value}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    c.check(f.settings());
    EXPECT_EQ(f.saved(), f.settings()) << "settings.json follows every call";
}

// A value of the wrong type is not refused; it clears the setting. A text setting becomes empty
// (lang 5 gives ""), an optional one becomes unset: 2048.5, -1, "2048" and null all clear
// cache_mb, while 0 is a real value and stays 0. Keys are matched exactly, so "Lang" is an unknown
// key like "nope": the call succeeds and lang keeps its "de".
INSTANTIATE_TEST_SUITE_P(
    Commands, SetSetting,
    ::testing::Values(
        SettingCase{"lang", "fr", [](const Settings& s) { EXPECT_EQ(s.lang, "fr"); }},
        SettingCase{"lang", 5, [](const Settings& s) { EXPECT_EQ(s.lang, ""); }},
        SettingCase{"lang", nullptr, [](const Settings& s) { EXPECT_EQ(s.lang, ""); }},
        SettingCase{"extra_mirror", "https://x/",
                    [](const Settings& s) { EXPECT_EQ(s.extra_mirror, "https://x/"); }},
        SettingCase{"extra_mirror", true, [](const Settings& s) { EXPECT_EQ(s.extra_mirror, ""); }},
        SettingCase{"dismiss", "a",
                    [](const Settings& s) {
                        // The list already held "a" before the call, so a dismissal is appended
                        // without looking for a duplicate. The next case shows that a value that
                        // is not a string adds nothing.
                        EXPECT_EQ(s.dismissed, (std::vector<std::string>{"a", "a"}));
                    }},
        SettingCase{"dismiss", 1,
                    [](const Settings& s) { EXPECT_EQ(s.dismissed, (std::vector<std::string>{"a"})); }},
        SettingCase{"cache_mb", 2048, [](const Settings& s) { EXPECT_EQ(s.cache_mb, 2048u); }},
        SettingCase{"cache_mb", 0, [](const Settings& s) { EXPECT_EQ(s.cache_mb, 0u); }},
        SettingCase{"cache_mb", 2048.5, [](const Settings& s) { EXPECT_FALSE(s.cache_mb); }},
        SettingCase{"cache_mb", -1, [](const Settings& s) { EXPECT_FALSE(s.cache_mb); }},
        SettingCase{"cache_mb", "2048", [](const Settings& s) { EXPECT_FALSE(s.cache_mb); }},
        SettingCase{"cache_mb", nullptr, [](const Settings& s) { EXPECT_FALSE(s.cache_mb); }},
        SettingCase{"usage_stats", true, [](const Settings& s) { EXPECT_EQ(s.usage_stats, true); }},
        SettingCase{"usage_stats", "no", [](const Settings& s) { EXPECT_FALSE(s.usage_stats); }},
        SettingCase{"mute_mention", false, [](const Settings& s) { EXPECT_EQ(s.mute_mention, false); }},
        SettingCase{"mute_mention", nullptr, [](const Settings& s) { EXPECT_FALSE(s.mute_mention); }},
        SettingCase{"close_quits", false, [](const Settings& s) { EXPECT_EQ(s.close_quits, false); }},
        SettingCase{"close_quits", 1, [](const Settings& s) { EXPECT_FALSE(s.close_quits); }},
        SettingCase{"lan_share", true,
                    [](const Settings& s) {
                        EXPECT_EQ(s.lan_share, true);
                        EXPECT_TRUE(LAN_SHARE_ENABLED.load());
                    }},
        SettingCase{"lan_share", nullptr,
                    [](const Settings& s) {
                        EXPECT_FALSE(s.lan_share);
                        EXPECT_TRUE(LAN_SHARE_ENABLED.load()) << "unset counts as on";
                    }},
        SettingCase{"Lang", "fr", [](const Settings& s) { EXPECT_EQ(s.lang, "de"); }},
        SettingCase{"nope", 1, [](const Settings& s) { EXPECT_EQ(s.lang, "de"); }}));

TEST(SetSettingFile, LanShareOffTurnsSharingOffAndAnUnknownKeyStillWrites) {
    GameFixture f;
    LAN_SHARE_ENABLED = true;
    ASSERT_TRUE(f.call("set_setting", {{"key", "lan_share"}, {"value", false}}));
    EXPECT_FALSE(LAN_SHARE_ENABLED.load());
    LAN_SHARE_ENABLED = true;
    // The file is removed so that its return can only come from the next call. The save does not
    // depend on whether the key was known.
    fs::remove(data_dir().value() / "settings.json");
    ASSERT_TRUE(f.call("set_setting", {{"key", "whatever"}, {"value", 1}}));
    EXPECT_TRUE(present(data_dir().value() / "settings.json"));
    // A missing value is not the same as null: null clears a setting, while a call without the key
    // is refused before the setting is looked at.
    auto missing = f.call("set_setting", {{"key", "lang"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error(),
        "invalid args `value` for command `set_setting`: command set_setting missing required key value");
}

// Every command that saves the settings answers a save that cannot write settings.json (a full disk
// here) with the file named, and the status says so until a save succeeds. The session keeps the
// change.
TEST(SettingsCommands, AFailedSaveIsAnsweredAndToldUntilASaveSucceeds) {
    // The command with its arguments, and a check for its change. The check is applied first to
    // the session after the failed save, then to the file after the good one.
    struct Case {
        const char* command;
        json args;
        std::function<bool(const Settings&)> changed;
    } cases[] = {
        {"set_setting", {{"key", "lang"}, {"value", "de"}}, [](const Settings& s) { return s.lang == "de"; }},
        {"set_channel", {{"id", "beta"}}, [](const Settings& s) { return s.channel == "beta"; }},
        {"set_component",
         {{"id", "x"}, {"on", true}},
         [](const Settings& s) {
             return s.components == FlagMap{{"x", true}};
         }},
        {"set_comp_option",
         {{"comp", "x"}, {"opt", "o"}, {"on", true}},
         [](const Settings& s) {
             return s.comp_options == FlagMap{{"x.o", true}};
         }},
        {"set_comp_value",
         {{"comp", "x"}, {"opt", "o"}, {"value", "v"}},
         [](const Settings& s) {
             return s.comp_values == StringMap{{"x.o", "v"}};
         }},
        {"pick_game_dir", json::object(),
         [](const Settings& s) { return s.game_dir && s.game_dir->filename() == "picked"; }},
        {"fb_set_name", {{"name", "Ann"}}, [](const Settings& s) { return s.fb_name == "Ann"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        GameFixture f;
        // Only pick_game_dir uses this folder and the dialog's answer. They are set for each
        // command so that the loop needs no special case.
        put(f.root.path() / "picked" / "DOW2.exe", "MZ");
        f.shell.set_folder_answer((f.root.path() / "picked").string());
        // Built inside the loop, because each fixture has a data folder of its own and the text
        // names the file in it.
        const std::string problem = (data_dir().value() / "settings.json").string() + " cannot be written (" +
                                    system_error_text(EFBIG) +
                                    "): changes to the settings last only until the launcher closes";
        auto answer = [&] {
            // The limit holds only while `full` lives, that is for this one call. The settings
            // need more than 16 bytes, so writing them fails with EFBIG, and the calls after the
            // lambda can write again.
            FileSizeLimit full(16);
            return f.call(c.command, c.args);
        }();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), problem);
        EXPECT_TRUE(c.changed(f.settings()));
        auto status = f.call("get_status");
        ASSERT_TRUE(status) << status.error();
        // Only the beginning is compared, so the status may add further text after the problem.
        EXPECT_TRUE((*status)["last_error"].get<std::string>().starts_with(problem))
            << (*status)["last_error"];

        // The session already holds the value from the failed call, so this repeat changes nothing
        // in memory. It must save all the same: a command that skipped the save for an equal value
        // would leave the file without the change.
        ASSERT_TRUE(f.call(c.command, c.args));
        EXPECT_TRUE(c.changed(f.saved()));
        status = f.call("get_status");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["last_error"], "");
    }
}

// ---- channel and add-on switches ----------------------------------------------------------------

TEST(ChannelCommands, SetChannelStoresUncheckedAndSaves) {
    // No catalogue is loaded, so nothing offers a channel of this name. The command stores it
    // anyway; only the text is kept, and nothing is installed by it.
    GameFixture f;
    ASSERT_TRUE(f.call("set_channel", {{"id", "no-such-channel"}}));
    EXPECT_EQ(f.saved().channel, "no-such-channel");
}

TEST(ChannelCommands, SetComponentHasTheGameGuard) {
    GameFixture f;
    f.app->game_running = true;
    auto r = f.call("set_component", {{"id", "x"}, {"on", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the game is running: close it to change add-ons or update");
    // The guard comes before the settings are touched, so a refused switch leaves no entry behind,
    // not even in the session.
    EXPECT_TRUE(f.settings().components.empty());
    f.app->game_running = false;
    // Switching off stores an explicit false and does not drop the entry. The difference matters
    // for an add-on that is on by default, which would come back on without it.
    ASSERT_TRUE(f.call("set_component", {{"id", "x"}, {"on", false}}));
    EXPECT_EQ(f.saved().components, (FlagMap{{"x", false}}));
}

TEST(ChannelCommands, OptionsAreStoredAndWrittenIntoInstalledAddOnsIniFiles) {
    GameFixture f;
    Component c = comp("zelgo", "Zelgo.dll", true);
    ComponentOption sw;
    sw.id = "fast";
    // The two options name the same ini file, one with a backslash and one with a slash. Both must
    // end up in Vorna_DLLs/Zelgo.ini, and the checks below look for both keys in that one file.
    sw.ini = "Vorna_DLLs\\Zelgo.ini";
    sw.section = "main";
    sw.key = "Fast";
    ComponentOption pick;
    pick.id = "mode";
    pick.ini = "Vorna_DLLs/Zelgo.ini";
    pick.section = "main";
    pick.key = "Mode";
    // An option with choices is set by set_comp_value and written as the chosen text, here Mode=b.
    // One without choices is a switch and is written as a number, here Fast=1.
    pick.choices = {{"a", {}}, {"b", {}}};
    c.options = {sw, pick};
    f.catalogue({c});
    // The installed state is what allows the ini file to be written. When it is removed further
    // down, the same call stores the choice and answers that nothing was written.
    write_state(f.game, "zelgo", "1.0", "", {});

    f.app->game_running = true;
    auto refused = f.call("set_comp_option", {{"comp", "zelgo"}, {"opt", "fast"}, {"on", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the game is running: close it to change add-ons or update");
    EXPECT_FALSE(present(f.game / "Vorna_DLLs" / "Zelgo.ini"));
    f.app->game_running = false;

    auto written = f.call("set_comp_option", {{"comp", "zelgo"}, {"opt", "fast"}, {"on", true}});
    ASSERT_TRUE(written);
    // A null answer means that the choice is stored and written into the ini file. An answer of
    // {"written": false} means that it is only stored.
    EXPECT_TRUE(written->is_null()) << written->dump();
    ASSERT_TRUE(f.call("set_comp_value", {{"comp", "zelgo"}, {"opt", "mode"}, {"value", "b"}}));
    // Choices are kept under the add-on's id and the option's id joined by a dot, so options of
    // the same name in two add-ons stay apart.
    EXPECT_EQ(f.saved().comp_options, (FlagMap{{"zelgo.fast", true}}));
    EXPECT_EQ(f.saved().comp_values, (StringMap{{"zelgo.mode", "b"}}));
    const std::string ini = slurp(f.game / "Vorna_DLLs" / "Zelgo.ini");
    EXPECT_NE(ini.find("Fast=1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Mode=b"), std::string::npos) << ini;

    // Not in the catalogue: stored all the same, and the answer says it was not written anywhere.
    auto stored = f.call("set_comp_value", {{"comp", "other"}, {"opt", "x"}, {"value", "v"}});
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (nlohmann::json{{"written", false}}));
    EXPECT_EQ(f.saved().comp_values.at("other.x"), "v");
    // An add-on that is not installed (an install that failed): stored, and not claimed as written.
    remove_state_file(component_state_location(f.game.string(), "zelgo"));
    ::unlink((f.game / "Vorna_DLLs" / "Zelgo.ini").c_str());
    stored = f.call("set_comp_option", {{"comp", "zelgo"}, {"opt", "fast"}, {"on", false}});
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (nlohmann::json{{"written", false}}));
    EXPECT_FALSE(present(f.game / "Vorna_DLLs" / "Zelgo.ini"));
    // The add-on counts as installed again, so that the next call gets as far as writing the ini
    // file and does not end with {"written": false}.
    write_state(f.game, "zelgo", "1.0", "", {});

    // An ini file that cannot be written is answered with its name; the choice is saved all the same.
    fs::remove_all(f.game / "Vorna_DLLs");
    // A regular file takes the folder's name, so no ini file can be made below it.
    put(f.game / "Vorna_DLLs", "a file where the folder goes");
    auto unwritten = f.call("set_comp_option", {{"comp", "zelgo"}, {"opt", "fast"}, {"on", false}});
    ASSERT_FALSE(unwritten);
    EXPECT_TRUE(unwritten.error().starts_with((f.game / "Vorna_DLLs").string())) << unwritten.error();
    EXPECT_EQ(f.saved().comp_options, (FlagMap{{"zelgo.fast", false}}));
}

// ---- switch_to ----------------------------------------------------------------------------------

// A running update is refused before anything is stored, also while the game runs.
TEST(SwitchTo, RefusedWhileAnUpdateRunsAndNothingChanges) {
    // Both passes must give the same text. With the game running as well, the answer is still
    // "already running", which shows that the update flag is looked at before the game.
    for (const bool game_running : {false, true}) {
        GameFixture f;
        f.app->user_settings.with([](Settings& s) { s.channel = "stable"; });
        f.app->busy = true;
        f.app->game_running = game_running;
        auto r = f.call("switch_to", {{"id", "beta"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "already running") << game_running;
        EXPECT_EQ(f.settings().channel, "stable") << game_running;
        EXPECT_FALSE(f.settings().prev_channel) << game_running;
        EXPECT_TRUE(f.app->busy.load()) << "the running update keeps its flag";
    }
}

TEST(SwitchTo, FreshFolderSetsChannelOnlyAndBusyIsClearedAfterTheRefusal) {
    GameFixture f;
    // Nothing is installed, so there is no channel to remember as the previous one. The choice is
    // saved before the update is started, and it stays saved although the update is then refused
    // because no catalogue has been loaded.
    auto r = f.call("switch_to", {{"id", "beta"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no connection to the update server yet");
    EXPECT_EQ(f.saved().channel, "beta");
    EXPECT_FALSE(f.saved().prev_channel);
    EXPECT_FALSE(f.app->busy.load());
}

TEST(SwitchTo, InstalledChannelBecomesThePreviousOne) {
    GameFixture f;
    f.catalogue({}, {chan("stable", "1.0", true), chan("beta", "2.0")});
    write_state(f.game, "", "1.0", "stable", {});
    // The bookkeeping is under test, not the run: the update "ends" as soon as it is started.
    set_update_thread_starter([&](std::function<void()>) -> Status {
        // The run that would clear the flag does not take place, since the function passed in is
        // dropped. The hook clears it instead, and its empty Status tells the command that the
        // start worked.
        f.app->busy = false;
        return {};
    });
    // The hook refers to `f`. This object is made after `f` and so is destroyed before it, which
    // empties the hook while `f` still exists, also when the test ends early.
    struct Restore {
        ~Restore() { set_update_thread_starter({}); }
    } restore;
    auto r = f.call("switch_to", {{"id", "beta"}});
    EXPECT_TRUE(r) << r.error();
    EXPECT_FALSE(f.app->busy.load());
    EXPECT_EQ(f.saved().channel, "beta");
    EXPECT_EQ(f.saved().prev_channel, "stable");

    // Switching to the current channel leaves prev_channel alone.
    f.app->user_settings.with([](Settings& s) { s.prev_channel = "old"; });
    (void)f.call("switch_to", {{"id", "beta"}});
    // The installed state still says "stable", while the chosen channel is already "beta". That
    // "old" survives shows that the switch is compared with the chosen channel: compared with the
    // installed one, it would have stored "stable" here.
    EXPECT_EQ(f.saved().prev_channel, "old");
}

// A channel the settings cannot keep is not installed: the next start would take the old one again.
// The refusal names settings.json and leaves the settings as they were.
TEST(SwitchTo, ASaveThatFailsRefusesTheSwitch) {
    GameFixture f;
    f.catalogue({}, {chan("stable", "1.0", true), chan("beta", "2.0")});
    write_state(f.game, "", "1.0", "stable", {});
    f.app->user_settings.with([](Settings& s) { s.channel = "stable"; });
    auto r = [&] {
        // The limit is lifted again when the lambda returns, so only the save made by the switch
        // fails.
        FileSizeLimit full(16);
        return f.call("switch_to", {{"id", "beta"}});
    }();
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with((data_dir().value() / "settings.json").string() + " cannot be written ("))
        << r.error();
    // This differs from set_channel, where a failed save leaves the new channel in the session.
    // Here the session goes back to the old one, and the busy flag taken for the switch is given
    // back.
    EXPECT_EQ(f.settings().channel, "stable");
    EXPECT_FALSE(f.settings().prev_channel);
    EXPECT_FALSE(f.app->busy.load());
}

TEST(SwitchTo, WhileTheGameRunsNothingIsStored) {
    GameFixture f;
    f.catalogue({}, {chan("stable", "1.0", true), chan("beta", "2.0")});
    write_state(f.game, "", "1.0", "stable", {});
    // Set in the session only, without a save. That is why a missing settings.json below shows
    // that the refused command wrote nothing.
    f.app->user_settings.with([](Settings& s) { s.channel = "stable"; });
    f.app->game_running = true;
    auto r = f.call("switch_to", {{"id", "beta"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the game is running: close it to change add-ons or update");
    EXPECT_EQ(f.settings().channel, "stable");
    EXPECT_FALSE(f.settings().prev_channel);
    EXPECT_FALSE(fs::exists(data_dir().value() / "settings.json")) << "nothing saved";
    EXPECT_FALSE(f.app->busy.load());
}

TEST(SwitchTo, WithoutGameFolder) {
    GameFixture f;
    f.catalogue({}, {chan("stable", "1.0", true)});
    fs::remove(f.game / "DOW2.exe");
    auto r = f.call("switch_to", {{"id", "stable"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "game folder not found");
    EXPECT_FALSE(f.app->busy.load());
}

// ---- links, folder, reachability ----------------------------------------------------------------

// Text from outside chooses at most a web page: a steam:// link would start the game with arguments of
// its writer's choice, and a character the opener's command line splits at would add arguments. Only
// the game's store page, which the launcher names itself, opens in Steam.
TEST(OpenUrl, OnlyWebLinksAndTheLaunchersOwnSteamLink) {
    const std::string longest = "https://e.example/" + std::string(OPENABLE_LINK_MAX - 18, 'a');
    struct Case {
        std::string url;
        bool opens;
    } cases[] = {
        {"https://example.invalid/a?b=c", true},
        {"http://", true},
        {"https://e.example/ü", true},
        {longest, true},
        {longest + "a", false},
        {"https://e.example/" + std::string(100'000, 'a'), false},
        {"steam://store/56400", true},
        {"steam://store/56400/", false},
        {"steam://run/56400//-dev +exec evil.cfg/", false},
        {"steam://run/56400//-dev +exec evil.cfg/ladder/", false},
        {"steam://validate/56400", false},
        {"https://e.example/a\n--new-window file:///etc/passwd", false},
        {"http://x y", false},
        {"https://e.example/\ta", false},
        {"https://e.example/\x7f", false},
        {"https://e.example/\r", false},
        {std::string("https://e.example/\0x", 20), false},
        {"HTTPS://example.invalid", false},
        {"Steam://store/56400", false},
        {"mailto:a@b.invalid", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"/etc/passwd", false},
        {"", false},
        {" https://x", false},
        {"-https://x", false},
        {"ftp://x", false},
        {"https:/x", false},
        {"smb://host/share", false},
    };
    GameFixture f;
    // The links that should open, in the order of the calls. Comparing the whole list with the
    // shell's at the end also catches a link that was refused in the answer but handed to the
    // shell anyway.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto r = f.call("open_url", {{"url", c.url}});
        if (c.opens) {
            // Messages show only the first 80 characters, because one of the links is over 100,000
            // long.
            ASSERT_TRUE(r) << c.url.substr(0, 80) << ": " << r.error();
            EXPECT_TRUE(r->is_null());
            expected.push_back(c.url);
        } else {
            ASSERT_FALSE(r) << c.url.substr(0, 80);
            EXPECT_EQ(r.error(), "unsupported link") << c.url.substr(0, 80);
        }
    }
    EXPECT_EQ(f.shell.opened(), expected);

    // The catalogue's store page, which the catalogue's signature vouches for, takes the built-in's place.
    GameInfo game = default_game_info();
    game.store_url = "steam://store/56400/vorna";
    EXPECT_TRUE(is_openable_link("steam://store/56400/vorna", game));
    EXPECT_FALSE(is_openable_link("steam://store/56400", game));
    // A store page that is an ordinary web link puts no Steam link in the built-in one's place, so
    // the built-in one can still be opened. In the case above a Steam link of the catalogue had
    // replaced it.
    game.store_url = "https://store.example/56400";
    EXPECT_TRUE(is_openable_link("steam://store/56400", game));
}

TEST(OpenGameDir, OpensTheFolderOrRefuses) {
    GameFixture f;
    ASSERT_TRUE(f.call("open_game_dir"));
    EXPECT_EQ(f.shell.opened(), (std::vector<std::string>{f.game.string()}));
    // The folder was found a moment ago by the call above. Taking the marker away is enough for a
    // refusal, so the folder is checked again at each call and not remembered as good.
    fs::remove(f.game / "DOW2.exe");
    auto r = f.call("open_game_dir");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "game folder not found");
}

TEST(NetStatus, AnswersBothKinds) {
    GameFixture f;
    // Only the presence of the two entries is checked; what they say about the connection is left
    // open.
    auto r = f.call("net_status");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->contains("api"));
    EXPECT_TRUE(r->contains("data"));
}

// ---- the game folder ----------------------------------------------------------------------------

// The Steam libraries are searched without the settings lock, so that commands that touch the
// settings are not held up; the found folder is stored under the lock afterwards, unless another
// writer stored a folder meanwhile.
TEST(GameFolder, SearchRunsWithoutTheSettingsLock) {
    // The second case has another thread store a different folder while the search is under way.
    struct Case {
        const char* name;
        bool picked_meanwhile;
    } cases[] = {{"found folder stored", false}, {"a folder picked meanwhile stays", true}};
    for (const auto& c : cases) {
        TempDir root;
        const fs::path found = root.path() / "found", picked = root.path() / "picked";
        fs::create_directories(root.path() / "data");
        StartupState st;
        // This folder does not exist, so the saved path is of no use and app_game_dir has to call
        // the search.
        st.settings.game_dir = root.path() / "stale";
        auto app = make_app(std::move(st));
        // Kept outside the search, so that a test run against a search under the lock still ends.
        std::future<void> other;
        bool other_got_in = false;
        // Takes the place of the search through the Steam libraries. While it runs, a second
        // thread changes the settings, which needs their lock. If the caller held that lock, the
        // thread could not get in.
        auto search = [&](const std::optional<fs::path>& saved, std::string_view, std::string_view) {
            EXPECT_EQ(saved, root.path() / "stale") << c.name;
            other = std::async(std::launch::async, [&] {
                app->user_settings.with([&](Settings& s) {
                    s.lang = "de";
                    if (c.picked_meanwhile) s.game_dir = picked;
                });
            });
            // Waits for the other thread, but for at most 60 seconds. With the lock held by the
            // caller, an endless wait would be a deadlock; this way the wait runs out,
            // other_got_in stays false and the test fails with a message.
            other_got_in = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            return GameDirSearch{found, true};
        };
        const auto dir = app_game_dir(*app, default_game_info(), root.path() / "data", search);
        if (other.valid()) other.wait();
        EXPECT_TRUE(other_got_in) << c.name << ": the settings were locked during the search";
        // The caller gets the folder that was searched for in both cases. Only what is stored
        // differs: a folder picked meanwhile is kept in the settings.
        EXPECT_EQ(dir, found) << c.name;
        const Settings now = app->user_settings.get();
        EXPECT_EQ(now.lang, "de") << c.name;
        EXPECT_EQ(now.game_dir, c.picked_meanwhile ? picked : found) << c.name;
        auto saved = read_file(root.path() / "data" / "settings.json");
        // The file appears only when the found folder was stored. The other thread changes the
        // session without saving, so in the second case nothing has written settings.json.
        EXPECT_EQ(saved.has_value(), !c.picked_meanwhile) << c.name;
    }
}

// ---- pick_game_dir ------------------------------------------------------------------------------

TEST(PickGameDir, CancelAnswersTheStatusUnchanged) {
    GameFixture f;
    f.shell.set_folder_answer(std::nullopt);
    auto r = f.call("pick_game_dir");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["game_dir"], f.game.string());
}

TEST(PickGameDir, FolderWithoutTheMarkerIsRefusedAndNothingSaved) {
    GameFixture f;
    const fs::path other = f.root.path() / "other";
    fs::create_directories(other / "DOW2.exe"); // a folder of that name does not count
    f.shell.set_folder_answer(other.string());
    auto r = f.call("pick_game_dir");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DOW2.exe not found in this folder");
    EXPECT_EQ(f.settings().game_dir, f.game);
}

TEST(PickGameDir, AnAnswerThatNamesNoAbsoluteFolderIsACancel) {
    GameFixture f;
    // Cut at the NUL, the path names a file, which "holds" every marker.
    put(f.root.path() / "player-notes.txt", "mine");
    for (const std::string& answer :
         {(f.root.path() / "player-notes.txt").string() + std::string(1, '\0') + "/x",
          std::string("relative")}) {
        f.shell.set_folder_answer(answer);
        auto r = f.call("pick_game_dir");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["game_dir"], f.game.string());
        EXPECT_EQ(f.settings().game_dir, f.game);
    }
}

TEST(PickGameDir, GoodFolderIsSavedAsPicked) {
    GameFixture f;
    const fs::path other = f.root.path() / "picked here";
    // The marker is DOW2.exe, so its name is matched without regard to case. The folder's own name
    // has a space and must come back unchanged, in the answer and in the file.
    put(other / "dow2.EXE", "MZ");
    f.shell.set_folder_answer(other.string());
    auto r = f.call("pick_game_dir");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["game_dir"], other.string());
    EXPECT_EQ(f.saved().game_dir, other);
}

// ---- play ---------------------------------------------------------------------------------------

struct GuardCase {
    // What is in the way of play, and the one refusal that must be given for it.
    bool busy;
    bool running;
    bool folder;
    const char* refusal;
};

class PlayGuards : public ::testing::TestWithParam<GuardCase> {};

// Each case leaves out one more obstacle: with all three the running update is named, without it
// the running game, and with only the folder missing the folder. This fixes the order in which
// play checks them.
TEST_P(PlayGuards, InOrderAndNothingChanges) {
    GameFixture f;
    const auto& c = GetParam();
    f.app->busy = c.busy;
    f.app->game_running = c.running;
    if (!c.folder) fs::remove(f.game / "DOW2.exe");
    // Play moves such a leftover of a known add-on away when it tidies the folder, as
    // StartFailureIsRefusedAfterTheFolderWork shows. Still finding it after the refusal means that
    // the guards come before any work on files.
    put(f.game / "Vorna_DLLs" / "Old.dll.bak", "x");
    f.catalogue({comp("old", "Old.dll", true)});
    auto r = f.call("play");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_TRUE(present(f.game / "Vorna_DLLs" / "Old.dll.bak"));
}

INSTANTIATE_TEST_SUITE_P(Commands, PlayGuards,
                         ::testing::Values(GuardCase{true, true, false,
                                                     "files are being updated, wait a few seconds"},
                                           GuardCase{false, true, false, "the game is already running"},
                                           GuardCase{false, false, false, "game folder not found"}));

// Puts a real program in the game folder, since these tests do start it. The permissions are set
// outright, so the owner can run the copy whatever mode the fixture file has.
void install_starter(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(FIXTURES / "start" / "Vorna.exe", at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The starter writes "started" beside itself: its working folder, then its arguments.
std::vector<std::string> wait_for_start(const fs::path& starter_dir) {
    const fs::path out = starter_dir / "started";
    // Looks every 10 ms, up to 12000 times, so it waits about two minutes at most for a slow
    // machine. If the file does not come, slurp gives "<missing>", which holds no line end and no
    // NUL, and the result is an empty list.
    for (int i = 0; i < 12000 && !present(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = slurp(out);
    std::vector<std::string> lines;
    size_t nl = 0;
    // The first three entries end with a line end, and entry 0 is the working folder. The
    // program's arguments therefore begin at index 3 in the tests.
    for (int i = 0; i < 3 && (nl = text.find('\n')) != std::string::npos; ++i) {
        lines.push_back(text.substr(0, nl));
        text.erase(0, nl + 1);
    }
    // Each argument ends with a NUL, so one with spaces or line ends stays a single entry. With
    // three arguments the list has 3 + 3 = 6 entries.
    for (size_t at; (at = text.find('\0')) != std::string::npos; text.erase(0, at + 1))
        lines.push_back(text.substr(0, at));
    return lines;
}

TEST(Play, WithoutCatalogueStartsVornaExeInTheGameFolder) {
    GameFixture f;
    install_starter(f.game / "Vorna.exe");
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    // The whole answer of an uneventful start: no stand-alone loader, nothing switched off and no
    // problems to tell.
    EXPECT_EQ(*r, (json{{"loader", false}, {"off", json::array()}, {"problems", json::array()}}));
    auto started = wait_for_start(f.game);
    ASSERT_GE(started.size(), 1u);
    // The started program reports its real folder, so the expected path is resolved in the same
    // way; the temporary folder may be reached through a link.
    EXPECT_EQ(started[0], fs::canonical(f.game).string());
}

TEST(Play, ChannelStarterGetsItsArgumentsAndTheGameFolder) {
    GameFixture f;
    install_starter(f.game / "bin" / "Beta.exe");
    Channel beta = chan("beta", "2.0");
    beta.exe = "bin/Beta.exe";
    // "{game}" is replaced by the game folder, and the space after it must not split the argument.
    // The last one holds characters a shell would act on; it has to arrive exactly as written,
    // which shows that no shell is involved.
    beta.args = {"-dev", "{game}/data dir", "a&b;$(x)"};
    f.catalogue({}, {chan("stable", "1.0", true), beta});
    // Play takes the starter from the installed channel. The settings choose none here, and the
    // catalogue's default is "stable", whose starter would be Vorna.exe.
    write_state(f.game, "", "2.0", "beta", {});
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    auto started = wait_for_start(f.game / "bin");
    ASSERT_EQ(started.size(), 6u);
    // The working folder is the game folder, although the starter itself lies in bin.
    EXPECT_EQ(started[0], fs::canonical(f.game).string());
    EXPECT_EQ(started[3], "-dev");
    EXPECT_EQ(started[4], f.game.string() + "/data dir");
    EXPECT_EQ(started[5], "a&b;$(x)");
}

TEST(Play, StartFailureIsRefusedAfterTheFolderWork) {
    GameFixture f;
    put(f.game / "Vorna_DLLs" / "Zelgo.dll.bak", "x");
    f.catalogue({comp("zelgo", "Zelgo.dll", true)});
    // No starter was installed. Play tidies the folder before it starts anything, so the failure
    // comes after that work, and the work is not undone.
    auto r = f.call("play");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot start " + f.game.string() + "/Vorna.exe: No such file or directory");
    EXPECT_FALSE(present(f.game / "Vorna_DLLs" / "Zelgo.dll.bak")) << "the leftover was put aside first";
}

// A state written a moment ago by another process (an update that just ended, a launcher that just
// quit) is read afresh and held by its reader alone: Play keeps it alive while it loops over its files.
TEST(Play, AStateWrittenAMomentAgoIsHeldWhilePlayReadsIt) {
    GameFixture f;
    install_starter(f.game / "Vorna.exe");
    const State fresh{"1.0", "stable", {{"Vorna_DLLs/Zelgo.dll", 1, 100, std::string(64, 'a')}}};
    // The state files are put on disk directly and not through write_state_file, so this process
    // has not handled them before and play has to read them from the disk.
    put(state_file_path(main_state_location(f.game)), serialize_state(fresh));
    put(state_file_path(component_state_location(f.game.string(), "gone")), serialize_state(fresh));
    put(f.game / "Vorna_DLLs" / "Zelgo.dll", "mine");
    put(f.game / "Vorna_DLLs" / "Zelgo.dll.bak", "leftover");
    f.catalogue({comp("zelgo", "Zelgo.dll", true)});
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(present(f.game / "Vorna_DLLs" / "Zelgo.dll"));
    EXPECT_FALSE(wait_for_start(f.game).empty());
}

TEST(Play, AddOnBookkeeping) {
    GameFixture f;
    install_starter(f.game / "Vorna.exe");
    const fs::path dlls = f.game / "Vorna_DLLs";
    // off: switched off, its library lies there and no installed state lists it.
    put(dlls / "Off.dll", "off");
    // kept: switched off, but the mod's own installed state lists the library.
    put(dlls / "Listed.dll", "listed");
    // shared: one switched-off and one switched-on add-on use the same library.
    put(dlls / "Shared.dll", "shared");
    // on: switched on, library there.
    put(dlls / "On.dll", "on");
    // gone: switched on, but the library is missing while a launch configuration lists it.
    put(f.game / "Vorna.launchconfig", "[Game]\nInjectedFiles=On.dll,Gone.dll,Off.dll\n");
    put(f.game / "Other.launchconfig", "[Game]\nInjectedFiles=Gone.dll\n");
    write_state(f.game, "", "1.0", "stable", {"Vorna_DLLs/Listed.dll", "Vorna.launchconfig"});
    f.catalogue({comp("off", "Off.dll", false), comp("listed", "Listed.dll", false),
                 comp("shared-off", "Shared.dll", false), comp("shared-on", "Shared.dll", true),
                 comp("on", "On.dll", false), comp("gone", "Gone.dll", true)});
    // The player's switch wins over the catalogue, where "on" is off by default.
    f.app->user_settings.with([](Settings& s) { s.components["on"] = true; });

    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["loader"], false);
    // A library that was moved away is named by its path in the game folder. One that was only
    // listed and is missing is named by its bare name, and once, although two launch
    // configurations list Gone.dll. Off.dll was in a list too but does not come a second time.
    EXPECT_EQ((*r)["off"], (json{"Vorna_DLLs/Off.dll", "Gone.dll"}));

    EXPECT_FALSE(present(dlls / "Off.dll"));
    EXPECT_TRUE(present(dlls / "Listed.dll"));
    EXPECT_TRUE(present(dlls / "Shared.dll"));
    EXPECT_TRUE(present(dlls / "On.dll"));
    // The switched-off library was put aside, not deleted.
    bool aside = false;
    // The folder below .vorna_cache is not known in advance, so the whole tree is searched. The
    // content is compared as well, to be sure that it is the library that was moved.
    for (const auto& e : fs::recursive_directory_iterator(f.game / ".vorna_cache"))
        aside = aside || (e.path().filename() == "Off.dll" && slurp(e.path()) == "off");
    EXPECT_TRUE(aside);

    const std::string main_config = slurp(f.game / "Vorna.launchconfig");
    EXPECT_NE(main_config.find("On.dll"), std::string::npos) << main_config;
    // The list did not hold Shared.dll before. Play adds the libraries of switched-on add-ons that
    // are there, besides taking out the missing and the switched-off ones.
    EXPECT_NE(main_config.find("Shared.dll"), std::string::npos) << main_config;
    EXPECT_EQ(main_config.find("Gone.dll"), std::string::npos) << main_config;
    EXPECT_EQ(main_config.find("Off.dll"), std::string::npos) << main_config;
    EXPECT_EQ(slurp(f.game / "Other.launchconfig").find("Gone.dll"), std::string::npos);

    // The launcher's own edit of a listed launch configuration is recorded in the installed state.
    const State st = load_state_file(main_state_location(f.game));
    auto now = file_size_mtime(f.game / "Vorna.launchconfig");
    ASSERT_TRUE(now);
    bool refreshed = false;
    // write_state recorded 1 and 100 for this file, so the entry can match the real size and time
    // only if play updated it. Without that, the launcher's own edit would look like a change made
    // by someone else.
    for (const auto& file : st.files)
        if (file.path == "Vorna.launchconfig")
            refreshed = file.size == now->first && file.mtime == now->second;
    EXPECT_TRUE(refreshed);
    // Waits until the started program has written its file, so that it is not still working in the
    // folder when the fixture removes it.
    wait_for_start(f.game);
}

// A switched-off add-on that replaced a game file: play takes its files out and puts the game's file
// back, and only then forgets the add-on (also the backup that a run cut short left behind).
TEST(Play, SwitchedOffAddOnGivesTheGameItsFilesBack) {
    // In the second pass the add-on has no state and no library, only its backup folder. That
    // folder is named after the add-on's id and is enough for play to put the game's file back.
    for (const bool state_left : {true, false}) {
        SCOPED_TRACE(state_left ? "installed" : "only the backup left");
        GameFixture f;
        install_starter(f.game / "Vorna.exe");
        write_state(f.game, "", "1.0", "stable", {});
        put(f.game / "data" / "ui.txt", "add-on ui");
        put(f.game / ".vorna_launcher" / "backup" / "hud" / "data" / "ui.txt", "game ui");
        if (state_left) {
            put(f.game / "Vorna_DLLs" / "Hud.dll", "hud");
            // The state also lists data/ui.txt, the game file that the add-on replaced. Its
            // original lies under the same relative path in the backup, where play takes it from.
            write_state(f.game, "hud", "hud-1", "hud", {"Vorna_DLLs/Hud.dll", "data/ui.txt"});
        }
        f.catalogue({comp("hud", "Hud.dll", false)});

        auto r = f.call("play");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(slurp(f.game / "data" / "ui.txt"), "game ui");
        EXPECT_FALSE(present(f.game / "Vorna_DLLs" / "Hud.dll"));
        EXPECT_FALSE(present(f.game / ".vorna_launcher" / "backup" / "hud"));
        EXPECT_FALSE(present(state_file_path(component_state_location(f.game.string(), "hud"))));
        wait_for_start(f.game);
    }
}

TEST(Play, BareNameIsNotRepeatedWhenAnEntryEndsWithIt) {
    GameFixture f;
    install_starter(f.game / "Vorna.exe");
    // The switched-off library is present and listed: it is taken out as "Vorna_DLLs/Alpha.dll"
    // first, so the bare name does not come again.
    put(f.game / "Vorna_DLLs" / "Alpha.dll", "a");
    put(f.game / "Vorna.launchconfig", "InjectedFiles=alpha.DLL\n");
    f.catalogue({comp("alpha", "Alpha.dll", false)});
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["off"], (json{"Vorna_DLLs/Alpha.dll"}));
    wait_for_start(f.game);
}

TEST(Play, StandAloneLoaderIsReported) {
    GameFixture f;
    install_starter(f.game / "Vorna.exe");
    put(f.game / "winmm.dll", "loader");
    put(f.game / "tarsel-patches" / "Foreign.dll", "x");
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["loader"], true);
    wait_for_start(f.game);
}

// On a Linux Steam install the Windows starter runs through the game's Proton: here the custom
// tool that Steam maps to the game, in the library that holds the game.
TEST(Play, WindowsStarterRunsThroughTheGamesProton) {
    GameFixture f;
    // The game lies in a second Steam library, apart from Steam's own folder. The test can then
    // tell which of the two each path given to Proton is built from.
    const fs::path library = f.root.path() / "library";
    const fs::path game = library / "steamapps" / "common" / "Dawn of War II - Retribution";
    put(game / "DOW2.exe", "MZ");
    put(game / "Vorna.exe", "MZ");
    put(game / "bin" / "Beta.exe", "MZ");
    put(f.steam / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" +
                                                          f.steam.string() + "\" } \"1\" { \"path\" \"" +
                                                          library.string() + "\" } }");
    // The tool's folder (ge-build) and its name (GE-Proton9-7) differ on purpose. The mapping uses
    // the name, while the recorded path must hold the folder, so the tool has to be looked up and
    // its path not guessed from the name.
    fake_compat::custom_tool(f.steam / "compatibilitytools.d", "ge-build", "GE-Proton9-7",
                             fake_compat::Tool::Record);
    fake_compat::map_tools(f.steam, {{"56400", "GE-Proton9-7"}});
    f.app->user_settings.with([&](Settings& s) { s.game_dir = game; });
    ScopedEnv env;
    const fs::path record = f.root.path() / "record";
    env.set("VORNA_TEST_TOOL_RECORD", record.string());

    Channel beta = chan("beta", "2.0");
    beta.exe = "bin/Beta.exe";
    beta.args = {"-beta", "{game}"};
    LauncherConfig config;
    config.channels = {chan("stable", "1.0", true), beta};
    // These arguments go to the starter of a channel without its own, here "stable". "beta" brings
    // a starter and arguments, and then none of these are passed.
    config.launch.windows.args = {"-dev", "{game}/mods dir", "a&b;$(x)"};
    f.app->config.set(config);
    struct Case {
        const char* installed_channel;
        std::vector<std::string> args;
    } cases[] = {
        {"stable", {"run", game.string() + "/Vorna.exe", "-dev", game.string() + "/mods dir", "a&b;$(x)"}},
        {"beta", {"run", game.string() + "/bin/Beta.exe", "-beta", game.string()}},
    };
    const fs::path steam = fs::canonical(f.steam);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed_channel);
        // Otherwise the wait in the second pass would find the record of the first at once and
        // compare the wrong start.
        fs::remove(record);
        write_state(game, "", c.installed_channel == std::string("beta") ? "2.0" : "1.0", c.installed_channel,
                    {});
        auto r = f.call("play");
        ASSERT_TRUE(r) << r.error();
        auto rec = fake_compat::wait_for_record(record);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->tool, (steam / "compatibilitytools.d" / "ge-build" / "proton").string());
        EXPECT_EQ(rec->args, c.args);
        EXPECT_EQ(rec->cwd, fs::canonical(game).string());
        EXPECT_EQ(rec->session, "own");
        // Proton's data for the game belongs in the library that holds the game, not in Steam's
        // own folder.
        EXPECT_EQ(rec->env["STEAM_COMPAT_DATA_PATH"],
                  (library / "steamapps" / "compatdata" / "56400").string());
        EXPECT_EQ(rec->env["STEAM_COMPAT_CLIENT_INSTALL_PATH"], steam.string());
        EXPECT_EQ(rec->env["STEAM_COMPAT_INSTALL_PATH"], game.string());
        EXPECT_EQ(rec->env["SteamAppId"], "56400");
        EXPECT_EQ(rec->env["SteamGameId"], "56400");
    }
    // The test did not make this folder; it is there because the launcher created it for the
    // start.
    EXPECT_TRUE(fs::is_directory(library / "steamapps" / "compatdata" / "56400"));
}

TEST(Play, WithoutProtonOrWineTheWindowsStarterIsRefused) {
    GameFixture f;
    // A file that begins with "MZ" is taken for a Windows program and needs Proton or Wine. Unlike
    // the copied starter, this one cannot run by itself.
    put(f.game / "Vorna.exe", "MZ");
    fs::remove_all(f.steam / "steamapps" / "common");
    ScopedEnv env;
    // This folder is not created, so nothing can be found through PATH. ScopedEnv limits the
    // change to this test.
    env.set("PATH", (f.root.path() / "empty").string()); // no Wine of this machine either
    auto r = f.call("play");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot start " + f.game.string() + "/Vorna.exe: no Proton or Wine was found");
}

TEST(Play, StarterThatIsNoWindowsProgramStartsDirectly) {
    GameFixture f;
    install_starter(f.game / "bin" / "start");
    // A Proton that would only record: the starter's own record shows it ran without one.
    fake_compat::map_tools(f.steam, {{"56400", "proton_8"}});
    fake_compat::valve_proton(f.steam, "Proton 8.0", fake_compat::Tool::Record);
    ScopedEnv env;
    const fs::path record = f.root.path() / "record";
    env.set("VORNA_TEST_TOOL_RECORD", record.string());
    Channel own = chan("own", "1.0");
    own.exe = "bin/start";
    own.args = {"-x"};
    f.catalogue({}, {own});
    write_state(f.game, "", "1.0", "own", {});
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    auto started = wait_for_start(f.game / "bin");
    // Three lines about the start and one argument, so the argument is at index 3.
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(started[0], fs::canonical(f.game).string());
    EXPECT_EQ(started[3], "-x");
    EXPECT_FALSE(fs::exists(record));
}

// ---- clean_junk ---------------------------------------------------------------------------------

TEST(CleanJunk, Refusals) {
    GameFixture f;
    // Both flags are set and then cleared one by one, which fixes the order: first the game, then
    // the update, then the folder. Play has the first two the other way round.
    f.app->game_running = true;
    f.app->busy = true;
    auto r = f.call("clean_junk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the game is running: close it to change add-ons or update");
    f.app->game_running = false;
    r = f.call("clean_junk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "files are being updated, wait a few seconds");
    f.app->busy = false;
    fs::remove(f.game / "DOW2.exe");
    r = f.call("clean_junk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "game folder not found");
}

TEST(CleanJunk, KeepsTheModsFilesAndMovesTheRest) {
    GameFixture f;
    const fs::path dlls = f.game / "Vorna_DLLs";
    put(dlls / "Mine.dll", "mine");
    put(dlls / "Active.dll", "active");
    put(dlls / "Off.dll", "off");
    put(dlls / "Mine.dll.bak", "bak");
    put(dlls / "notes.txt", "text");
    put(f.game / "tarsel-patches" / "x.dll", "x");
    // The list is untidy on purpose: spaces around names, an empty entry and a second
    // InjectedFiles line. Names are compared without the spaces, the empty entry is not reported,
    // and the second line counts like the first.
    put(f.game / "Vorna.launchconfig",
        "InjectedFiles= Mine.dll , Missing.dll,,Off.dll\nInjectedFiles=Second.dll\n");
    write_state(f.game, "", "1.0", "stable", {"Vorna_DLLs/Mine.dll", "Vorna.launchconfig"});
    write_state(f.game, "active", "1.0", "", {"Vorna_DLLs/Active.dll"});
    // An installed state alone does not keep a library. This add-on is switched off in the
    // catalogue, so Off.dll is moved although its state lists it, while Active.dll stays.
    write_state(f.game, "off", "1.0", "", {"Vorna_DLLs/Off.dll"});
    f.catalogue({comp("active", "Active.dll", true), comp("off", "Off.dll", false)});

    // The backup folder is named after the second in which the clean-up ran. Taking the time
    // before and after gives the possible names, also when the second changes during the call.
    const auto before = unix_seconds_now();
    auto r = f.call("clean_junk");
    const auto after = unix_seconds_now();
    ASSERT_TRUE(r) << r.error();
    const std::string backup = (*r)["backup"];
    bool dated = false;
    for (auto s = before; s <= after; ++s)
        dated = dated || backup == (f.game / ".vorna_cache" / ("junk-" + std::to_string(s))).string();
    EXPECT_TRUE(dated) << backup;

    std::vector<std::string> moved = (*r)["moved"];
    // The sort leaves out the first entry, so the test still checks that tarsel-patches is moved
    // before the contents of Vorna_DLLs.
    std::sort(moved.begin() + 1, moved.end()); // listing order of Vorna_DLLs is the file system's
    EXPECT_EQ(moved,
              (std::vector<std::string>{"tarsel-patches", "Vorna_DLLs/Mine.dll.bak", "Vorna_DLLs/Off.dll"}));
    EXPECT_TRUE(present(dlls / "Mine.dll"));
    EXPECT_TRUE(present(dlls / "Active.dll"));
    // A text file in the library folder is not junk, even though no state lists it.
    EXPECT_TRUE(present(dlls / "notes.txt"));
    EXPECT_EQ(slurp(fs::path(backup) / "Vorna_DLLs" / "Mine.dll.bak"), "bak");
    EXPECT_EQ(slurp(fs::path(backup) / "tarsel-patches" / "x.dll"), "x");
    // Every list line is looked at; the moved Off.dll is now missing too.
    EXPECT_EQ((*r)["uninjected"], (json{"Missing.dll", "Off.dll", "Second.dll"}));
    const std::string config = slurp(f.game / "Vorna.launchconfig");
    EXPECT_EQ(config.find("Missing.dll"), std::string::npos) << config;
    EXPECT_EQ(config.find("Second.dll"), std::string::npos) << config;
    EXPECT_NE(config.find("Mine.dll"), std::string::npos) << config;
}

// A launch configuration that cannot be edited still lists what was moved away: the answer names it
// once, and the rest of the clean-up is done.
TEST(CleanJunk, ALaunchConfigurationThatCannotBeEditedIsNamed) {
    GameFixture f;
    put(f.game / "Vorna_DLLs" / "Old.dll", "old");
    put(f.game / "Vorna.launchconfig", "InjectedFiles=Old.dll,Gone.dll\n");
    // The byte \xff cannot occur in UTF-8, so this file is not edited. The other configuration can
    // be, and it must not suffer from this one.
    put(f.game / "Other.launchconfig", "InjectedFiles=Old.dll\xff\n");
    write_state(f.game, "", "1.0", "stable", {"Vorna.launchconfig"});
    auto r = f.call("clean_junk");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["moved"], (json{"Vorna_DLLs/Old.dll"}));
    EXPECT_EQ((*r)["problems"],
              (json{(f.game / "Other.launchconfig").string() + ": stream did not contain valid UTF-8"}));
    // Left byte for byte as it was. It still names the moved library, which is why the player is
    // told.
    EXPECT_EQ(slurp(f.game / "Other.launchconfig"), "InjectedFiles=Old.dll\xff\n");
}

TEST(CleanJunk, NothingToMoveCreatesNoFolder) {
    GameFixture f;
    auto r = f.call("clean_junk");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["moved"], json::array());
    EXPECT_EQ((*r)["uninjected"], json::array());
    // The answer names a backup folder even when nothing was moved; the folder itself is made only
    // when there is something to put in it.
    EXPECT_FALSE(present(std::string((*r)["backup"])));
}

TEST(CleanJunk, AMoveIntoATakenDatedFolderNeverReplaces) {
    GameFixture f;
    put(f.game / "winmm.dll", "new");
    // Whatever second the clean-up runs in, its dated folder already holds a winmm.dll.
    const auto now = unix_seconds_now();
    // This makes 32 folders, from one second before now to 30 after it, so the clean-up meets a
    // taken name even if the call starts late.
    for (auto s = now - 1; s <= now + 30; ++s)
        put(f.game / ".vorna_cache" / ("junk-" + std::to_string(s)) / "winmm.dll", "earlier");
    auto r = f.call("clean_junk");
    ASSERT_TRUE(r) << r.error();
    const fs::path backup = std::string((*r)["backup"]);
    EXPECT_EQ(slurp(backup / "winmm.dll"), "earlier");
    // "moved" names the numbered sibling the file really went to.
    ASSERT_EQ((*r)["moved"], (json{"winmm.1.dll"}));
    // The new file gets a number before its extension, winmm.1.dll, and the earlier backup keeps
    // its content.
    EXPECT_EQ(slurp(backup / "winmm.1.dll"), "new");
    EXPECT_FALSE(present(f.game / "winmm.dll"));
}

TEST(CleanJunk, NamesThatAreNotUtf8ReachThePageAsReplacementCharacters) {
    GameFixture f;
    // A Linux file name may hold any byte except a slash and NUL, so such names do occur, while
    // the page can only be sent valid UTF-8.
    put(f.game / "Vorna_DLLs" / "bad\xff.dll.bak", "x");
    auto r = f.call("clean_junk");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["moved"], (json{"Vorna_DLLs/bad\xEF\xBF\xBD.dll.bak"}));
    // By default dump() throws on text that is not valid UTF-8, so a raw \xff left anywhere in the
    // answer would fail here.
    EXPECT_NO_THROW((void)r->dump()); // the strict writer
}

// ---- room_join ----------------------------------------------------------------------------------

TEST(RoomJoin, Refusals) {
    GameFixture f;
    // The fixture's game folder has no Vorna_DLLs. The command refuses and does not create it,
    // because the request is left there for the mod to find.
    auto r = f.call("room_join", {{"id", 7}, {"name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no Vorna_DLLs folder");
    fs::remove(f.game / "DOW2.exe");
    r = f.call("room_join", {{"id", 7}, {"name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no game folder");
    // The id must be a whole number that is not negative; a number sent as text is refused too.
    // The game folder is still missing at this point, yet the answer is about the argument, so
    // arguments are checked first.
    for (json bad : {json(-1), json(1.5), json("7")}) {
        r = f.call("room_join", {{"id", bad}, {"name", "x"}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid args `id` for command `room_join`: invalid type: "))
            << r.error();
    }
}

TEST(RoomJoin, WritesTheCleanedRequestAndLogsIt) {
    GameFixture f;
    const fs::path dlls = f.game / "Vorna_DLLs";
    // An answer to an earlier request. It has to go when a new request is written, or it could be
    // taken for the answer to the new one.
    put(dlls / "Fazzelik_result.txt", "old answer");
    const std::string name = "Line\nTab\t" + std::string(70, 'x') + "\x7f";
    // This id is 2^64 - 1, the largest that fits in 64 bits. It must reach the file digit for
    // digit, which a signed or floating-point number on the way would spoil.
    auto r = f.call("room_join", {{"id", 18446744073709551615ull}, {"name", name}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"front", false}, {"running", false}}));
    // Control characters are dropped first (the line end, the tab and \x7f), then the name is cut
    // at 64 characters: "LineTab" has 7, so 57 of the 70 x remain.
    const std::string clean = "LineTab" + std::string(57, 'x');
    // The request is two lines, the id and the name. A line end left in the name would add a
    // third, which is why the name is cleaned before it is written; the log gets the cleaned name
    // as well.
    EXPECT_EQ(slurp(dlls / "Fazzelik.txt"), "18446744073709551615\n" + clean + "\n");
    EXPECT_FALSE(present(dlls / "Fazzelik_result.txt"));
    const std::string log = slurp(data_dir().value() / "community.log");
    EXPECT_NE(log.find(" rooms: join request for room 18446744073709551615 (" + clean + ")\n"),
              std::string::npos)
        << log;
}

TEST(RoomJoin, RunningGameWithoutADisplayIsNotBroughtToTheFront) {
    GameFixture f;
    fs::create_directories(f.game / "Vorna_DLLs");
    f.app->game_running = true;
    auto r = f.call("room_join", {{"id", 1}, {"name", "n"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"front", false}, {"running", true}}));
    // A game the watcher has not seen yet is found by App's check.
    f.app->game_running = false;
    // The flag set by the watcher is off, so "running" can now come only from the game_check given
    // to App when it was made.
    f.game_seen = true;
    r = f.call("room_join", {{"id", 1}, {"name", "n"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"front", false}, {"running", true}}));
}

// ---- uninstall_vorna ----------------------------------------------------------------------------

TEST(UninstallVorna, RefusalsInOrder) {
    GameFixture f;
    f.app->game_running = true;
    f.app->busy = true;
    auto r = f.call("uninstall_vorna");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the game is running: close it to change add-ons or update");
    f.app->game_running = false;
    r = f.call("uninstall_vorna");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "files are being updated, wait a few seconds");
    f.app->busy = false;

    // The catalogue's marker finds the folder, but the game's own executable is not there.
    LauncherConfig c;
    // The catalogue may choose another marker. Removing files asks for more than that: DOW2.exe
    // itself must be in the folder, so a wrong marker cannot point the removal at some other
    // folder.
    c.game.marker = "Game.exe";
    f.app->config.set(c);
    put(f.game / "Game.exe", "MZ");
    fs::remove(f.game / "DOW2.exe");
    put(f.game / "Vorna" / "x", "x");
    r = f.call("uninstall_vorna");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "this is not the game folder");
    EXPECT_TRUE(present(f.game / "Vorna" / "x"));
    fs::remove(f.game / "Game.exe");
    r = f.call("uninstall_vorna");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "game folder not found");
    // None of the refusals above asked Steam to verify the game.
    EXPECT_TRUE(f.shell.opened().empty());
}

TEST(UninstallVorna, RemovesTheModForgetsTheChannelAndAsksSteamToVerify) {
    GameFixture f;
    put(f.game / "Vorna" / "data.sga", "x");
    put(f.game / "Vorna.exe", "x");
    put(f.game / "Vorna.launchconfig", "x");
    // The name only begins like the mod's files. It has to survive, so the removal goes by exact
    // names and not by the beginning of a name.
    put(f.game / "VornaNotes.txt", "kept");
    put(f.game / "Game" / "file.dat", "mod copy");
    put(f.game / "Addon.dll", "addon");
    write_state(f.game, "", "1.0", "stable", {"Game/file.dat"});
    write_state(f.game, "a", "1.0", "", {"Addon.dll"});
    f.catalogue({comp("a", "", true)});
    f.app->user_settings.with([](Settings& s) {
        s.channel = "beta";
        s.prev_channel = "stable";
        s.components["a"] = true;
    });
    auto r = f.call("uninstall_vorna");
    ASSERT_TRUE(r) << r.error();
    // Counts the files listed in the installed states: Game/file.dat from the mod's and Addon.dll
    // from the add-on's. The mod's own folder and files are named in "removed" instead.
    EXPECT_EQ((*r)["files"], 2);
    std::vector<std::string> removed = (*r)["removed"];
    EXPECT_NE(std::find(removed.begin(), removed.end(), "Vorna"), removed.end());
    EXPECT_NE(std::find(removed.begin(), removed.end(), "Vorna.exe"), removed.end());
    EXPECT_NE(std::find(removed.begin(), removed.end(), "Vorna.launchconfig"), removed.end());
    EXPECT_TRUE(present(f.game / "VornaNotes.txt"));
    EXPECT_FALSE(present(f.game / "Addon.dll"));
    EXPECT_FALSE(f.saved().channel);
    EXPECT_FALSE(f.saved().prev_channel);
    // Only the two channel entries are forgotten. The game folder and the add-on switches stay, so
    // a later install finds the player's choices again.
    EXPECT_EQ(f.saved().game_dir, f.game);
    EXPECT_EQ(f.saved().components, (FlagMap{{"a", true}}));
    // open_url refuses this same link when it comes from the page. Here the launcher makes it
    // itself, so that Steam brings back the game files that the mod had replaced.
    EXPECT_EQ(f.shell.opened(), (std::vector<std::string>{"steam://validate/56400"}));
}

// ---- key bindings -------------------------------------------------------------------------------

struct KeyFixture : GameFixture {
    // The game's settings folder below the fixture's home. The base class is built first, so
    // `home` is known and HOME already points to it.
    fs::path settings_dir = home / "Documents" / "My Games" / "Dawn of War II - Retribution" / "Settings";
    KeyFixture() {
        fs::create_directories(settings_dir);
        // Both files are copies of what the game writes. There is no keydefaults.lua yet, so a
        // test that finds one knows that a command made it.
        fs::copy_file(FIXTURES / "keybindings" / "_keydefaults.lua", settings_dir / "_keydefaults.lua");
        fs::copy_file(FIXTURES / "keybindings" / "configuration.lua", settings_dir / "configuration.lua");
    }
};

// What play could not write (a launch configuration, the rebuilt key file) does not stop the start;
// the answer names each file.
TEST(Play, WhatCouldNotBeWrittenIsToldAndTheGameStarts) {
    KeyFixture f;
    install_starter(f.game / "Vorna.exe");
    put(f.game / "Vorna_DLLs" / "On.dll", "on");
    put(f.game / "Other.launchconfig", "InjectedFiles=\xff\n");
    f.catalogue({comp("on", "On.dll", true)});
    // A stored key change gives play a key file to rebuild before the start.
    f.app->user_settings.with([](Settings& s) { s.hotkeys = {{":attack", "K"}}; });
    // A folder that is not empty sits where the key file goes, so the file cannot be put in its
    // place and the attempt ends with EISDIR.
    fs::create_directories(f.settings_dir / "keydefaults.lua" / "in the way");
    fs::last_write_time(f.settings_dir / "keydefaults.lua",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto r = f.call("play");
    ASSERT_TRUE(r) << r.error();
    // One entry for each file, the launch configuration first and the key file after it, in the
    // order in which play works on them.
    EXPECT_EQ((*r)["problems"],
              (json{(f.game / "Other.launchconfig").string() + ": stream did not contain valid UTF-8",
                    "keydefaults.lua: " + system_error_text(EISDIR)}));
    EXPECT_EQ(slurp(f.game / "Other.launchconfig"), "InjectedFiles=\xff\n");
    EXPECT_FALSE(wait_for_start(f.game).empty());
}

TEST(Hotkeys, WithoutKeyFilesTheKeyFilesTextIsTheRefusal) {
    GameFixture f;
    auto r = f.call("hotkeys_get");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "the game has not written its key settings yet: start the game once, then come back");
}

TEST(Hotkeys, SaveChangesFilesThenSettingsAndResetDropsThem) {
    KeyFixture f;
    auto got = f.call("hotkeys_get");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->contains("bindings"));

    // Both commands that write key files have the game guard. hotkeys_get above only reads and is
    // called here without the game running.
    f.app->game_running = true;
    auto refused = f.call("hotkeys_save", {{"changes", {{":attack", "P"}}}, {"grid", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the game is running: close it to change add-ons or update");
    refused = f.call("hotkeys_reset");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the game is running: close it to change add-ons or update");
    f.app->game_running = false;

    auto bad = f.call("hotkeys_save", {{"changes", {{":attack", "NotAKey+++"}}}, {"grid", false}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().ends_with("is not a key the game knows")) << bad.error();
    // One unknown key refuses the whole save before anything is written: the settings have no
    // change and the key file was not created.
    EXPECT_TRUE(f.settings().hotkeys.empty());
    EXPECT_FALSE(present(f.settings_dir / "keydefaults.lua"));

    auto saved = f.call("hotkeys_save", {{"changes", {{":attack", "P"}}}, {"grid", false}});
    ASSERT_TRUE(saved) << saved.error();
    // A save goes to two places, the key file that the game reads and the launcher's settings. The
    // settings keep only the changes, so that the key file can be built from them again.
    EXPECT_EQ(f.saved().hotkeys, (StringMap{{":attack", "P"}}));
    EXPECT_NE(slurp(f.settings_dir / "keydefaults.lua").find("attack = \"P\""), std::string::npos);

    auto reset = f.call("hotkeys_reset");
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_TRUE(f.saved().hotkeys.empty());
}

// ---- one launcher at a time ----------------------------------------------------------------------

// Another launcher (another process) holds the game folder: every job of this one that writes there is
// refused at once with the same text, which the status line shows too; nothing of the folder changes.
// Once that launcher is gone (killed), the jobs go through.
TEST(GameFolderHold, AnotherLaunchersJobsAreRefusedAtOnce) {
    GameFixture f;
    put(f.game / "Vorna" / "data.sga", "x");
    put(f.game / "Vorna_DLLs" / "keep.txt", "x");
    write_state(f.game, "", "1.0", "stable", {"Vorna/data.sga"});
    Channel stable;
    stable.id = "stable";
    stable.version = "1.0";
    stable.default_ = true;
    f.catalogue({}, {stable});
    // A separate program takes the hold on the folder. Its "held" line is waited for before the
    // first job, as otherwise a job could run before the hold is taken.
    test::ChildProcess other(VORNA_SYNC_PROBE, {"hold", f.game.string()});
    ASSERT_EQ(other.line(), "held");
    const std::vector<std::pair<std::string, json>> jobs = {
        {"uninstall_vorna", json::object()},
        {"clean_junk", json::object()},
        {"room_join", json{{"id", 7}, {"name", "Grey"}}},
        {"play", json::object()},
        {"start_update", json{{"repair", false}}},
        {"switch_to", json{{"id", "beta"}}},
        {"set_comp_option", json{{"comp", "a"}, {"opt", "b"}, {"on", true}}},
    };
    // The arguments are valid but need not match anything installed: set_comp_option names an
    // add-on that the catalogue does not have. The hold is therefore what each of them is refused
    // for.
    for (const auto& [name, args] : jobs) {
        SCOPED_TRACE(name);
        auto r = f.call(name, args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "another launcher is working on this game folder");
        EXPECT_EQ(f.app->last_error.get(), "another launcher is working on this game folder");
        // A job that marks itself as busy must take the mark back when the hold is refused, or the
        // next job in this loop would get a different text.
        EXPECT_FALSE(f.app->busy.load());
    }
    EXPECT_TRUE(present(f.game / "Vorna" / "data.sga"));
    EXPECT_FALSE(present(f.game / "Vorna_DLLs" / "Fazzelik.txt"));
    EXPECT_FALSE(f.settings().channel) << "a refused switch stores no channel";
    // The other process is killed and has no chance to tidy up, so the hold has to end with the
    // process. The same room_join that was refused above must now go through and write its
    // request.
    other.kill_hard();
    auto r = f.call("room_join", json{{"id", 7}, {"name", "Grey"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(present(f.game / "Vorna_DLLs" / "Fazzelik.txt"));
}

} // namespace
} // namespace vorna
