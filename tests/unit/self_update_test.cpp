// The launcher's self-update: minisign signatures (fixtures made with minisign), the update
// descriptor and versions, the updater's check and download against a loopback server, the saved
// installer and the own install, and the endpoint list.
#include "app_state.hpp"
#include "endpoints.hpp"
#include "game_access.hpp"
#include "loaded_machine.hpp"
#include "loopback_mirror.hpp"
#include "memory_shell.hpp"
#include "reach.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_minisign.hpp"
#include "update.hpp"
#include "update/launcher_update.hpp"
#include "update/updater.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/minisign.hpp"
#include "vorna/self_install.hpp"
#include "vorna/signature.hpp"
#include "vorna/steam.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vorna {
namespace {

std::string fixture(const std::string& name) {
    auto text = read_file(fs::path(VORNA_TEST_FIXTURES) / "minisign" / name);
    EXPECT_TRUE(text) << name;
    return text.value_or("");
}

MinisignPublicKey test_key() {
    auto key = parse_minisign_public_key_file(fixture("test.pub"));
    EXPECT_TRUE(key) << key.error();
    return key.value_or(MinisignPublicKey{});
}

// ---- minisign -------------------------------------------------------------------------------

TEST(Minisign, FixturesMadeByMinisign) {
    struct Case {
        const char* what;
        const char* message;
        const char* signature;
        bool good;
    };
    const Case cases[] = {
        {"prehashed ED", "message.bin", "good-ED.minisig", true},
        {"legacy Ed", "message.bin", "good-Ed.minisig", true},
        {"another key's id", "message.bin", "other-key.minisig", false},
        {"one byte of the file changed (ED)", "changed-byte.bin", "good-ED.minisig", false},
        {"one byte of the file changed (Ed)", "changed-byte.bin", "good-Ed.minisig", false},
        {"trusted comment edited", "message.bin", "changed-comment.minisig", false},
        {"signature line truncated", "message.bin", "truncated.minisig", false},
    };
    const auto key = test_key();
    for (const auto& c : cases) {
        auto verified = minisign_verify(key, fixture(c.message), fixture(c.signature));
        EXPECT_EQ(verified.has_value(), c.good) << c.what << (verified ? "" : ": " + verified.error());
    }
    // The other key verifies its own signature, so the refusal above is the key id's.
    auto other = parse_minisign_public_key_file(fixture("other.pub"));
    ASSERT_TRUE(other);
    EXPECT_TRUE(minisign_verify(*other, fixture("message.bin"), fixture("other-key.minisig")));
}

TEST(Minisign, PublicKeyForms) {
    // The configured form: base64 of the two-line file, 152 characters for minisign's own file.
    const std::string b64 = test::test_updater_key_b64();
    EXPECT_EQ(b64.size(), 152u);
    auto key = parse_minisign_public_key_b64(b64 + "\n");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key, test_key().key);
    // The project's own shipped key has the same form.
    auto project =
        read_file(fs::path(VORNA_TEST_FIXTURES) / ".." / ".." / "assets" / "updater" / "updater.pub");
    ASSERT_TRUE(project);
    EXPECT_EQ(base64_encode(*project).size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key_file(*project));
    EXPECT_NE(parse_minisign_public_key_file(*project)->key_id, key->key_id);

    for (std::string_view bad :
         {"", "not base64", "YeQmTF8cyw3Or/71JmDI4UJ7+VMyIhNCAfeXgjwdCdM=" /* a bare key */})
        EXPECT_FALSE(parse_minisign_public_key_b64(bad)) << bad;
    EXPECT_FALSE(parse_minisign_public_key_file(fixture("good-ED.minisig")));
}

TEST(Minisign, TestSignerAgreesWithMinisign) {
    const auto key = test_key();
    const std::string message = fixture("message.bin");
    // The same key and comment give minisign's own lines (Ed25519 is deterministic); only the
    // untrusted comment differs.
    auto after_first_line = [](const std::string& text) { return text.substr(text.find('\n') + 1); };
    for (bool prehashed : {true, false})
        EXPECT_EQ(after_first_line(
                      test::minisign_sign(message, prehashed, "timestamp:1700000000 file:message.bin")),
                  after_first_line(fixture(prehashed ? "good-ED.minisig" : "good-Ed.minisig")));
    for (bool prehashed : {true, false}) {
        const std::string sig = test::minisign_sign(message, prehashed, "trusted");
        EXPECT_TRUE(minisign_verify(key, message, sig)) << prehashed;
        auto parsed = parse_minisign_signature(sig);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->prehashed, prehashed);
        EXPECT_EQ(parsed->trusted_comment, "trusted");
    }
}

