// The update worker and the catalogue refresh end to end, through the command layer: a signed test
// catalogue (the mod in two channels, two add-ons) served by a loopback mirror, a temporary game
// folder, and the in-memory shell recording the events.
#include "catalogue_refresh.hpp"
#include "commands.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "memory_shell.hpp"
#include "moved_clocks.hpp"
#include "process_ids.hpp"
#include "reach.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "update.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/state.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using json = nlohmann::json;
using vorna::test::generate_key_pair;
using vorna::test::KeyPair;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
using vorna::test::sign_with_pem;
using vorna::test::sign_with_test_key;
using vorna::test::test_public_key_b64;

namespace vorna {
namespace {

#ifdef VORNA_SYNC_ENGINE_STANDIN
#define NEEDS_SYNC_ENGINE() GTEST_SKIP() << "the sync engine is not in this build yet"
#else
#define NEEDS_SYNC_ENGINE() (void)0
#endif

void put(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(write_file_atomic(p, data));
}

std::string pattern(std::size_t size, char seed) {
    std::string s(size, '\0');
    std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

constexpr std::string_view CATALOGUE_TEMPLATE = R"({
  "schema": 1,
  "channels": [
    {"id": "stable", "version": "1.0", "default": true},
    {"id": "beta", "version": "2.0"}
  ],
  "components": [
    {"id": "hud", "version": "hud-1", "default": true, "inject": "Hud.dll",
     "options": [{"id": "big", "ini": "Vorna_DLLs/Hud.ini", "section": "Hud", "key": "Big", "default": true}]},
    {"id": "pikendrell", "version": "pik-1", "default": false, "inject": "Pikendrell.dll"}
  ]
})";

struct World : ::testing::Test {
    TempDir home, game, served, trees;
    ScopedEnv env;
    std::unique_ptr<LoopbackMirror> mirror;
    std::string catalogue{CATALOGUE_TEMPLATE};

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> events;
    // Called on the emitting thread after the event is recorded; set before a job starts.
    std::function<void(const std::string&, const json&)> on_event;
    MemoryShell shell{[this](const std::string& name, const json& payload) {
        {
            std::lock_guard g(lock);
            events.emplace_back(name, payload);
            changed.notify_all();
        }
        if (on_event) on_event(name, payload);
    }};
    TaskPool pool;
    std::unique_ptr<App> app;
    std::unique_ptr<AppHandle> handle;
    std::mutex threads_lock;
    std::vector<std::thread> threads;

    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
        env.set("XDG_DATA_HOME", (home.path() / "data").string());
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
        mirror = std::make_unique<LoopbackMirror>(served.path());
        BuiltIns b = loopback_builtins();
        b.catalogue_public_key = test_public_key_b64();
        b.default_mirrors = {mirror->base_url()};
        install_builtins(b);
        // Failure reports must not start a ranking that would reorder the mirrors under the test.
        reset_reach_for_tests();
        set_reach_clock_for_tests([] { return std::uint64_t{10}; });
        // Update threads are joined at the end of the test instead of left running.
        set_update_thread_starter(joining_starter());

        put(game.path() / "DOW2.exe", "game");
        put(game.path() / "data" / "ui.txt", "original ui");
        put(game.path() / "Vorna.launchconfig", "Program=DOW2.exe\r\nInjectedFiles=Other.dll\r\n");
        publish_mod("1.0", {{"Vorna.module", "module 1"}, {"data/a.bin", pattern(300000, 'a')}});
        publish_mod("2.0", {{"Vorna.module", "module 2"},
                            {"data/a.bin", pattern(300000, 'a').replace(1000, 5, "EDIT!")},
                            {"data/new.txt", "new in 2.0"}});
        publish_mod("hud-1", {{"Vorna_DLLs/Hud.dll", "hud library"}, {"data/ui.txt", "hud ui"}});
        publish_mod("pik-1", {{"Vorna_DLLs/Pikendrell.dll", "pik library"}});
        sign_catalogue();

        StartupState start;
        start.settings.game_dir = game.path();
        app = make_app(std::move(start));
        handle = std::make_unique<AppHandle>(AppHandle{*app, shell, pool});
    }

    void TearDown() override {
        std::vector<std::thread> running;
        {
            std::lock_guard g(threads_lock);
            running.swap(threads);
        }
        for (auto& t : running)
            t.join();
        set_update_thread_starter({});
        set_reach_clock_for_tests({});
        reset_reach_for_tests();
    }

    ThreadStarter joining_starter() {
        return [this](std::function<void()> body) -> Status {
            std::lock_guard g(threads_lock);
            threads.emplace_back(std::move(body));
            return {};
        };
    }

