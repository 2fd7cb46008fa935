// The game folder's chores with folders of the game that are links to the player's folders elsewhere:
// nothing behind a link is moved, deleted, created or overwritten, and none of it is reported as done.
#include "game_tree.hpp"
#include "temp_dir.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/ini_options.hpp"
#include "vorna/launchconfig.hpp"
#include "vorna/placement.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/sync/sync.hpp"
#include "vorna/update_worker.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace vorna;
using vorna::test::put_file;
using vorna::test::snapshot;

namespace {

// A game folder whose `linked` folder (Pikendrell, Vorna_DLLs or conf) is a link to the player's folder.
struct LinkedGame {
    TempDir dir;
    fs::path game = dir.path() / "game";
    fs::path outside = dir.path() / "documents";

    explicit LinkedGame(const std::string& linked) {
        put_file(game / "DOW2.exe", "MZ");
        put_file(outside / "notes" / "Pikendrell.txt", "the player's notes");
        put_file(outside / "libraries" / "Trandelmoquist.dll", "the player's copy");
        put_file(outside / "libraries" / "Zelgo.dll.old", "the player's old copy");
        put_file(outside / "libraries" / "Zelgo.ini", "[net]\r\nport=1\r\n");
        put_file(outside / "libraries" / "Gone.dll", "the player's library");
        put_file(outside / "libraries" / "Fazzelik_result.txt", "the player's");
        // Names the launcher's records folder uses: a record and a temporary of a writer long gone.
        put_file(outside / "libraries" / "component-gone.json", "the player's");
        put_file(outside / "libraries" / "Zelgo.ini.tmp-4194301-0badc0de", "the player's");
        put_file(outside / "libraries" / "Gone.dll.vornaupd", "the player's");
        fs::create_directories(game);
        // A folder of notes holds no library: Play would take it for a hand-installed add-on's.
        fs::create_directory_symlink(outside / (linked == "Pikendrell" ? "notes" : "libraries"),
                                     game / linked);
    }
};

Component component(std::string id, std::string inject) {
    Component c;
    c.id = std::move(id);
    c.inject = std::move(inject);
    return c;
}

void write_state(const StateLocation& at, const std::vector<std::string>& paths) {
    State st;
    st.version = "1.0";
    for (const auto& p : paths)
        st.files.push_back({p, 1, 100, std::string(64, 'a')});
    ASSERT_TRUE(write_state_file(at, st).has_value());
}

// The installed add-on "zelgo" with one option, a port value in the ini file `ini`, written as set.
void write_port_option(const fs::path& game, const char* ini) {
    write_state(component_state_location(game.string(), "zelgo"), {});
    Component c = component("zelgo", "Zelgo.dll");
    ComponentOption o;
    o.id = "port";
    o.ini = ini;
    o.section = "net";
    o.key = "port";
    c.options.push_back(o);
    write_ini_options(game, {c}, Settings{});
}

struct Case {
    const char* name;
    const char* linked;
    // Runs the chore; answers what it reported as done (moved, deleted, written).
    std::function<std::vector<std::string>(const fs::path& game)> chore;
};

const Case CASES[] = {
    {"Play's quarantine of a hand-installed statistics folder", "Pikendrell",
     [](const fs::path& game) { return quarantine_foreign_addons_at(game, {}, 5); }},
    {"Play's clearing of library leftovers", "Vorna_DLLs",
     [](const fs::path& game) { return clear_dll_leftovers_at(game, {component("zelgo", "Zelgo.dll")}, 5); }},
    {"retiring an add-on gone from the catalogue, and the retired library", "Vorna_DLLs",
     [](const fs::path& game) {
         write_state(component_state_location(game.string(), "gone"), {"Vorna_DLLs/Gone.dll"});
         return retire_removed_components(game, {});
     }},
    {"taking a switched-off add-on's files out", "Vorna_DLLs",
     [](const fs::path& game) {
         const StateLocation at = component_state_location(game.string(), "gone");
         write_state(at, {"Vorna_DLLs/Gone.dll"});
         const std::uint64_t removed = remove_installed_files(at);
         return removed ? std::vector<std::string>{"removed"} : std::vector<std::string>{};
     }},
    {"restoring a backup over a linked folder", "Vorna_DLLs",
     [](const fs::path& game) {
         put_file(*backup_path(game, "gone") / "Vorna_DLLs" / "Gone.dll", "the original");
         put_file(*backup_path(game, "gone") / "Vorna_DLLs" / "New.dll", "the original");
         restore_backup(game, "gone");
         return std::vector<std::string>{};
     }},
    {"an option's value in a linked library folder and below a linked subfolder", "Vorna_DLLs",
     [](const fs::path& game) {
         fs::create_directory_symlink(game / "Vorna_DLLs", game / "conf");
         write_state(component_state_location(game.string(), "zelgo"), {});
         Component c = component("zelgo", "Zelgo.dll");
         for (const char* ini : {"Vorna_DLLs/Zelgo.ini", "conf/sub/Deep.ini", "conf/Zelgo.ini"}) {
             ComponentOption o;
             o.id = ini;
             o.ini = ini;
             o.section = "net";
             o.key = "port";
             c.options.push_back(o);
         }
         write_ini_options(game, {c}, Settings{});
         return std::vector<std::string>{};
     }},
    {"the ranking setting an update writes into the chat add-on's ini file", "Vorna_DLLs",
     [](const fs::path& game) {
         (void)rewrite_pikendrell_ini(game);
         return std::vector<std::string>{};
     }},
    {"the lobby join request", "Vorna_DLLs",
     [](const fs::path& game) {
         auto written = write_join_request(game, 7, "room");
         return written ? std::vector<std::string>{*written} : std::vector<std::string>{};
     }}, // The launcher's own cache folder is a folder of the game too: one that leads elsewhere is not the
    // launcher's to fill, trim or move things into.
    {"trimming the content cache", ".vorna_cache",
     [](const fs::path& game) {
         trim_cache(game, 0);
         return std::vector<std::string>{};
     }},
    {"keeping a file's content in the cache", ".vorna_cache",
     [](const fs::path& game) {
         put_file(game / "data" / "x.bin", "content");
         store_in_cache(game, game / "data" / "x.bin", std::nullopt);
         return std::vector<std::string>{};
     }},
    {"writing, removing and sweeping the install's records", ".vorna_launcher",
     [](const fs::path& game) {
         State st;
         st.version = "1.0";
         const bool written = write_state_file(main_state_location(game), st).has_value();
         remove_state_file(component_state_location(game.string(), "gone"));
         const std::size_t swept = sweep_stale_temporaries(game, std::chrono::seconds(0));
         std::vector<std::string> done;
         if (written) done.push_back("written");
         if (swept) done.push_back("swept");
         return done;
     }},
    {"sweeping the temporaries of a sync that did not finish", "Vorna_DLLs",
     [](const fs::path& game) {
         SyncJournal journal;
         journal.pid = 4194301; // a writer long gone
         journal.files.push_back({"Vorna_DLLs/Gone.dll", std::string(64, 'a')});
         EXPECT_TRUE(write_sync_journal(main_state_location(game), journal).has_value());
         return clear_unfinished_syncs(game) ? std::vector<std::string>{"cleared"}
                                             : std::vector<std::string>{};
     }},
    {"sweeping the cache's temporaries", ".vorna_cache",
     [](const fs::path& game) {
         return sweep_stale_temporaries(game, std::chrono::seconds(0)) ? std::vector<std::string>{"swept"}
                                                                       : std::vector<std::string>{};
     }},
    {"sweeping what killed writes of the launcher's files left", "Vorna_DLLs",
     [](const fs::path& game) {
         Component c = component("zelgo", "Zelgo.dll");
         c.options.push_back(ComponentOption{});
         c.options.back().ini = "Vorna_DLLs/Zelgo.ini";
         return sweep_written_file_temporaries(game, {c}) ? std::vector<std::string>{"swept"}
                                                          : std::vector<std::string>{};
     }},
    {"putting junk aside in the cache", ".vorna_cache",
     [](const fs::path& game) {
         put_file(game / "winmm.dll", "a stray loader");
         return clean_junk(game, {}, 5, nullptr).moved;
     }},
};

} // namespace