// ---- versions and the descriptor --------------------------------------------------------------

TEST(UpdateDescriptor, SemanticVersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.4.8", "1.4.7", 1},       {"1.4.10", "1.4.9", 1},      {"1.5.0", "1.4.99", 1},
        {"1.4.7", "1.4.7", 0},       {"v1.4.7", "1.4.7", 0},      {"1.4.7+build.5", "1.4.7", 0},
        {"1.4.8-rc.1", "1.4.8", -1}, {"1.4.8-rc.1", "1.4.7", 1},  {"1.4.8-alpha", "1.4.8-alpha.1", -1},
        {"1.4.8-2", "1.4.8-10", -1}, {"1.4.8-rc", "1.4.8-10", 1}, {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        auto a = parse_semver(c.a), b = parse_semver(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(compare_semver(*a, *b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_semver(*b, *a), -c.order) << c.b << " vs " << c.a;
    }
    for (const char* bad : {"", "1.4", "1.4.7.1", "01.4.7", "1.4.x", "1.4.7-", "1.4.7-a..b", " 1.4.7"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateDescriptor, ReadsTheLinuxEntry) {
    auto r = parse_update_descriptor(R"({"version":"v1.4.8","notes":null,"pub_date":"2024-05-01T12:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://x/w.exe","signature":"w"},
                     "linux-x86_64":{"url":"https://x/VornaLauncher-1.4.8-setup.sh","signature":"c2ln"}}})",
                                     UPDATER_PLATFORM);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, "1.4.8");
    EXPECT_FALSE(r->notes);
    EXPECT_EQ(r->pub_date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(r->url, "https://x/VornaLauncher-1.4.8-setup.sh");
    EXPECT_EQ(r->signature, "c2ln");
    auto with_notes = parse_update_descriptor(
        R"({"version":"1.4.8","notes":"fixes","platforms":{"linux-x86_64":{"url":"http://127.0.0.1/i","signature":""}}})",
        UPDATER_PLATFORM);
    ASSERT_TRUE(with_notes);
    EXPECT_EQ(with_notes->notes, "fixes");

    for (
        std::string_view bad : {
            R"([])",
            R"({"version":"1.4","platforms":{"linux-x86_64":{"url":"https://x/i","signature":"s"}}})",
            R"({"version":"1.4.8","notes":5,"platforms":{"linux-x86_64":{"url":"https://x/i","signature":"s"}}})",
            R"({"version":"1.4.8","platforms":{"windows-x86_64":{"url":"https://x/i","signature":"s"}}})",
            R"({"version":"1.4.8","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
            R"({"version":"1.4.8","platforms":{"linux-x86_64":{"url":"https://x/i"}}})",
        })
        EXPECT_FALSE(parse_update_descriptor(bad, UPDATER_PLATFORM)) << bad;
}

// ---- the updater against a loopback server ------------------------------------------------------

std::string descriptor(const std::string& version, const std::string& url, const std::string& signature) {
    return nlohmann::json{{"version", version},
                          {"notes", "notes of " + version},
                          {"pub_date", "2024-05-01T12:00:00Z"},
                          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// An installer of `size` bytes (or its header alone) naming `version` in its second line, as the real
// one does; the rest is filler.
std::string installer_of(const std::string& version, std::size_t size) {
    std::string text = "#!/bin/sh\n# Vorna Launcher " + version + " setup: a test installer\n";
    for (std::size_t i = 0; text.size() < size; ++i)
        text += static_cast<char>(i % 64 == 63 ? '\n' : 'a' + i % 26);
    return text;
}

UpdaterSettings settings_for(std::vector<std::string> endpoints) {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.public_key = test::test_updater_key_b64();
    s.current_version = "1.4.7";
    s.check_timeout = std::chrono::milliseconds(60'000);
    return s;
}

TEST(Updater, CheckWalksTheEndpoints) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    test::ClosedPort closed;
    mirror.put("bad.json", "{not json");
    mirror.put("new.json", descriptor("1.4.8", mirror.url("i.sh"), "x"));
    mirror.put("same.json", descriptor("1.4.7", mirror.url("i.sh"), "x"));
    mirror.put("old.json", descriptor("1.4.6", mirror.url("i.sh"), "x"));
    mirror.set_rule("nothing.json", {.status = 204});

    struct Case {
        std::vector<std::string> endpoints;
        std::optional<std::string> found; // version, none for "no update"; "error" for a failure
    };
    const Case cases[] = {
        {{closed.base_url() + "u.json", mirror.url("missing.json"), mirror.url("bad.json"),
          mirror.url("new.json")},
         "1.4.8"},
        {{mirror.url("same.json"), mirror.url("new.json")}, std::nullopt},
        {{mirror.url("old.json")}, std::nullopt},
        {{mirror.url("nothing.json"), mirror.url("new.json")}, std::nullopt},
        {{mirror.url("missing.json"), mirror.url("bad.json")}, "error"},
    };
    for (const auto& c : cases) {
        auto updater = Updater::build(settings_for(c.endpoints));
        ASSERT_TRUE(updater) << updater.error();
        auto found = updater->check();
        if (c.found == "error") {
            EXPECT_FALSE(found) << c.endpoints.front();
            continue;
        }
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->has_value(), c.found.has_value()) << c.endpoints.front();
        if (*found && c.found) {
            EXPECT_EQ((*found)->version, *c.found);
        }
    }
    EXPECT_FALSE(Updater::build(settings_for({"ftp://x/u.json"})));
    auto updater = Updater::build(settings_for({}));
    ASSERT_TRUE(updater);
    EXPECT_FALSE(updater->set_endpoints({mirror.url("new.json"), "not a url"}));
}

TEST(Updater, DownloadReportsPiecesAndVerifies) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    std::string installer = installer_of("1.4.8", 300'000);
    mirror.put("i.sh", installer);
    mirror.put("i2.sh", installer);
    mirror.set_rule("i2.sh", {.no_length = true});
    mirror.set_rule("gone.sh", {.status = 404});
    auto updater = Updater::build(settings_for({mirror.url("u.json")}));
    ASSERT_TRUE(updater);

    for (const char* path : {"i.sh", "i2.sh"}) {
        UpdateRecord r{"1.4.8", std::nullopt, std::nullopt, mirror.url(path),
                       test::minisign_sign_b64(installer)};
        std::uint64_t done = 0;
        size_t pieces = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        auto bytes = updater->download(r, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
            done += piece;
            ++pieces;
            totals.push_back(total);
        });
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, installer);
        EXPECT_EQ(done, installer.size());
        EXPECT_GT(pieces, 1u) << path;
        const std::optional<std::uint64_t> announced =
            std::string(path) == "i.sh" ? std::optional<std::uint64_t>(installer.size()) : std::nullopt;
        for (const auto& t : totals)
            EXPECT_EQ(t, announced) << path;
    }

    UpdateRecord gone{"1.4.8", std::nullopt, std::nullopt, mirror.url("gone.sh"),
                      test::minisign_sign_b64(installer)};
    auto failed = updater->download(gone, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Download request failed with status: 404");

    // Every signature fault gives the one signature error.
    std::string changed = installer;
    changed[1000] ^= 1;
    for (const std::string& sig :
         {test::minisign_sign_b64(changed), base64_encode(fixture("good-ED.minisig")),
          std::string("not base64"), std::string()}) {
        UpdateRecord r{"1.4.8", std::nullopt, std::nullopt, mirror.url("i.sh"), sig};
        auto refused = updater->download(r, nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), UPDATER_SIGNATURE_ERROR);
    }
}

