// The disks and shared libraries players have: every journey through the game folder (install,
// repair, an add-on off and on with its option, the key save, clean-up, removal) on a disk that keeps
// no modes (exFAT or vfat mounted by root without uid=, a FUSE file system that refuses chmod), and in
// a Steam library that two accounts of one group share (setgid, umask 002). Each step runs as an
// ordinary account, as the player's launcher would.
#include "as_player.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "no_modes_disk.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/ini_options.hpp"
#include "vorna/keys.hpp"
#include "vorna/placement.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/update_worker.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using vorna::test::Account;
using vorna::test::LoopbackMirror;

namespace {

constexpr const char* ADDON = "hud";
constexpr const char* ADDON_VERSION = "hud-1";

using Files = std::map<std::string, std::string>;

std::string text_of(std::size_t size, char seed) {
    std::string s(size, seed);
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 23));
    return s;
}

void put(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, data).value();
}

std::string answer_of(const CoreResult<SyncSummary>& r) {
    return r ? std::string("ok") : fmt_core_error(r.error());
}

std::string answer_of(const Status& s) {
    return s ? std::string("ok") : s.error();
}

std::string answer_of(const std::vector<std::string>& problems) {
    std::string out = "ok";
    for (const auto& p : problems)
        out += (out == "ok" ? ": " : "; ") + p;
    return out;
}

struct Journeys : ::testing::Test {
    ScopedEnv env;
    TempDir served, mod_tree, addon_tree, place;
    std::unique_ptr<LoopbackMirror> mirror;
    Files originals{{"DOW2.exe", "the game"}, {"data/archive.sga", text_of(300000, 'g')}};
    Files mod{{"Vorna.exe", "the starter"},
              {"Vorna/data/core.sga", text_of(200000, 'v')},
              {"Vorna/scripts/main.lua", "print('vorna')"}};
    Files addon{{"Vorna_DLLs/Hud.dll", "hud library"}, {"data/archive.sga", text_of(250000, 'h')}};

    void SetUp() override {
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
        BuiltIns b = loopback_builtins();
        b.catalogue_public_key = test::test_public_key_b64();
        install_builtins(b);
        mirror = std::make_unique<LoopbackMirror>(served.path());
        for (const auto& [path, data] : mod)
            put(join_relative(mod_tree.path(), path), data);
        for (const auto& [path, data] : addon)
            put(join_relative(addon_tree.path(), path), data);
        publish_version(mod_tree.path(), served.path(), "1.0");
        publish_version(addon_tree.path(), served.path(), ADDON_VERSION);
        // The accounts below reach the game folder through this one.
        ::chmod(place.path().c_str(), 0755);
    }

    // The game as Steam laid it, with the game's key files in its documents folder beside it.
    void lay_game(const fs::path& game) const {
        for (const auto& [path, data] : originals)
            put(join_relative(game, path), data);
        const fs::path keys = settings_folder(game);
        fs::create_directories(keys);
        for (const char* name : {"_keydefaults.lua", "configuration.lua"})
            put(keys / name, read_file(fs::path(VORNA_TEST_FIXTURES) / "keybindings" / name).value());
    }
    static fs::path settings_folder(const fs::path& game) { return game / "docs" / "Settings"; }

    Component hud() const {
        Component c;
        c.id = ADDON;
        c.version = ADDON_VERSION;
        c.inject = "Hud.dll";
        ComponentOption scale;
        scale.id = "scale";
        scale.ini = "Vorna_DLLs/Hud.ini";
        scale.section = "Hud";
        scale.key = "Scale";
        scale.on = "2";
        c.options = {scale};
        return c;
    }
    UpdateJob job(const fs::path& game, bool addon_on, bool components_only, bool repair = false) const {
        UpdateJob j;
        j.config.components = {hud()};
        j.settings.components[ADDON] = addon_on;
        j.settings.comp_options[std::string(ADDON) + ".scale"] = true;
        j.state = main_state_location(game);
        j.downloader = build_downloader({mirror->base_url()});
        j.game_dir = game;
        j.target_version = "1.0";
        j.channel = "stable";
        j.components_only = components_only;
        j.repair = repair;
        j.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
        return j;
    }

