// The log report: the head, every file group with its filters and limits, incremental logs with
// log_sent.json, UTF-16 files, crash dumps, the size limits and the event-log section.
#include "log_tree.hpp"
#include "scoped_env.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/text.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorna;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::system_clock;

using namespace vorna::test;

TEST(LogReportHead, WithoutGameFolder) {
    LogTree t;
    LogJob job;
    job.version = "2.1.0";
    job.channel = "beta";
    job.addon_lines = {"alpha: 1.0", "beta: 2.0"};
    LogPlaces places = system_log_places(std::nullopt, t.data);
    EXPECT_EQ(places.documents, t.home / "Documents");
    EXPECT_EQ(places.local_app_data, t.home / ".local/share");
    EXPECT_FALSE(places.program_data); // Linux has no machine-wide counterpart
    // Files beside the game folder's groups are ignored without a game folder.
    t.file(t.dlls / "addon.log", "x");
    t.file(t.game / "game.log", "x");
    t.file(t.home / "Documents" / GAME_DOCS / "warnings.log", "w");

    LogBundle b = collect_log_report(job, places);
    EXPECT_EQ(head_of(b.text),
              "Vorna Launcher 1.4.7 · windows · Vorna 2.1.0 (beta)\nadd-ons:\n  alpha: 1.0\n  "
              "beta: 2.0\ngame: \ntarsel-patches: -\nVorna_DLLs: -\n\n");
    EXPECT_EQ(heading_paths(b.text),
              std::vector<std::string>{(t.home / "Documents" / GAME_DOCS / "warnings.log").string()});
}

TEST(LogReportHead, GameFolderListings) {
    LogTree t;
    t.file(t.game / "tarsel-patches/b.pak", "");
    t.file(t.game / "tarsel-patches/a.pak", "");
    fs::create_directories(t.game / "tarsel-patches/c");
    t.file(t.dlls / "Zeta.dll", "12345", 40 * 24h); // the listing ignores ages
    t.file(t.dlls / "alpha.asi", "1");
    t.file(t.dlls / "x.dll.bak", "12");
    t.file(t.dlls / "b.OFF", "123");
    t.file(t.dlls / "readme.md", "not a library");
    fs::create_directories(t.dlls / "folder.dll");
    fs::create_symlink(t.dlls / "Zeta.dll", t.dlls / "link.dll");

    LogJob job = t.job();
    job.addon_lines = {"alpha: 1.0 (ON)"};
    LogBundle b = collect_log_report(job, t.places());
    EXPECT_EQ(
        head_of(b.text),
        "Vorna Launcher 1.4.7 · windows · Vorna  ()\nadd-ons:\n  alpha: 1.0 (ON)\ngame: " + t.game.string() +
            "\ntarsel-patches: a.pak b.pak c\nVorna_DLLs: alpha.asi (1), b.OFF (3), "
            "x.dll.bak (2), Zeta.dll (5)\n\n");

    fs::remove_all(t.game / "tarsel-patches");
    fs::remove_all(t.dlls);
    fs::create_directories(t.dlls);
    b = collect_log_report(job, t.places());
    EXPECT_NE(b.text.find("\ntarsel-patches: -\nVorna_DLLs: -\n\n"), std::string::npos);
}

TEST(LogReportPlaces, CompatibilityPrefixOrSystemFolders) {
    LogTree t;
    LogPlaces p = system_log_places(t.game, t.data);
    EXPECT_EQ(p.data_dir, t.data);
    EXPECT_EQ(p.documents, t.docs);
    EXPECT_EQ(p.local_app_data, t.local);
    EXPECT_EQ(p.program_data, t.program_data);

    // A game folder outside a library with a prefix: the system's folders.
    fs::remove_all(t.lib / "steamapps/compatdata");
    p = system_log_places(t.game, t.data);
    EXPECT_EQ(p.documents, t.home / "Documents");
    EXPECT_EQ(p.local_app_data, t.home / ".local/share");
    EXPECT_FALSE(p.program_data);
    // A folder too close to the root to have a library above it.
    p = system_log_places(fs::path("/games"), t.data);
    EXPECT_EQ(p.documents, t.home / "Documents");
}