TEST(Updater, RefusesAnInstallerPastTheCap) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    const std::string installer(200'000, 'x');
    mirror.put("i.sh", installer);
    mirror.put("i2.sh", installer);
    mirror.set_rule("i2.sh", {.no_length = true});
    auto settings = settings_for({mirror.url("u.json")});
    settings.download_max = 100'000;
    auto updater = Updater::build(settings);
    ASSERT_TRUE(updater);
    // Announced too long: refused before the body; unannounced: refused once the cap is passed.
    for (const char* path : {"i.sh", "i2.sh"}) {
        std::uint64_t done = 0;
        auto r = updater->download(
            {"1.4.8", std::nullopt, std::nullopt, mirror.url(path), test::minisign_sign_b64(installer)},
            [&](std::uint64_t piece, std::optional<std::uint64_t>) { done += piece; });
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "the launcher installer is larger than 100000 bytes; it is not downloaded");
        EXPECT_LE(done, 100'000u);
        if (std::string(path) == "i.sh") {
            EXPECT_EQ(done, 0u);
        }
    }
    EXPECT_EQ(UPDATER_DOWNLOAD_MAX, 512u << 20);
}

TEST(Updater, DownloadEndsByADeadlineThatScalesWithItsSize) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    const std::string installer = installer_of("1.4.8", 4'000);
    const std::string signature = test::minisign_sign_b64(installer);
    for (const char* path : {"fast.sh", "drip.sh", "drip-unannounced.sh"})
        mirror.put(path, installer);
    // One byte every 50 ms: far below the floor, yet never silent for long.
    const auto drip = std::chrono::milliseconds(50);
    mirror.set_rule("drip.sh", {.block_delay = drip, .block_size = 1});
    mirror.set_rule("drip-unannounced.sh", {.block_delay = drip, .block_size = 1, .no_length = true});
    auto settings = settings_for({mirror.url("u.json")});
    // The answer's head, which brings the length the deadline grows to, comes within a grace that a
    // loaded machine keeps; the half second keeps the figures off whole seconds.
    const auto grace = test::LOADED_MACHINE_BOUND + std::chrono::milliseconds(500);
    settings.download_grace = grace;
    settings.download_floor_speed = 4'000; // the whole installer is allowed 1 s more
    auto updater = Updater::build(settings);
    ASSERT_TRUE(updater);
    // The download that must finish gets the default grace: on a loaded machine even 4,000 bytes
    // over loopback can take longer than the deadline the drips are held to.
    auto patient = Updater::build(settings_for({mirror.url("u.json")}));
    ASSERT_TRUE(patient);
    // The whole seconds a deadline of `allowed` is told in.
    auto told = [](std::chrono::milliseconds allowed) {
        return std::to_string(std::chrono::ceil<std::chrono::seconds>(allowed).count()) + " s";
    };
    // Announced: the grace and the whole installer at the floor. Unannounced: the grace and the bytes
    // so far, which at a byte a drip stay below the half second that would change the figure.
    const auto whole = std::chrono::milliseconds(installer.size() * 1000 / settings.download_floor_speed);
    const std::uint64_t most_so_far = static_cast<std::uint64_t>(grace / drip) + 1;
    ASSERT_LT(most_so_far * 1000 / settings.download_floor_speed, 500u);

    struct Case {
        const char* path;
        bool finishes;
        std::string within; // the deadline told, when it ends the download
    };
    const Case cases[] = {{"fast.sh", true, ""},
                          {"drip.sh", false, told(grace + whole)},
                          {"drip-unannounced.sh", false, told(grace)}};
    // All at once: each drip lasts its whole deadline.
    std::vector<std::uint64_t> done(std::size(cases));
    std::vector<std::future<Result<std::string>>> downloads;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        downloads.push_back(std::async(std::launch::async, [&, i] {
            return (cases[i].finishes ? *patient : *updater)
                .download({"1.4.8", std::nullopt, std::nullopt, mirror.url(cases[i].path), signature},
                          [&, i](std::uint64_t piece, std::optional<std::uint64_t>) { done[i] += piece; });
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Without a deadline the drip would take minutes; the mirror's end releases it then.
        if (downloads[i].wait_for(std::chrono::seconds(60)) != std::future_status::ready) mirror.stop();
        auto bytes = downloads[i].get();
        if (c.finishes) {
            EXPECT_TRUE(bytes) << c.path << ": " << bytes.error();
            continue;
        }
        ASSERT_FALSE(bytes) << c.path;
        EXPECT_EQ(bytes.error(),
                  mirror.url(c.path) + ": Network Error: the download did not finish within " + c.within)
            << c.path;
        EXPECT_LT(done[i], installer.size()) << c.path;
    }
    EXPECT_NE(cases[1].within, cases[2].within); // the announced size grew the deadline
    EXPECT_EQ(UpdaterSettings{}.download_grace, std::chrono::seconds(60));
    EXPECT_EQ(UpdaterSettings{}.download_floor_speed, 16u * 1024);
}

// A download cut after its body began goes on from the byte it reached, for the rest of the same file
// (If-Range), a bounded number of times; a host that cannot send the rest ends it with a true text.
TEST(Updater, ACutDownloadGoesOnFromTheByteItReached) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    const std::string installer = installer_of("1.4.8", 300'000);
    const std::string signature = test::minisign_sign_b64(installer);
    mirror.put("i.sh", installer);
    auto settings = settings_for({mirror.url("u.json")});
    settings.download_resume_pause = std::chrono::milliseconds(10);
    auto updater = Updater::build(settings);
    ASSERT_TRUE(updater);
    const std::string etag = "\"v1\"";
    const std::string rest =
        "bytes=" + std::to_string(installer.size() / 2) + "-" + std::to_string(installer.size() - 1);

    struct Case {
        const char* name;
        int cuts;          // answers cut halfway (-1: every one)
        bool then_whole;   // the going on is answered with the whole file (the host's file changed)
        std::size_t asked; // requests made
        std::string error; // "" when the download succeeds
    };
    const Case cases[] = {
        {"cut once", 1, false, 2, ""},
        {"cut every time", -1, false, 4, "Network Error"},
        {"the rest refused", 1, true, 2,
         mirror.url("i.sh") + ": the connection broke after 150.0 KB of 300.0 KB, and the host did not send "
                              "the rest (HTTP 200)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.clear_requests();
        test::PathRule cut{.cut_halfway = true, .extra_headers = {{"ETag", etag}}, .times = c.cuts};
        if (c.then_whole)
            cut.before_head = [&mirror] { mirror.set_rule("i.sh", {.ignore_range = true, .times = 1}); };
        mirror.set_rule("i.sh", cut);
        std::uint64_t done = 0;
        auto bytes =
            updater->download({"1.4.8", std::nullopt, std::nullopt, mirror.url("i.sh"), signature},
                              [&](std::uint64_t piece, std::optional<std::uint64_t>) { done += piece; });
        mirror.clear_rules();
        const auto asked = mirror.requests();
        ASSERT_EQ(asked.size(), c.asked);
        if (c.error.empty()) {
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(*bytes, installer);
            EXPECT_EQ(done, installer.size()) << "no byte counted twice";
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_NE(bytes.error().find(c.error), std::string::npos) << bytes.error();
        }
        EXPECT_EQ(asked[0].range, "");
        EXPECT_EQ(asked[1].range, rest);
        const auto if_range = std::find_if(asked[1].headers.begin(), asked[1].headers.end(),
                                           [](const auto& h) { return h.first == "If-Range"; });
        ASSERT_NE(if_range, asked[1].headers.end());
        EXPECT_EQ(if_range->second, etag);
    }
}

// The version a descriptor offers is the one the signed installer names (its second line): an older
// signed installer offered as a newer one is refused, after a good signature as before a bad one.
TEST(Updater, TheSignedInstallerNamesTheOfferedVersion) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    auto updater = Updater::build(settings_for({mirror.url("u.json")}));
    ASSERT_TRUE(updater);
    const std::string any_version = "the signed launcher installer is not the offered version ";
    struct Case {
        std::string offered;
        std::string installer;
        bool taken;
    } cases[] = {
        {"1.4.8", installer_of("1.4.8", 100), true},
        {"1.4.8-rc.1", installer_of("1.4.8-rc.1", 100), true},
        {"1.4.8", installer_of("1.4.6", 100), false},
        {"1.4.8", installer_of("1.4.80", 100), false},
        {"1.4.8", installer_of("1.4.8-rc.1", 100), false},
        {"1.4.8", "#!/bin/sh\n# Vorna Launcher setup: no version\n", false},
        {"1.4.8", "#!/bin/sh\necho 1.4.8\n# Vorna Launcher 1.4.8 setup: third line\n", false},
        {"1.4.8", "# Vorna Launcher 1.4.8 setup: first line\n", false},
        {"1.4.8", "", false},
    };
    for (const auto& c : cases) {
        mirror.put("i.sh", c.installer);
        const UpdateRecord r{c.offered, std::nullopt, std::nullopt, mirror.url("i.sh"),
                             test::minisign_sign_b64(c.installer)};
        auto bytes = updater->download(r, nullptr);
        if (c.taken) {
            EXPECT_TRUE(bytes) << c.installer << ": " << bytes.error();
        } else {
            ASSERT_FALSE(bytes) << c.installer;
            EXPECT_EQ(bytes.error(), any_version + c.offered) << c.installer;
        }
        EXPECT_EQ(updater->verify(r, c.installer).has_value(), c.taken) << c.installer;
    }
    EXPECT_EQ(installer_version(installer_of("1.4.8+build.5", 0)), "1.4.8+build.5");
}

// Only the mirror client, the probes and the release news name the launcher in their requests.
TEST(Updater, RequestsCarryNoUserAgent) {
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    const std::string installer = installer_of("1.4.8", 0);
    mirror.put("i.sh", installer);
    mirror.put("u.json", descriptor("1.4.8", mirror.url("i.sh"), test::minisign_sign_b64(installer)));
    auto updater = Updater::build(settings_for({mirror.url("u.json")}));
    ASSERT_TRUE(updater);
    auto found = updater->check();
    ASSERT_TRUE(found && *found);
    ASSERT_TRUE(updater->download(**found, nullptr));
    const auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.user_agent, "") << r.path;
        for (const auto& [name, value] : r.headers)
            EXPECT_FALSE(iequals_ascii(name, "User-Agent")) << r.path << ": " << value;
    }
}

