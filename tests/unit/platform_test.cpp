#include "fake_steam.hpp"
#include "peak_memory.hpp"
#include "temp_dir.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/platform_spawn.hpp"
#include "vorna/vdf.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vorna;

TEST(KnownFolders, XdgDefaultsAndOverrides) {
    FakeHome h;
    EXPECT_EQ(home_dir().value(), h.home());
    EXPECT_EQ(roaming_app_data_dir().value(), h.home() / ".config");
    EXPECT_EQ(local_app_data_dir().value(), h.home() / ".local" / "share");
    EXPECT_EQ(documents_dir().value(), h.home() / "Documents");
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));

    h.env().set("XDG_CONFIG_HOME", (h.root() / "cfg").string());
    h.env().set("XDG_DATA_HOME", (h.root() / "data").string());
    h.env().set("TMPDIR", (h.root() / "tmp").string());
    EXPECT_EQ(roaming_app_data_dir().value(), h.root() / "cfg");
    EXPECT_EQ(local_app_data_dir().value(), h.root() / "data");
    EXPECT_EQ(temp_dir(), h.root() / "tmp");

    // Relative XDG values are invalid and ignored.
    h.env().set("XDG_CONFIG_HOME", "relative/cfg");
    h.env().set("TMPDIR", "rel");
    EXPECT_EQ(roaming_app_data_dir().value(), h.home() / ".config");
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
}

TEST(KnownFolders, DocumentsFromUserDirs) {
    struct Case {
        const char* file;
        const char* expected; // relative to HOME, or absolute
    } cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "My \"Docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", ""},
        {"XDG_DOCUMENTS_DIR=relative\n", "Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOMEsick\"\n", "Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "B"},
    };
    for (const auto& c : cases) {
        FakeHome h;
        h.write(".config/user-dirs.dirs", c.file);
        fs::path want = fs::path(c.expected).is_absolute() ? fs::path(c.expected)
                        : std::string(c.expected).empty()  ? h.home()
                                                           : h.home() / c.expected;
        EXPECT_EQ(documents_dir().value(), want) << c.file;
    }
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Sets the process's umask for one test.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST(DataDir, PrivateFolderInRoaming) {
    FakeHome h;
    // Whatever the umask, what the launcher makes is the player's alone: the roaming folder it had to
    // make too (as XDG asks), and the folders of the web view.
    ScopedUmask open_mask(0);
    fs::path d = data_dir().value();
    EXPECT_EQ(d, h.home() / ".config" / "VornaLauncher");
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(mode_of(h.home() / ".config"), 0700u);
    // The page's storage lives in the data folder: where the setup installs the program (the local data
    // folder's "vorna-launcher") nothing is made.
    EXPECT_EQ(web_view_data_dir().value(), h.home() / ".config" / "VornaLauncher" / "webview");
    EXPECT_EQ(web_view_cache_dir().value(), h.home() / ".cache" / "vorna-launcher");
    for (const fs::path made : {".config/VornaLauncher/webview", ".cache", ".cache/vorna-launcher"})
        EXPECT_EQ(mode_of(h.home() / made), 0700u) << made;
    EXPECT_FALSE(fs::exists(h.home() / ".local"));

    h.env().set("XDG_CONFIG_HOME", (h.root() / "xdg").string());
    EXPECT_EQ(data_dir().value(), h.root() / "xdg" / "VornaLauncher");
}

// What an older launcher's web view kept where the setup installs the program comes along once, before the
// web view opens it: its own folders only, never through a link, never over what the new place holds.
TEST(DataDir, TheOldWebViewDataMovesToTheDataFolder) {
    FakeHome h;
    const fs::path old = h.home() / ".local" / "share" / "vorna-launcher";
    fs::create_directories(old / "storage" / "s_x");
    std::ofstream(old / "storage" / "s_x" / "localstorage.sqlite3") << "chat drafts";
    fs::create_directories(old / "mediakeys" / "v1");
    std::ofstream(old / "vorna-launcher") << "the program";
    std::ofstream(old / "notes.txt") << "the player's";
    EXPECT_EQ(adopt_old_web_view_data(), 2u);
    const fs::path now = web_view_data_dir().value();
    EXPECT_EQ(read_file(now / "storage" / "s_x" / "localstorage.sqlite3").value_or(""), "chat drafts");
    EXPECT_TRUE(fs::is_directory(now / "mediakeys" / "v1"));
    EXPECT_FALSE(fs::exists(old / "storage"));
    EXPECT_TRUE(fs::exists(old / "vorna-launcher"));
    EXPECT_TRUE(fs::exists(old / "notes.txt"));

    // Once moved, a later start finds nothing to move; an older copy made meanwhile stays where it is, and a
    // link in that name is not followed.
    fs::create_directories(old / "storage");
    fs::create_directories(h.root() / "elsewhere");
    fs::create_directory_symlink(h.root() / "elsewhere", old / "mediakeys");
    fs::remove_all(now / "mediakeys");
    EXPECT_EQ(adopt_old_web_view_data(), 0u);
    EXPECT_TRUE(fs::is_directory(old / "storage"));
    EXPECT_TRUE(fs::is_symlink(old / "mediakeys"));
    EXPECT_FALSE(fs::exists(now / "mediakeys"));
    EXPECT_EQ(read_file(now / "storage" / "s_x" / "localstorage.sqlite3").value_or(""), "chat drafts");
}

