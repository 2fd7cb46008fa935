// The self-update as the page drives it, through the test harness program run from a temporary
// install folder (with or without the install marker), with loopback update endpoints served by the
// loopback mirror: the portable copy, the endpoint rule, the pending update, progress, the refusals,
// one real hand-over to a signed installer and one real own install with the restart. (The game
// guard is tested in-process: a stand-in game process would be seen by every test running beside it.)
#include "game_access.hpp"
#include "harness_process.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "temp_dir.hpp"
#include "test_keys.hpp"
#include "test_minisign.hpp"
#include "update.hpp"
#include "update/launcher_update.hpp"
#include "update/updater.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/hash.hpp"
#include "vorna/self_install.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vorna {
namespace {

// A launcher "installed" in a temporary folder: the harness program placed in install/ (a hard link,
// or a copy across file systems), the marker beside it when asked, and a private home and temporary
// folder for it.
struct InstalledCopy {
    TempDir dir;
    fs::path install = dir.path() / "install";
    fs::path program = install / "vorna-harness";
    fs::path home = dir.path() / "home";
    fs::path tmp = dir.path() / "tmp";

    explicit InstalledCopy(bool marker) {
        fs::create_directories(install);
        fs::create_directories(home);
        fs::create_directories(tmp);
        std::error_code ec;
        fs::create_hard_link(VORNA_HARNESS_PATH, program, ec);
        if (ec) fs::copy_file(VORNA_HARNESS_PATH, program);
        if (marker) {
            EXPECT_TRUE(write_file_atomic(install / INSTALL_MARKER, "#!/bin/sh\n", 0755));
        }
    }
    std::vector<std::string> env(const std::string& tmpdir = "") const {
        return {"HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_DATA_HOME=" + (home / "data").string(),
                "TMPDIR=" + (tmpdir.empty() ? tmp.string() : tmpdir),
                "ASAN_OPTIONS=detect_leaks=0",
                "VORNA_TEST_RECORD=" + (dir.path() / "record").string()};
    }
    fs::path record() const { return dir.path() / "record"; }
};

std::string descriptor(const std::string& version, const std::string& url, const std::string& signature) {
    return json{{"version", version},
                {"notes", nullptr},
                {"pub_date", "2024-05-01T12:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// Waits for a file to appear (generous deadline: the machine may be busy).
bool wait_for_file(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The update's endpoints on one loopback mirror: the server's "srv/vorna/dl/updater.json", the
// configured "conf/updater.json" and the code host's release "gh/.../updater.json".
struct Endpoints {
    TempDir root;
    test::LoopbackMirror mirror{root.path()};
    std::string server = mirror.url("srv");
    std::string configured = "conf/updater.json";
    std::string release = "gh/quorvane/brennet/releases/latest/download/updater.json";
    std::string server_doc = "srv/vorna/dl/updater.json";

    std::vector<std::string> args(bool with_server) const {
        std::vector<std::string> a = {NO_GAME_CHECK, "--update-endpoint", mirror.url(configured),
                                      "--code-host", mirror.url("gh")};
        if (with_server) {
            a.insert(a.end(), {"--server", server});
        } else {
            a.push_back("--no-servers");
        }
        return a;
    }
    void publish(const std::string& doc_path, const std::string& version, const std::string& installer,
                 const std::string& signature_b64) const {
        mirror.put("installer-" + version + ".sh", installer);
        mirror.put(doc_path, descriptor(version, mirror.url("installer-" + version + ".sh"), signature_b64));
    }
};

TEST(SelfUpdateHarness, PortableCopyFindsNothing) {
    Endpoints e;
    e.publish(e.server_doc, "1.5.0", "x", test::minisign_sign_b64("x"));
    e.publish(e.configured, "1.5.0", "x", test::minisign_sign_b64("x"));
    InstalledCopy copy(false);
    Harness h(e.args(true), copy.env(), copy.program.string());
    ASSERT_TRUE(h.running());
    h.send(1, "launcher_check");
    json a = h.answer(1);
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["ok"], true);
    EXPECT_TRUE(a["value"].is_null());
    h.send(2, "launcher_install");
    EXPECT_EQ(h.answer(2)["error"], NO_LAUNCHER_UPDATE);
    EXPECT_EQ(e.mirror.count(e.server_doc) + e.mirror.count(e.configured) + e.mirror.count(e.release), 0u);
    EXPECT_EQ(h.wait_exit(), 0);
}

TEST(SelfUpdateHarness, ServerListReplacesTheConfiguredEndpointsOnlyWithTwoUrls) {
    for (bool with_server : {false, true}) {
        Endpoints e;
        e.publish(e.server_doc, "1.5.0", "x", test::minisign_sign_b64("x"));
        e.publish(e.configured, "1.6.0", "x", test::minisign_sign_b64("x"));
        InstalledCopy copy(true);
        Harness h(e.args(with_server), copy.env(), copy.program.string());
        h.send(1, "launcher_check");
        json a = h.answer(1);
        ASSERT_TRUE(a.is_object()) << with_server;
        // One URL (only the release's): the configured endpoints; two: the server first.
        EXPECT_EQ(a["value"], (json{{"notes", nullptr}, {"version", with_server ? "1.5.0" : "1.6.0"}}));
        EXPECT_EQ(e.mirror.count(e.server_doc), with_server ? 1u : 0u);
        EXPECT_EQ(e.mirror.count(e.configured), with_server ? 0u : 1u);
        EXPECT_EQ(e.mirror.count(e.release), 0u);
        EXPECT_EQ(h.wait_exit(), 0);
    }
}

TEST(SelfUpdateHarness, PendingUpdateOutlivesAnEmptyCheckAndAFailedInstall) {
    Endpoints e;
    e.publish(e.server_doc, "1.5.0", "x", test::minisign_sign_b64("x"));
    e.mirror.set_rule("installer-1.5.0.sh", {.status = 503});
    InstalledCopy copy(true);
    Harness h(e.args(true), copy.env(), copy.program.string());
    h.send(1, "launcher_install");
    EXPECT_EQ(h.answer(1)["error"], NO_LAUNCHER_UPDATE);
    h.send(2, "launcher_check");
    EXPECT_EQ(h.answer(2)["value"]["version"], "1.5.0");
    // The next check finds the running version only: null, the update stays pending.
    e.publish(e.server_doc, "1.4.7", "x", test::minisign_sign_b64("x"));
    h.send(3, "launcher_check");
    EXPECT_TRUE(h.answer(3)["value"].is_null());
    for (int id : {4, 5}) {
        h.send(id, "launcher_install");
        EXPECT_EQ(h.answer(id)["error"], "Download request failed with status: 503");
    }
    EXPECT_EQ(e.mirror.count("installer-1.5.0.sh"), 2u);
    EXPECT_EQ(h.wait_exit(), 0);
}

TEST(SelfUpdateHarness, ProgressWithAndWithoutALength) {
    std::string installer(200'000, 'p');
    for (bool announced : {true, false}) {
        Endpoints e;
        // A signature of other bytes: the download runs in full, then the install is refused.
        e.publish(e.server_doc, "1.5.0", installer, test::minisign_sign_b64("other bytes"));
        // The body in paced blocks: at once, it could arrive in one read, and progress events that
        // pile up while the shell is busy are merged into the latest.
        e.mirror.set_rule("installer-1.5.0.sh",
                          {.block_delay = std::chrono::milliseconds(100), .no_length = !announced});
        InstalledCopy copy(true);
        Harness h(e.args(true), copy.env(), copy.program.string());
        h.send(1, "launcher_check");
        EXPECT_EQ(h.answer(1)["value"]["version"], "1.5.0");
        h.send(2, "launcher_install");
        // Every progress event comes before the answer.
        std::vector<json> progress;
        json answer = h.next([&](const json& l) {
            if (l.is_object() && l.value("event", "") == "launcher_progress")
                progress.push_back(l["payload"]);
            return l.is_object() && l.contains("id") && l["id"] == 2;
        });
        EXPECT_EQ(answer["error"], UPDATER_SIGNATURE_ERROR);
        std::uint64_t last = 0;
        for (const json& p : progress) {
            EXPECT_GT(p["done"].get<std::uint64_t>(), last);
            last = p["done"].get<std::uint64_t>();
            if (announced)
                EXPECT_EQ(p["total"], installer.size());
            else
                EXPECT_TRUE(p["total"].is_null());
        }
        const size_t events = progress.size();
        EXPECT_GT(events, 1u);
        EXPECT_EQ(last, installer.size());
        EXPECT_EQ(h.wait_exit(), 0);
    }
}

// The signed test installer of the hand-over: records its arguments and where it was saved. Its second
// line names its version, as the real installer's does.
std::string recording_installer(const std::string& version) {
    return "#!/bin/sh\n# Vorna Launcher " + version + " setup: records how it was started\n" +
           R"sh(dir="$(dirname "$0")"
printf 'args=%s\nsaved=%s in a %s folder in %s\n' "$*" "$(basename "$0")" "$(stat -c %a "$dir")" "$(dirname "$dir")" \
  > "$VORNA_TEST_RECORD.tmp"
mv "$VORNA_TEST_RECORD.tmp" "$VORNA_TEST_RECORD"
)sh";
}

// The harness run from `copy`, asked to install once its check found 1.5.0 offered with the signed
// `installer` (request 2); the hand-over waits `delay` seconds.
std::unique_ptr<Harness> install_offered(const Endpoints& e, const InstalledCopy& copy,
                                         const std::string& installer, const char* delay) {
    e.publish(e.server_doc, "1.5.0", installer, test::minisign_sign_b64(installer));
    auto args = e.args(true);
    args.insert(args.end(), {"--hand-over-delay", delay});
    auto h = std::make_unique<Harness>(args, copy.env(), copy.program.string());
    h->send(1, "launcher_check");
    EXPECT_EQ(h->answer(1)["value"]["version"], "1.5.0");
    h->send(2, "launcher_install");
    return h;
}

TEST(SelfUpdateHarness, HandsOverToTheSavedInstaller) {
    Endpoints e;
    InstalledCopy copy(true);
    const auto asked = std::chrono::steady_clock::now(); // no later than the request
    const auto started = install_offered(e, copy, recording_installer("1.5.0"), "3");
    Harness& h = *started;
    // The launcher ends at once, also while its reader still waits on standard input; the installer
    // runs about three seconds after the request.
    EXPECT_EQ(h.wait_own_exit(), 0);
    EXPECT_FALSE(fs::exists(copy.record()));
    ASSERT_TRUE(wait_for_file(copy.record()));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    const std::string record = read_file(copy.record()).value_or("");
    // It updates the copy that ran, wherever that lies (not the default install folder).
    EXPECT_NE(record.find("args=--update --restart --target " + copy.install.string() + "\n"),
              std::string::npos)
        << record;
    // The installer was saved into a private folder of its own under the temporary folder.
    const std::string saved =
        "saved=VornaLauncher-1.5.0-setup.sh in a 700 folder in " + copy.tmp.string() + "\n";
    EXPECT_NE(record.find(saved), std::string::npos) << record;
    // Once it has run, the saved installer and its folder are gone.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::is_empty(copy.tmp) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::is_empty(copy.tmp));
}

// A hand-over killed while it waits (a logout, a power cut) leaves the saved installer behind; the next
// start of the launcher removes it.
TEST(SelfUpdateHarness, WhatAKilledHandOverLeftGoesAtTheNextStart) {
    Endpoints e;
    InstalledCopy copy(true);
    const auto started = install_offered(e, copy, recording_installer("1.5.0"), "600");
    ASSERT_EQ(started->wait_own_exit(), 0);
    fs::path saved;
    for (const auto& entry : fs::directory_iterator(copy.tmp))
        saved = entry.path();
    ASSERT_TRUE(saved.filename().string().starts_with("vorna-update-")) << saved;
    // The hand-over runs in a session of its own, led by its shell: the whole session goes.
    pid_t leader = 0;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const std::string cmdline = read_file(proc.path() / "cmdline", 1u << 16).value_or("");
        if (cmdline.find(saved.string()) != std::string::npos &&
            cmdline.starts_with(std::string("/bin/sh\0-c", 10)))
            leader = static_cast<pid_t>(std::stol(proc.path().filename().string()));
    }
    ASSERT_GT(leader, 0);
    ASSERT_EQ(::kill(-leader, SIGKILL), 0);
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::kill(-leader, 0) == 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(saved));
    // Beside it, the folder of a hand-over that still waits (its lock held here) is not taken.
    const fs::path live = copy.tmp / "vorna-update-waits";
    fs::create_directories(live);
    auto held = lock_update_folder(live);
    ASSERT_TRUE(held);

    Harness next(e.args(true), copy.env(), copy.program.string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fs::exists(saved) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(copy.record())) << "the killed hand-over's installer never ran";
    EXPECT_EQ(next.wait_exit(), 0);
    EXPECT_TRUE(fs::is_directory(live));
}

// A stale or hostile endpoint offers an older signed installer under a newer number: the installer's
// signed bytes name its own version, which must be the one offered; nothing is saved or started.
TEST(SelfUpdateHarness, RefusesASignedInstallerOfAnotherVersion) {
    Endpoints e;
    InstalledCopy copy(true);
    const auto started = install_offered(e, copy, recording_installer("1.4.6"), "0");
    Harness& h = *started;
    EXPECT_EQ(h.answer(2)["error"], std::string(UPDATER_VERSION_ERROR) + " 1.5.0");
    EXPECT_TRUE(fs::is_empty(copy.tmp)) << "nothing was saved";
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(copy.record())) << "no installer ran";
}

// Holds a mirror's answer until the test lets it go (PathRule::before_head). The hook shares the gate
// with the mirror's thread, so that a test that ends early never leaves it waiting on a gate that is gone.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool wait_entered(std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::unique_lock g(lock);
        return changed.wait_for(g, limit, [&] { return entered; });
    }
    void let_go() {
        std::lock_guard g(lock);
        open = true;
        changed.notify_all();
    }
};
std::function<void()> held_at(std::shared_ptr<Gate> gate) {
    return [gate] {
        std::unique_lock g(gate->lock);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(g, [&] { return gate->open; });
    };
}