    void publish_mod(const std::string& version,
                     const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path tree = trees.path() / version;
        for (const auto& [path, content] : files)
            put(tree / path, content);
        publish_version(tree, served.path(), version);
    }
    void sign_catalogue() {
        mirror->put("launcher.json", catalogue);
        mirror->put("launcher.json.sig", sign_with_test_key(catalogue));
    }

    Result<json> call(const std::string& name, json args = json::object()) {
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto answer = done->get_future();
        handle_invoke(*handle, name, std::move(args),
                      Responder([done](Result<json> r) { done->set_value(std::move(r)); }));
        return answer.get();
    }

    // Waits for the next "update_done" after `from` events (a safety limit, not a timing claim).
    json wait_done(std::size_t from = 0) {
        std::unique_lock g(lock);
        json found;
        changed.wait_for(g, std::chrono::minutes(2), [&] {
            for (std::size_t i = from; i < events.size(); ++i)
                if (events[i].first == "update_done") {
                    found = events[i].second;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The index of the n-th "update_done" so far (from 0), or the number of events.
    std::size_t nth_done(int n) {
        std::lock_guard g(lock);
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].first == "update_done" && n-- == 0) return i;
        return events.size();
    }
    int done_count() {
        std::lock_guard g(lock);
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [](const auto& e) { return e.first == "update_done"; }));
    }
    std::size_t event_count() {
        std::lock_guard g(lock);
        return events.size();
    }
    std::vector<std::pair<std::string, json>> events_since(std::size_t from) {
        std::lock_guard g(lock);
        return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
    }
    json update(json args) {
        const std::size_t from = event_count();
        auto started = call("start_update", std::move(args));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (!started) return json();
        return wait_done(from);
    }
    State main_state() const { return load_state_file(main_state_location(game.path())); }
    std::string game_file(std::string_view rel) const {
        auto r = read_file(join_relative(game.path(), rel));
        return r ? *r : std::string("<missing>");
    }
    void refresh_ok() {
        auto status = call("refresh");
        ASSERT_TRUE(status) << status.error();
        ASSERT_EQ((*status)["last_error"], "");
        ASSERT_TRUE(app->config.get().has_value());
    }
};

// ---- catalogue refresh ---------------------------------------------------------------------------

TEST_F(World, RefreshLoadsStoresAndCostsTheCatalogue) {
    auto status = call("refresh");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["last_error"], "");
    EXPECT_EQ((*status)["config_loaded"], true);
    ASSERT_TRUE(app->config.get());
    EXPECT_EQ(app->config.get()->channels.size(), 2u);
    const fs::path data = data_dir().value();
    EXPECT_EQ(*read_file(data / "launcher.json"), catalogue);
    EXPECT_EQ(*read_file(data / "launcher.json.sig"), sign_with_test_key(catalogue));
    EXPECT_EQ(app->user_settings.get().last_mirror, mirror->base_url());
    // Nothing installed: every version costs its whole size.
    const auto costs = app->costs.get();
    EXPECT_EQ(costs, (std::map<std::string, std::uint64_t>{{"1.0", 300008}, {"2.0", 300018}}));
    EXPECT_EQ((*status)["costs"], json({{"1.0", 300008}, {"2.0", 300018}}));
    // The mirror log reached the page.
    bool saw_try = false;
    for (const auto& [name, payload] : events_since(0))
        if (name == "net" && payload.get<std::string>().starts_with("try\t")) saw_try = true;
    EXPECT_TRUE(saw_try);
}

TEST_F(World, OfflineRefreshKeepsTheCatalogue) {
    refresh_ok();
    const auto before = app->config.get();
    mirror->set_rule("launcher.json", PathRule{.status = 503});
    auto status = call("refresh");
    ASSERT_TRUE(status) << status.error();
    const std::string error = (*status)["last_error"];
    EXPECT_TRUE(error.starts_with("offline: Network: ")) << error;
    EXPECT_EQ(app->config.get(), before);
    EXPECT_EQ(mirror->count("launcher.json.sig"), 1u); // only the first refresh asked for it
    // The next good refresh clears the error.
    mirror->clear_rules();
    refresh_ok();
}

