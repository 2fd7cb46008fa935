// Sending the log report: the nickname as sent, the install lines, the chat note, and the upload
// against fake services on loopback (the host loop, the reference, what changes on disk afterwards).
#include "fake_online_service.hpp"
#include "log_tree.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/online/log_upload.hpp"
#include "vorna/settings.hpp"
#include "vorna/signature.hpp"
#include "vorna/sync/state.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

using namespace vorna;
using namespace vorna::test;
using json = nlohmann::json;

namespace {

TEST(LogUploadNickname, KeepsLettersDigitsAndThreeMarks) {
    const std::string cap33(33, 'a');
    struct Case {
        std::string who;
        std::string sent;
    } cases[] = {
        {"x1 / y2!", "x1y2"},
        {"Вася Пупкин_99", "ВасяПупкин_99"},
        {"李小龍 ٣", "李小龍٣"}, // letters and digits of other scripts
        {"a.b-c_d~e", "a.b-c_de"},
        {"  !!! / ?? ", "anon"},
        {"", "anon"},
        {"ok\xFF\xC0name", "okname"}, // bytes that are not UTF-8 are no letters
        {cap33, std::string(32, 'a')},
        {"ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ", "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"}, // 34 → 32 characters
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_log_nickname(c.who), c.sent) << c.who;
}

TEST(LogUploadInstallLines, WithAndWithoutGameFolder) {
    LogTree t;
    Component alpha;
    alpha.id = "alpha";
    alpha.version = "1.2";
    alpha.inject = "Alpha.dll";
    alpha.default_ = true;
    Component beta;
    beta.id = "beta";
    beta.version = "3.0";
    beta.inject = "beta.dll";
    beta.conflicts = {"GameAssets/beta.module", "GameAssets/beta.sga"};
    Component gamma;
    gamma.id = "gamma";
    gamma.version = "0.9";
    Settings settings;
    settings.components["alpha"] = false;

    EXPECT_EQ(addon_install_line(alpha, settings, std::nullopt), "alpha: 1.2");
    EXPECT_EQ(addon_install_line(gamma, settings, std::nullopt), "gamma: 0.9");

    State installed;
    installed.version = "1.1";
    ASSERT_TRUE(write_state_file(component_state_location(t.game.native(), "alpha"), installed));
    t.file(t.dlls / "alpha.dll", "MZ"); // found whatever the letter case
    t.file(t.dlls / "beta.dll.off", "MZ");
    t.file(t.game / "Vorna.launchconfig", "Exe=DOW2.exe\r\nInjectedFiles= ALPHA.DLL , other.dll\r\n");
    t.file(t.game / "GameAssets/beta.sga", "x");
    EXPECT_EQ(addon_install_line(alpha, settings, t.game),
              "alpha: off (latest 1.2, installed 1.1, dll, injected)");
    EXPECT_EQ(addon_install_line(beta, settings, t.game),
              "beta: off (latest 3.0, installed -, hand-installed copy: GameAssets/beta.sga)");
    settings.components["beta"] = true;
    t.file(t.game / "GameAssets/beta.module", "x");
    EXPECT_EQ(addon_install_line(beta, settings, t.game),
              "beta: ON (latest 3.0, installed -, hand-installed copy: GameAssets/beta.module "
              "GameAssets/beta.sga)");
    EXPECT_EQ(addon_install_line(gamma, settings, t.game), "gamma: off (latest 0.9, installed -)");
}

TEST(LogUploadChatNote, CompactWithSortedKeys) {
    LogJob job;
    job.uid = "u1";
    job.mod_version = "2.0";
    EXPECT_EQ(
        log_chat_note_json(job, "x1y2", "R-1", 3, "1.4.7", "windows"),
        R"({"launcher":"1.4.7","name":"x1y2","os":"windows",)"
        R"("text":"📋 Отправил логи · sent logs: R-1 (3 files). Ответ придёт сюда · the answer comes here.",)"
        R"("uid":"u1","vorna":"2.0"})");
    job.fb_name = "Named";
    EXPECT_EQ(json::parse(log_chat_note_json(job, "anon", "?", 1, "1.4.7", "windows"))["name"], "Named");
}

// Longer than the 32 bytes that tell a rewritten log from a grown one.
const std::string FIRST_LINE = "add-on started, version 1.2, options: none\n";

// A log tree with an add-on log, a game log, a crash dump that goes into the report and one that is
// too big for it, and the servers the upload goes to.
// The answer's note of the fixture's 20 MiB dump, which the report only names.
const std::string BIG_DUMP_LEFT_OUT = " · left out: DOW2.exe.200.dmp (too big)";

struct Upload {
    Upload() {
        addon_log = t.file(t.dlls / "Vorna_Addon.log", FIRST_LINE);
        game_log = t.file(t.game / "GameLog.txt", "game\n");
        dump = t.file(t.local / "CrashDumps/DOW2.exe.100.dmp", "MDMP-small");
        big_dump = t.sparse(t.local / "CrashDumps/DOW2.exe.200.dmp", 20u << 20, std::chrono::minutes(2));
        job = t.job();
        job.who = "Вася / 99!";
        job.uid = "0123456789abcdef0123456789abcdef";
        job.mod_version = "2.0";
    }