    // One step of a journey, as the launcher takes it.
    struct Step {
        const char* name;
        std::function<std::string(Journeys&, const fs::path& game)> run;
    };
    static std::vector<Step> journey() {
        const auto update = [](bool on, bool components_only, bool repair) {
            return [=](Journeys& t, const fs::path& game) {
                UpdateJob j = t.job(game, on, components_only, repair);
                return answer_of(run_update(j, {}));
            };
        };
        return {
            {"install with the add-on on", update(true, false, false)},
            {"repair", update(true, false, true)},
            {"add-on off", update(false, true, false)},
            {"add-on on", update(true, true, false)},
            {"option written",
             [](Journeys& t, const fs::path& game) {
                 Settings s;
                 s.comp_options[std::string(ADDON) + ".scale"] = false;
                 return answer_of(write_ini_options(game, {t.hud()}, s));
             }},
            {"key save, twice",
             [](Journeys&, const fs::path& game) {
                 const auto dir = std::optional(settings_folder(game));
                 auto first = save_hotkeys(dir, {{":move", "Control+M"}}, GRID_ON);
                 if (!first) return first.error();
                 return answer_of(save_hotkeys(dir, {{":move", "Control+N"}}, GRID_OFF));
             }},
            {"clean-up",
             [](Journeys&, const fs::path& game) {
                 put(game / "Vorna_DLLs" / "Stray.dll.bak", "left over");
                 const JunkReport r = clean_junk(game, build_keep_set(game, {ADDON}), 1700000000, {});
                 return r.moved == std::vector<std::string>{"Vorna_DLLs/Stray.dll.bak"}
                            ? std::string("ok")
                            : "moved " + nlohmann::json(r.moved).dump();
             }},
            {"removal",
             [](Journeys&, const fs::path& game) {
                 const UninstallReport r = uninstall_mod_files(
                     game, {ADDON}, [&](const std::string& id) { return restore_backup(game, id); });
                 return r.not_removed.empty() && r.not_restored.empty() && r.files > 0 ? std::string("ok")
                                                                                       : r.to_json().dump();
             }},
        };
    }

    // What the steps leave: after the install, the mod and the add-on byte for byte; after the
    // removal, the game's own files byte for byte and nothing of the mod.
    void expect_after(const std::string& step, const fs::path& game) const {
        std::error_code ec;
        if (step == "install with the add-on on") {
            for (const auto& [path, data] : mod)
                EXPECT_TRUE(read_file(join_relative(game, path)).value_or("") == data) << path;
            for (const auto& [path, data] : addon)
                EXPECT_TRUE(read_file(join_relative(game, path)).value_or("") == data) << path;
        } else if (step == "removal") {
            for (const auto& [path, data] : originals)
                EXPECT_TRUE(read_file(join_relative(game, path)).value_or("") == data) << path;
            for (const char* gone : {"Vorna.exe", "Vorna", "Vorna_DLLs", ".vorna_launcher"})
                EXPECT_FALSE(fs::exists(game / gone, ec)) << gone;
        } else if (step == "add-on off") {
            EXPECT_FALSE(fs::exists(game / "Vorna_DLLs" / "Hud.dll", ec));
            EXPECT_TRUE(read_file(game / "data" / "archive.sga").value_or("") ==
                        originals.at("data/archive.sga"));
        } else if (step == "option written") {
            EXPECT_EQ(read_file(game / "Vorna_DLLs" / "Hud.ini").value_or(""), "[Hud]\r\nScale=0\r\n");
        }
    }
};

// Each step runs in a child forked from this program while its mirror's thread runs, and the child
// starts threads of its own: ThreadSanitizer follows no such child. The ASan run takes these journeys.
constexpr const char* FORKED_THREADS =
    "a step's threads run in a forked child of a threaded program, which ThreadSanitizer cannot follow";