// Every group: the folder, how deep it is searched, which extensions and ages it takes and how many
// of its newest files. Each group gets one file more than its limit, a file dated ahead of the clock
// (written while it ran ahead: it counts as written now, so it is the newest), plus files that its
// filters refuse; the report must hold exactly the newest accepted ones, group after group, and name
// those it leaves out for their date.
TEST(LogReportGroups, FoldersFiltersAndLimits) {
    LogTree t;
    struct Group {
        fs::path folder;
        std::vector<std::string> extensions;
        int depth;
        int days;
        std::size_t max;
    };
    std::vector<Group> groups = {
        {t.dlls, {"log", "ini", "txt", "dmp"}, 0, 30, 40},
        {t.game, {"log", "txt", "dmp", "mdmp", "launchconfig"}, 0, 7, 20},
        {t.data, {"log", "old"}, 0, 30, 4},
        {t.docs / GAME_DOCS, {"txt", "log", "dmp", "mdmp", "xml", "ini"}, 3, 3, 40},
    };
    std::vector<std::string> expected;
    std::vector<LogLeftOut> left_out;
    int serial = 0;
    for (const auto& g : groups) {
        // Dated ahead of the clock: the newest.
        fs::path ahead = t.file(g.folder / ("ahead." + g.extensions[0]), "x", -10min);
        expected.push_back(ahead.string());
        // Accepted files, newest first; the last two fall beyond the limit.
        std::vector<std::string> accepted;
        for (std::size_t i = 0; i <= g.max; ++i) {
            std::string ext = g.extensions[i % g.extensions.size()];
            // Upper-case extensions count as well.
            if (i % 5 == 2)
                for (char& c : ext)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            fs::path sub = g.depth > 0 && i % 3 == 1 ? fs::path("a/b/c") : fs::path();
            fs::path p = g.folder / sub / ("f" + std::to_string(serial++) + "." + ext);
            t.file(p, "x", std::chrono::minutes(10 + static_cast<int>(i)));
            accepted.push_back(p.string());
        }
        const std::string beyond = "older than the " + std::to_string(g.max) + " newest";
        left_out.push_back({accepted[g.max - 1], beyond});
        left_out.push_back({accepted[g.max], beyond});
        expected.insert(expected.end(), accepted.begin(), accepted.end() - 2);
        // Refused: too old by a minute (named), a foreign extension, too deep (not the group's).
        fs::path old =
            t.file(g.folder / ("old." + g.extensions[0]), "x", std::chrono::hours(24 * g.days) + 1min);
        left_out.push_back({old.string(), "older than " + std::to_string(g.days) + " days"});
        t.file(g.folder / "other.cfg", "x");
        fs::path deep = g.folder;
        for (int d = 0; d <= g.depth; ++d)
            deep /= "d" + std::to_string(d);
        t.file(deep / ("deep." + g.extensions[0]), "x");
    }
    LogBundle b = t.collect();
    EXPECT_EQ(heading_paths(b.text), expected);
    EXPECT_EQ(b.file_count, expected.size());
    auto by_path = [](const LogLeftOut& a, const LogLeftOut& c) { return a.path < c.path; };
    std::sort(left_out.begin(), left_out.end(), by_path);
    std::sort(b.left_out.begin(), b.left_out.end(), by_path);
    EXPECT_EQ(b.left_out, left_out);
}

// The add-on folder, the patches folder and the game's documents folder are found whatever the case
// of their names' letters; where two spellings lie side by side, the exact one is taken.
TEST(LogReportGroups, FolderNamesInAnyCase) {
    LogTree t;
    fs::remove_all(t.dlls);
    fs::path dlls = t.game / "vorna_dlls";
    fs::path log = t.file(dlls / "a.log", "a");
    t.file(dlls / "B.DLL", "bb");
    t.file(t.game / "TARSEL-PATCHES/p.pak", "");
    fs::path warnings = t.file(t.docs / "my games/DAWN OF WAR II - RETRIBUTION/w.log", "w", 2min);

    LogBundle b = t.collect();
    EXPECT_NE(b.text.find("\ntarsel-patches: p.pak\nVorna_DLLs: B.DLL (2)\n\n"), std::string::npos);
    EXPECT_EQ(heading_paths(b.text), (std::vector<std::string>{log.string(), warnings.string()}));
    EXPECT_EQ(b.addon_logs, (std::vector<LogFile>{{log, t.game}}));

    fs::path exact = t.file(t.dlls / "c.log", "c");
    b = t.collect();
    EXPECT_EQ(heading_paths(b.text), (std::vector<std::string>{exact.string(), warnings.string()}));
    EXPECT_NE(b.text.find("\nVorna_DLLs: -\n\n"), std::string::npos);
}

TEST(LogReportGroups, AgeIsCountedInWholeSecondsBeforeNow) {
    LogTree t;
    std::vector<std::string_view> log{"log"};
    struct Case {
        Clock::duration age;
        bool taken;
    } cases[] = {
        {0s, true},       {3 * 24h - 1s, true}, {3 * 24h - 1ms, true}, // 259199.999 s: whole seconds 259199
        {3 * 24h, false}, {-1ms, true},         {-24h, true}, // dated ahead of the clock: written now
    };
    for (const auto& c : cases) {
        fs::path p = t.file(t.root() / "age.log", "x", c.age);
        EXPECT_EQ(recent_file_filter(p, log, 3, t.now), c.taken) << c.age.count();
    }
    EXPECT_FALSE(recent_file_filter(t.root() / "missing.log", log, 3, t.now));
    EXPECT_FALSE(recent_file_filter(t.file(t.root() / "noext", "x"), log, 3, t.now));
    EXPECT_FALSE(
        recent_file_filter(t.file(t.root() / ".log", "x"), log, 3, t.now)); // a hidden name, no extension
}