// The refresh never refuses: a fetch that throws is an offline refresh, answered with the status.
TEST_F(World, RefreshWhoseFetchThrowsAnswersTheStatus) {
    refresh_ok();
    const auto before = app->config.get();
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* last_error;
    } cases[] = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, "offline: boom"},
        {"anything else", [] { throw 42; }, "offline: the catalogue fetch failed"},
    };
    for (const auto& c : cases) {
        const json status = refresh(*handle,
                                    [&](const Settings&, const std::optional<LauncherConfig>&,
                                        AppHandle&) -> CoreResult<FetchedCatalogue> {
                                        c.thrower();
                                        return std::unexpected(CoreError::other("unreachable"));
                                    });
        EXPECT_EQ(status["last_error"], c.last_error) << c.name;
        EXPECT_EQ(status["config_loaded"], true) << c.name;
        EXPECT_EQ(app->config.get(), before) << c.name;
    }
}

TEST_F(World, BadSignatureOnOneMirrorThenTheOtherMirrorServes) {
    TempDir other_root;
    LoopbackMirror bad(other_root.path());
    bad.put("launcher.json", catalogue);
    bad.put("launcher.json.sig", sign_with_pem(generate_key_pair().private_pem, catalogue));
    BuiltIns b = builtins();
    b.default_mirrors = {bad.base_url(), mirror->base_url()};
    install_builtins(b);

    auto status = call("refresh");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["last_error"],
              "offline: launcher.json signature is invalid \xE2\x80\x94 ignoring this mirror's data");
    EXPECT_FALSE(app->config.get());
    EXPECT_FALSE(fs::exists(data_dir().value() / "launcher.json"));
    EXPECT_EQ(mirror->count("launcher.json"), 0u); // no other mirror tried in that refresh
    // The failure was reported: the next refresh starts from the other mirror.
    auto again = call("refresh");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["last_error"], "");
    EXPECT_TRUE(app->config.get());
    EXPECT_EQ(app->user_settings.get().last_mirror, mirror->base_url());
}

TEST_F(World, EventsBannerCommandNeverFails) {
    auto got = call("events_get");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["source"], "built-in");
    EXPECT_EQ((*got)["events"].size(), 1u);
}

// ---- refusals of start_update --------------------------------------------------------------------

TEST_F(World, StartUpdateRefusals) {
    app->game_running.store(true);
    auto r = call("start_update", {{"repair", false}});
    EXPECT_EQ(r.error(), "the game is running: close it to change add-ons or update");
    EXPECT_FALSE(app->busy.load());
    app->game_running.store(false);

    r = call("start_update", {{"repair", false}});
    EXPECT_EQ(r.error(), "no connection to the update server yet");
    EXPECT_FALSE(app->busy.load());

    refresh_ok();
    app->busy.store(true);
    r = call("start_update", {{"repair", false}});
    EXPECT_EQ(r.error(), "already running");
    EXPECT_TRUE(app->busy.load());
    r = call("switch_to", {{"id", "beta"}});
    EXPECT_EQ(r.error(), "already running");
    EXPECT_FALSE(app->user_settings.get().channel.has_value());
    app->busy.store(false);

    fs::remove(game.path() / "DOW2.exe");
    r = call("start_update", {{"repair", false}});
    EXPECT_EQ(r.error(), "game folder not found");
    EXPECT_FALSE(app->busy.load());
}