    LogUploadEnv env(const std::vector<const FakeOnlineService*>& servers) {
        LogUploadEnv e;
        e.client = &client;
        std::vector<std::string> hosts;
        for (const auto* s : servers)
            hosts.push_back(s->base_url());
        e.hosts = [this, hosts] {
            return ServiceHosts{hosts, [this](const std::string& host) {
                                    std::lock_guard g(lock);
                                    reported.push_back(host);
                                }};
        };
        e.places = t.places();
        e.logs_path = "/stats/api/logs";
        e.chat_note_path = "/ladder/api/fb/send";
        e.launcher_version = "1.4.7";
        e.os = "windows";
        e.game_running_now = [this] { return game_running_now; };
        return e;
    }

    bool sent_record_exists() const { return fs::exists(t.data / LOG_SENT_NAME); }

    LogTree t;
    HttpClient client;
    fs::path addon_log, game_log, dump, big_dump;
    LogJob job;
    bool game_running_now = false;
    std::mutex lock;
    std::vector<std::string> reported;
};

TEST(LogUploadSend, AcceptedReportIsRecordedNotedAndCleanedUp) {
    Upload u;
    FakeOnlineService svc;
    svc.script("/stats/api/logs", Scripted::json({{"id", "R-17"}}));
    auto answer = collect_and_upload_logs(u.job, u.env({&svc}));
    ASSERT_TRUE(answer) << answer.error();
    // Two logs and the small dump; the big one is only named, and the answer says so.
    EXPECT_EQ(*answer, "R-17 (3 files)" + BIG_DUMP_LEFT_OUT);

    auto hits = svc.requests("/stats/api/logs");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].method, "POST");
    // Non-ASCII letters stay and travel percent-encoded.
    EXPECT_EQ(hits[0].query, "who=%D0%92%D0%B0%D1%81%D1%8F99&uid=0123456789abcdef0123456789abcdef");
    EXPECT_EQ(hits[0].header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(hits[0].body.starts_with("Vorna Launcher ")) << hits[0].body.substr(0, 80);
    EXPECT_NE(hits[0].body.find(FIRST_LINE), std::string::npos);

    auto notes = svc.requests("/ladder/api/fb/send");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].header("Content-Type"), "application/json");
    EXPECT_EQ(notes[0].json(),
              json({{"launcher", "1.4.7"},
                    {"name", "Вася99"},
                    {"os", "windows"},
                    {"text", "📋 Отправил логи · sent logs: R-17 (3 files). Ответ придёт сюда · "
                             "the answer comes here."},
                    {"uid", u.job.uid},
                    {"vorna", "2.0"}}));

    // The record holds every file of the report; the add-on log is emptied, the sent dump deleted,
    // the one that was only named stays; the game's own log is left as it is.
    json sent = read_log_sent(u.t.data);
    EXPECT_TRUE(sent.contains(u.addon_log.string()));
    EXPECT_TRUE(sent.contains(u.big_dump.string()));
    EXPECT_EQ(fs::file_size(u.addon_log), 0u);
    EXPECT_FALSE(fs::exists(u.dump));
    EXPECT_TRUE(fs::exists(u.big_dump));
    EXPECT_EQ(fs::file_size(u.game_log), 5u);
}

// The game's log written while the clock ran an hour fast, the clock put right since: it is sent (it
// counts as written now), and what the report leaves out for its date or size is named in the answer.
TEST(LogUploadSend, AFileDatedAheadIsSentAndWhatIsLeftOutIsNamed) {
    Upload u;
    const fs::path warnings =
        u.t.file(u.t.docs / GAME_DOCS / "warnings.log", "warn\n", -std::chrono::hours(1));
    u.t.file(u.t.game / "old.log", "old\n", std::chrono::hours(24 * 8));
    FakeOnlineService svc;
    svc.script("/stats/api/logs", Scripted::json({{"id", "R-18"}}));
    auto answer = collect_and_upload_logs(u.job, u.env({&svc}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "R-18 (4 files) · left out: old.log (older than 7 days); DOW2.exe.200.dmp (too big)");
    auto hits = svc.requests("/stats/api/logs");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].body.find("=== " + warnings.string() + " (5 bytes) ===\nwarn\n"), std::string::npos);
}