TEST(GameFolderLinks, NothingBehindALinkIsTouchedOrReported) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        LinkedGame t(c.linked);
        const auto before = snapshot(t.outside);
        EXPECT_EQ(c.chore(t.game), std::vector<std::string>{});
        EXPECT_EQ(snapshot(t.outside), before);
    }
}

// The game folder itself may be a link (a library on another disk): the chores work there as always.
TEST(GameFolderLinks, AGameFolderThatIsALinkKeepsWorking) {
    TempDir dir;
    const fs::path real = dir.path() / "disk" / "game";
    const fs::path game = dir.path() / "game";
    put_file(real / "DOW2.exe", "MZ");
    put_file(real / "Vorna_DLLs" / "Zelgo.dll.old", "old");
    put_file(real / "Vorna_DLLs" / "Gone.dll", "gone");
    put_file(real / "Pikendrell" / "Pikendrell.txt", "notes");
    fs::create_directory_symlink(real, game);

    EXPECT_EQ(clear_dll_leftovers_at(game, {component("zelgo", "Zelgo.dll")}, 5),
              std::vector<std::string>{"Vorna_DLLs/Zelgo.dll.old"});
    EXPECT_EQ(quarantine_foreign_addons_at(game, {}, 5),
              std::vector<std::string>{"Pikendrell/Pikendrell.txt"});
    write_state(component_state_location(game.string(), "gone"), {"Vorna_DLLs/Gone.dll"});
    EXPECT_EQ(retire_removed_components(game, {}), std::vector<std::string>{"gone: Vorna_DLLs/Gone.dll"});
    ASSERT_TRUE(write_join_request(game, 7, "room"));
    EXPECT_TRUE(fs::is_regular_file(real / "Vorna_DLLs" / "Fazzelik.txt"));
    write_port_option(game, "conf\\sub\\Deep.ini");
    EXPECT_EQ(read_file(real / "conf" / "sub" / "Deep.ini").value_or(""), "[net]\r\nport=0\r\n");
}