// ---- the saved installer and the own install ------------------------------------------------------

TEST(SelfInstall, SavedInstallerIsPrivate) {
    TempDir dir;
    auto first_saved = save_installer(dir.path(), "1.4.8", "script");
    auto second_saved = save_installer(dir.path(), "1.4.8", "script");
    ASSERT_TRUE(first_saved && second_saved);
    const fs::path* first = &first_saved->path;
    const fs::path* second = &second_saved->path;
    EXPECT_NE(first->parent_path(), second->parent_path()); // a fresh folder each time
    EXPECT_EQ(first->filename(), "VornaLauncher-1.4.8-setup.sh");
    struct stat st {};
    ASSERT_EQ(::stat(first->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(read_file(*first).value_or(""), "script");
    // Locked from its making: another start's sweep leaves it, and takes it once nobody holds it.
    EXPECT_EQ(sweep_update_leftovers(dir.path(), std::nullopt), 0u);
    EXPECT_TRUE(fs::exists(*first));
    second_saved->lock = UniqueFd();
    EXPECT_EQ(sweep_update_leftovers(dir.path(), std::nullopt), 1u);
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_FALSE(fs::exists(*second));

    EXPECT_EQ(installer_file_name("1.4.8-rc.1"), "VornaLauncher-1.4.8-rc.1-setup.sh");
    EXPECT_EQ(installer_file_name("../../1.4.8 \"$(x)\"/\n"), "VornaLauncher-....1.4.8x-setup.sh");
    EXPECT_EQ(installer_file_name("1.4.8+build_5"), "VornaLauncher-1.4.8build5-setup.sh");

    // A temporary folder that is no folder: nothing is saved.
    ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
    EXPECT_FALSE(save_installer(dir.path() / "file", "1.4.8", "script"));
}

// A self-extracting installer whose archive is `tree` packed by tar.
std::string make_installer(const fs::path& tree, const fs::path& work) {
    const fs::path tgz = work / "tree.tgz";
    const std::string cmd = "tar -C '" + tree.string() + "' -czf '" + tgz.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return "#!/bin/sh\necho setup\nexit 0\n" + std::string(INSTALLER_ARCHIVE_MARKER) + "\n" +
           read_file(tgz).value_or("");
}

TEST(SelfInstall, OwnInstallReplacesTheProgram) {
    TempDir dir;
    const fs::path install = dir.path() / "apps" / "vorna-launcher";
    fs::create_directories(install / "icons");
    ASSERT_TRUE(write_file_atomic(install / "vorna-launcher", "old program", 0755));
    ASSERT_TRUE(write_file_atomic(install / "uninstall.sh", "old", 0755));
    ASSERT_TRUE(write_file_atomic(install / "kept.txt", "mine"));

    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "icons");
    ASSERT_TRUE(write_file_atomic(tree / "vorna-launcher", "new program", 0755));
    ASSERT_TRUE(write_file_atomic(tree / "uninstall.sh", "new", 0755));
    ASSERT_TRUE(write_file_atomic(tree / "icons" / "32.png", "png"));
    const std::string installer = make_installer(tree, dir.path());

    ASSERT_TRUE(install_from_installer(installer, install));
    EXPECT_EQ(read_file(install / "vorna-launcher").value_or(""), "new program");
    EXPECT_EQ(read_file(install / "icons" / "32.png").value_or(""), "png");
    EXPECT_EQ(read_file(install / "kept.txt").value_or(""), "mine");
    EXPECT_EQ(::access((install / "vorna-launcher").c_str(), X_OK), 0);
    // No staging folder is left beside the install.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(install.parent_path()))
        entries += e.path() != install;
    EXPECT_EQ(entries, 0u);

    EXPECT_FALSE(install_from_installer("#!/bin/sh\nno archive here\n", install));
    EXPECT_FALSE(install_from_installer("#!/bin/sh\n__VORNA_ARCHIVE__\nnot a tar", install));
}

TEST(SelfInstall, RefusesLinksAndLeavesTheInstallAlone) {
    TempDir dir;
    const fs::path install = dir.path() / "vorna-launcher";
    fs::create_directories(install);
    ASSERT_TRUE(write_file_atomic(install / "vorna-launcher", "old program", 0755));
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    ASSERT_TRUE(write_file_atomic(tree / "vorna-launcher", "new program", 0755));
    fs::create_symlink("/etc/passwd", tree / "link");
    auto refused = install_from_installer(make_installer(tree, dir.path()), install);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("other than files and folders"), std::string::npos) << refused.error();
    EXPECT_EQ(read_file(install / "vorna-launcher").value_or(""), "old program");

    // A folder where the archive has a file: refused before anything moves.
    fs::remove(tree / "link");
    ASSERT_TRUE(write_file_atomic(tree / "notice.txt", "n"));
    fs::create_directories(install / "notice.txt");
    EXPECT_FALSE(install_from_installer(make_installer(tree, dir.path()), install));
    EXPECT_EQ(read_file(install / "vorna-launcher").value_or(""), "old program");
}