TEST_F(World, WorkerThreadThatCannotStartClearsBusy) {
    refresh_ok();
    set_update_thread_starter(
        [](std::function<void()>) -> Status { return fail("Resource temporarily unavailable"); });
    auto r = call("start_update", {{"repair", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot start the update: Resource temporarily unavailable");
    EXPECT_FALSE(app->busy.load());
    // The next attempt is not refused as "already running".
    set_update_thread_starter(joining_starter());
    const json done = update({{"repair", false}, {"componentsOnly", true}});
    EXPECT_EQ(done["ok"], true);
}

// A job's end is whole before another job can be accepted: its error is in place and the flag clear
// when "update_done" goes out, and a start sent in answer to it (here from the very thread that sends
// it) is accepted and receives its own end, not the other's.
TEST_F(World, AStartInAnswerToUpdateDoneIsAcceptedAndGetsItsOwnEnd) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    put(game.path() / "Other.launchconfig", "InjectedFiles=\xff\n");
    struct AtEnd {
        bool busy = true;
        std::string last_error;
        Status answer;
    };
    std::promise<AtEnd> seen;
    int dones = 0; // only the workers touch it, one after the other
    on_event = [&](const std::string& name, const json&) {
        if (name != "update_done" || dones++ != 0) return;
        AtEnd at_end{app->busy.load(), app->last_error.get(), {}};
        put(game.path() / "Other.launchconfig", "InjectedFiles=Other.dll\n");
        at_end.answer = start_update(*handle, false, false);
        seen.set_value(std::move(at_end));
    };
    const json first = update({{"repair", false}});
    ASSERT_EQ(first["ok"], false) << first.dump();
    auto answered = seen.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const AtEnd at_end = answered.get();
    EXPECT_FALSE(at_end.busy);
    EXPECT_EQ(at_end.last_error, first["error"]);
    ASSERT_TRUE(at_end.answer) << at_end.answer.error();
    const json second = wait_done(nth_done(0) + 1);
    EXPECT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(app->last_error.get(), "");
}

// A start that races a job's end is accepted only once that end has gone out.
TEST_F(World, AStartRacingAJobsEndIsAcceptedAfterIt) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    put(game.path() / "Other.launchconfig", "InjectedFiles=\xff\n");
    ASSERT_TRUE(call("start_update", {{"repair", false}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!start_update(*handle, false, false)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first job never ended";
        std::this_thread::yield();
    }
    EXPECT_EQ(done_count(), 1) << "accepted before the first job's end went out";
    wait_done(nth_done(0) + 1);
}

// What killed writes of the launcher's own files in the game folder left (an option file's temporary,
// a launch configuration's, Pikendrell.ini's and the join request's) goes at the next start, whose first
// refresh holds the game folder, and after each update. A running writer's stays, and so does
// whatever is not the temporary of a file the launcher writes.
TEST_F(World, TemporariesOfKilledWritesGoAtTheNextStartAndAfterAnUpdate) {
    const std::string pikendrell = "\"inject\": \"Pikendrell.dll\"}";
    catalogue.replace(
        catalogue.find(pikendrell), pikendrell.size(),
        "\"inject\": \"Pikendrell.dll\", \"options\": [{\"id\": \"z\", \"ini\": "
        "\"Vorna_DLLs/Zelgo/zelgo.ini\", \"section\": \"Z\", \"key\": \"On\", \"default\": true}]}");
    sign_catalogue();
    put(game.path() / "Vorna_DLLs" / "Zelgo" / "zelgo.ini", "[Z]\r\nOn=1\r\n");
    const int gone = test::finished_pid();
    test::LiveProcess live;
    const auto temporary = [&](const std::string& file, int pid, const char* hex = "0badc0de") {
        return game.path() / (file + ".tmp-" + std::to_string(pid) + "-" + hex);
    };
    const std::vector<fs::path> left = {
        temporary("Vorna_DLLs/Zelgo/zelgo.ini", gone), temporary("Vorna_DLLs/Hud.ini", gone),
        temporary("Vorna.launchconfig", gone), temporary("Vorna_DLLs/Pikendrell.ini", gone),
        temporary("Vorna_DLLs/Fazzelik.txt", gone)};
    const std::vector<fs::path> kept = {temporary("Vorna_DLLs/Zelgo/zelgo.ini", live.pid),
                                        temporary("Vorna_DLLs/notes.txt", gone),
                                        temporary("Vorna_DLLs/Hud.ini", gone, "0BADC0DE")};
    const auto plant = [&] {
        for (const auto& files : {left, kept})
            for (const fs::path& file : files) {
                put(file, "half written");
                fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
            }
        // One a moment old: while the game folder is held, no other launcher's write can be under way.
        put(left.front(), "half written");
        // The running writer's is dated after its start (one dated before it was not its writing).
        put(kept.front(), "half written");
    };
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const fs::path& file : left)
            EXPECT_FALSE(fs::exists(file)) << file;
        for (const fs::path& file : kept)
            EXPECT_TRUE(fs::exists(file)) << file;
    };
    plant();
    refresh_ok();
    check("after the first refresh");
    plant();
    const json done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    check("after an update");
    EXPECT_EQ(game_file("Vorna_DLLs/Zelgo/zelgo.ini"), "[Z]\r\nOn=1\r\n");
}

TEST_F(World, ComponentsOnlyWithoutTheModTouchesNothing) {
    refresh_ok();
    const json done = update({{"repair", false}, {"componentsOnly", true}});
    EXPECT_EQ(done, json::parse(R"({"ok":true,"summary":{"downloaded":0,"from_cache":0,"from_lan":0,
        "removed":0,"reused":0,"updated":0}})"));
    EXPECT_FALSE(fs::exists(game.path() / "Vorna_DLLs"));
    EXPECT_EQ(game_file("Vorna.launchconfig"), "Program=DOW2.exe\r\nInjectedFiles=Other.dll\r\n");
    EXPECT_FALSE(app->busy.load());
    const auto events = events_since(0);
    auto start = std::find_if(events.begin(), events.end(),
                              [](const auto& e) { return e.first == "net" && e.second == "start"; });
    EXPECT_NE(start, events.end());
}