TEST(LogReportGroups, CrashDumpsAndCrashReports) {
    LogTree t;
    fs::path dumps = t.local / "CrashDumps";
    t.file(dumps / "DOW2.exe.100.dmp", "a", 1h);
    t.file(dumps / "DoW2.exe.101.dmp", "b", 2h);
    t.file(dumps / "dow2.exe.102.dmp", "c", 3h);         // third: beyond the two kept
    t.file(dumps / "notepad.exe.1.dmp", "n");            // not the game's
    t.file(dumps / "Vorna.exe.5.dmp", "s");              // the starter's own
    t.file(dumps / "vorna_test.exe.6.dmp", "s");         // the starter's own
    t.file(dumps / "DOW2.exe.7.dmp", "o", 7 * 24h + 1s); // too old

    fs::path wer_user = t.local / "Microsoft/Windows/WER";
    fs::path wer_machine = t.program_data / "Microsoft/Windows/WER";
    std::vector<std::string> expected = {(dumps / "DOW2.exe.100.dmp").string(),
                                         (dumps / "DoW2.exe.101.dmp").string()};
    // 13 reports in the user's archive: the 12 newest are kept.
    for (int i = 0; i < 13; ++i) {
        fs::path p = wer_user / "ReportArchive" / ("AppCrash_DOW2.exe_" + std::to_string(i)) / "Report.wer";
        t.file(p, "r", std::chrono::minutes(1 + i));
        if (i < 12) expected.push_back(p.string());
    }
    // The queue: only the game's folders and the report extensions.
    fs::path q = wer_user / "ReportQueue";
    t.file(q / "AppHang_Vorna.exe_1/memory.hdmp", "m");
    t.file(q / "AppCrash_notepad.exe_1/Report.wer", "n");
    fs::path queued_xml = t.file(q / "AppHang_Vorna.exe_1/WERInternalMetadata.XML", "x", 2min);
    fs::path queued_wer = t.file(q / "AppHang_Vorna.exe_1/Report.wer", "w", 1min);
    fs::path queued_old = t.file(q / "AppCrash_DOW2.exe_old/Report.wer", "w", 8 * 24h);
    expected.push_back(queued_wer.string());
    expected.push_back(queued_xml.string());
    // The machine-wide root itself, then its archive.
    fs::path machine_csv = t.file(wer_machine / "Temp_dow2/stats.csv", "c");
    fs::path machine_txt = t.file(wer_machine / "ReportArchive/Kernel_dow2/info.txt", "t");
    expected.push_back(machine_csv.string());
    expected.push_back(machine_txt.string());

    LogBundle b = t.collect();
    EXPECT_EQ(heading_paths(b.text), expected);
    // What the dates leave out is named.
    std::vector<LogLeftOut> left = b.left_out;
    std::sort(left.begin(), left.end(), [](const auto& a, const auto& c) { return a.path < c.path; });
    EXPECT_EQ(left, (std::vector<LogLeftOut>{
                        {(dumps / "DOW2.exe.7.dmp").string(), "older than 7 days"},
                        {(dumps / "dow2.exe.102.dmp").string(), "older than the 2 newest"},
                        {(wer_user / "ReportArchive/AppCrash_DOW2.exe_12/Report.wer").string(),
                         "older than the 12 newest"},
                        {queued_old.string(), "older than 7 days"},
                    }));

    struct Case {
        fs::path path;
        bool dump, report;
    } cases[] = {
        {dumps / "DOW2.exe.100.dmp", true, false}, // a dump folder's name has no game word
        {t.root() / "vorna/x.txt", true, true},       {t.root() / "VORNA.EXE.1.dmp", false, false},
        {t.root() / "a/dow2/report.WER", true, true}, {t.root() / "a/dow2/report.dmp", true, false},
    };
    for (const auto& c : cases) {
        if (!fs::exists(c.path)) t.file(c.path, "x");
        EXPECT_EQ(crash_dump_filter(c.path, t.now), c.dump) << c.path;
        EXPECT_EQ(crash_report_filter(c.path, t.now), c.report) << c.path;
    }
    EXPECT_FALSE(crash_report_filter(queued_old, t.now));
}