// The data folder is the player's own or none: another user's folder in its place, a folder that
// another user could swap for theirs are never used, and the refusal says why. A link the player made
// (dotfiles) is followed, and the folder it leads to is checked as any other.
TEST(DataDir, OnlyThePlayersOwnPrivateFolder) {
    const bool can_give_away = ::getuid() == 0; // only root can make a folder another user's
    struct Case {
        const char* name;
        std::function<void(const fs::path& config, const fs::path& data)> arrange;
        const char* refusal; // empty: used, and private afterwards
        bool needs_root = false;
        const char* used =
            ""; // where a used folder lies, relative to the roaming folder ("": the data folder)
    } cases[] = {
        {"a folder of mine others may enter",
         [](const fs::path&, const fs::path& d) {
             fs::create_directories(d);
             ::chmod(d.c_str(), 0777);
         },
         ""},
        {"another user's folder",
         [](const fs::path&, const fs::path& d) {
             fs::create_directories(d);
             ::chmod(d.c_str(), 0777);
             ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         },
         "is not used: it belongs to another user", true},
        {"a link to a private folder",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c / "elsewhere");
             ::chmod((c / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(c / "elsewhere", d);
         },
         "", false, "elsewhere"},
        {"a relative link into the dotfiles, as a dotfile manager lays it",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c.parent_path() / "dotfiles" / "config" / "VornaLauncher");
             ::chmod((c.parent_path() / "dotfiles" / "config" / "VornaLauncher").c_str(), 0755);
             fs::create_directory_symlink("../dotfiles/config/VornaLauncher", d);
         },
         "", false, "../dotfiles/config/VornaLauncher"},
        {"a link to a folder not there yet: made",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c.parent_path() / "dotfiles");
             fs::create_directory_symlink("../dotfiles/vorna", d);
         },
         "", false, "../dotfiles/vorna"},
        {"a link through a linked folder", // ~/dotfiles is itself a link; ".." is taken where it lies
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c.parent_path() / "store" / "cfg" / "vorna");
             fs::create_directory_symlink("store/cfg", c.parent_path() / "dots");
             fs::create_directory_symlink("../dots/vorna", d);
         },
         "", false, "../store/cfg/vorna"},
        {"a link to another user's folder",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c / "theirs");
             ASSERT_EQ(::chown((c / "theirs").c_str(), 65534, 65534), 0);
             fs::create_directory_symlink("theirs", d);
         },
         "which belongs to another user", true},
        {"a link into a folder every user may change",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c.parent_path() / "open" / "vorna");
             ::chmod((c.parent_path() / "open").c_str(), 0777);
             fs::create_directory_symlink("../open/vorna", d);
         },
         "open can be changed by every user"},
        {"a link to a file",
         [](const fs::path& c, const fs::path& d) {
             std::ofstream(c / "file") << "x";
             fs::create_symlink("file", d);
         },
         "which is not a folder"},
        {"a link in a folder every user may change",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(c / "elsewhere");
             fs::create_directory_symlink(c / "elsewhere", d);
             ::chmod(c.c_str(), 0777);
         },
         "can be changed by every user"},
        {"a file", [](const fs::path&, const fs::path& d) { std::ofstream(d) << "x"; },
         "is not used: it is not a folder"},
        {"a roaming folder every user may change",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(d);
             ::chmod(c.c_str(), 0777);
         },
         "can be changed by every user"},
        {"a sticky roaming folder",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(d);
             ::chmod(c.c_str(), 01777);
         },
         ""},
        {"a roaming folder of another user's",
         [](const fs::path& c, const fs::path& d) {
             fs::create_directories(d);
             ASSERT_EQ(::chown(c.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !can_give_away) continue;
        FakeHome h;
        const fs::path config = h.home() / ".config";
        const fs::path data = config / "VornaLauncher";
        fs::create_directories(config);
        c.arrange(config, data);
        const auto got = data_dir();
        if (!*c.refusal) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            const fs::path used = *c.used ? fs::weakly_canonical(config / c.used) : data;
            EXPECT_EQ(*got, used) << c.name;
            EXPECT_EQ(mode_of(used), 0700u) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_NE(got.error().find(c.refusal), std::string::npos) << c.name << ": " << got.error();
            EXPECT_TRUE(got.error().starts_with(data.string())) << got.error();
        }
    }
}

