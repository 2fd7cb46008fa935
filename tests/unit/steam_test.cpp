#include "fake_process.hpp"
#include "fake_steam.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;

namespace {

// Runs a test in another working folder and goes back afterwards.
class WorkingFolder {
  public:
    explicit WorkingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingFolder() { fs::current_path(old_); }

  private:
    fs::path old_;
};

std::string with_nul(const fs::path& before, std::string_view after) {
    return before.string() + std::string(1, '\0') + std::string(after);
}

std::int64_t mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Waits until the file system gives a later time than it gave so far, so that a change made next
// shows in the times of what it changes (the times come in steps).
void wait_for_a_later_file_time(const fs::path& scratch_dir) {
    const fs::path probe = scratch_dir / "clock-probe";
    ASSERT_TRUE(write_file_atomic(probe, "0"));
    const std::int64_t first = mtime_ns(probe);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mtime_ns(probe) <= first && std::chrono::steady_clock::now() < until)
        ASSERT_TRUE(write_file_atomic(probe, "1"));
    ASSERT_GT(mtime_ns(probe), first);
}

} // namespace

TEST(ContainsPath, ComponentWise) {
    std::vector<fs::path> list{"/a/b"};
    EXPECT_TRUE(contains_path(list, "/a/b/"));
    EXPECT_TRUE(contains_path(list, "/a//b"));
    EXPECT_TRUE(contains_path(list, "/a/./b"));
    EXPECT_FALSE(contains_path(list, "/A/b"));
    EXPECT_FALSE(contains_path(list, "a/b"));
    EXPECT_FALSE(contains_path(list, "/a/b/c"));
}

TEST(SteamRoots, RegistryThenDefaultsCanonicalWithoutDuplicates) {
    FakeHome h;
    fs::path share = h.steam_root(".local/share/Steam");
    fs::create_directories(h.home() / ".steam");
    fs::create_directory_symlink(share, h.home() / ".steam" / "steam");
    // SteamPath names the same folder in another spelling: one root.
    h.registry((h.home() / ".local/share/./Steam/").string());
    auto roots = find_steam_roots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], fs::canonical(share));

    // A separate installation named by the registry comes first.
    fs::path other = h.steam_root(h.root() / "opt" / "steam");
    h.registry(other.string());
    roots = find_steam_roots();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0], fs::canonical(other));
    EXPECT_EQ(roots[1], fs::canonical(share));

    // A candidate without "steamapps" does not count.
    h.registry((h.root() / "nowhere").string());
    roots = find_steam_roots();
    ASSERT_EQ(roots.size(), 1u);
}

TEST(SteamRoots, OnlyAbsoluteSteamPathsCount) {
    FakeHome h;
    const fs::path steam = h.steam_root(h.root() / "steam");
    h.steam_root(h.root() / "relsteam");
    WorkingFolder in(h.root());
    struct Case {
        std::string steam_path;
        bool root;
    } cases[] = {
        {steam.string(), true},
        {"relsteam", false}, // would be taken from the launcher's working folder
        {with_nul(steam, "/elsewhere"), false},
    };
    for (const auto& c : cases) {
        h.registry(c.steam_path);
        EXPECT_EQ(find_steam_roots(),
                  c.root ? std::vector<fs::path>{fs::canonical(steam)} : std::vector<fs::path>{})
            << c.steam_path;
    }
}

// Steam from Flatpak or Snap is found as a native one is (a folder with "steamapps"), and the game in its
// library with it; each beside a native installation too.
TEST(SteamRoots, FlatpakAndSnapInstallations) {
    for (const char* place :
         {".var/app/com.valvesoftware.Steam/.local/share/Steam",
          ".var/app/com.valvesoftware.Steam/data/Steam", "snap/steam/common/.local/share/Steam"}) {
        FakeHome h;
        const fs::path root = h.steam_root(place);
        EXPECT_EQ(find_steam_roots(), std::vector<fs::path>{fs::canonical(root)}) << place;
        const fs::path game = h.game_in(root);
        Settings s;
        EXPECT_EQ(resolve_game_dir(s, default_game_info(), h.root() / "data"), fs::canonical(game)) << place;
        const fs::path native = h.steam_root(".local/share/Steam");
        EXPECT_EQ(find_steam_roots(), (std::vector<fs::path>{fs::canonical(native), fs::canonical(root)}))
            << place;
    }
}