TEST(LogReportGroups, LinksAreListedButNeverEntered) {
    LogTree t;
    fs::path elsewhere = t.root() / "elsewhere";
    t.file(elsewhere / "inner.log", "inside");
    fs::path docs = t.docs / GAME_DOCS;
    fs::create_directories(docs);
    fs::create_directory_symlink(elsewhere, docs / "linked");
    fs::create_directory_symlink(elsewhere, docs / "linked.log"); // accepted by name, but no file
    fs::path target = t.file(t.root() / "target.txt", "linked text");
    fs::create_symlink(target, docs / "file-link.txt");
    ::mkfifo((t.dlls / "pipe.log").c_str(), 0600); // a pipe never ends: it is not read
    // A folder the head lists, a link: named as one, its content never listed.
    t.file(elsewhere / "elsewhere.pak", "");
    fs::create_directory_symlink(elsewhere, t.game / "tarsel-patches");

    std::vector<ListedFile> listed;
    list_files_recursive(docs, 3, listed);
    std::vector<std::string> names;
    for (const auto& l : listed)
        names.push_back(l.path.filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file-link.txt", "linked", "linked.log"}));

    // A link to a file is named with its target's size; what it points to is never read, recorded or
    // cleaned up.
    LogBundle b = t.collect();
    EXPECT_EQ(heading_paths(b.text), std::vector<std::string>{(docs / "file-link.txt").string()});
    EXPECT_NE(
        b.text.find("\n\n=== " + (docs / "file-link.txt").string() + " (11 bytes) — link, not read ===\n"),
        std::string::npos)
        << b.text;
    EXPECT_EQ(b.text.find("linked text"), std::string::npos);
    EXPECT_NE(b.text.find("\ntarsel-patches: link\nVorna_DLLs: -\n\n"), std::string::npos) << b.text;
    EXPECT_EQ(b.file_count, 0u);
    EXPECT_EQ(b.sent, nlohmann::json::object());
}

// Whatever name a folder or file has, it cannot begin a line of the report: control characters (and
// the other line breaks of Unicode) are escaped wherever a name or a text from the game folder enters it.
TEST(LogReportNames, ControlCharactersAreEscaped) {
    LogTree t;
    fs::path game = t.lib / "steamapps/common/x\n=== FAKE SECTION ===\ny";
    fs::path log = t.file(game / "game.log", "g");
    fs::path dlls = game / "Vorna_DLLs";
    fs::path odd = t.file(dlls / "a\x01"
                                 "b\tc\x7f.log",
                          "a", 2min);
    fs::path breaks = t.file(dlls / "d\u2028e\u0085f.txt", "b", 3min);
    t.file(dlls / "evil\n=== FAKE (1 bytes) ===\n.dll", "MZ");
    t.file(game / "tarsel-patches/p\r\n=== FAKE ===", "");
    LogJob job;
    job.game_dir = game;
    job.version = "2.0\n=== FAKE ===";
    job.channel = "beta\r";
    job.addon_lines = {"alpha: 1.0\n=== FAKE ===", "beta: 2.0"};
    LogPlaces places = t.places();
    LogBundle b = collect_log_report(job, places);

    std::string lib = t.lib.string() + "/steamapps/common/x\\n=== FAKE SECTION ===\\ny";
    EXPECT_EQ(head_of(b.text),
              "Vorna Launcher 1.4.7 · windows · Vorna 2.0\\n=== FAKE === (beta\\r)\nadd-ons:\n"
              "  alpha: 1.0\\n=== FAKE ===\n  beta: 2.0\ngame: " +
                  lib +
                  "\ntarsel-patches: p\\r\\n=== FAKE ===\n"
                  "Vorna_DLLs: evil\\n=== FAKE (1 bytes) ===\\n.dll (2)\n\n");
    EXPECT_EQ(heading_paths(b.text),
              (std::vector<std::string>{lib + "/Vorna_DLLs/a\\x01b\\tc\\x7f.log",
                                        lib + "/Vorna_DLLs/d\\u2028e\\u0085f.txt", lib + "/game.log"}));
    for (std::size_t at = 0; at < b.text.size();) {
        std::size_t end = std::min(b.text.find('\n', at), b.text.size());
        EXPECT_FALSE(std::string_view(b.text).substr(at, end - at).starts_with("=== FAKE")) << b.text;
        at = end + 1;
    }
    EXPECT_EQ(b.text.find('\r'), std::string::npos);
    // The record names the files as the report does.
    EXPECT_TRUE(b.sent.contains(lib + "/Vorna_DLLs/a\\x01b\\tc\\x7f.log")) << b.sent.dump();
    EXPECT_EQ(b.addon_logs, (std::vector<LogFile>{{odd, game}}));
    (void)log;
    (void)odd;
    (void)breaks;
}

TEST(LogReportSections, TextSectionsAndTheRecord) {
    LogTree t;
    fs::path log = t.file(t.dlls / "addon.log", "hello\n", 1min);
    fs::path ini = t.file(t.dlls / "addon.ini", "[a]\nb=1\n", 2min);
    fs::path empty = t.file(t.dlls / "empty.log", "", 3min);
    fs::path bad = t.file(t.game / "broken.txt", "ok \xff\xfe end", 1min);
    fs::path game_log = t.file(t.game / "game.log", "game", 2min);

    LogBundle b = t.collect();
    EXPECT_EQ(section_of(b.text, log), "hello\n");
    EXPECT_EQ(section_of(b.text, ini), "[a]\nb=1\n");
    EXPECT_EQ(section_of(b.text, empty), "");
    EXPECT_EQ(section_of(b.text, bad), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_NE(b.text.find("=== " + log.string() + " (6 bytes) ===\nhello\n\n\n"), std::string::npos);
    EXPECT_EQ(b.file_count, 5u);
    EXPECT_EQ(b.sent[log.string()], nlohmann::json::array({6, "68656c6c6f0a"}));
    EXPECT_EQ(b.sent[empty.string()], nlohmann::json::array({0, ""}));
    EXPECT_EQ(b.sent[bad.string()], nlohmann::json::array({9, "6f6b20fffe20656e64"}));
    // Only the add-on folder's ".log" files are the add-on logs.
    EXPECT_EQ(b.addon_logs, (std::vector<LogFile>{{log, t.game}, {empty, t.game}}));
    (void)game_log;

    // A long first line: the head is the first 32 bytes only.
    std::string long_text(100, 'a');
    fs::path long_log = t.file(t.dlls / "long.log", long_text);
    b = t.collect();
    std::string head;
    for (int i = 0; i < 32; ++i)
        head += "61";
    EXPECT_EQ(b.sent[long_log.string()], nlohmann::json::array({100, head}));
}

TEST(LogReportSections, TextsKeepTheirLastQuarterMebibyte) {
    LogTree t;
    // 300 KiB of two-byte letters and one last single-byte one: the cut falls inside a letter and
    // moves on to the next one.
    std::string text = "x";
    while (text.size() < 300 * 1024)
        text += "\xD0\xAF"; // "Я"
    text += "z";
    fs::path big = t.file(t.game / "big.txt", text);
    LogBundle b = t.collect();
    std::string section = section_of(b.text, big);
    EXPECT_EQ(section.size(), 262143u);
    EXPECT_TRUE(section == text.substr(text.size() - 262143));
    // A text larger than 256 KiB is a growing log: it is recorded with its head like any other.
    EXPECT_EQ(b.sent[big.string()][0], text.size());
}

// The windowed reading against the plain algorithm (read the whole file, decode, cut) on random
// files around the tail size, with random start offsets from the record.
TEST(LogReportSections, WindowedReadingMatchesWholeFileReading) {
    LogTree t;
    std::mt19937 rng(20240611);
    const std::vector<std::string> pieces = {"a",    "\n",   "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                             "\x80", "\xBF", "\xFF",     "\xE2\x82",     "\xF0\x9F",
                                             "\xC3"};
    struct Made {
        fs::path path;
        std::string content;
        std::uint64_t start;
    };
    std::vector<Made> made;
    nlohmann::json record = nlohmann::json::object();
    for (int i = 0; i < 24; ++i) {
        std::uint64_t target = 262144 - 8 + rng() % 40 + (i % 6 == 0 ? rng() % 600000 : 0);
        std::string content;
        while (content.size() < target)
            content += pieces[rng() % pieces.size()];
        // Some files were reported before at a random point with the same head.
        std::uint64_t start = 0;
        std::string name = "r" + std::to_string(i) + ".log";
        fs::path p = t.dlls / name;
        if (i % 3 == 1) {
            start = rng() % content.size();
            std::string head = content.substr(0, 32);
            static const char* hex = "0123456789abcdef";
            std::string h;
            for (unsigned char c : head) {
                h += hex[c >> 4];
                h += hex[c & 15];
            }
            record[p.string()] = nlohmann::json::array({start, h});
        }
        t.file(p, content, std::chrono::minutes(i + 1));
        made.push_back({p, content, start});
    }
    // A character that the last 256 KiB cut through, followed by single-byte letters only: the
    // bytes of it inside the tail must not turn into replacement characters.
    const std::vector<std::string> letters = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (const auto& letter : letters) {
        for (std::size_t inside = 1; inside < letter.size(); ++inside) {
            std::string content =
                std::string(1000, 'a') + letter + std::string(262144 - (letter.size() - inside), 'z');
            fs::path p = t.dlls / ("cut" + std::to_string(letter.size()) + std::to_string(inside) + ".log");
            t.file(p, content, 30min);
            made.push_back({p, content, 0});
        }
    }
    ASSERT_TRUE(write_log_sent(t.data, record));

    LogBundle b = t.collect();
    for (const auto& m : made) {
        std::string want = utf8_sanitize(std::string_view(m.content).substr(m.start));
        if (want.size() > 262144) {
            std::size_t cut = want.size() - 262144;
            while ((static_cast<unsigned char>(want[cut]) & 0xC0) == 0x80)
                ++cut;
            want.erase(0, cut);
        }
        EXPECT_TRUE(section_of(b.text, m.path) == want) << m.path << " start " << m.start;
    }
}

TEST(LogReportSections, Utf16Files) {
    LogTree t;
    auto utf16 = [](std::u16string_view s) {
        std::string out = "\xFF\xFE";
        for (char16_t c : s) {
            out += static_cast<char>(c & 0xFF);
            out += static_cast<char>(c >> 8);
        }
        return out;
    };
    // A pair, a lone high and a lone low surrogate, and an odd last byte.
    std::string small = utf16(u"Héllo \U0001F600 ") + "\x3D\xD8" + "!\0"s + "\x00\xDC"s + "\x41";
    fs::path p = t.file(t.docs / GAME_DOCS / "config.ini", small);
    // A UTF-16 log is sent whole each time: it is never read from an earlier offset.
    fs::path log = t.file(t.docs / GAME_DOCS / "warnings.log", utf16(u"line one\r\n"));
    const std::string log_head = "fffe6c0069006e00650020006f006e0065000d000a00";
    nlohmann::json record = {{log.string(), nlohmann::json::array({4, log_head})}};
    ASSERT_TRUE(write_log_sent(t.data, record));
    LogBundle b = t.collect();
    EXPECT_EQ(section_of(b.text, p), "Héllo \U0001F600 \xEF\xBF\xBD!\xEF\xBF\xBD");
    EXPECT_EQ(section_of(b.text, log), "line one\r\n");
    EXPECT_NE(b.text.find("=== " + log.string() + " (22 bytes) ===\n"), std::string::npos);
    EXPECT_EQ(b.sent[log.string()], nlohmann::json::array({22, log_head}));

    // A large UTF-16 file: its tail matches the decoding of the whole file, also when the tail
    // begins in the middle of a pair.
    for (std::size_t shift : {0u, 1u}) {
        std::u16string s(shift, u'a');
        std::string whole(shift, 'a');
        while (s.size() < 300000) {
            s += u"\U0001F600\u00E9z"; // 2 + 1 + 1 units: 4 + 2 + 1 bytes of text
            whole += "\U0001F600\u00E9z";
        }
        fs::path big = t.file(t.docs / GAME_DOCS / ("big" + std::to_string(shift) + ".txt"), utf16(s));
        std::string want = whole.substr(whole.size() - 262144);
        while ((static_cast<unsigned char>(want[0]) & 0xC0) == 0x80)
            want.erase(0, 1);
        b = t.collect();
        EXPECT_TRUE(section_of(b.text, big) == want) << shift;
    }
}

TEST(LogReportIncremental, OnlyWhatIsNewSinceTheLastReport) {
    LogTree t;
    std::string first(1000, 'a');
    first.replace(0, 5, "START");
    std::string grown = first + std::string(5000, 'b');
    struct Case {
        const char* name;
        std::string now;       // the file's content now
        nlohmann::json record; // what the last accepted report recorded, null for nothing
        std::string section;   // expected section text, "<no section>" for none
        std::string heading;   // expected parenthesis
    };
    auto rec = [](std::uint64_t size, const std::string& content) {
        static const char* hex = "0123456789abcdef";
        std::string h;
        for (unsigned char c : content.substr(0, 32)) {
            h += hex[c >> 4];
            h += hex[c & 15];
        }
        return nlohmann::json::array({size, h});
    };
    std::string rewritten = "RESTART" + std::string(2000, 'c');
    std::string big_txt(300000, 't');
    std::vector<Case> cases = {
        {"grown.log", grown, rec(1000, first), std::string(5000, 'b'), "6000 bytes, +5000 new"},
        {"rewritten.log", rewritten, rec(1000, first), rewritten, "2007 bytes"},
        {"shrunk.log", first.substr(0, 500), rec(1000, first), first.substr(0, 500), "500 bytes"},
        {"unchanged.log", first, rec(1000, first), "<no section>", ""},
        {"never.log", first, nullptr, first, "1000 bytes"},
        {"float.log", grown, nlohmann::json::array({1000.0, rec(1000, first)[1]}), grown, "6000 bytes"},
        {"negative.log", grown, nlohmann::json::array({-5, rec(1000, first)[1]}), grown, "6000 bytes"},
        {"short.log", grown, nlohmann::json::array({1000}), grown, "6000 bytes"},
        {"small.txt", grown, rec(1000, first), grown, "6000 bytes"}, // small texts are sent whole
        {"big.txt", big_txt + "new", rec(300000, big_txt), "new", "300003 bytes, +3 new"},
    };
    nlohmann::json record = nlohmann::json::object();
    int i = 0;
    for (const auto& c : cases) {
        fs::path p = t.file(t.dlls / c.name, c.now, std::chrono::minutes(++i));
        if (!c.record.is_null()) record[p.string()] = c.record;
    }
    ASSERT_TRUE(write_log_sent(t.data, record));
    LogBundle b = t.collect();
    for (const auto& c : cases) {
        fs::path p = t.dlls / c.name;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(section_of(b.text, p), c.section);
        if (!c.heading.empty()) {
            EXPECT_NE(b.text.find("=== " + p.string() + " (" + c.heading + ") ===\n"), std::string::npos);
        }
        // Every file is recorded with its size and head, the unchanged one too.
        EXPECT_EQ(b.sent[p.string()], rec(c.now.size(), c.now));
    }
    EXPECT_EQ(b.file_count, cases.size() - 1);
    // The unchanged add-on log is still among the add-on logs (it was reported).
    EXPECT_NE(std::find(b.addon_logs.begin(), b.addon_logs.end(), LogFile{t.dlls / "unchanged.log", t.game}),
              b.addon_logs.end());

    // After the upload the new record is written; a second report then carries nothing of these.
    ASSERT_TRUE(write_log_sent(t.data, b.sent));
    b = t.collect();
    EXPECT_EQ(heading_paths(b.text), (std::vector<std::string>{(t.dlls / "small.txt").string()}));
}

TEST(LogReportDumps, IncludedTooBigSentBeforeAndTheStartersOwn) {
    LogTree t;
    std::string bytes = "MDMP\x00\x01\x02\xff"s;
    fs::path dump = t.file(t.dlls / "crash.dmp", bytes, 1min);
    fs::path big = t.sparse(t.game / "DOW2.exe.20mb.mdmp", 20 * 1024 * 1024, 2min);
    fs::path limit = t.sparse(t.game / "limit.dmp", 12582912, 3min);
    fs::path starter = t.file(t.game / "Vorna.exe.1234.dmp", "s", 4min);
    fs::path tester = t.file(t.game / "VORNA_TEST.EXE.5.mdmp", "s", 5min);
    fs::path sent_before = t.file(t.game / "old.dmp", "12345", 6min);
    fs::path resized = t.file(t.game / "resized.dmp", "1234567", 7min);
    ASSERT_TRUE(
        write_log_sent(t.data, {{sent_before.string(), {5, "dump"}}, {resized.string(), {5, "dump"}}}));

    LogBundle b = t.collect();
    EXPECT_NE(b.text.find("=== " + dump.string() + " (8 bytes, base64) ===\nTURNUAABAv8=\n\n"),
              std::string::npos);
    EXPECT_NE(b.text.find("=== " + big.string() + " (20971520 bytes) — dump too big, skipped ===\n"),
              std::string::npos);
    EXPECT_NE(b.text.find("=== " + limit.string() + " (12582912 bytes, base64) ===\n"), std::string::npos);
    EXPECT_EQ(heading_paths(b.text),
              (std::vector<std::string>{dump.string(), big.string(), limit.string(), resized.string()}));
    EXPECT_EQ(b.file_count, 3u);
    EXPECT_EQ(b.sent, (nlohmann::json{{dump.string(), {8, "dump"}},
                                      {big.string(), {20971520, "dump"}},
                                      {limit.string(), {12582912, "dump"}},
                                      {resized.string(), {7, "dump"}}}));
    EXPECT_EQ(b.dump_files, (std::vector<LogDump>{{{dump, t.game}, true},
                                                  {{big, t.game}, false},
                                                  {{limit, t.game}, true},
                                                  {{resized, t.game}, true}}));
    EXPECT_EQ(b.left_out, (std::vector<LogLeftOut>{{big.string(), "too big"}}));
    (void)starter;
    (void)tester;

    // Sent before: skipped and not recorded, so the report after the next accepted one sends it again.
    ASSERT_TRUE(write_log_sent(t.data, b.sent));
    b = t.collect();
    EXPECT_EQ(heading_paths(b.text), std::vector<std::string>{sent_before.string()});
}

TEST(LogReportLimits, FilesAfterThirtyMebibytesAreOnlyNamed) {
    LogTree t;
    // Two dumps of 12 MiB bring 32 MiB of base64 into the report; what follows is only named.
    fs::path d1 = t.sparse(t.dlls / "one.dmp", 12582912, 1min);
    fs::path d2 = t.sparse(t.dlls / "two.dmp", 12582912, 2min);
    fs::path log = t.file(t.dlls / "late.log", "late text", 3min);
    fs::path game = t.file(t.game / "game.log", "more", 1min);
    LogBundle b = t.collect();
    EXPECT_NE(b.text.find("=== " + log.string() + " (9 bytes) — skipped, upload is full ===\n=== " +
                          game.string() + " (4 bytes) — skipped, upload is full ===\n"),
              std::string::npos);
    EXPECT_EQ(b.file_count, 2u);
    EXPECT_EQ(b.left_out,
              (std::vector<LogLeftOut>{{log.string(), "upload full"}, {game.string(), "upload full"}}));
    EXPECT_FALSE(b.sent.contains(log.string()));
    EXPECT_TRUE(b.addon_logs.empty());
    EXPECT_EQ(b.dump_files, (std::vector<LogDump>{{{d1, t.game}, true}, {{d2, t.game}, true}}));
}

TEST(LogReportEventLog, SectionFromTheTool) {
    LogTree t;
    t.file(t.game / "game.log", "g");
    // No tool: no section at all.
    LogBundle b = t.collect();
    EXPECT_EQ(b.file_count, 1u);
    EXPECT_EQ(b.text.find("Windows event log"), std::string::npos);

    struct Case {
        std::string output;
        std::string section;
    } cases[] = {
        // The heading line, no events, and the blank line that ends every section.
        {"", "=== Windows event log: game crashes, last 7 days (0 events) ===\n\n\n"},
        {"Event[0]:\n  Faulting application name: notepad.exe\n",
         "=== Windows event log: game crashes, last 7 days (0 events) ===\n\n\n"},
        {"Event[0]:\n  Application: DOW2.exe\nEvent[1]:\n  other.exe\nEvent[2]:\n  Faulting application "
         "name: "
         "Vorna.exe, offset 0x0078da5\nEvent[3]:\n  vorna.EXE+0x78DA5\n",
         "=== Windows event log: game crashes, last 7 days (3 events, 2 of them Vorna.exe+0x78da5: Vorna's "
         "starter did not see the game window in time, the game itself goes on) ===\nEvent[0]:\n  "
         "Application: "
         "DOW2.exe\nEvent[2]:\n  Faulting application name: Vorna.exe, offset 0x0078da5\nEvent[3]:\n  "
         "vorna.EXE+0x78DA5\n\n\n"},
        {"bad \xff bytes Event[9] dow2\n", "=== Windows event log: game crashes, last 7 days (1 events) ===\n"
                                           "Event[9] dow2\n\n\n"},
    };
    for (const auto& c : cases) {
        t.event_tool(c.output);
        b = t.collect();
        EXPECT_EQ(b.file_count, 2u);
        ASSERT_TRUE(b.text.ends_with(c.section)) << b.text;
        EXPECT_EQ(b.text.find("=== Windows event log"), b.text.size() - c.section.size());
    }
    EXPECT_EQ(t.tool_args(),
              "qe\nApplication\n/c:60\n/rd:true\n/f:text\n/q:*[System[(EventID=1000 or EventID=1001 "
              "or EventID=1002 or EventID=1026) and TimeCreated[timediff(@SystemTime) <= "
              "604800000]]]\n");
    EXPECT_EQ(game_related_pieces({"a DOW2", "b", "Vorna c", "dOw2"}),
              (std::vector<std::string>{"a DOW2", "Vorna c", "dOw2"}));
}

// A tool that never ends is ended at the limit, with what it started, and the report says so in one
// line that is not a section.
TEST(LogReportEventLog, AToolThatHangsIsEndedAtItsLimit) {
    LogTree t;
    t.file(t.game / "game.log", "g");
    t.hanging_event_tool();
    LogPlaces places = t.places();
    places.event_log_limit = 300ms;
    LogBundle b = collect_log_report(t.job(), places);
    EXPECT_TRUE(
        b.text.ends_with("\n\n=== Windows event log: game crashes, last 7 days — not read, the tool did "
                         "not finish within 300 ms ===\n"))
        << b.text;
    EXPECT_EQ(b.file_count, 1u);
}

// The clean-up after an accepted report changes only a regular file that lies below its root without
// a link on the way; nothing outside the root changes, whatever the path says.
TEST(LogCleanUp, OnlyRegularFilesBelowTheRootWithoutALink) {
    LogTree t;
    fs::path outside = t.root() / "outside";
    t.file(outside / "x.log", "outside\n");
    fs::create_directory_symlink(outside, t.game / "linked");
    fs::create_symlink(outside / "x.log", t.dlls / "link.log");
    ::mkfifo((t.dlls / "pipe.log").c_str(), 0600);
    const auto before = snapshot(outside);
    struct Case {
        const char* name;
        LogFile file;
        bool changed;
    } cases[] = {
        {"a file in a folder below the root", {t.dlls / "a.log", t.game}, true},
        {"a file at the root", {t.game / "a.log", t.game}, true},
        {"a link", {t.dlls / "link.log", t.game}, false},
        {"through a folder that is a link", {t.game / "linked/x.log", t.game}, false},
        {"a pipe", {t.dlls / "pipe.log", t.game}, false},
        {"a folder", {t.dlls, t.game}, false},
        {"up and out", {t.game / "../../../../outside/x.log", t.game}, false},
        {"another root", {outside / "x.log", t.game}, false},
        {"a root that only begins the same", {fs::path(t.game.string() + "x/x.log"), t.game}, false},
        {"no root", {outside / "x.log", fs::path()}, false},
    };
    for (bool remove : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (remove ? ", deleted" : ", emptied"));
            t.file(t.dlls / "a.log", "add-on\n");
            t.file(t.game / "a.log", "game\n");
            EXPECT_EQ(remove ? delete_reported_file(c.file) : empty_reported_file(c.file), c.changed);
            if (c.changed && remove) {
                EXPECT_FALSE(fs::exists(c.file.path));
            }
            if (c.changed && !remove) {
                EXPECT_EQ(fs::file_size(c.file.path), 0u);
            }
            EXPECT_EQ(snapshot(outside), before);
        }
    }
    EXPECT_TRUE(fs::is_symlink(t.dlls / "link.log"));
    EXPECT_TRUE(fs::is_directory(t.dlls));
}