TEST(SteamRegistry, ReadsSteamPathAndActiveUser) {
    struct Case {
        const char* active;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"12345", 12345u},
        {"0", 0u},
        {"0x10", 16u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHome h;
        h.registry("/opt/steam", c.active);
        EXPECT_EQ(steam_registry_steam_path().value(), fs::path("/opt/steam"));
        EXPECT_EQ(steam_registry_active_user(), c.want) << c.active;
    }
    FakeHome none;
    EXPECT_FALSE(steam_registry_steam_path());
    EXPECT_FALSE(steam_registry_active_user());
    EXPECT_TRUE(steam_registry_install_paths().empty());
}

TEST(SteamRegistry, KeysFoundInAnyLetterCase) {
    FakeHome h;
    h.write(
        ".steam/registry.vdf",
        "\"Registry\" { \"HKCU\" { \"Software\" { \"valve\" { \"steam\" { \"steampath\" \"/x/y\" } } } } }");
    EXPECT_EQ(steam_registry_steam_path().value(), fs::path("/x/y"));
}

TEST(DefaultSteamDirs, HomeFolders) {
    FakeHome h;
    const std::vector<fs::path> expected = {
        h.home() / ".steam/steam",
        h.home() / ".local/share/Steam",
        h.home() / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
        h.home() / ".var/app/com.valvesoftware.Steam/data/Steam",
        h.home() / "snap/steam/common/.local/share/Steam",
    };
    EXPECT_EQ(default_steam_dirs(), expected);
}

TEST(SteamAppDocuments, InsideCompatibilityPrefix) {
    FakeHome h;
    fs::path lib = h.steam_root("lib");
    EXPECT_FALSE(steam_app_documents_dir(lib, 56400));
    fs::create_directories(lib / "steamapps/compatdata/56400/pfx/drive_c/users/steamuser/My Documents");
    EXPECT_EQ(steam_app_documents_dir(lib, 56400).value(),
              lib / "steamapps/compatdata/56400/pfx/drive_c/users/steamuser/My Documents");
    fs::create_directories(lib / "steamapps/compatdata/56400/pfx/drive_c/users/steamuser/Documents");
    EXPECT_EQ(steam_app_documents_dir(lib, 56400).value(),
              lib / "steamapps/compatdata/56400/pfx/drive_c/users/steamuser/Documents");
}

TEST(Processes, ListsThisProcess) {
    auto procs = list_processes();
    ASSERT_TRUE(procs);
    bool me = false;
    for (const auto& p : *procs)
        me = me || p.pid == ::getpid();
    EXPECT_TRUE(me);
}

TEST(MachineAndRandom, Basics) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(random_bytes(a, sizeof a));
    ASSERT_TRUE(random_bytes(b, sizeof b));
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
    ASSERT_TRUE(random_bytes(a, 0));
    if (auto id = machine_id()) {
        EXPECT_FALSE(id->empty());
        EXPECT_EQ(id->find('\n'), std::string::npos);
    }
}

TEST(Vdf, TokensAndTree) {
    auto root = parse_vdf(
        "// comment\n\"a\" { \"b\" \"1\" bare value \"c\" { \"d\" \"x\\\\y\\\"z\\n\" } }\n}\n\"e\" \"f\"");
    ASSERT_EQ(root.children.size(), 2u);
    const VdfNode* a = root.child("A");
    ASSERT_TRUE(a && a->is_block);
    EXPECT_EQ(a->child("b")->value, "1");
    EXPECT_EQ(a->child("bare")->value, "value");
    EXPECT_EQ(root.find({"a", "c", "d"})->value, "x\\y\"z\\n");
    EXPECT_EQ(root.child("e")->value, "f");
    EXPECT_EQ(root.find({"a", "zz"}), nullptr);
}

TEST(Vdf, LenientOnBrokenInput) {
    struct Case {
        const char* text;
        size_t values;
    } cases[] = {
        {"", 0},
        {"\"path\" \"/a\"", 1},
        {"\"x\" { \"path\" \"/a\"", 1},        // unclosed block
        {"} } \"path\" \"/a\"", 1},            // stray braces
        {"\"path\" \"/a\n\"path\" \"/b\"", 2}, // unclosed quote ends at the line end
        {"{ { { \"path\" \"/a\" } } }", 0},    // blocks without keys are dropped
        {"\"path\"", 1},                       // key without value
    };
    for (const auto& c : cases)
        EXPECT_EQ(vdf_values_of(parse_vdf(c.text), "path").size(), c.values) << c.text;
    std::string deep(10000, '{');
    EXPECT_NO_FATAL_FAILURE(parse_vdf(deep));
    std::string deep_keys;
    for (int i = 0; i < 5000; ++i)
        deep_keys += "\"k\" { ";
    EXPECT_NO_FATAL_FAILURE(parse_vdf(deep_keys));
}