TEST(SteamRoots, NoSteamAtAll) {
    FakeHome h;
    EXPECT_TRUE(find_steam_roots().empty());
    EXPECT_FALSE(active_steam_user());
}

TEST(LibraryFolders, OddQuoting) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    } cases[] = {
        {"\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/u/.local/share/"
         "Steam\"\n\t\t\"label\"\t\t\"\"\n\t}\n"
         "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/mnt/Games Lib\"\n\t}\n}\n",
         {"/home/u/.local/share/Steam", "/mnt/Games Lib"}},
        {"\"path\"\t\t\"D:\\\\Games\\\\Steam\"\n", {"D:\\Games\\Steam"}},
        {"\"Path\"\t\t\"/capital\"\n", {}},
        {"path /bare/lib\n", {"/bare/lib"}},
        {"\"path\" \"/lib with \\\"quotes\\\"\"\n", {"/lib with \"quotes\""}},
        {"\"path\"\"/no/space\"\r\n\"path\" \"/crlf\"\r\n", {"/no/space", "/crlf"}},
        {"\"path\" \"/a\" // a note\n// \"path\" \"/commented\"\n", {"/a"}},
        {"\"path\" \"/unclosed\n\"path\" \"/next\"\n", {"/unclosed", "/next"}},
        {"\"libraryfolders\" { \"contentstatsid\" \"-1\" \"0\" { \"path\" { \"x\" \"y\" } } }", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library_folders_in_vdf(c.text), c.want) << c.text;
}

TEST(LibraryList, RootsThenTheirLibrariesInOrder) {
    FakeHome h;
    fs::path share = h.steam_root(".local/share/Steam");
    fs::path lib1 = h.steam_root(h.root() / "lib1");
    fs::path lib2 = h.steam_root(h.root() / "lib2");
    fs::create_directories(h.root() / "nolib"); // no steamapps: not a library
    h.write(share / "steamapps" / "libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\"0\" { \"path\" \"" + share.string() + "\" }\n\"1\" { \"path\" \"" +
                (h.root() / "nolib").string() + "\" }\n\"2\" { \"path\" \"" + lib2.string() +
                "\" }\n\"3\" { \"path\" \"" + lib1.string() +
                "\" }\n\"4\" { \"path\" \"relative/lib\" }\n}\n");
    auto libs = steam_library_list();
    std::vector<fs::path> want{fs::canonical(share), lib2, lib1};
    if (fs::canonical(share) != share) want.insert(want.begin() + 1, share); // plain form kept apart
    EXPECT_EQ(libs, want);
}

TEST(LibraryList, ManyLibrariesAreTakenUpToTheCapEachLookedAtOnce) {
    FakeHome h;
    const fs::path share = h.steam_root(".local/share/Steam");
    std::string vdf = "\"libraryfolders\"\n{\n";
    std::vector<fs::path> want{fs::canonical(share)};
    for (size_t i = 0; i < MAX_LIBRARIES_PER_FILE + 20; ++i) {
        const fs::path lib = h.steam_root(h.root() / "libs" / std::to_string(i));
        if (want.size() <= MAX_LIBRARIES_PER_FILE) want.push_back(lib);
        // Each named again, and the root too, in other spellings: one look each.
        for (const std::string& p : {lib.string(), lib.string() + "/", fs::canonical(share).string() + "/."})
            vdf += "\"" + std::to_string(i) + "\" { \"path\" \"" + p + "\" }\n";
    }
    h.write(share / "steamapps" / "libraryfolders.vdf", vdf + "}\n");
    auto libs = steam_library_list();
    if (fs::canonical(share) != share) libs.erase(std::find(libs.begin() + 1, libs.end(), share));
    EXPECT_EQ(libs, want);
}