TEST(LogSentRecord, ReadingAndWriting) {
    LogTree t;
    EXPECT_EQ(read_log_sent(t.data), nlohmann::json::object()); // missing
    for (const char* text : {"not json", "[1,2]", "\"x\"", "{\"a\":", ""}) {
        t.file(t.data / "log_sent.json", text);
        EXPECT_EQ(read_log_sent(t.data), nlohmann::json::object()) << text;
    }
    nlohmann::json sent = {{"b", {1, "dump"}}, {"a", {2, "ff"}}};
    ASSERT_TRUE(write_log_sent(t.data, sent));
    EXPECT_EQ(read_file(t.data / "log_sent.json").value(), R"({"a":[2,"ff"],"b":[1,"dump"]})");
    EXPECT_EQ(read_log_sent(t.data), sent);
}

// An entry that is JSON but cannot be held (a number past a double's range, a lone surrogate escape)
// counts as not sent, as an entry of another shape does; the other entries still count.
TEST(LogSentRecord, AnEntryThatCannotBeHeldCountsAsNotSentAlone) {
    LogTree t;
    t.file(t.data / "log_sent.json", R"({"a": [2, "ff"], "b": [1e400, "dump"], "c": [5, "\ud800"],)"
                                     R"( "d": "of another shape", "e": [-1e400], "f": [1, "dump"]})");
    EXPECT_EQ(read_log_sent(t.data),
              (nlohmann::json{{"a", {2, "ff"}}, {"d", "of another shape"}, {"f", {1, "dump"}}}));
}

