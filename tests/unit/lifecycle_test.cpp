// The setup hook, the LAN lookup, and the window, tray and second-start handlers.
#include "endpoints.hpp"
#include "lifecycle.hpp"
#include "loopback_mirror.hpp"
#include "memory_shell.hpp"
#include "reach.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/state.hpp"

#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace vorna {
namespace {

// A launcher without a desktop: the app state, an in-memory shell and a task pool joined in one
// handle, with the home and XDG folders pointed at a temporary place. The reach tables are global
// to the process, so they are reset on both sides of a test. LAN_SHARE_ENABLED is global too but
// is not reset here; tests that depend on it set it themselves.
struct Fixture {
    Fixture() {
        install_builtins(loopback_builtins());
        reset_reach_for_tests();
        env.set("HOME", home.path().string()); // no Steam library of the machine is searched
        env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
        env.set("XDG_DATA_HOME", (home.path() / "data").string());
    }
    // The listeners the hook installed hold this fixture's handle.
    ~Fixture() { reset_reach_for_tests(); }

    // The returned value captures this fixture in start_thread, so it must not outlive it.
    SetupEnv setup_env() {
        SetupEnv e;
        e.data_folder = data.path();
        // Port 0 lets the system pick a free port, so tests cannot collide; the real one is read
        // back from the endpoints.
        auto lo = parse_ipv4("127.0.0.1", 0);
        e.lan = LanServiceAddresses{*lo, *lo};
        e.start_rankings = false;
        // Background work is counted and never run, which keeps the tests free of its network
        // calls and timing.
        e.start_thread = [this](std::function<void()>) { ++threads; };
        return e;
    }

    // Payloads of the events with this name, in the order they were sent.
    std::vector<json> named(std::string_view name) const {
        std::vector<json> out;
        for (auto& e : shell.events())
            if (e.first == name) out.push_back(e.second);
        return out;
    }