namespace {

size_t count_members(const VdfNode& node) {
    size_t n = node.children.size();
    for (const auto& c : node.children)
        n += count_members(c);
    return n;
}

} // namespace

TEST(Vdf, WhatIsKeptIsBounded) {
    std::string leaves, blocks;
    for (size_t i = 0; i < VDF_MAX_NODES + 100; ++i) {
        leaves += "\"k\" \"v\"\n";
        blocks += "\"a\" { \"b\" \"c\" }\n";
    }
    EXPECT_EQ(parse_vdf(leaves).children.size(), VDF_MAX_NODES);
    EXPECT_EQ(count_members(parse_vdf(blocks)), VDF_MAX_NODES);
    // A file's worth of braces builds nothing and takes no memory beyond its text.
    std::string braces;
    for (size_t i = 0; i < VDF_MAX_BYTES / 2; ++i)
        braces += "{}";
    const std::uint64_t before = peak_memory_bytes();
    EXPECT_TRUE(parse_vdf(braces).children.empty());
    EXPECT_LT(peak_memory_bytes(), before + (64u << 20));
}

namespace {

// A process that no longer runs: gone, or a zombie that only waits for its parent to collect it.
bool process_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_ended(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

} // namespace

// The system tool runner: its output; a program that is not there; and programs that do not end in
// time (still running, running with their output closed, or gone while a helper they started keeps
// their output open): each is ended at the limit, with what it started.
TEST(ProgramOutput, OutputMissingProgramsAndTheTimeLimit) {
    using namespace std::chrono_literals;
    auto out = run_program_output("sh", {"-c", "printf 'a\\nb'; printf err >&2"}, 20s, 1024);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(*out, "a\nb");
    out = run_program_output("no-such-program-for-this-test", {}, 20s, 1024);
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().timed_out);

    TempDir dir;
    const std::string pids = "echo $$ > '" + (dir.path() / "tool.pid").string() + "'; ";
    const std::string helper = "/bin/sleep 3600 & echo $! > '" + (dir.path() / "helper.pid").string() + "'; ";
    struct Case {
        const char* name;
        std::string script;
        bool has_helper;
    } cases[] = {
        {"runs on", pids + helper + "wait", true},
        {"output closed", pids + "exec 1>&-; exec /bin/sleep 3600", false},
        {"a helper keeps the output", pids + helper + "exit 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "tool.pid");
        std::filesystem::remove(dir.path() / "helper.pid");
        out = run_program_output("sh", {"-c", c.script}, 2s, 1024);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().timed_out);
        EXPECT_EQ(out.error().text, "sh: did not finish within 2000 ms");
        std::string tool = read_text(dir.path() / "tool.pid");
        ASSERT_FALSE(tool.empty()) << "the script did not start within the limit";
        EXPECT_TRUE(wait_ended(tool));
        if (c.has_helper) {
            std::string started = read_text(dir.path() / "helper.pid");
            ASSERT_FALSE(started.empty());
            EXPECT_TRUE(wait_ended(started));
        }
    }

    // Output beyond the bound: the program is ended and nothing is kept.
    out = run_program_output("sh", {"-c", pids + "exec /usr/bin/yes"}, 20s, 1 << 20);
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().timed_out);
    EXPECT_EQ(out.error().text, "sh: the output is larger than 1048576 bytes");
    EXPECT_TRUE(wait_ended(read_text(dir.path() / "tool.pid")));
}

// The launcher keeps the umask 077 for what it and its web view make; the programs it starts for the
// player get the player's own back. (A suite of its own: the umask is the whole process's.)
TEST(PlayersUmask, TheLauncherKeeps077AndThePlayersProgramsGetThePlayers) {
    // The tests after this one in the same process take the process's umask as the player's.
    struct Restore {
        mode_t mask = ::umask(022);
        ~Restore() { reset_players_umask_for_tests(mask); }
    } restore;
    keep_files_private();
    EXPECT_EQ(::umask(077), 077u);
    // What the launcher makes among the game's files takes the player's, not its own.
    EXPECT_EQ(players_umask(), 022u);
    EXPECT_EQ(content_file_mode(), 0644u);
    EXPECT_EQ(content_folder_mode(), 0755u);
    TempDir dir;
    const fs::path out = dir.path() / "umask";
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", "umask > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()};
    ASSERT_TRUE(spawn_detached(request));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(out, 64).value_or("none"), "0022\n");
    EXPECT_EQ(::umask(077), 077u) << "the launcher's own umask again";
}
