#include "fake_steam.hpp"
#include "peak_memory.hpp"
#include "temp_dir.hpp"
#include "vorna/platform.hpp"
#include "vorna/vdf.hpp"

#include <chrono>
#include <fstream>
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

TEST(DataDir, PrivateFolderInRoaming) {
    FakeHome h;
    fs::path d = data_dir();
    EXPECT_EQ(d, h.home() / ".config" / "VornaLauncher");
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    h.env().set("XDG_CONFIG_HOME", (h.root() / "xdg").string());
    EXPECT_EQ(data_dir(), h.root() / "xdg" / "VornaLauncher");
}

TEST(DataDir, FallbackIsPrivateAndNeverForeign) {
    TempDir tmp;
    fs::path fixed = tmp.path() / ("VornaLauncher-" + std::to_string(::getuid()));
    // First use: the per-user name, owner-only; then the same folder again.
    fs::path d = private_user_dir(tmp.path(), "VornaLauncher");
    EXPECT_EQ(d, fixed);
    EXPECT_EQ(private_user_dir(tmp.path(), "VornaLauncher"), fixed);
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The name taken by a folder others can enter, or by a link: never used.
    ::chmod(fixed.c_str(), 0777);
    fs::path other = private_user_dir(tmp.path(), "VornaLauncher");
    EXPECT_NE(other, fixed);
    EXPECT_EQ(other.parent_path(), tmp.path());
    ASSERT_EQ(::lstat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directories(tmp.path() / "target");
    ::chmod((tmp.path() / "target").c_str(), 0700);
    fs::create_directory_symlink(tmp.path() / "target", tmp.path() / ("Link-" + std::to_string(::getuid())));
    EXPECT_NE(private_user_dir(tmp.path(), "Link"), tmp.path() / ("Link-" + std::to_string(::getuid())));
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