    // Member order matters: the handle is built from the app, shell and pool, so it follows them,
    // and the folders come first so that they are removed last.
    TempDir home, data;
    ScopedEnv env;
    App app;
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{app, shell, pool};
    int threads = 0;
};

TEST(Setup, BringsUpEverythingInOrderWithoutCatalogue) {
    Fixture f;
    // Saved probe results put into the settings beforehand; setup has to load them into the reach
    // tables without probing anything.
    ProbeList data_probes = {{"http://127.0.0.1:9/m1/", 7u, ""}};
    ProbeList api_probes = {{"http://127.0.0.1:9/api1", std::nullopt, "lost"}};
    f.app.user_settings.with([&](Settings& s) {
        s.lan_share = false;
        s.net_data = data_probes;
        s.net_api = api_probes;
    });
    // The opposite of the saved setting, so the check after setup proves that setup wrote the
    // flag.
    LAN_SHARE_ENABLED.store(true);

    // What the launcher makes is the player's alone whatever the umask.
    const mode_t mask = ::umask(0);
    auto lan = setup_app(f.handle, f.setup_env());
    ::umask(mask);
    ASSERT_TRUE(lan) << lan.error();

    EXPECT_FALSE(LAN_SHARE_ENABLED.load());
    // The result and the pointer inside it are asserted separately: a successful setup could still
    // hold no sharing object.
    ASSERT_TRUE(*lan);
    EXPECT_TRUE((*lan)->udp_endpoint().has_value());
    EXPECT_TRUE((*lan)->tcp_endpoint().has_value());
    EXPECT_TRUE(fs::is_directory(f.data.path() / "dumps"));
    // With the umask at 0 nothing is masked away, so exactly owner_all means the mode was asked
    // for explicitly.
    EXPECT_EQ(fs::status(f.data.path() / "dumps").permissions(), fs::perms::owner_all);
    EXPECT_EQ(reach_snapshot(HostKind::Data).results, data_probes);
    EXPECT_EQ(reach_snapshot(HostKind::Api).results, api_probes);
    EXPECT_TRUE(get_hosts(HostKind::Api).empty()); // no catalogue: no servers to rank yet
    EXPECT_EQ(get_hosts(HostKind::Data), default_mirror_list());
    EXPECT_EQ(f.threads, 5); // event stream, game watcher, release news, usage ping, the tidying of leftovers

    auto tray = f.shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Vorna Launcher");
    ASSERT_EQ(tray->items.size(), 2u);
    EXPECT_EQ(tray->items[0].id, "open");
    EXPECT_EQ(tray->items[0].text, "Open Vorna Launcher");
    EXPECT_EQ(tray->items[1].id, "quit");
    EXPECT_EQ(tray->items[1].text, "Quit");
    EXPECT_TRUE(f.shell.has_tray());
    // Loading the saved probe results is no news for the page: no event goes out during setup.
    EXPECT_TRUE(f.shell.events().empty());
}

TEST(Setup, LanShareUnsetCountsAsOnAndStartsNoThreadWhenAsked) {
    Fixture f;
    // Starts out false, so only setup can turn it on; lan_share is left without a value in this
    // test.
    LAN_SHARE_ENABLED.store(false);
    auto env = f.setup_env();
    // The switch covers all of the background threads: the count is 0 here against 5 in the full
    // setup.
    env.start_background_threads = false;
    ASSERT_TRUE(setup_app(f.handle, env));
    EXPECT_TRUE(LAN_SHARE_ENABLED.load());
    EXPECT_EQ(f.threads, 0);
}

TEST(Setup, CachedCatalogueSetsServersAndMirrors) {
    Fixture f;
    LauncherConfig c;
    // The entry is written with a trailing slash and expected without one below, while the mirror
    // keeps its slash. Code that compares hosts has to use the form of its own kind.
    c.api_hosts = {"https://extra.invalid/", "http://plain.invalid"};
    c.mirrors = {"https://cat-mirror.invalid/"};
    f.app.config.set(c);
    f.app.user_settings.with([](Settings& s) { s.extra_mirror = " https://mine.invalid/ "; });
    ASSERT_TRUE(setup_app(f.handle, f.setup_env()));
    auto api = get_hosts(HostKind::Api);
    // Setup and server_list() must agree on the whole list, order included.
    EXPECT_EQ(api, server_list());
    EXPECT_NE(std::find(api.begin(), api.end(), "https://extra.invalid"), api.end());
    auto mirrors = get_hosts(HostKind::Data);
    EXPECT_NE(std::find(mirrors.begin(), mirrors.end(), "https://cat-mirror.invalid/"), mirrors.end());
}

TEST(Setup, TrayFailureIsTheHooksError) {
    Fixture f;
    // The failure is set before setup runs, and its text must come back unaltered as the hook's
    // error.
    f.shell.set_tray_failure("no tray here");
    auto done = setup_app(f.handle, f.setup_env());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no tray here");
}

TEST(Setup, ListenerSavesEachRankingAndSendsIt) {
    Fixture f;
    ASSERT_TRUE(setup_app(f.handle, f.setup_env()));
    // Nothing answers on this port, so every probe fails quickly and the saved entry carries no
    // time.
    test::ClosedPort closed;
    const std::vector<std::string> hosts = {closed.base_url()};
    probe_all_hosts(HostKind::Data, hosts);
    // The second run shows that each ranking sends its own event, while the saved table is
    // replaced and not extended: two events, one entry.
    probe_all_hosts(HostKind::Data, hosts);
    EXPECT_EQ(f.named("net_rank").size(), 2u);
    auto saved = f.app.user_settings.get().net_data;
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(saved[0].ms.has_value());
    // The ranking must have reached the disk as well, not only the settings in memory, so the file
    // is parsed and compared with them.
    auto file = read_file(f.data.path() / "settings.json");
    ASSERT_TRUE(file);
    auto settings = read_settings(*file);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->net_data, saved);
}

// A server lost or back between rankings is shown at once: "net_rank" carries the changed table (and
// nothing of it is saved: the settings keep whole rankings).
TEST(Setup, ServersLostOrBackBetweenRankingsAreSentAtOnce) {
    Fixture f;
    set_reach_clock_for_tests([] { return std::uint64_t{10}; }); // no ranking may start
    ASSERT_TRUE(setup_app(f.handle, f.setup_env()));
    // Storing results sends nothing by itself; the single event counted below comes from the
    // failure report.
    store_probe_results(HostKind::Api, {{"http://127.0.0.1:9/api1", 20u, ""}});
    report_host_failure(HostKind::Api, "http://127.0.0.1:9/api1");
    auto ranks = f.named("net_rank");
    ASSERT_EQ(ranks.size(), 1u);
    EXPECT_EQ(ranks[0]["api"]["list"][0]["err"], "lost");
    // A success clears the error and takes over the newly measured time: "lost" becomes "" and the
    // entry shows 35, not the earlier 20.
    report_host_success(HostKind::Api, "http://127.0.0.1:9/api1", 35u);
    ranks = f.named("net_rank");
    ASSERT_EQ(ranks.size(), 2u);
    EXPECT_EQ(ranks[1]["api"]["list"][0]["ms"], 35);
    EXPECT_EQ(ranks[1]["api"]["list"][0]["err"], "");
    // Neither change may reach the settings.
    EXPECT_TRUE(f.app.user_settings.get().net_api.empty());
}