// exFAT or vfat mounted by root without uid= (everything root's, 0777, chmod by anyone else refused),
// and a FUSE file system that refuses every chmod: nothing the launcher makes can be given a mode, and
// every journey goes on with the mode the disk gives.
TEST_F(Journeys, ADiskThatKeepsNoModes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << FORKED_THREADS;
#endif
    for (const char* kind : {"root-0777", "pass-through"}) {
        SCOPED_TRACE(kind);
        const fs::path backing = place.path() / (std::string(kind) + "-backing");
        const fs::path mount = place.path() / (std::string(kind) + "-disk");
        fs::create_directories(backing);
        lay_game(backing / "game");
        // What lies on a disk of the player's own is the player's.
        if (std::string(kind) == "pass-through") test::hand_to_player(backing);
        test::NoModesDisk disk(backing, mount, kind);
        if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
        const fs::path game = mount / "game";
        for (const Step& step : journey()) {
            SCOPED_TRACE(step.name);
            EXPECT_EQ(test::as_player([&] { return step.run(*this, game); }), "ok");
            expect_after(step.name, game);
        }
    }
}

// A Steam library shared by two accounts of one group: the folder group-owned and setgid, both
// accounts with the umask 002 (the usual way), or one with 0000. What either makes keeps the group
// and its write bit, never the world's; the second account can then do everything the first can.
TEST_F(Journeys, ALibrarySharedByTwoAccounts) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << FORKED_THREADS;
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts of one group";
    constexpr gid_t GROUP = 4242;
    const Account a{4201, 4201, {GROUP}, mode_t{002}};
    const Account b{4202, 4202, {GROUP}, mode_t{002}};
    for (const mode_t a_mask : {mode_t{002}, mode_t{000}}) {
        SCOPED_TRACE("first account's umask " + std::to_string(a_mask));
        const fs::path library = place.path() / ("library-" + std::to_string(a_mask));
        const fs::path game = library / "steamapps" / "common" / "Dawn of War II - Retribution";
        lay_game(game);
        // As Steam lays the shared library out under the first account: group-owned, setgid.
        for (auto it = fs::recursive_directory_iterator(library); it != fs::recursive_directory_iterator();
             ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), a.uid, GROUP), 0);
        ASSERT_EQ(::chown(library.c_str(), a.uid, GROUP), 0);
        for (auto it = fs::recursive_directory_iterator(library); it != fs::recursive_directory_iterator();
             ++it)
            ASSERT_EQ(::chmod(it->path().c_str(), it->is_directory() ? 02775 : 0664), 0);
        ASSERT_EQ(::chmod(library.c_str(), 02775), 0);

        Account first = a;
        first.umask = a_mask;
        const auto steps = journey();
        // The first account installs; the second does everything after.
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i].name);
            const Account& who = i == 0 ? first : b;
            EXPECT_EQ(test::as_player([&] { return steps[i].run(*this, game); }, who), "ok");
            expect_after(steps[i].name, game);
            if (i != 0) continue;
            // What the install made: the library's group, its write bit, setgid folders, never the world's.
            std::size_t seen = 0;
            for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator();
                 ++it) {
                struct stat st {};
                ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
                const std::string rel = fs::relative(it->path(), game).string();
                EXPECT_EQ(st.st_gid, GROUP) << rel;
                EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << rel;
                if (S_ISDIR(st.st_mode)) {
                    EXPECT_EQ(st.st_mode & 07777, 02775u) << rel;
                } else {
                    EXPECT_EQ(st.st_mode & 0777, 0664u) << rel;
                }
                ++seen;
            }
            EXPECT_GT(seen, 10u);
        }
        // And the first account again, after the second removed the mod.
        EXPECT_EQ(test::as_player([&] { return steps[0].run(*this, game); }, first), "ok");
        expect_after(steps[0].name, game);
    }
}

} // namespace