TEST(GameDir, SavedFolderWinsAndSearchFindsLibraries) {
    FakeHome h;
    fs::path share = h.steam_root(".local/share/Steam");
    fs::path lib = h.steam_root(h.root() / "lib");
    h.write(share / "steamapps" / "libraryfolders.vdf", "\"path\" \"" + lib.string() + "\"\n");
    fs::path in_lib = h.game_in(lib);

    // Not saved: found by search in the library.
    auto r = search_game_dir(std::nullopt, "Dawn of War II - Retribution", "DOW2.exe");
    ASSERT_TRUE(r.dir);
    EXPECT_EQ(*r.dir, in_lib);
    EXPECT_TRUE(r.found_by_search);

    // A saved folder with the marker is answered even when Steam knows another copy.
    fs::path own = h.root() / "own";
    h.write(own / "DOW2.exe", "MZ");
    r = search_game_dir(own, "Dawn of War II - Retribution", "DOW2.exe");
    EXPECT_EQ(r.dir.value(), own);
    EXPECT_FALSE(r.found_by_search);

    // A saved folder without its marker: the search runs.
    fs::path stale = h.root() / "stale";
    fs::create_directories(stale);
    r = search_game_dir(stale, "Dawn of War II - Retribution", "DOW2.exe");
    EXPECT_EQ(r.dir.value(), in_lib);

    // The root comes before its libraries.
    fs::path in_root = h.game_in(share);
    r = search_game_dir(std::nullopt, "Dawn of War II - Retribution", "DOW2.exe");
    EXPECT_EQ(r.dir.value(), fs::canonical(share) / "steamapps" / "common" / "Dawn of War II - Retribution");
}

TEST(GameDir, MarkerRules) {
    struct Case {
        const char* folder;
        const char* marker;
        bool marker_is_dir;
        bool found;
    } cases[] = {
        {"Dawn of War II - Retribution", "DOW2.exe", false, true},
        {"dawn of war ii - retribution", "dow2.EXE", false, true}, // letter case ignored
        {"Dawn of War II - Retribution", "DOW2.exe", true, false}, // a folder named like the marker
        {"../Dawn of War II - Retribution", "DOW2.exe", false, false},
        {"Dawn of War II - Retribution", "../../DOW2.exe", false, false},
        {"/abs", "DOW2.exe", false, false},
        {"", "DOW2.exe", false, false},
        {"Dawn of War II - Retribution", "", false, false},
    };
    for (const auto& c : cases) {
        FakeHome h;
        fs::path share = h.steam_root(".local/share/Steam");
        fs::path g = share / "steamapps" / "common" / "Dawn of War II - Retribution";
        if (c.marker_is_dir)
            fs::create_directories(g / "DOW2.exe");
        else
            h.write(g / "DOW2.exe", "MZ");
        auto r = search_game_dir(std::nullopt, c.folder, c.marker);
        EXPECT_EQ(r.dir.has_value(), c.found) << c.folder << " " << c.marker;
    }
}

TEST(GameDir, ASavedFolderCountsOnlyWhenAbsolute) {
    FakeHome h;
    h.write(h.root() / "relgame" / "DOW2.exe", "MZ");
    h.write(h.root() / "player-notes.txt", "mine");
    h.write(h.root() / "absgame" / "DOW2.exe", "MZ");
    WorkingFolder in(h.root());
    struct Case {
        fs::path saved;
        bool answered;
    } cases[] = {
        {h.root() / "absgame", true},
        {"relgame", false},
        // Cut at the NUL, the path would name the player's text file, which "holds" every marker.
        {with_nul(h.root() / "player-notes.txt", "/x"), false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto r = search_game_dir(c.saved, "Dawn of War II - Retribution", "DOW2.exe");
        EXPECT_EQ(r.dir.has_value(), c.answered) << c.saved;
        if (c.answered) {
            EXPECT_EQ(*r.dir, c.saved);
        }
    }
}

// Building a status asks for the game folder each time: while the game is not found and nothing
// changed, Steam's files are not read again.
TEST(GameDir, AFailedSearchIsRememberedUntilWhatItLookedAtChanges) {
    FakeHome h;
    const fs::path share = h.steam_root(".local/share/Steam");
    const fs::path lib = h.steam_root(h.root() / "lib");
    fs::create_directories(lib / "steamapps" / "common");
    const std::string vdf = "\"path\" \"" + lib.string() + "\"\n";
    h.write(share / "steamapps" / "libraryfolders.vdf", vdf);
    auto search = [] { return search_game_dir(std::nullopt, "Dawn of War II - Retribution", "DOW2.exe"); };

    struct Settle {
        explicit Settle(std::chrono::nanoseconds margin) { set_game_dir_search_settle(margin); }
        ~Settle() { set_game_dir_search_settle(GAME_DIR_SEARCH_SETTLE); }
    };
    std::uint64_t runs = game_dir_searches_run();
    {
        // Changed within the margin: the file system's times could not tell a change made in the
        // same step, so nothing is remembered.
        Settle recent(std::chrono::hours(1));
        EXPECT_FALSE(search().dir);
        EXPECT_FALSE(search().dir);
        EXPECT_EQ(game_dir_searches_run(), runs + 2);
    }
    Settle settle(std::chrono::nanoseconds(0));
    const fs::path game = lib / "steamapps" / "common" / "Dawn of War II - Retribution";
    struct Change {
        const char* name;
        std::function<void()> make;
        bool found;
    } changes[] = {
        {"libraryfolders.vdf written again",
         [&] { h.write(share / "steamapps" / "libraryfolders.vdf", vdf); }, false},
        {"the game's folder made", [&] { fs::create_directories(game); }, false},
        {"the marker written", [&] { h.write(game / "DOW2.exe", "MZ"); }, true},
    };
    EXPECT_FALSE(search().dir);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        runs = game_dir_searches_run();
        EXPECT_FALSE(search().dir);
        EXPECT_EQ(game_dir_searches_run(), runs); // remembered
        wait_for_a_later_file_time(h.root());
        c.make();
        const auto r = search();
        EXPECT_EQ(game_dir_searches_run(), runs + 1);
        ASSERT_EQ(r.dir.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*r.dir, game);
        }
    }
}