// What killed updates left goes at the next start: a saved installer's folder that no hand-over holds, a
// killed setup's staging folder while no setup holds the install folder, an own install's staging folder
// beside it. Folders that are held, of other names, or links, stay.
TEST(SelfInstall, LeftoversOfKilledUpdatesGoAtTheNextStart) {
    TempDir dir;
    const fs::path tmp = dir.path() / "tmp", parent = dir.path() / "share",
                   install = parent / "vorna-launcher";
    for (const fs::path& p :
         {tmp / "vorna-update-aaaaaa", tmp / "vorna-update-bbbbbb", tmp / "vorna-other",
          install / ".vorna-launcher-setup.cccccc", parent / ".vorna-launcher.update-dddddd",
          parent / ".other.update-eeeeee", dir.path() / "elsewhere"})
        fs::create_directories(p);
    ASSERT_TRUE(write_file_atomic(tmp / "vorna-update-aaaaaa" / "VornaLauncher-1.5.0-setup.sh", "killed"));
    ASSERT_TRUE(write_file_atomic(tmp / "vorna-update-bbbbbb" / "VornaLauncher-1.5.0-setup.sh", "running"));
    ASSERT_TRUE(write_file_atomic(dir.path() / "elsewhere" / "mine", "kept"));
    fs::create_directory_symlink(dir.path() / "elsewhere", tmp / "vorna-update-link");
    fs::create_directory_symlink(dir.path() / "elsewhere", install / ".vorna-launcher-setup.link");

    auto running = lock_update_folder(tmp / "vorna-update-bbbbbb"); // a hand-over that still waits
    ASSERT_TRUE(running) << running.error();
    {
        auto setup = lock_update_folder(install); // a setup that still installs
        ASSERT_TRUE(setup);
        EXPECT_EQ(sweep_update_leftovers(tmp, install), 2u);
        EXPECT_TRUE(fs::exists(install / ".vorna-launcher-setup.cccccc"));
    }
    EXPECT_FALSE(fs::exists(tmp / "vorna-update-aaaaaa"));
    EXPECT_FALSE(fs::exists(parent / ".vorna-launcher.update-dddddd"));
    EXPECT_EQ(sweep_update_leftovers(tmp, install), 1u);
    EXPECT_FALSE(fs::exists(install / ".vorna-launcher-setup.cccccc"));
    for (const fs::path& p :
         {tmp / "vorna-update-bbbbbb" / "VornaLauncher-1.5.0-setup.sh", tmp / "vorna-other",
          parent / ".other.update-eeeeee", dir.path() / "elsewhere" / "mine"})
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(tmp / "vorna-update-link"));
    EXPECT_TRUE(fs::is_symlink(install / ".vorna-launcher-setup.link"));
    // A portable copy has no install folder: only the temporary folder is looked at.
    running = fail("");
    EXPECT_EQ(sweep_update_leftovers(tmp, std::nullopt), 1u);
}