// ---- updates with the sync engine ---------------------------------------------------------------

// An add-on's library that could not be listed in a launch configuration is a failed update, not
// a success with the library missing from the game's list.
TEST_F(World, LaunchConfigThatCannotBeReadFailsTheUpdate) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    put(game.path() / "Other.launchconfig", "InjectedFiles=\xff\n");
    const json done = update({{"repair", false}});
    ASSERT_EQ(done["ok"], false) << done.dump();
    EXPECT_EQ(done["cancelled"], false);
    const std::string error = done["error"];
    EXPECT_TRUE(error.starts_with("Disk: ")) << error;
    EXPECT_NE(error.find("Other.launchconfig"), std::string::npos) << error;
    EXPECT_EQ(app->last_error.get(), error);
    EXPECT_EQ(game_file("Other.launchconfig"), "InjectedFiles=\xff\n");
    EXPECT_FALSE(app->busy.load());
}

// An option value that cannot reach its ini file fails the update with the file named, after every
// file is in place.
TEST_F(World, AnIniFileThatCannotBeWrittenFailsTheUpdateLast) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    fs::create_directories(game.path() / "Vorna_DLLs" / "Hud.ini");
    const json done = update({{"repair", false}});
    ASSERT_EQ(done["ok"], false) << done.dump();
    const std::string error = done["error"];
    EXPECT_TRUE(error.starts_with("Disk: " + (game.path() / "Vorna_DLLs" / "Hud.ini").string())) << error;
    EXPECT_EQ(app->last_error.get(), error);
    EXPECT_EQ(main_state().version, "1.0");
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.dll"), "hud library");
    EXPECT_NE(game_file("Vorna.launchconfig").find("Hud.dll"), std::string::npos);
    EXPECT_FALSE(app->busy.load());
}