TEST(GameDir, PickedFolderNeedsMarker) {
    FakeHome h;
    fs::path dir = h.root() / "picked";
    fs::create_directories(dir);
    auto st = check_picked_game_dir(dir, "DOW2.exe");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "DOW2.exe not found in this folder");
    h.write(dir / "DOW2.exe", "MZ");
    EXPECT_TRUE(check_picked_game_dir(dir, "DOW2.exe"));
}

// loginusers.vdf's token rules: any character after a backslash is taken literally, and nothing
// outside quotes counts but the braces (libraryfolders.vdf keeps the shared reader's rules).
TEST(LoginUsers, TokenRules) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V tokens;
    } cases[] = {
        {R"("a\\b")", {R"(a\b)"}},
        {R"("C:\Users\x")", {"C:Usersx"}},
        {R"("say \"hi\"")", {R"(say "hi")"}},
        {R"(bare "x" 12 {})", {"x", "{", "}"}},
        {R"("{" "}")", {"{", "}"}},
        {"\"two\nlines\"", {"two\nlines"}},
        {R"(// "comment" is no comment)", {"comment"}},
        {R"("unterminated)", {"unterminated"}},
        {"\"end\\", {"end"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(login_users_tokens(c.text), c.tokens) << c.text;

    auto users = parse_login_users(R"("76561198000000005" { "PersonaName" "A\"B\\C\D" MostRecent )"
                                   R"("Timestamp" "7" mostrecent 1 })");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].persona_name, R"(A"B\CD)");
    // The bare words are skipped: no pair is shifted, and the unquoted "mostrecent 1" does not count.
    EXPECT_EQ(users[0].rank, 7u);
}

TEST(LoginUsers, TokensAreBounded) {
    const std::string braces(LOGIN_USERS_MAX_TOKENS + 1000, '{');
    EXPECT_EQ(login_users_tokens(braces).size(), LOGIN_USERS_MAX_TOKENS);
}

TEST(LoginUsers, Parsing) {
    const char* two_recent =
        "\"users\"\n{\n\t\"76561198000000001\"\n\t{"
        "\n\t\t\"AccountName\"\t\t\"a\"\n\t\t\"PersonaName\"\t\t\"First\"\n"
        "\t\t\"MostRecent\"\t\t\"1\"\n\t\t\"Timestamp\"\t\t\"100\"\n\t}\n\t\"76561198000000002\"\n\t{\n"
        "\t\t\"personaname\"\t\t\"Second\"\n\t\t\"mostrecent\"\t\t\"1\"\n\t}\n}\n";
    auto users = parse_login_users(two_recent);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].persona_name, "First");
    EXPECT_EQ(users[0].rank, UINT64_MAX);
    EXPECT_EQ(users[1].persona_name, "Second");

    struct Case {
        const char* timestamp;
        std::uint64_t rank;
    } ts[] = {{"12", 12},
              {"+12", 12},
              {"", 0},
              {"+", 0},
              {"1x", 0},
              {"-1", 0},
              {"18446744073709551615", UINT64_MAX},
              {"18446744073709551616", 0}};
    for (const auto& c : ts) {
        std::string text = std::string("\"76561198000000003\" { \"timestamp\" \"") + c.timestamp + "\" }";
        auto u = parse_login_users(text);
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].rank, c.rank) << c.timestamp;
    }
    // Not an id: wrong length, wrong prefix, not followed by a block.
    EXPECT_TRUE(
        parse_login_users("\"7656119800000000\" { } \"12345678901234567\" { } \"76561198000000001\" \"x\"")
            .empty());
    // A block with fewer than two tokens still yields an account.
    auto lone = parse_login_users("\"76561198000000004\" {");
    ASSERT_EQ(lone.size(), 1u);
    EXPECT_EQ(lone[0].rank, 0u);
}