// ---- the install's refusals ---------------------------------------------------------------------

TEST(LauncherUpdate, InstallRefusesWhileTheGameRunsThenWithoutAnUpdate) {
    install_builtins(loopback_builtins());
    App app;
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{app, shell, pool};
    app.game_running.store(true);
    app.pending_update.set(UpdateRecord{"1.5.0", std::nullopt, std::nullopt, "http://127.0.0.1:9/i.sh", "x"});
    auto guarded = launcher_install(handle);
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(), GAME_RUNNING_TEXT);
    EXPECT_TRUE(app.pending_update.get());
    app.game_running.store(false);
    app.pending_update.set(std::nullopt);
    auto none = launcher_install(handle);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NO_LAUNCHER_UPDATE);
    EXPECT_TRUE(shell.events().empty());
}

TEST(LauncherUpdate, OneInstallAtATime) {
    install_builtins(loopback_builtins());
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    mirror.put("i.sh", std::string(1'000, 'i'));
    mirror.set_rule("i.sh", {.stall_after = 10}); // the first download holds until the mirror stops
    App app;
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{app, shell, pool};
    app.pending_update.set(UpdateRecord{"1.5.0", std::nullopt, std::nullopt, mirror.url("i.sh"), "x"});
    auto install = [&] { return std::async(std::launch::async, [&] { return launcher_install(handle); }); };

    auto first = install();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mirror.count("i.sh") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(mirror.count("i.sh"), 1u);
    // Two more clicks while it runs: refused at once, nothing fetched.
    auto second = install();
    auto third = install();
    for (auto* refused : {&second, &third}) {
        // A second download would hold as the first does; the mirror's end releases it.
        if (refused->wait_for(std::chrono::seconds(30)) != std::future_status::ready) mirror.stop();
        auto answer = refused->get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), ALREADY_RUNNING);
    }
    EXPECT_EQ(mirror.count("i.sh"), 1u);
    // The first ends with the transport's failure; the flag goes with it, so the next click downloads.
    mirror.stop();
    auto ended = first.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error(), ALREADY_RUNNING);
    auto again = launcher_install(handle);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("Connection Failed"), std::string::npos) << again.error();
}