// The launcher never ends for its own update in the middle of a job that writes the game folder: a job
// that runs keeps the launcher's install from starting, and one asked for while the launcher fetches or
// hands over its update is refused, naming why. The launcher's installer and the mod's release come from
// one loopback mirror, whose answers for the one or the other are held at a gate while the second
// command is asked.
TEST(SelfUpdateHarness, NeverEndsForItsUpdateInTheMiddleOfAJob) {
    struct Row {
        const char* name;
        const char* first;  // the job that runs
        const char* second; // asked while it runs
        json second_args;
        std::string refusal;
    } rows[] = {
        {"a game update, then the launcher's", "start_update", "launcher_install", json::object(),
         std::string(UPDATE_RUNNING_TEXT)},
        {"a channel switch, then the launcher's", "switch_to", "launcher_install", json::object(),
         std::string(UPDATE_RUNNING_TEXT)},
        {"the launcher's, then a game update", "launcher_install", "start_update", json{{"repair", false}},
         std::string(LAUNCHER_UPDATING)},
        {"the launcher's, then a channel switch", "launcher_install", "switch_to", json{{"id", "stable"}},
         std::string(LAUNCHER_UPDATING)},
        {"the launcher's, then play", "launcher_install", "play", json::object(),
         std::string(LAUNCHER_UPDATING)},
        {"the launcher's, then the clean-up", "launcher_install", "clean_junk", json::object(),
         std::string(LAUNCHER_UPDATING)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Endpoints e;
        InstalledCopy copy(true);
        const fs::path game = copy.dir.path() / "Dawn of War II - Retribution";
        const fs::path trees = copy.dir.path() / "trees";
        ASSERT_TRUE(create_folders(game));
        ASSERT_TRUE(write_file_atomic(game / "DOW2.exe", "MZ"));
        ASSERT_TRUE(create_folders(trees / "1.0" / "data"));
        ASSERT_TRUE(write_file_atomic(trees / "1.0" / "Vorna.module", "module 1"));
        const std::string core(1u << 20, 'c');
        ASSERT_TRUE(write_file_atomic(trees / "1.0" / "data" / "core.sga", core));
        publish_version(trees / "1.0", e.root.path(), "1.0");
        constexpr std::string_view catalogue =
            R"({"schema": 1, "channels": [{"id": "stable", "version": "1.0", "default": true}]})";
        e.mirror.put("launcher.json", catalogue);
        e.mirror.put("launcher.json.sig", test::sign_with_test_key(catalogue));
        ASSERT_TRUE(create_folders(copy.home / "config" / "VornaLauncher"));
        ASSERT_TRUE(write_file_atomic(copy.home / "config" / "VornaLauncher" / "settings.json",
                                      json{{"game_dir", game.string()}}.dump(), 0600));
        const std::string installer = recording_installer("1.5.0");
        e.publish(e.server_doc, "1.5.0", installer, test::minisign_sign_b64(installer));

        const bool update_first = std::string_view(row.first) != "launcher_install";
        const auto gate = std::make_shared<Gate>();
        e.mirror.set_rule(update_first ? "blobs/" + sha256_hex(core) : "installer-1.5.0.sh",
                          {.before_head = held_at(gate)});
        auto args = e.args(true);
        args.insert(args.end(), {"--mirror", e.mirror.base_url(), "--hand-over-delay", "0"});
        auto env = copy.env();
        env.insert(env.end(), {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=",
                               "all_proxy="});
        Harness h(args, env, copy.program.string());
        h.send(1, "refresh");
        ASSERT_EQ(h.answer(1)["value"]["config_loaded"], true);
        h.send(2, "launcher_check");
        ASSERT_EQ(h.answer(2)["value"]["version"], "1.5.0");

        h.send(3, row.first,
               std::string_view(row.first) == "switch_to" ? json{{"id", "stable"}} : json{{"repair", false}});
        // A job of the game's answers at once; the launcher's install answers only a refusal.
        if (update_first) EXPECT_EQ(h.answer(3)["ok"], true);
        ASSERT_TRUE(gate->wait_entered());
        h.send(4, row.second, row.second_args);
        EXPECT_EQ(h.answer(4)["error"], row.refusal);
        h.send(5, "get_status");
        const json status = h.answer(5)["value"];
        EXPECT_EQ(status["busy"], update_first);
        EXPECT_EQ(status["launcher_installing"], !update_first);
        gate->let_go();

        if (update_first) {
            const json done = h.event("update_done");
            EXPECT_EQ(done["payload"]["ok"], true) << done.dump();
            EXPECT_EQ(read_file(game / "data" / "core.sga").value_or(""), core);
            // Now nothing runs: the launcher hands over and ends.
            h.send(6, "launcher_install");
        }
        EXPECT_EQ(h.wait_own_exit(), 0);
        ASSERT_TRUE(wait_for_file(copy.record()));
        (void)h.next([](const json&) { return false; }); // every line it wrote
        std::size_t done_lines = 0;
        for (const auto& line : h.texts())
            done_lines += line.find(R"("event":"update_done")") != std::string::npos ? 1 : 0;
        EXPECT_EQ(done_lines, update_first ? 1u : 0u);
        // A job refused while the launcher updated itself left the game folder as it was.
        if (!update_first) EXPECT_FALSE(fs::exists(game / "Vorna.module"));
    }
}

// The program of the own install's archive: stands for the new launcher; records how it was started
// and whether any socket of the old image reached it.
constexpr std::string_view RESTARTED_PROGRAM = R"sh(#!/bin/sh
sockets=0
for fd in /proc/$$/fd/*; do
  case "$(readlink "$fd")" in socket:*) sockets=$((sockets + 1)) ;; esac
done
printf 'program=%s\nargs=%s\nsockets=%s\n' "$0" "$*" "$sockets" > "$VORNA_TEST_RECORD.tmp"
mv "$VORNA_TEST_RECORD.tmp" "$VORNA_TEST_RECORD"
)sh";

TEST(SelfUpdateHarness, InstallsItselfWhenTheInstallerCannotBeSaved) {
    InstalledCopy copy(true);
    const fs::path tree = copy.dir.path() / "tree";
    fs::create_directories(tree);
    ASSERT_TRUE(write_file_atomic(tree / "vorna-harness", RESTARTED_PROGRAM, 0755));
    ASSERT_TRUE(write_file_atomic(tree / INSTALL_MARKER, "#!/bin/sh\n", 0755));
    ASSERT_TRUE(write_file_atomic(tree / "installer-notice.txt", "notice\n"));
    const fs::path tgz = copy.dir.path() / "tree.tgz";
    ASSERT_EQ(std::system(("tar -C '" + tree.string() + "' -czf '" + tgz.string() + "' .").c_str()), 0);
    const std::string installer =
        "#!/bin/sh\n# Vorna Launcher 1.5.0 setup: unpacked by the launcher\nexit 1\n" +
        std::string(INSTALLER_ARCHIVE_MARKER) + "\n" + read_file(tgz).value_or("");

    Endpoints e;
    e.publish(e.server_doc, "1.5.0", installer, test::minisign_sign_b64(installer));
    // The temporary folder is a file: nothing can be saved there, whoever runs the test.
    const fs::path not_a_folder = copy.dir.path() / "tmpfile";
    ASSERT_TRUE(write_file_atomic(not_a_folder, "x"));
    const auto args = e.args(true);
    Harness h(args, copy.env(not_a_folder.string()), copy.program.string());
    h.send(1, "launcher_check");
    EXPECT_EQ(h.answer(1)["value"]["version"], "1.5.0");
    h.send(2, "launcher_install");
    // The process now runs the new program, which records its start and ends with 0; the restart
    // does not wait for the reader of standard input either.
    EXPECT_EQ(h.wait_own_exit(), 0);
    ASSERT_TRUE(wait_for_file(copy.record()));
    const std::string record = read_file(copy.record()).value_or("");
    std::string joined;
    for (const auto& a : args)
        joined += (joined.empty() ? "" : " ") + a;
    EXPECT_NE(record.find("program=" + copy.program.string() + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("args=" + joined + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("sockets=0\n"), std::string::npos) << record;
    EXPECT_EQ(read_file(copy.install / "installer-notice.txt").value_or(""), "notice\n");
    EXPECT_EQ(read_file(copy.program).value_or(""), RESTARTED_PROGRAM);
}

} // namespace
} // namespace vorna