TEST(ActiveSteamUser, RegistryThenRanking) {
    auto login = [](FakeHome& h, const fs::path& root, const std::string& body) {
        h.write(root / "config" / "loginusers.vdf", "\"users\"\n{\n" + body + "}\n");
    };
    const std::string a = "\"76561198000000001\" { \"PersonaName\" \"Alpha\" \"Timestamp\" \"50\" }\n";
    const std::string b = "\"76561198000000002\" { \"PersonaName\" \"Beta\" \"Timestamp\" \"50\" }\n";
    const std::string c = "\"76561198000000003\" { \"PersonaName\" \"Gamma\" \"Timestamp\" \"10\" }\n";
    {
        FakeHome h;
        fs::path root = h.steam_root(".local/share/Steam");
        login(h, root, a + b + c);
        auto acc = active_steam_user().value();
        EXPECT_EQ(acc.steam_id, "76561198000000002"); // equal timestamps: the later block
        EXPECT_EQ(acc.persona_name, "Beta");
        h.registry(root.string(), "0"); // nobody signed in: ranking applies
        EXPECT_EQ(active_steam_user().value().steam_id, "76561198000000002");
        h.registry(root.string(), "39734273"); // 76561197960265728 + 39734273 = 76561198000000001
        acc = active_steam_user().value();
        EXPECT_EQ(acc.steam_id, "76561198000000001");
        EXPECT_EQ(acc.persona_name, "Alpha");
        h.registry(root.string(), "12345");
        acc = active_steam_user().value();
        EXPECT_EQ(acc.steam_id, std::to_string(76561197960265728ULL + 12345));
        EXPECT_EQ(acc.persona_name, "");
    }
    {
        // The second root's file is not read once the first gave an account.
        FakeHome h;
        fs::path first = h.steam_root(h.root() / "first");
        fs::path second = h.steam_root(".local/share/Steam");
        h.registry(first.string());
        login(h, first, c);
        login(h, second, "\"76561198000000009\" { \"MostRecent\" \"1\" }\n");
        EXPECT_EQ(active_steam_user().value().persona_name, "Gamma");
    }
}