TEST_F(World, InstallSwitchAddOnsRepair) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();

    // First install: stable, with the add-on that is on by default.
    json done = update({{"repair", false}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_GE(done["summary"]["updated"].get<std::uint64_t>(), 2u);
    EXPECT_EQ(main_state().version, "1.0");
    EXPECT_EQ(main_state().channel, "stable");
    EXPECT_EQ(game_file("Vorna.module"), "module 1");
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.dll"), "hud library");
    EXPECT_NE(game_file("Vorna_DLLs/Hud.ini").find("Big=1"), std::string::npos);
    EXPECT_NE(game_file("Vorna.launchconfig").find("Hud.dll"), std::string::npos);
    EXPECT_EQ(game_file("Vorna_DLLs/Pikendrell.dll"), "<missing>");
    EXPECT_EQ(game_file("data/ui.txt"), "hud ui");
    EXPECT_EQ(app->user_settings.get().last_mirror, mirror->base_url());
    EXPECT_EQ(app->costs.get().at("1.0"), 0u);
    // Only the edited chunks of a.bin and the new file are left to fetch for 2.0.
    EXPECT_LT(app->costs.get().at("2.0"), 300000u);
    bool saw_done_progress = false;
    for (const auto& [name, payload] : events_since(0))
        if (name == "progress" && payload["phase"] == "done") saw_done_progress = true;
    EXPECT_TRUE(saw_done_progress);

    // Channel switch.
    std::size_t from = event_count();
    ASSERT_TRUE(call("switch_to", {{"id", "beta"}}));
    done = wait_done(from);
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(main_state().version, "2.0");
    EXPECT_EQ(main_state().channel, "beta");
    EXPECT_EQ(game_file("data/new.txt"), "new in 2.0");
    EXPECT_EQ(app->user_settings.get().channel, "beta");
    EXPECT_EQ(app->user_settings.get().prev_channel, "stable");

    // Add-ons: hud off, pikendrell on (components-only).
    app->user_settings.with([](Settings& s) {
        s.components["hud"] = false;
        s.components["pikendrell"] = true;
    });
    done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    // What the switch did, not "nothing": the add-on's file placed, the other's files taken out.
    EXPECT_EQ(done["summary"]["updated"], 1);
    EXPECT_GE(done["summary"]["removed"], 1);
    EXPECT_EQ(done["summary"]["addons_on"], json::array({"pikendrell"}));
    EXPECT_EQ(done["summary"]["addons_off"], json::array({"hud"}));
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.dll"), "<missing>");
    EXPECT_EQ(game_file("data/ui.txt"), "original ui"); // the backup came back
    EXPECT_EQ(game_file("Vorna.launchconfig").find("Hud.dll"), std::string::npos);
    EXPECT_NE(game_file("Vorna.launchconfig").find("Pikendrell.dll"), std::string::npos);
    EXPECT_EQ(game_file("Vorna_DLLs/Pikendrell.dll"), "pik library");
    EXPECT_EQ(game_file("Vorna_DLLs/Pikendrell.ini"), "[Pikendrell]\r\nShowRatingInName=1\r\n");
    // And hud on again.
    app->user_settings.with([](Settings& s) { s.components["hud"] = true; });
    done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.dll"), "hud library");

    // Repair: a damaged file of the same size and time is found and fetched again.
    const fs::path a = game.path() / "data" / "a.bin";
    const auto when = fs::last_write_time(a);
    std::string damaged = game_file("data/a.bin");
    damaged[10] = static_cast<char>(~damaged[10]);
    put(a, damaged);
    fs::last_write_time(a, when);
    done = update({{"repair", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("data/a.bin"), pattern(300000, 'a').replace(1000, 5, "EDIT!"));
    EXPECT_EQ(app->last_error.get(), "");
}

// The files of 1.0 went into the cache when the switch to 2.0 replaced them; then the clock was put
// back an hour (their stamps are ahead of it now) and the cache limit lowered. The repair's trim takes
// the ten-day-old blob nobody used, not the newest ones, and the switch back to 1.0 downloads nothing.
TEST_F(World, AClockPutBackKeepsTheNewestBlobsThroughTheTrim) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    app->user_settings.with([](Settings& s) { s.components["hud"] = false; });
    json done = update({{"repair", false}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    std::size_t from = event_count();
    ASSERT_TRUE(call("switch_to", {{"id", "beta"}}));
    done = wait_done(from);
    ASSERT_EQ(done["ok"], true) << done.dump();
    const fs::path cache = game.path() / ".vorna_cache";
    const std::string stored_a = sha256_hex(pattern(300000, 'a'));
    ASSERT_TRUE(fs::exists(cache / stored_a));
    const std::string unused = sha256_hex("unused");
    put(cache / unused, std::string(1 << 20, 'u'));
    fs::last_write_time(cache / unused, fs::file_time_type::clock::now() - std::chrono::hours(240));

    test::MovedClocks clocks;
    clocks.step_wall(-std::chrono::hours(1));
    app->user_settings.with([](Settings& s) { s.cache_mb = 1; });
    done = update({{"repair", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_FALSE(fs::exists(cache / unused));
    EXPECT_TRUE(fs::exists(cache / stored_a));

    const auto before = mirror->requests().size();
    from = event_count();
    ASSERT_TRUE(call("switch_to", {{"id", "stable"}}));
    done = wait_done(from);
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["summary"]["downloaded"], 0) << done.dump();
    EXPECT_EQ(game_file("data/a.bin"), pattern(300000, 'a'));
    for (std::size_t i = before; i < mirror->requests().size(); ++i)
        EXPECT_EQ(mirror->requests()[i].target.find("blobs/"), std::string::npos)
            << mirror->requests()[i].target;
}

TEST_F(World, AddOnWhoseManifestIsMissingEndsTheRun) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    app->user_settings.with([](Settings& s) { s.components["pikendrell"] = true; });
    fs::remove(served.path() / "hud-1.manifest");
    json done = update({{"repair", false}});
    EXPECT_EQ(done["ok"], false) << done.dump();
    EXPECT_EQ(done["cancelled"], false);
    const std::string error = done["error"];
    EXPECT_TRUE(error.starts_with("Network: ")) << error;
    EXPECT_EQ(app->last_error.get(), error);
    // The mod is in place; the add-on after the failing one was not visited, no ini was written.
    EXPECT_EQ(main_state().version, "1.0");
    EXPECT_EQ(game_file("Vorna_DLLs/Pikendrell.dll"), "<missing>");
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.ini"), "<missing>");
    EXPECT_FALSE(app->busy.load());
}

TEST_F(World, AddOnNoLongerInTheCatalogueIsRetired) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    ASSERT_EQ(update({{"repair", false}})["ok"], true);
    // An add-on installed earlier that the catalogue no longer offers.
    put(game.path() / "Vorna_DLLs" / "Gone.dll", "gone");
    const auto [size, mtime] = *file_size_mtime(game.path() / "Vorna_DLLs" / "Gone.dll");
    const std::string sha = "0000000000000000000000000000000000000000000000000000000000000000";
    ASSERT_TRUE(write_state_file(component_state_location(game.path().string(), "gone"),
                                 State{"g-1", "gone", {StateFile{"Vorna_DLLs/Gone.dll", size, mtime, sha}}}));
    const json done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("Vorna_DLLs/Gone.dll"), "<missing>");
    EXPECT_EQ(load_state_file(component_state_location(game.path().string(), "gone")).version, "");
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.dll"), "hud library");
}

// One update, the mod and an add-on that ships a file with the same content as one of the mod's: that
// content is fetched once.
TEST_F(World, AContentTheModAndAnAddOnShareIsFetchedOnce) {
    NEEDS_SYNC_ENGINE();
    publish_mod("hud-4",
                {{"Vorna_DLLs/Hud.dll", "hud library"}, {"Vorna_DLLs/hud-data.bin", pattern(300000, 'a')}});
    catalogue.replace(catalogue.find("hud-1"), 5, "hud-4");
    sign_catalogue();
    refresh_ok();
    mirror->clear_requests();
    const json done = update({{"repair", false}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("Vorna_DLLs/hud-data.bin"), pattern(300000, 'a'));
    std::size_t asked = 0;
    for (const auto& r : mirror->requests())
        asked += r.path == blob_path(sha256(pattern(300000, 'a')));
    EXPECT_EQ(asked, 1u);
}

// hud-2 no longer replaces the game's data/ui.txt: the original comes back in the same update (before
// it answers), and the backup holds nothing more. Back on hud-1, its copy replaces the original again
// (from the cache), and switched off, the original returns once more.
TEST_F(World, AnAddOnVersionThatDropsAReplacedFileGivesTheOriginalBack) {
    NEEDS_SYNC_ENGINE();
    publish_mod("hud-2", {{"Vorna_DLLs/Hud.dll", "hud library 2"}});
    refresh_ok();
    ASSERT_EQ(update({{"repair", false}})["ok"], true);
    ASSERT_EQ(game_file("data/ui.txt"), "hud ui");
    auto hud_version = [&](std::string_view version) {
        catalogue = CATALOGUE_TEMPLATE;
        catalogue.replace(catalogue.find("hud-1"), 5, version);
        sign_catalogue();
        refresh_ok();
    };
    const fs::path backup = game.path() / ".vorna_launcher" / "backup" / "hud";
    const StateLocation hud = component_state_location(game.path().string(), "hud");

    hud_version("hud-2");
    json done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("data/ui.txt"), "original ui");
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.dll"), "hud library 2");
    EXPECT_FALSE(fs::exists(backup)) << "it holds nothing more";
    ASSERT_EQ(load_state_file(hud).files.size(), 1u);
    EXPECT_EQ(load_state_file(hud).files[0].path, "Vorna_DLLs/Hud.dll");
    mirror->clear_requests();
    done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("data/ui.txt"), "original ui");
    for (const auto& r : mirror->requests())
        EXPECT_FALSE(r.path.starts_with("blobs/")) << r.path;

    hud_version("hud-1");
    mirror->clear_requests();
    done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("data/ui.txt"), "hud ui");
    EXPECT_EQ(read_file(backup / "data" / "ui.txt").value_or(""), "original ui");
    for (const auto& r : mirror->requests())
        EXPECT_NE(r.path, blob_path(sha256("hud ui"))) << "the add-on's copy was kept in the cache";
    app->user_settings.with([](Settings& s) { s.components["hud"] = false; });
    done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("data/ui.txt"), "original ui");
}