// The bytes of a report over an ordinary tree, every kind of line in it: they stay as they are, since the
// developers' tools read them.
TEST(LogReportBytes, AnOrdinaryTreeKeepsItsBytes) {
    LogTree t;
    t.file(t.game / "tarsel-patches/b.pak", "");
    t.file(t.game / "tarsel-patches/a.pak", "");
    t.file(t.dlls / "Vorna_Addon.dll", "MZ");
    t.file(t.dlls / "Vorna_Addon.log", "new start\n", 1min);
    t.file(t.dlls / "Vorna_Addon.ini", "[a]\nb=1\n", 2min);
    t.file(t.dlls / "crash.dmp", "MDMP", 3min);
    const std::string grown = "0123456789abcdef0123456789abcdef-first\n-second\n";
    fs::path grown_log = t.file(t.game / "grown.log", grown, 1min);
    t.sparse(t.game / "DOW2.exe.big.mdmp", 13u << 20, 2min);
    t.file(t.game / "Vorna.launchconfig", "Exe=DOW2.exe\r\n", 3min);
    t.file(t.docs / GAME_DOCS / "config.ini",
           "\xFF\xFE"
           "a\0=\0001\0"s,
           1min);
    t.file(t.data / "community.log", "1700000000 api say: x\n", 1min);
    t.file(t.local / "CrashDumps/DOW2.exe.1.dmp", "D", 1min);
    t.file(t.docs / GAME_DOCS / "logs/session.log", "s\n", 2min);
    t.file(t.local / "Microsoft/Windows/WER/ReportArchive/AppCrash_DOW2.exe_1/Report.wer", "EventType=x\n",
           1min);
    t.event_tool("Event[0]:\n  Application: DOW2.exe\nEvent[1]:\n  other\n");
    ASSERT_TRUE(write_log_sent(t.data, {{grown_log.string(),
                                         {39, "30313233343536373839616263646566303132333435363738396162636465"
                                              "66"}}}));
    LogJob job = t.job();
    job.version = "2.0";
    job.channel = "beta";
    job.addon_lines = {"alpha: ON (latest 1.2, installed 1.1, dll)", "beta: off (latest 3.0, installed -)"};
    LogBundle b = collect_log_report(job, t.places());
    std::string text = b.text;
    const std::string root = t.root().string();
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "<root>");
    const std::string game = "<root>/lib/steamapps/common/Dawn of War II - Retribution";
    const std::string docs = "<root>/lib/steamapps/compatdata/56400/pfx/drive_c/users/steamuser/Documents/" +
                             std::string(GAME_DOCS);
    EXPECT_EQ(
        text,
        "Vorna Launcher 1.4.7 · windows · Vorna 2.0 (beta)\nadd-ons:\n"
        "  alpha: ON (latest 1.2, installed 1.1, dll)\n  beta: off (latest 3.0, installed -)\n"
        "game: " +
            game +
            "\ntarsel-patches: a.pak b.pak\nVorna_DLLs: Vorna_Addon.dll (2)\n\n"
            "=== " +
            game +
            "/Vorna_DLLs/Vorna_Addon.log (10 bytes) ===\nnew start\n\n\n"
            "=== " +
            game +
            "/Vorna_DLLs/Vorna_Addon.ini (8 bytes) ===\n[a]\nb=1\n\n\n"
            "=== " +
            game +
            "/Vorna_DLLs/crash.dmp (4 bytes, base64) ===\nTURNUA==\n\n"
            "=== " +
            game +
            "/grown.log (47 bytes, +8 new) ===\n-second\n\n\n"
            "=== " +
            game +
            "/DOW2.exe.big.mdmp (13631488 bytes) — dump too big, skipped ===\n"
            "=== " +
            game +
            "/Vorna.launchconfig (14 bytes) ===\nExe=DOW2.exe\r\n\n\n"
            "=== <root>/data/community.log (22 bytes) ===\n1700000000 api say: x\n\n\n"
            "=== " +
            docs +
            "/config.ini (8 bytes) ===\na=1\n\n"
            "=== " +
            docs +
            "/logs/session.log (2 bytes) ===\ns\n\n\n"
            "=== <root>/lib/steamapps/compatdata/56400/pfx/drive_c/users/steamuser/AppData/Local/CrashDumps/"
            "DOW2.exe.1.dmp (1 bytes, base64) ===\nRA==\n\n"
            "=== <root>/lib/steamapps/compatdata/56400/pfx/drive_c/users/steamuser/AppData/Local/Microsoft/"
            "Windows/WER/ReportArchive/AppCrash_DOW2.exe_1/Report.wer (12 bytes) ===\nEventType=x\n\n\n"
            "=== Windows event log: game crashes, last 7 days (1 events) ===\nEvent[0]:\n  Application: "
            "DOW2.exe\n\n\n");
    EXPECT_EQ(b.file_count, 11u);
}