// A job that writes a game folder keeps the launcher's install from starting: nothing is fetched. While
// the installer comes, no job may begin there; and right before the hand-over the game is looked for
// again: one started during the download keeps the launcher running, and the game folders open again.
TEST(LauncherUpdate, NeitherAJobNorTheGameIsCutByTheHandOver) {
    install_builtins(loopback_builtins());
    TempDir dir;
    test::LoopbackMirror mirror(dir.path());
    const std::string installer = "#!/bin/sh\n# Vorna Launcher 1.5.0 setup: never run here\nexit 1\n";
    mirror.put("i.sh", installer);
    App app;
    std::atomic<bool> game_now{false};
    app.game_check = [&] { return game_now.load(); };
    MemoryShell shell;
    TaskPool pool;
    AppHandle handle{app, shell, pool};
    app.pending_update.set(UpdateRecord{"1.5.0", std::nullopt, std::nullopt, mirror.url("i.sh"),
                                        test::minisign_sign_b64(installer)});
    const fs::path game = dir.path() / "game";
    fs::create_directories(game);

    {
        auto job = GameHold::take(game);
        ASSERT_TRUE(job);
        auto refused = launcher_install(handle);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), UPDATE_RUNNING_TEXT);
        EXPECT_EQ(mirror.count("i.sh"), 0u);
    }

    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, open = false;
    mirror.set_rule("i.sh", {.before_head = [&] {
                        std::unique_lock g(lock);
                        entered = true;
                        changed.notify_all();
                        changed.wait(g, [&] { return open; });
                    }});
    auto install = std::async(std::launch::async, [&] { return launcher_install(handle); });
    {
        std::unique_lock g(lock);
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(120), [&] { return entered; }));
    }
    EXPECT_TRUE(launcher_installing());
    auto held = GameHold::take(game);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), LAUNCHER_UPDATING);
    game_now.store(true); // started from Steam while the installer comes
    {
        std::lock_guard g(lock);
        open = true;
        changed.notify_all();
    }
    auto answer = install.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), GAME_RUNNING_TEXT);
    EXPECT_TRUE(app.game_running.load());
    EXPECT_FALSE(shell.exit_code());
    EXPECT_FALSE(launcher_installing());
    EXPECT_TRUE(GameHold::take(game));
}