TEST(LogUploadSend, TheNoteOfWhatWasLeftOut) {
    auto many = [](int n, const std::string& why) {
        std::vector<LogLeftOut> out;
        for (int i = 1; i <= n; ++i)
            out.push_back({"/g/f" + std::to_string(i) + ".log", why});
        return out;
    };
    EXPECT_EQ(left_out_note({}), "");
    EXPECT_EQ(left_out_note(many(3, "older than 7 days")),
              " · left out: f1.log, f2.log, f3.log (older than 7 days)");
    std::vector<LogLeftOut> mixed = many(5, "older than 30 days");
    mixed.insert(mixed.begin() + 1, {"/c/x.dmp", "too big"});
    mixed.push_back({"name-without-folder", "upload full"});
    EXPECT_EQ(left_out_note(mixed),
              " · left out: f1.log, f2.log, f3.log and 2 more (older than 30 days); x.dmp "
              "(too big); name-without-folder (upload full)");
}

TEST(LogUploadSend, ReferenceOnlyFromATextId) {
    struct Case {
        Scripted answer;
        std::string expected;
    } cases[] = {
        {Scripted::json({{"id", 5}}), "ok"},
        {Scripted::json({{"ok", true}}), "ok"},
        {Scripted::json(json::array({"id"})), "ok"},
        {Scripted::text(200, "stored"), "ok"},
        {Scripted::html(), "ok"},
        {Scripted::json({{"id", "abc"}}), "abc"},
    };
    for (const auto& c : cases) {
        Upload u;
        FakeOnlineService svc;
        svc.script("/stats/api/logs", c.answer);
        auto answer = collect_and_upload_logs(u.job, u.env({&svc}));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, c.expected + " (3 files)" + BIG_DUMP_LEFT_OUT);
        auto notes = svc.feedback(u.job.uid);
        ASSERT_EQ(notes.size(), 1u);
        std::string ref = c.expected == "ok" ? "?" : c.expected;
        EXPECT_NE(notes[0]["text"].get<std::string>().find("sent logs: " + ref + " (3 files)"),
                  std::string::npos);
    }
}

TEST(LogUploadSend, ServersInTurnAndWhatIsReported) {
    Upload u;
    FakeOnlineService refusing, unavailable, good;
    refusing.script("/stats/api/logs", Scripted::code(400));
    unavailable.script("/stats/api/logs", Scripted::code(503));
    good.script("/stats/api/logs", Scripted::json({{"id", "G"}}));
    auto answer = collect_and_upload_logs(u.job, u.env({&refusing, &unavailable, &good}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "G (3 files)" + BIG_DUMP_LEFT_OUT);
    EXPECT_EQ(u.reported, std::vector<std::string>{unavailable.base_url()}); // a 400 is no outage
    EXPECT_EQ(refusing.count("/ladder/api/fb/send"), 0u);
    EXPECT_EQ(unavailable.count("/ladder/api/fb/send"), 0u);
    EXPECT_EQ(good.feedback(u.job.uid).size(), 1u); // the note goes where the report went
}

TEST(LogUploadSend, FailuresChangeNothing) {
    {
        Upload u;
        FakeOnlineService unavailable, refusing;
        unavailable.script("/stats/api/logs", Scripted::code(503));
        refusing.script("/stats/api/logs", Scripted::code(400));
        auto answer = collect_and_upload_logs(u.job, u.env({&unavailable, &refusing}));
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("could not send logs: ")) << answer.error();
        EXPECT_NE(answer.error().find("400"), std::string::npos) << answer.error(); // the last failure
        EXPECT_FALSE(u.sent_record_exists());
        EXPECT_EQ(fs::file_size(u.addon_log), FIRST_LINE.size());
        EXPECT_TRUE(fs::exists(u.dump));
        EXPECT_EQ(refusing.count("/ladder/api/fb/send") + unavailable.count("/ladder/api/fb/send"), 0u);
    }
    {
        Upload u;
        auto answer = collect_and_upload_logs(u.job, u.env({}));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "log upload is not configured in this build");
        EXPECT_FALSE(u.sent_record_exists());
    }
    {
        LogTree t; // nothing to report
        FakeOnlineService svc;
        LogUploadEnv env;
        env.hosts = [&] { return ServiceHosts{{svc.base_url()}, {}}; };
        env.places = t.places();
        LogJob job;
        auto answer = collect_and_upload_logs(job, env);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "no log files found yet — play once with the add-ons on, then send");
        EXPECT_EQ(svc.requests().size(), 0u);
    }
}