TEST(GameSettingsDir, CompatPrefixThenDocuments) {
    FakeHome h;
    h.write(".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(game_settings_dir().value(), h.home() / "Docs/My Games/Dawn of War II - Retribution/Settings");
    fs::path share = h.steam_root(".local/share/Steam");
    fs::path docs = share / "steamapps/compatdata/56400/pfx/drive_c/users/steamuser/Documents";
    fs::create_directories(docs / "My Games" / "Dawn of War II - Retribution" / "settings");
    EXPECT_EQ(game_settings_dir().value(),
              fs::canonical(docs) / "My Games" / "Dawn of War II - Retribution" / "settings");
    // A second Steam (the Flatpak one) holds the game and its own prefix: the game's key files are
    // there, not in the older Steam's prefix that comes first.
    fs::path flatpak = h.steam_root(".var/app/com.valvesoftware.Steam/.local/share/Steam");
    fs::path its_docs = flatpak / "steamapps/compatdata/56400/pfx/drive_c/users/steamuser/Documents";
    fs::create_directories(its_docs);
    const fs::path game = h.game_in(flatpak);
    EXPECT_EQ(game_settings_dir_of(game).value(),
              its_docs / "My Games/Dawn of War II - Retribution/Settings");
    EXPECT_EQ(game_settings_dir_of(game / "").value(),
              its_docs / "My Games/Dawn of War II - Retribution/Settings");
    EXPECT_EQ(game_settings_dir_of(h.root() / "elsewhere").value(),
              fs::canonical(docs) / "My Games" / "Dawn of War II - Retribution" / "settings");
}

// The process list of the machine: every name here is unique to this test (its pid), since other
// tests and programs may run processes named like the game at any time.
TEST(GameRunning, ProcessStartedUnderAName) {
    TempDir dir;
    const std::string pid = std::to_string(::getpid());
    EXPECT_FALSE(is_process_running("vorna-absent-" + pid + ".exe"));
    {
        // Short enough for the 15-byte kernel name: either name matches.
        const std::string name = "V" + pid + ".exe";
        FakeProcess p(dir.path() / "a", name);
        EXPECT_TRUE(is_process_running(name));
        EXPECT_TRUE(is_process_running("v" + pid + ".EXE"));
        EXPECT_FALSE(is_process_running(name.substr(0, name.size() - 1)));
        EXPECT_FALSE(is_process_running(name + " "));
    }
    // Longer than the kernel name: only the program's own argv[0] can match.
    const std::string upper = "VoRnA-" + pid + "-long.EXE";
    FakeProcess other(dir.path() / "b", upper);
    EXPECT_TRUE(is_process_running(ascii_lower(upper)));
    other.stop();
    EXPECT_FALSE(is_process_running(ascii_lower(upper)));
}

TEST(GameRunning, WindowsProgramUnderWine) {
    // Under Wine or Proton the first argument is the Windows path of the program, while the
    // kernel's short name may be another (here "sleep-…"); a long program name is cut to 15 bytes
    // in the short name.
    TempDir dir;
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string link; // the file name the process runs under (its short name)
        std::string argv0;
        std::vector<std::string> seen_as;
        std::vector<std::string> not_seen_as;
    } cases[] = {
        {"sleep-a" + pid,
         "Z:\\home\\player\\Dawn of War II - Retribution\\DOW2-" + pid + ".exe",
         {"DOW2-" + pid + ".exe", "dow2-" + pid + ".EXE"},
         {"Dawn of War II - Retribution", "DOW2-" + pid}},
        {"sleep-b" + pid,
         "C:\\Program Files (x86)\\Vorna\\Vorna-" + pid + ".exe",
         {"vorna-" + pid + ".exe"},
         {}},
        {"VornaStarter-" + pid + "-long.exe",
         "x",
         {"VornaStarter-" + pid + "-long.exe", "VORNASTARTER-" + pid + "-LONG.EXE"},
         {"VornaStartex-" + pid + "-long.exe", "OtherStarter-" + pid + "-long.exe"}},
    };
    for (const auto& c : cases) {
        for (const auto& name : c.seen_as)
            EXPECT_FALSE(is_process_running(name)) << name;
        FakeProcess p(dir.path() / c.link, c.link, c.argv0);
        ASSERT_TRUE(p.wait_shown()) << c.argv0;
        for (const auto& name : c.seen_as)
            EXPECT_TRUE(is_process_running(name)) << name;
        for (const auto& name : c.not_seen_as)
            EXPECT_FALSE(is_process_running(name)) << name;
    }
    // The game itself, started by Proton under its Windows path.
    FakeProcess game(dir.path() / "g", "sleep-g" + pid, "Z:\\games\\Dawn of War II - Retribution\\DOW2.exe");
    ASSERT_TRUE(game.wait_shown());
    EXPECT_TRUE(is_game_running());
}

TEST(GameRunning, NonAsciiNamesMatchOnlyExactly) {
    TempDir dir;
    std::string name = "\xc3\x9c"
                       "ber-" +
                       std::to_string(::getpid()) + ".exe"; // "Über-<pid>.exe"
    FakeProcess p(dir.path(), name);
    EXPECT_TRUE(is_process_running(name));
    EXPECT_TRUE(is_process_running("\xc3\x9c"
                                   "BER-" +
                                   std::to_string(::getpid()) + ".EXE"));
    EXPECT_FALSE(is_process_running("\xc3\xbc"
                                    "ber-" +
                                    std::to_string(::getpid()) + ".exe")); // "über"
}

TEST(GameRunning, Guard) {
    std::atomic<bool> running{false};
    EXPECT_TRUE(game_running_guard(running));
    running = true;
    auto st = game_running_guard(running);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the game is running: close it to change add-ons or update");
}
