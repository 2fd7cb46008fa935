// Switching an add-on that replaces game files on and off, with runs cut short at every step (in this
// process, by leaving the game folder as a run killed there would) and killed for real (SIGKILL of a
// child process at varied points): whatever happens, once the add-on is off the game's own files are
// back byte for byte and nothing of the add-on is left.
#include "addon_job.hpp"
#include "as_player.hpp"
#include "child_process.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/placement.hpp"
#include "vorna/sync/lan.hpp"

#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using vorna::test::ChildProcess;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;

namespace {

constexpr const char* ADDON = "hud";
constexpr const char* VERSION = "hud-1";
constexpr const char* LIBRARY = "Hud.dll";

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            s[i + k] = static_cast<char>(x >> (8 * k));
    }
    return s;
}

void put(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, data).value();
}

std::string script_name(int i) {
    return "scripts/s" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".lua";
}

using Files = std::map<std::string, std::string>;

struct AddonSwitch : ::testing::Test {
    ScopedEnv env;
    TempDir game, served, tree;
    std::unique_ptr<LoopbackMirror> mirror;
    Files originals; // the game's own files, some of which the add-on replaces
    Files addon;     // the add-on's files
    ComponentManifest manifest;

    void SetUp() override {
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
        BuiltIns b = loopback_builtins();
        b.catalogue_public_key = test::test_public_key_b64();
        install_builtins(b);
        mirror = std::make_unique<LoopbackMirror>(served.path());

        // A large archive and twenty scripts of the game's, thirty scripts and a library of the add-on's.
        originals["DOW2.exe"] = "the game";
        originals["data/archive.sga"] = pattern(9 << 20, 1);
        addon["data/archive.sga"] = pattern(9 << 20, 2);
        for (int i = 0; i < 30; ++i) {
            if (i < 20)
                originals[script_name(i)] = "game script " + std::to_string(i) + pattern(3000, 10 + i);
            addon[script_name(i)] = "add-on script " + std::to_string(i) + pattern(2000, 50 + i);
        }
        addon["Vorna_DLLs/Hud.dll"] = "hud library";
        for (const auto& [path, data] : originals)
            put(join_relative(game.path(), path), data);
        fs::create_directories(game.path() / "Vorna_DLLs");
        for (const auto& [path, data] : addon)
            put(join_relative(tree.path(), path), data);
        manifest = publish_version(tree.path(), served.path(), VERSION).manifest;
        // The mod is installed: the add-on phase runs only then.
        ASSERT_TRUE(write_state_file(main_state_location(game.path()), State{"1.0", "stable", {}}));
    }

    StateLocation location() const { return component_state_location(game.path().string(), ADDON); }
    fs::path at(std::string_view rel) const { return join_relative(game.path(), rel); }
    fs::path backup() const { return *backup_path(game.path(), ADDON); }
    std::string blob_of(std::string_view rel) const {
        for (const ManifestFile& f : manifest.files)
            if (f.path == rel) return "blobs/" + to_hex(f.digest);
        return {};
    }

    CoreResult<SyncSummary> update(bool on) {
        UpdateJob job = test::addon_update_job(game.path(), mirror->base_url(), ADDON, VERSION, on, LIBRARY);
        return run_update(job, {});
    }

    // The add-on switched off: the game's files byte for byte, nothing of the add-on, nothing left to undo.
    void expect_only_originals() {
        for (const auto& [path, data] : originals) {
            auto now = read_file(at(path));
            ASSERT_TRUE(now) << path << " is missing";
            EXPECT_TRUE(*now == data) << path << " is not the game's own";
        }
        for (const auto& [path, data] : addon)
            if (!originals.contains(path)) {
                EXPECT_FALSE(fs::exists(at(path))) << path << " was left";
            }
        EXPECT_FALSE(fs::exists(backup()));
        EXPECT_FALSE(fs::exists(state_file_path(location())));
        EXPECT_FALSE(fs::exists(journal_file_path(location())));
        // Nothing else either (no temporary of a killed run), outside the launcher's own folders.
        std::set<std::string> files;
        for (auto it = fs::recursive_directory_iterator(game.path());
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), game.path()).generic_string();
            if (rel == STATE_DIR_NAME || rel == CACHE_DIR_NAME)
                it.disable_recursion_pending();
            else if (!it->is_directory())
                files.insert(rel);
        }
        std::set<std::string> expected;
        for (const auto& [path, data] : originals)
            expected.insert(path);
        EXPECT_EQ(files, expected);
    }
    void expect_addon_in_place() {
        for (const auto& [path, data] : addon)
            EXPECT_TRUE(read_file(at(path)).value_or("") == data) << path;
        EXPECT_EQ(load_state_file(location()).version, VERSION);
    }
};