// The original of a file that another enabled add-on replaces too stays in the backup when hud-2 no
// longer ships it: the file there is that add-on's, and stays.
TEST_F(World, AnOriginalThatAnotherEnabledAddOnCoversStaysInTheBackup) {
    NEEDS_SYNC_ENGINE();
    publish_mod("hud-2", {{"Vorna_DLLs/Hud.dll", "hud library 2"}});
    publish_mod("pik-2", {{"Vorna_DLLs/Pikendrell.dll", "pik library"}, {"data/ui.txt", "pik ui"}});
    catalogue.replace(catalogue.find("pik-1"), 5, "pik-2");
    sign_catalogue();
    refresh_ok();
    app->user_settings.with([](Settings& s) { s.components["pikendrell"] = true; });
    ASSERT_EQ(update({{"repair", false}})["ok"], true);
    ASSERT_EQ(game_file("data/ui.txt"), "pik ui");
    catalogue.replace(catalogue.find("hud-1"), 5, "hud-2");
    sign_catalogue();
    refresh_ok();
    const json done = update({{"repair", false}, {"componentsOnly", true}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(game_file("data/ui.txt"), "pik ui");
    EXPECT_EQ(read_file(game.path() / ".vorna_launcher" / "backup" / "hud" / "data" / "ui.txt").value_or(""),
              "original ui");
}

// hud-3 ships its ini file, which its option then writes into: the file is recorded as the launcher's
// edit, so neither the next update nor a repair fetches it again or resets the option; the summary of
// the install counts the add-on's files.
TEST_F(World, AnAddOnsShippedIniThatItsOptionEditsIsNotFetchedAgain) {
    NEEDS_SYNC_ENGINE();
    publish_mod("hud-3", {{"Vorna_DLLs/Hud.dll", "hud library"},
                          {"Vorna_DLLs/Hud.ini", "[Hud]\r\nBig=0\r\nFast=0\r\n"}});
    catalogue.replace(catalogue.find("hud-1"), 5, "hud-3");
    sign_catalogue();
    refresh_ok();
    json done = update({{"repair", false}});
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["summary"]["updated"], 4) << "the mod's two files and the add-on's two";
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.ini"), "[Hud]\r\nBig=1\r\nFast=0\r\n");
    const StateLocation hud = component_state_location(game.path().string(), "hud");
    auto ini_entry = [&] {
        for (const StateFile& f : load_state_file(hud).files)
            if (f.path == "Vorna_DLLs/Hud.ini") return f;
        return StateFile{};
    };
    EXPECT_TRUE(ini_entry().unverified);
    EXPECT_EQ(ini_entry().edited.str(), sha256_hex(game_file("Vorna_DLLs/Hud.ini")));
    auto nothing_fetched = [&](bool repair) {
        mirror->clear_requests();
        const json again = update({{"repair", repair}});
        ASSERT_EQ(again["ok"], true) << again.dump();
        EXPECT_EQ(again["summary"]["updated"], 0) << again.dump();
        EXPECT_EQ(again["summary"]["downloaded"], 0) << again.dump();
        for (const auto& r : mirror->requests())
            EXPECT_FALSE(r.path.starts_with("blobs/")) << r.path << (repair ? " (repair)" : "");
    };
    nothing_fetched(false);
    nothing_fetched(true);
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.ini"), "[Hud]\r\nBig=1\r\nFast=0\r\n");
    // The player turns the option off: the file is written again, and still nothing is fetched.
    ASSERT_TRUE(call("set_comp_option", {{"comp", "hud"}, {"opt", "big"}, {"on", false}}));
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.ini"), "[Hud]\r\nBig=0\r\nFast=0\r\n");
    nothing_fetched(false);
    EXPECT_EQ(game_file("Vorna_DLLs/Hud.ini"), "[Hud]\r\nBig=0\r\nFast=0\r\n");
}

TEST_F(World, CancelMidDownload) {
    NEEDS_SYNC_ENGINE();
    refresh_ok();
    // Every blob answer stalls after a few bytes, so the sync is caught mid-download.
    for (const auto& entry : fs::directory_iterator(served.path() / "blobs"))
        mirror->set_rule("blobs/" + entry.path().filename().string(), PathRule{.stall_after = 16});
    const std::size_t from = event_count();
    ASSERT_TRUE(call("start_update", {{"repair", false}}));
    for (int i = 0; i < 20000; ++i) {
        bool asked = false;
        for (const auto& r : mirror->requests())
            asked = asked || r.path.starts_with("blobs/");
        if (asked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(call("cancel_update"));
    const json done = wait_done(from);
    EXPECT_EQ(done, json::parse(R"({"ok":false,"error":"Cancelled","cancelled":true})"));
    EXPECT_EQ(app->last_error.get(), "Cancelled");
    EXPECT_FALSE(app->busy.load());
    EXPECT_EQ(app->user_settings.get().last_mirror, mirror->base_url()); // from the refresh only
}

TEST_F(World, RefreshAdoptsAnInstallMadeWithoutTheLauncher) {
    NEEDS_SYNC_ENGINE();
    put(game.path() / "Vorna.module", "module 1");
    put(game.path() / "data" / "a.bin", pattern(300000, 'a'));
    refresh_ok();
    EXPECT_EQ(main_state().version, "1.0");
    EXPECT_EQ(main_state().channel, "stable");
    EXPECT_EQ(app->costs.get().at("1.0"), 0u);
}

TEST_F(World, NoAdoptionWhileAnUpdateRuns) {
    put(game.path() / "Vorna.module", "module 1");
    put(game.path() / "data" / "a.bin", pattern(300000, 'a'));
    app->busy.store(true);
    refresh_ok();
    app->busy.store(false);
    EXPECT_EQ(main_state().version, "");
}

} // namespace
} // namespace vorna