namespace {

// A game folder beside a folder of the player's that holds one file, the target of links planted in
// the game folder.
struct GameBesideAFile {
    TempDir dir;
    fs::path game = dir.path() / "game";
    fs::path outside;
    std::map<std::string, std::string> before;
    GameBesideAFile(const char* name, std::string_view content) : outside(dir.path() / "documents" / name) {
        put_file(game / "DOW2.exe", "MZ");
        put_file(outside, content);
        before = snapshot(outside.parent_path());
    }
    bool outside_untouched() const { return snapshot(outside.parent_path()) == before; }
};

} // namespace

// Launch configurations and option ini files with something other than a regular file of the game
// folder in their place: nothing waits, nothing is read without end or from outside; each reads as a
// missing or unreadable file does, and nothing there is replaced.
TEST(GameFolderReads, WhatIsNoRegularFileOfTheGameFolderReadsAsMissing) {
    using vorna::test::Planted;
    for (const Planted kind : vorna::test::PLANTED_KINDS) {
        SCOPED_TRACE(vorna::test::planted_name(kind));
        const GameBesideAFile t("Vorna.launchconfig", "InjectedFiles=Missing.dll\n[net]\nport=1\n");
        const fs::path& game = t.game;
        const fs::path& outside = t.outside;
        vorna::test::plant(game / "Vorna.launchconfig", kind, outside);
        vorna::test::plant(game / "Vorna_DLLs" / "Zelgo.ini", kind, outside);

        std::vector<std::string> uninjected;
        const JunkReport junk =
            clean_junk(game, {}, 5, [&](const std::string& n) { uninjected.push_back(n); });
        EXPECT_EQ(junk.uninjected, std::vector<std::string>{});
        EXPECT_EQ(uninjected, std::vector<std::string>{});

        // The list is the one launch configuration here: what is no regular file is no list, and a
        // list too long to be one stops the edit.
        auto injected = set_injected_file(game, "Zelgo.dll", true);
        if (kind == Planted::huge_sparse_file) {
            ASSERT_FALSE(injected);
            EXPECT_NE(injected.error().find("longer than"), std::string::npos) << injected.error();
        } else {
            ASSERT_TRUE(injected) << injected.error();
            EXPECT_EQ(*injected, std::vector<std::string>{});
        }

        write_port_option(game, "Vorna_DLLs/Zelgo.ini");

        EXPECT_TRUE(t.outside_untouched());
        for (const fs::path& p : {game / "Vorna.launchconfig", game / "Vorna_DLLs" / "Zelgo.ini"}) {
            const auto kept = fs::symlink_status(p).type();
            EXPECT_EQ(kept, kind == Planted::fifo               ? fs::file_type::fifo
                            : kind == Planted::huge_sparse_file ? fs::file_type::regular
                                                                : fs::file_type::symlink)
                << p;
        }
        if (kind == Planted::huge_sparse_file) {
            EXPECT_EQ(fs::file_size(game / "Vorna_DLLs" / "Zelgo.ini"), std::uintmax_t{1} << 40);
        }
    }
}

// Removing the mod looks into a "winmm.dll" to learn whether it is the patch pack's loader: what is no
// regular file of the game folder, or is far too long to be the loader, is neither read nor removed.
TEST(GameFolderReads, RemovingTheModReadsOnlyARegularLoader) {
    using vorna::test::Planted;
    for (const Planted kind : vorna::test::PLANTED_KINDS) {
        SCOPED_TRACE(vorna::test::planted_name(kind));
        const GameBesideAFile t("winmm.dll", "a loader of tarsel-patches");
        vorna::test::plant(t.game / "winmm.dll", kind, t.outside);
        const auto type = fs::symlink_status(t.game / "winmm.dll").type();

        EXPECT_EQ(remove_mod_files(t.game), std::vector<std::string>{});
        EXPECT_EQ(fs::symlink_status(t.game / "winmm.dll").type(), type);
        EXPECT_TRUE(t.outside_untouched());
    }
}