TEST(LogUploadSend, WhileTheGameRunsLogsAndDumpsStay) {
    for (bool at_start : {true, false}) {
        Upload u;
        FakeOnlineService svc;
        svc.script("/stats/api/logs", Scripted::json({{"id", "R"}}));
        u.job.game_running = at_start;
        u.game_running_now = !at_start; // started between the command and the cleanup
        ASSERT_TRUE(collect_and_upload_logs(u.job, u.env({&svc})));
        EXPECT_EQ(fs::file_size(u.addon_log), FIRST_LINE.size());
        EXPECT_TRUE(fs::exists(u.dump));
        ASSERT_TRUE(u.sent_record_exists());

        // The next send, once the game has closed, carries only what the add-on wrote since.
        u.t.file(u.addon_log, FIRST_LINE + "second line\n");
        u.job.game_running = false;
        u.game_running_now = false;
        svc.clear_requests();
        auto answer = collect_and_upload_logs(u.job, u.env({&svc}));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "R (2 files)"); // the dumps were recorded as sent
        auto hits = svc.requests("/stats/api/logs");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(heading_paths(hits[0].body),
                  (std::vector<std::string>{u.addon_log.string(), u.game_log.string()}));
        EXPECT_EQ(headings(hits[0].body)[0].rest, std::to_string(FIRST_LINE.size() + 12) + " bytes, +12 new");
        EXPECT_EQ(section_of(hits[0].body, u.addon_log), "second line\n");
        EXPECT_EQ(fs::file_size(u.addon_log), 0u);
    }
}

TEST(LogUploadSend, ALinkedAddonLogIsNotEmptied) {
    Upload u;
    fs::path elsewhere = u.t.file(u.t.root() / "elsewhere.log", "not the add-on's\n");
    fs::create_symlink(elsewhere, u.t.dlls / "Linked.log");
    FakeOnlineService svc;
    svc.script("/stats/api/logs", Scripted::json({{"id", "R"}}));
    ASSERT_TRUE(collect_and_upload_logs(u.job, u.env({&svc})));
    EXPECT_EQ(fs::file_size(u.addon_log), 0u);
    EXPECT_EQ(fs::file_size(elsewhere), 17u);
}

// Accepted, the report's add-on log is emptied and its record reset with it: the add-on's next run,
// which begins with the same first line, is sent whole, not from where the emptied log once ended.
TEST(LogUploadSend, AnEmptiedLogIsSentWholeOnItsNextRun) {
    Upload u;
    FakeOnlineService svc;
    svc.script("/stats/api/logs", Scripted::json({{"id", "R"}}));
    ASSERT_TRUE(collect_and_upload_logs(u.job, u.env({&svc})));
    EXPECT_EQ(fs::file_size(u.addon_log), 0u);
    EXPECT_EQ(read_log_sent(u.t.data)[u.addon_log.string()], json::array({0, ""}));

    const std::string next_run = FIRST_LINE + "second run\n";
    u.t.file(u.addon_log, next_run);
    svc.clear_requests();
    ASSERT_TRUE(collect_and_upload_logs(u.job, u.env({&svc})));
    auto hits = svc.requests("/stats/api/logs");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(section_of(hits[0].body, u.addon_log), next_run);
    EXPECT_EQ(headings(hits[0].body)[0].rest, std::to_string(next_run.size()) + " bytes");

    // A record that cannot be written (a folder in its place) would leave the old sizes behind: the
    // logs then keep their text, and the next report sends it again.
    Upload blocked;
    fs::create_directories(blocked.t.data / LOG_SENT_NAME);
    ASSERT_TRUE(collect_and_upload_logs(blocked.job, blocked.env({&svc})));
    EXPECT_EQ(fs::file_size(blocked.addon_log), FIRST_LINE.size());
    EXPECT_FALSE(fs::exists(blocked.dump));
}