TEST_F(AddonSwitch, OnThenOffBringsTheOriginalsBack) {
    ASSERT_TRUE(update(true));
    expect_addon_in_place();
    EXPECT_TRUE(fs::is_regular_file(backup() / "data" / "archive.sga"));
    ASSERT_TRUE(update(false));
    expect_only_originals();
}

// A switch-off cut short at each of its steps (the game folder as the kill left it), then the next
// components update with the add-on still off.
TEST_F(AddonSwitch, OffAfterARunCutShortAtAnyStep) {
    struct Case {
        const char* name;
        std::function<void(AddonSwitch&)> cut_short;
    };
    auto delete_some_backup = [](AddonSwitch& t) {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(t.backup()))
            if (e.is_regular_file() && n++ % 2 == 0) fs::remove(e.path());
    };
    const std::vector<Case> cases = {
        {"half of the files deleted",
         [](AddonSwitch& t) {
             int n = 0;
             const State state = load_state_file(t.location());
             for (const auto& f : state.files)
                 if (n++ % 2 == 0) fs::remove(t.at(f.path));
         }},
        // The old order: the state went with the files, before the backup was copied back.
        {"files and state deleted", [](AddonSwitch& t) { (void)remove_installed_files(t.location()); }},
        {"backup partly copied back",
         [](AddonSwitch& t) {
             (void)remove_state_files(t.location());
             put(t.at("data/archive.sga"), t.originals["data/archive.sga"]);
             put(t.at(script_name(3)), t.originals[script_name(3)]);
         }},
        {"backup copied back, state deleted, backup partly deleted",
         [&](AddonSwitch& t) {
             (void)remove_state_files(t.location());
             walk_relative_files(t.backup(), t.backup(), t.game.path());
             remove_state_file(t.location());
             delete_some_backup(t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(update(true));
        c.cut_short(*this);
        auto r = update(false);
        ASSERT_TRUE(r) << fmt_core_error(r.error());
        expect_only_originals();
    }
}

// An install that fails part-way (a 503 on its last file) and is switched off, or tried again first.
TEST_F(AddonSwitch, AFailedInstallLeavesOnlyTheOriginalsOnceOff) {
    for (const bool tried_again : {false, true}) {
        SCOPED_TRACE(tried_again ? "tried again, then off" : "off");
        mirror->set_rule(blob_of(script_name(29)), PathRule{.status = 503});
        ASSERT_FALSE(update(true));
        ASSERT_TRUE(read_file(at(script_name(25))).value_or("") == addon[script_name(25)])
            << "nothing placed";
        mirror->clear_rules();
        if (tried_again) {
            ASSERT_TRUE(update(true));
            expect_addon_in_place();
        }
        ASSERT_TRUE(update(false));
        expect_only_originals();
    }
}

// A switch says what it did: the summary names the add-on and counts its files. A file the switch-off
// meant to remove and could not (a library folder the player may not write) fails it naming the file;
// the add-on stays recorded as there, and the next switch-off finishes the job.
TEST_F(AddonSwitch, ASwitchTellsWhatItDidAndWhatStayed) {
    auto on = update(true);
    ASSERT_TRUE(on) << fmt_core_error(on.error());
    EXPECT_EQ(on->addons_on, std::vector<std::string>{ADDON});
    EXPECT_TRUE(on->addons_off.empty());
    EXPECT_EQ(on->updated, addon.size());
    auto again = update(true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->addons_on.empty()) << "nothing was turned on";

    test::hand_to_player(game.path());
    const fs::path dlls = game.path() / "Vorna_DLLs";
    ASSERT_EQ(::chmod(dlls.c_str(), 0555), 0);
    const std::string answer = test::as_player([&] {
        auto r = update(false);
        return r ? "ok " + nlohmann::json(r->addons_off).dump() : fmt_core_error(r.error());
    });
    ASSERT_EQ(::chmod(dlls.c_str(), 0755), 0);
    EXPECT_EQ(answer, "Disk: could not remove Vorna_DLLs/Hud.dll: Permission denied");
    EXPECT_TRUE(fs::exists(dlls / LIBRARY));
    EXPECT_EQ(load_state_file(location()).version, VERSION) << "still there, and recorded so";

    auto off = update(false);
    ASSERT_TRUE(off) << fmt_core_error(off.error());
    EXPECT_EQ(off->addons_off, std::vector<std::string>{ADDON});
    EXPECT_GE(off->removed, 1u);
    expect_only_originals();
}

// ---- a game file that cannot be kept, or cannot come back ------------------------------------------

namespace {

// What a step answered, as a test compares it: "ok" or the error's text.
std::string answer_of(const CoreResult<SyncSummary>& r) {
    return r ? std::string("ok") : fmt_core_error(r.error());
}

// A way to stand in the launcher's way, and to stand aside again; `as_player`: only a player (not
// root) is stopped by it, so the step runs as one.
struct Obstacle {
    const char* name;
    bool as_player;
    std::function<void(AddonSwitch&)> block, unblock;
};

std::string run_step(AddonSwitch& t, const Obstacle& o, const std::function<std::string()>& step) {
    if (!o.as_player) return step();
    test::hand_to_player(t.game.path());
    return test::as_player(step);
}

} // namespace

// The backup of a game file the add-on replaces cannot be taken: its folder cannot be made (a file in
// its place stops everyone), or the original is one the player may not read (another owner's, mode
// 0600: here one of mode 0). The file is not replaced, and nothing else of the add-on is placed.
TEST_F(AddonSwitch, AGameFileThatCannotBeBackedUpIsNotReplaced) {
    const fs::path backup_root = game.path() / std::string(STATE_DIR_NAME) / "backup";
    const std::vector<Obstacle> obstacles = {
        {"the backup folder cannot be made", false,
         [&](AddonSwitch&) { put(backup_root / ADDON, "in the way"); },
         [&](AddonSwitch&) { fs::remove(backup_root / ADDON); }},
        {"an original the player may not read", true,
         [](AddonSwitch& t) { ASSERT_EQ(::chmod(t.at(script_name(7)).c_str(), 0), 0); },
         [](AddonSwitch& t) { ASSERT_EQ(::chmod(t.at(script_name(7)).c_str(), 0644), 0); }},
    };
    for (const Obstacle& o : obstacles) {
        SCOPED_TRACE(o.name);
        o.block(*this);
        const std::string answer = run_step(*this, o, [&] { return answer_of(update(true)); });
        o.unblock(*this);
        EXPECT_TRUE(answer.starts_with("Disk: could not back up ")) << answer;
        if (o.as_player) EXPECT_NE(answer.find(script_name(7)), std::string::npos) << answer;
        // Every original as it was; no file, state, journal, library or backup copy of the add-on.
        expect_only_originals();
        // With the way clear, the add-on goes in and out as ever.
        ASSERT_EQ(answer_of(update(true)), "ok");
        expect_addon_in_place();
        ASSERT_EQ(answer_of(update(false)), "ok");
        expect_only_originals();
    }
}

// A game file cannot come back when the add-on is switched off or the mod removed: a folder the player
// put in its place (no one replaces it), or a folder the player may not write. The answer names the
// file, the backup and the add-on's record stay, and the next switch-off (or removal) puts it back.
TEST_F(AddonSwitch, AGameFileThatCannotComeBackKeepsItsBackup) {
    const std::vector<Obstacle> obstacles = {
        {"a folder in its place", false,
         [](AddonSwitch& t) {
             fs::remove(t.at(script_name(7)));
             fs::create_directories(t.at(script_name(7)) / "replays");
         },
         [](AddonSwitch& t) { fs::remove_all(t.at(script_name(7))); }},
        {"a folder the player may not write", true,
         [](AddonSwitch& t) { ASSERT_EQ(::chmod(t.at("scripts").c_str(), 0555), 0); },
         [](AddonSwitch& t) { ASSERT_EQ(::chmod(t.at("scripts").c_str(), 0755), 0); }},
    };
    const auto uninstall = [&] {
        const UninstallReport report =
            uninstall_mod_files(game.path(), std::vector<std::string>{},
                                [&](const std::string& id) { return restore_backup(game.path(), id); });
        return report.to_json().dump();
    };
    for (const Obstacle& o : obstacles) {
        for (const bool removal : {false, true}) {
            SCOPED_TRACE(std::string(o.name) + (removal ? ", the mod removed" : ", switched off"));
            ASSERT_EQ(answer_of(update(true)), "ok");
            o.block(*this);
            const std::string answer =
                run_step(*this, o, [&] { return removal ? uninstall() : answer_of(update(false)); });
            o.unblock(*this);
            if (removal) {
                EXPECT_NE(answer.find("\"not_restored\":[\"scripts/"), std::string::npos) << answer;
                EXPECT_NE(answer.find(std::string(STATE_DIR_NAME) + ": kept"), std::string::npos) << answer;
            } else {
                EXPECT_TRUE(answer.starts_with("Disk: the game's own files could not be put back: scripts/"))
                    << answer;
            }
            if (!o.as_player) EXPECT_NE(answer.find(script_name(7) + ": Is a directory"), std::string::npos);
            EXPECT_TRUE(fs::is_regular_file(backup() / script_name(7)));
            EXPECT_TRUE(fs::exists(state_file_path(location())));
            // The next try, with the way clear, finishes the job.
            if (removal) {
                const std::string again = uninstall();
                EXPECT_NE(again.find("\"not_restored\":[]"), std::string::npos) << again;
                for (const auto& [path, data] : originals)
                    EXPECT_TRUE(read_file(at(path)).value_or("") == data) << path;
                EXPECT_FALSE(fs::exists(game.path() / std::string(STATE_DIR_NAME)));
                ASSERT_TRUE(write_state_file(main_state_location(game.path()), State{"1.0", "stable", {}}));
                fs::create_directories(game.path() / "Vorna_DLLs");
            } else {
                ASSERT_EQ(answer_of(update(false)), "ok");
            }
            expect_only_originals();
        }
    }
}

// ---- killed for real ---------------------------------------------------------------------------------

// Counts what happens in the game folder's folders (files created, written, moved, deleted): the
// points at which a child is killed.
class FolderEvents {
  public:
    explicit FolderEvents(const std::vector<fs::path>& dirs)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& d : dirs)
            (void)::inotify_add_watch(fd_, d.c_str(),
                                      IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~FolderEvents() { ::close(fd_); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // Runs the child until it ends, or kills it once `kill_after` events were seen. Answers the number
    // of events seen and whether the child was killed.
    std::pair<std::size_t, bool> run(ChildProcess& child, std::optional<std::size_t> kill_after) {
        std::size_t seen = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            if (kill_after && seen >= *kill_after) {
                child.kill_hard();
                return {seen, true};
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the child neither ended nor got that far";
                child.kill_hard();
                return {seen, true};
            }
            pollfd p[2] = {{fd_, POLLIN, 0}, {child.output_fd(), POLLIN, 0}};
            (void)::poll(p, 2, 1000);
            seen += drain();
            if (p[1].revents && !child.read_some(0)) {
                child.wait();
                return {seen + drain(), false};
            }
        }
    }

  private:
    std::size_t drain() {
        std::size_t n = 0;
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got <= 0) return n;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                ++n;
            }
        }
    }
    int fd_;
};