// ---- the endpoint list ---------------------------------------------------------------------------

TEST(LauncherUpdate, EndpointListFollowsTheServers) {
    BuiltIns b = loopback_builtins();
    b.default_servers = {"http://127.0.0.1:9/api1/", "http://127.0.0.1:9/api2", "not a url"};
    b.github_web_base = "http://127.0.0.1:9/gh";
    install_builtins(b);
    reset_reach_for_tests();
    set_api_hosts({});
    EXPECT_EQ(launcher_update_endpoints(),
              (std::vector<std::string>{
                  "http://127.0.0.1:9/api1/vorna/dl/updater.json",
                  "http://127.0.0.1:9/api2/vorna/dl/updater.json",
                  "http://127.0.0.1:9/gh/quorvane/brennet/releases/latest/download/updater.json",
              }));
    // A failed server goes to the end.
    report_host_failure(HostKind::Api, "http://127.0.0.1:9/api1/");
    EXPECT_EQ(launcher_update_endpoints().front(), "http://127.0.0.1:9/api2/vorna/dl/updater.json");
    reset_reach_for_tests();

    // The configured endpoints: the download host, the first two servers, the code host's release.
    EXPECT_EQ(updater_endpoints_from_hosts("https://dl.example/",
                                           {"https://a.example", "https://b.example", "https://c.example"},
                                           "https://code.example"),
              (std::vector<std::string>{
                  "https://dl.example/vorna/dl/updater.json", "https://a.example/vorna/dl/updater.json",
                  "https://b.example/vorna/dl/updater.json",
                  "https://code.example/quorvane/brennet/releases/latest/download/updater.json"}));
}

} // namespace
} // namespace vorna