// A 301, 302 or 303 would turn the upload into a GET without the report: whatever answers that GET
// never saw the report, so that server failed (not reported, as a 400) and the next one is tried. A
// 307 or 308 carries the report on, and the answer to it counts. (So for every POST of the service.)
TEST(LogUploadSend, OnlyAnAnswerToThePostThatCarriedTheReportAccepts) {
    for (int status : {301, 302, 303}) {
        SCOPED_TRACE(status);
        Upload u;
        FakeOnlineService moved, good;
        moved.script("/stats/api/logs", Scripted::redirect(status, moved.base_url() + "/elsewhere"));
        moved.script("/elsewhere", Scripted::json({{"id", "NEVER-SAW-IT"}}));
        good.script("/stats/api/logs", Scripted::json({{"id", "G"}}));
        auto answer = collect_and_upload_logs(u.job, u.env({&moved, &good}));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "G (3 files)" + BIG_DUMP_LEFT_OUT);
        EXPECT_EQ(moved.count("/elsewhere"), 0u);
        EXPECT_EQ(moved.count("/ladder/api/fb/send"), 0u);
        EXPECT_TRUE(u.reported.empty());

        // The only server redirects: the send fails and nothing changes on disk.
        Upload alone;
        answer = collect_and_upload_logs(alone.job, alone.env({&moved}));
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("could not send logs: ")) << answer.error();
        EXPECT_FALSE(alone.sent_record_exists());
        EXPECT_EQ(fs::file_size(alone.addon_log), FIRST_LINE.size());
        EXPECT_TRUE(fs::exists(alone.dump));
    }
    for (int status : {307, 308}) {
        SCOPED_TRACE(status);
        Upload u;
        FakeOnlineService moved;
        moved.script("/stats/api/logs", Scripted::redirect(status, moved.base_url() + "/elsewhere"));
        moved.script("/elsewhere", Scripted::json({{"id", "KEPT"}}));
        auto answer = collect_and_upload_logs(u.job, u.env({&moved}));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, "KEPT (3 files)" + BIG_DUMP_LEFT_OUT);
        auto hits = moved.requests("/elsewhere");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].method, "POST");
        EXPECT_NE(hits[0].body.find(FIRST_LINE), std::string::npos);
    }
}

// Only a 2xx answer says the report was taken: a 3xx that was not followed (a 300, a 302 without a
// target, a 304) fails that server, whatever its body, and the next one is tried; with no other server
// nothing is recorded, emptied or deleted.
TEST(LogUploadSend, ARedirectThatWasNotFollowedAcceptsNothing) {
    const Scripted unfollowed[] = {Scripted::redirect(300, "/elsewhere"),
                                   Scripted::json({{"id", "NOT-TAKEN"}}, 302), Scripted::text(304, "")};
    for (const auto& first : unfollowed) {
        SCOPED_TRACE(first.status);
        FakeOnlineService odd, good;
        odd.script("/stats/api/logs", first);
        {
            Upload u;
            auto answer = collect_and_upload_logs(u.job, u.env({&odd, &good}));
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_TRUE(answer->starts_with("log-") && answer->ends_with(" (3 files)" + BIG_DUMP_LEFT_OUT))
                << *answer;
            EXPECT_EQ(good.log_uploads().size(), 1u);
            EXPECT_EQ(odd.count("/ladder/api/fb/send"), 0u);
            EXPECT_TRUE(u.reported.empty());
        }
        Upload alone;
        auto answer = collect_and_upload_logs(alone.job, alone.env({&odd}));
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("could not send logs: ")) << answer.error();
        EXPECT_FALSE(alone.sent_record_exists());
        EXPECT_EQ(fs::file_size(alone.addon_log), FIRST_LINE.size());
        EXPECT_TRUE(fs::exists(alone.dump));
        EXPECT_EQ(odd.count("/ladder/api/fb/send"), 0u);
    }
}

// A folder outside every folder the report names, holding what a link could lead to: a private key,
// and a log, a dump and a library by the names the report takes.
struct Outside {
    explicit Outside(const LogTree& t) : dir(t.root() / "outside") {
        t.file(dir / "id_rsa", "PRIVATE KEY OUTSIDE\n");
        t.file(dir / "Vorna_Addon.log", FIRST_LINE + "OUTSIDE log\n");
        t.file(dir / "DOW2.exe.100.dmp", "OUTSIDE dump");
        t.file(dir / "DOW2.exe.9.dmp", "OUTSIDE dump 9");
        t.file(dir / "Outside.dll", "MZ");
        before = snapshot(dir);
    }
    fs::path dir;
    std::map<std::string, std::string> before;
};