TEST(Setup, FirstRankingsStartAtOnce) {
    Fixture f;
    auto env = f.setup_env();
    env.start_rankings = true;
    ASSERT_TRUE(setup_app(f.handle, env));
    // Both kinds are ranked (the servers' list is empty without a catalogue); wait for both to end.
    for (int i = 0; i < 2400 && (f.named("net_rank").size() < 2 || reach_running(HostKind::Data) ||
                                 reach_running(HostKind::Api));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 2400 waits of 50 ms, about two minutes, and a timeout then
    // shows up as a failed count here. It also waits for the running flags, so no ranking is still
    // at work when the fixture goes away.
    EXPECT_EQ(f.named("net_rank").size(), 2u);
    EXPECT_TRUE(reach_snapshot(HostKind::Data).probed);
    EXPECT_TRUE(reach_snapshot(HostKind::Api).probed);
}

// A game folder with the marker, a content cache and the mod's installed state.
struct GameFolder {
    // The marker is DOW2.exe; the cache folder starts out empty.
    explicit GameFolder(const fs::path& root) : dir(root / "game") {
        fs::create_directories(dir / ".vorna_cache");
        put("DOW2.exe", "exe");
    }
    // Takes a path relative to the game folder and creates the folders in between.
    void put(const std::string& rel, std::string_view content) const {
        fs::create_directories((dir / rel).parent_path());
        EXPECT_TRUE(write_file_atomic(dir / rel, content));
    }
    static std::string digest_of(std::string_view content) { return to_hex(sha256(content)); }
    fs::path dir;
};

TEST(LanFileLookup, CacheFirstThenInstalledFiles) {
    Fixture f;
    GameFolder g(f.home.path());
    f.app.user_settings.with([&](Settings& s) { s.game_dir = g.dir; });
    const std::string both = "both places";
    const std::string installed = "installed only";
    const std::string changed = "changed since";
    const std::string d_both = GameFolder::digest_of(both);
    const std::string d_inst = GameFolder::digest_of(installed);
    const std::string d_changed = GameFolder::digest_of(changed);
    // A cache file is named by the digest of its content, so this one can be found without the
    // state file.
    g.put(".vorna_cache/" + d_both, both);
    g.put("Data/both.bin", both);
    g.put("Data/inst.bin", installed);
    // Now 23 bytes on disk, while the state below records the 13 bytes of the text without " and
    // grown".
    g.put("Data/changed.bin", changed + " and grown");
    g.put("Data/changed2.bin", changed);
    State st;
    st.version = "1.0";
    // Each entry gives the path, the recorded size and the digest. The last two share one digest,
    // and only the second of them still has the fitting content.
    st.files = {{"Data/both.bin", both.size(), 0, d_both},
                {"Data/inst.bin", installed.size(), 0, d_inst},
                {"Data/changed.bin", changed.size(), 0, d_changed},
                {"Data/changed2.bin", changed.size(), 0, d_changed}};
    // The state has to be on disk, at the place belonging to this game folder, before a lookup can
    // find installed files.
    ASSERT_TRUE(write_state_file(main_state_location(g.dir), st));

    auto hit = lan_file_lookup(f.handle, f.data.path(), d_both);
    ASSERT_TRUE(hit);
    // Both sides are made canonical, since the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(fs::canonical(hit->path), fs::canonical(g.dir / ".vorna_cache" / d_both));

    // Digests are accepted in upper case too.
    std::string upper = d_inst;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto inst = lan_file_lookup(f.handle, f.data.path(), upper);
    ASSERT_TRUE(inst);
    EXPECT_EQ(fs::canonical(inst->path), fs::canonical(g.dir / "Data/inst.bin"));
    EXPECT_EQ(inst->length, installed.size());

    // The first recorded file with the digest decides, even when a later one would fit.
    EXPECT_FALSE(lan_file_lookup(f.handle, f.data.path(), d_changed));
    EXPECT_FALSE(lan_file_lookup(f.handle, f.data.path(), GameFolder::digest_of("nowhere")));
    // The text comes from a peer and is no digest; joined to the cache folder as it stands, it
    // would name a path outside.
    EXPECT_FALSE(lan_file_lookup(f.handle, f.data.path(), "../../etc/passwd"));
}

// An entry the launcher did not hash (a launch configuration it edited, a file adopted on its size)
// names the file, not its content: peers are not handed that file for the digest.
TEST(LanFileLookup, UnverifiedEntriesAreNotServed) {
    Fixture f;
    GameFolder g(f.home.path());
    f.app.user_settings.with([&](Settings& s) { s.game_dir = g.dir; });
    const std::string installed = "InjectedFiles=Hud.dll";
    // The digest belongs to the text before the edit, whereas the recorded size is that of the
    // edited file. Size and path therefore fit, and only the last field of the entry, true, keeps
    // the file from being served.
    const std::string d_installed_as = GameFolder::digest_of("InjectedFiles=");
    g.put("Vorna.launchconfig", installed);
    State st;
    st.version = "1.0";
    st.files = {{"Vorna.launchconfig", installed.size(), 0, d_installed_as, true}};
    ASSERT_TRUE(write_state_file(main_state_location(g.dir), st));
    EXPECT_FALSE(lan_file_lookup(f.handle, f.data.path(), d_installed_as));
}

TEST(LanFileLookup, NoGameFolderAnswersNone) {
    Fixture f;
    f.app.user_settings.with([&](Settings& s) { s.game_dir = f.home.path() / "gone"; });
    // The digest is well formed, so the empty answer comes from the missing folder and not from a
    // rejected argument.
    EXPECT_FALSE(lan_file_lookup(f.handle, f.data.path(), std::string(64, 'a')));
}

TEST(LanFileLookup, ServedThroughTheLanServerWhileSharingIsOn) {
    Fixture f;
    GameFolder g(f.home.path());
    f.app.user_settings.with([&](Settings& s) {
        s.game_dir = g.dir;
        // Setup copies this into LAN_SHARE_ENABLED, so the server starts with sharing off.
        s.lan_share = false;
    });
    const std::string content(300000, 'x');
    const std::string digest = GameFolder::digest_of(content);
    g.put(".vorna_cache/" + digest, content);
    // The result must stay in scope: it owns the server that the fetches below talk to.
    auto lan = setup_app(f.handle, f.setup_env());
    ASSERT_TRUE(lan && *lan);
    auto at = (*lan)->tcp_endpoint();
    ASSERT_TRUE(at);
    std::atomic<bool> cancel{false};
    std::string got;
    // Returning true asks for more data; the pieces are appended in the order they arrive.
    auto sink = [&](const char* d, std::size_t n) {
        got.append(d, n);
        return true;
    };
    // The listener is up even with sharing off, yet it hands out nothing. The same server answers
    // once the flag is set, so the flag is read while serving and no restart is needed.
    EXPECT_FALSE(fetch_from_peers({*at}, digest, content.size(), sink, cancel)); // sharing off
    LAN_SHARE_ENABLED.store(true);                                               // as set_setting does
    // Drops whatever the refused attempt may have delivered, so the comparison covers the second
    // fetch alone.
    got.clear();
    EXPECT_TRUE(fetch_from_peers({*at}, digest, content.size(), sink, cancel));
    EXPECT_EQ(got, content);
}

// A launcher already set up, with the shell's callbacks connected to the real handlers before
// setup runs. A constructor cannot use ASSERT_TRUE, so the outcome is kept and each test asserts
// it first.
struct HandlerFixture : Fixture {
    HandlerFixture() {
        shell.set_hooks(make_shell_hooks(handle));
        lan = setup_app(handle, setup_env());
    }
    // Being a member of the derived struct, it is destroyed before the shell, app and pool of the
    // base.
    Result<std::unique_ptr<LanSharing>> lan = fail("not set up");
};

// A wrapper that watches nothing passes every call on, the field order of a JSON text included.
TEST(ForwardingShell, EveryCallReachesTheInnerShell) {
    MemoryShell inner;
    ForwardingShell shell(inner);
    shell.emit("a", json{{"x", 1}});
    // Parsing this text into a json object would sort its keys and put "a" before "z"; the check
    // at the end notices if the wrapper does so.
    shell.emit_json_text("b", R"({"z":1,"a":2})");
    bool ran = false;
    // Posted work waits in the inner shell until run_pending() is called.
    shell.post_to_main([&] { ran = true; });
    inner.run_pending();
    EXPECT_TRUE(ran);
    ASSERT_TRUE(shell.open("https://example.invalid/"));
    inner.set_folder_answer("/picked");
    EXPECT_EQ(shell.pick_folder(), "/picked");
    shell.hide_main_window();
    EXPECT_FALSE(inner.window_visible());
    shell.show_main_window();
    EXPECT_TRUE(inner.window_visible());
    ASSERT_TRUE(shell.create_tray({"tip", {{"open", "Open"}}}));
    // Set against the tray just created, so the answer can only come from the inner shell and not
    // from something the wrapper remembers.
    inner.set_has_tray(false);
    EXPECT_FALSE(shell.has_tray());
    shell.set_tray_labels("O", "Q");
    EXPECT_EQ(inner.tray_labels(), (std::pair<std::string, std::string>{"O", "Q"}));
    bool set_up = false;
    ShellHooks hooks;
    // The exit is requested through the wrapper from within setup, and its code must arrive in the
    // inner shell.
    hooks.setup = [&] {
        set_up = true;
        shell.request_exit(3);
    };
    const AppContext context;
    ASSERT_TRUE(shell.run(context, std::move(hooks)));
    EXPECT_TRUE(set_up);
    EXPECT_EQ(inner.exit_code(), 3);
    EXPECT_EQ(inner.events().front().first, "a");
    // Both events as the page would get them; the text one keeps its own field order.
    EXPECT_EQ(inner.event_texts(), (std::vector<std::pair<std::string, std::string>>{
                                       {"a", R"({"x":1})"}, {"b", R"({"z":1,"a":2})"}}));
    EXPECT_EQ(inner.opened(), std::vector<std::string>{"https://example.invalid/"});
    EXPECT_EQ(inner.tray()->tooltip, "tip");
}

TEST(TrayAndWindow, MenuItemsWorkByIdAfterRelabelling) {
    HandlerFixture f;
    ASSERT_TRUE(f.lan);
    // Only the texts change; the ids "open" and "quit" stay, and the handlers go by these.
    f.shell.set_tray_labels("Öffnen", "Beenden");
    auto tray = f.shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->items[0].text, "Öffnen");
    EXPECT_EQ(tray->items[1].text, "Beenden");

    f.shell.hide_main_window();
    EXPECT_TRUE(f.shell.choose_tray_item("open"));
    EXPECT_TRUE(f.shell.window_visible());
    EXPECT_FALSE(f.shell.exit_code());

    on_tray_menu_event(f.handle, "Open"); // ids compare exactly
    on_tray_menu_event(f.handle, "");
    EXPECT_FALSE(f.shell.exit_code());

    // The window is hidden before each way of bringing it back, since otherwise a handler that did
    // nothing would pass as well.
    f.shell.hide_main_window();
    f.shell.activate_tray();
    EXPECT_TRUE(f.shell.window_visible());

    f.shell.hide_main_window();
    f.shell.second_start({"vorna-launcher", "--x"}, "/tmp");
    EXPECT_TRUE(f.shell.window_visible());

    f.shell.hide_main_window();
    EXPECT_TRUE(f.shell.choose_tray_item("quit"));
    // The earlier checks found no exit code, so the 0 comes from this choice.
    EXPECT_EQ(f.shell.exit_code(), 0);
}