// Round after round, a child process switching the add-on is killed after a growing number of events
// in the game folder; the launcher started again then switches it off (or on, then off) to the end.
TEST_F(AddonSwitch, KilledAtAnyPointTheOriginalsComeBack) {
    const std::string url = mirror->base_url();
    auto probe = [&](bool on) {
        return std::make_unique<ChildProcess>(
            VORNA_SYNC_PROBE, std::vector<std::string>{"addon", game.path().string(), url, ADDON, VERSION,
                                                       on ? "on" : "off", LIBRARY});
    };
    // The folders of the game's files and of the launcher's records (the backup's copies are not
    // watched: the copies back and the deletes are).
    const std::vector<fs::path> watched = {game.path(), at("data"), at("scripts"), at("Vorna_DLLs"),
                                           game.path() / std::string(STATE_DIR_NAME)};
    // How many events a whole switch makes, each way.
    auto events_of_whole = [&](bool on) {
        FolderEvents events(watched);
        auto child = probe(on);
        const auto [seen, killed] = events.run(*child, std::nullopt);
        EXPECT_EQ(child->wait(), 0);
        return seen;
    };
    const std::size_t on_events = events_of_whole(true);
    expect_addon_in_place();
    const std::size_t off_events = events_of_whole(false);
    expect_only_originals();
    ASSERT_GT(on_events, 10u);
    ASSERT_GT(off_events, 10u);

    // Three kinds of round: killed while switching off; killed during the first install, then
    // switched off; killed during the first install, installed to the end, then switched off.
    enum Kind { KilledOff, KilledOn, KilledOnThenOn };
    constexpr int ROUNDS = 5;
    std::size_t kills = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        for (const Kind kind : {KilledOff, KilledOn, KilledOnThenOn}) {
            const bool killing_off = kind == KilledOff;
            const std::size_t whole = killing_off ? off_events : on_events;
            // Spread over the whole switch, a little further each round.
            const std::size_t kill_after = (whole * static_cast<std::size_t>(2 * round + 1)) / (2 * ROUNDS);
            SCOPED_TRACE(std::string(killing_off ? "off" : "on") + " killed after " +
                         std::to_string(kill_after) + " of " + std::to_string(whole) + " events, round " +
                         std::to_string(round) + ", kind " + std::to_string(kind));
            if (killing_off) {
                ASSERT_TRUE(update(true));
            }
            {
                FolderEvents events(watched);
                auto child = probe(!killing_off);
                ASSERT_TRUE(child->started());
                kills += events.run(*child, kill_after).second ? 1 : 0;
            }
            if (kind == KilledOnThenOn) {
                auto on = update(true);
                ASSERT_TRUE(on) << fmt_core_error(on.error());
                expect_addon_in_place();
            }
            auto off = update(false);
            ASSERT_TRUE(off) << fmt_core_error(off.error());
            expect_only_originals();
            if (HasFailure()) return;
        }
    }
    // The kills landed inside the switches, not after them.
    EXPECT_GT(kills, static_cast<std::size_t>(ROUNDS * 2));
}

} // namespace