// Links from the folders the report names to the folder outside: a log or a dump (listed as a link,
// never read), a collected folder (listed as a link, never walked), a folder deeper down (never
// entered). The report carries nothing of what lies outside, and the clean-up after the accepted
// upload changes nothing there.
TEST(LogUploadLinks, NothingOutsideIsReadEmptiedOrDeleted) {
    struct Case {
        const char* name;
        std::function<void(const Upload&, const fs::path& outside)> make;
        std::string expected; // a line the report holds
    };
    const auto docs = [](const Upload& u) { return u.t.docs / GAME_DOCS; };
    const std::vector<Case> cases = {
        {"a log in the add-on folder",
         [](const Upload& u, const fs::path& o) {
             fs::create_symlink(o / "id_rsa", u.t.dlls / "Private.log");
         },
         "/Vorna_DLLs/Private.log (20 bytes) — link, not read ===\n"},
        {"a dump in the game folder",
         [](const Upload& u, const fs::path& o) {
             fs::create_symlink(o / "DOW2.exe.9.dmp", u.t.game / "DOW2.exe.9.dmp");
         },
         "/DOW2.exe.9.dmp (14 bytes) — link, not read ===\n"},
        {"a log three folders down in the documents",
         [docs](const Upload& u, const fs::path& o) {
             fs::create_directories(docs(u) / "a/b/c");
             fs::create_symlink(o / "id_rsa", docs(u) / "a/b/c/key.log");
         },
         "/a/b/c/key.log (20 bytes) — link, not read ===\n"},
        {"the add-on folder",
         [](const Upload& u, const fs::path& o) {
             fs::remove_all(u.t.dlls);
             fs::create_directory_symlink(o, u.t.dlls);
         },
         "\nVorna_DLLs: link\n"},
        {"the game's folder in the documents",
         [docs](const Upload& u, const fs::path& o) {
             fs::create_directories(docs(u).parent_path());
             fs::create_directory_symlink(o, docs(u));
         },
         "\n=== "},
        {"a folder in the documents",
         [docs](const Upload& u, const fs::path& o) {
             fs::create_directories(docs(u) / "a");
             fs::create_directory_symlink(o, docs(u) / "a/b");
         },
         "\n=== "},
        {"the crash-dump folder",
         [](const Upload& u, const fs::path& o) {
             fs::remove_all(u.t.local / "CrashDumps");
             fs::create_directory_symlink(o, u.t.local / "CrashDumps");
         },
         "\n=== "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Upload u;
        Outside outside(u.t);
        c.make(u, outside.dir);
        FakeOnlineService svc;
        svc.script("/stats/api/logs", Scripted::json({{"id", "R"}}));
        auto answer = collect_and_upload_logs(u.job, u.env({&svc}));
        ASSERT_TRUE(answer) << answer.error();
        auto hits = svc.requests("/stats/api/logs");
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].body.find("OUTSIDE"), std::string::npos) << hits[0].body;
        EXPECT_EQ(hits[0].body.find(base64_encode("OUTSIDE dump")), std::string::npos) << hits[0].body;
        EXPECT_EQ(hits[0].body.find("Outside.dll"), std::string::npos) << hits[0].body;
        EXPECT_NE(hits[0].body.find(c.expected), std::string::npos) << hits[0].body;
        EXPECT_EQ(snapshot(outside.dir), outside.before);
    }
}

// The add-on folder and the crash-dump folder are real when the report is made and links to the folder
// outside when the clean-up comes: the clean-up goes to each file again from the game folder and the
// local application data folder, one folder at a time, and changes nothing outside.
TEST(LogUploadLinks, AFolderSwappedForALinkBeforeTheCleanUp) {
    Upload u;
    Outside outside(u.t);
    FakeOnlineService svc;
    svc.script("/stats/api/logs", Scripted::json({{"id", "R"}}));
    LogUploadEnv env = u.env({&svc});
    bool swapped = false;
    env.game_running_now = [&] {
        fs::rename(u.t.dlls, u.t.game / "Vorna_DLLs.real");
        fs::create_directory_symlink(outside.dir, u.t.dlls);
        fs::rename(u.t.local / "CrashDumps", u.t.local / "CrashDumps.real");
        fs::create_directory_symlink(outside.dir, u.t.local / "CrashDumps");
        swapped = true;
        return false;
    };
    auto answer = collect_and_upload_logs(u.job, env);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(snapshot(outside.dir), outside.before);
}

} // namespace