// close_quits has three states: unset and false both hide the window and keep the launcher
// running, and only true ends it.
TEST(TrayAndWindow, CloseHidesUnlessCloseQuits) {
    HandlerFixture f;
    ASSERT_TRUE(f.lan);
    on_close_requested(f.handle);
    EXPECT_FALSE(f.shell.window_visible());
    EXPECT_FALSE(f.shell.exit_code());
    f.app.user_settings.with([](Settings& s) { s.close_quits = false; });
    // Shown again first, or the hidden window of the previous case would satisfy the next check.
    f.shell.show_main_window();
    on_close_requested(f.handle);
    EXPECT_FALSE(f.shell.window_visible());
    EXPECT_FALSE(f.shell.exit_code());
    f.app.user_settings.with([](Settings& s) { s.close_quits = true; });
    on_close_requested(f.handle);
    EXPECT_EQ(f.shell.exit_code(), 0);
}

TEST(TrayAndWindow, QuitWaitsForTheSettingsLock) {
    Fixture f;
    // One promise reports that the writer is inside the settings lock, the other lets it leave.
    std::promise<void> held, release;
    std::thread writer([&] {
        f.app.user_settings.with([&](Settings&) {
            held.set_value();
            release.get_future().wait();
        });
    });
    // Without this wait the quitter could take the lock first and exit before the writer holds it.
    held.get_future().wait();
    std::thread quitter([&] { quit_launcher(f.handle); });
    // Time for the quitter to reach the lock. A slow machine cannot make the next check fail
    // wrongly; it can only make it prove less.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(f.shell.exit_code()); // not while a settings change is under way
    // Must come before the joins: the quitter waits for the writer, and the writer waits for this
    // promise.
    release.set_value();
    quitter.join();
    writer.join();
    EXPECT_EQ(f.shell.exit_code(), 0);
}

} // namespace
} // namespace vorna
