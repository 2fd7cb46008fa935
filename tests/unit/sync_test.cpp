// The sync engine end to end: a temporary game folder brought to manifests whose content blobs are
// served by loopback mirrors (and, for the LAN step, by a LAN file server on loopback).
#include "as_player.hpp"
#include "child_process.hpp"
#include "game_tree.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "process_ids.hpp"
#include "scoped_env.hpp"
#include "slow_peer.hpp"
#include "small_disk.hpp"
#include "random_bytes.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorna;
using vorna::test::random_bytes;
using vorna::test::ChildProcess;
using vorna::test::finished_pid;
using vorna::test::LiveProcess;
using vorna::test::LoopbackMirror;
using vorna::test::PathRule;
namespace fs = std::filesystem;

namespace {

std::string edited(std::string data, std::size_t at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        data[at + i] = static_cast<char>(~data[at + i]);
    return data;
}

std::string ascii_upper_for_test(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Writes a file, creating its folders.
void put_file(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, data).value();
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The bytes a range request asked for ("bytes=a-b").
std::uint64_t asked_bytes(const vorna::test::MirrorRequest& r) {
    std::uint64_t a = 0, b = 0;
    if (std::sscanf(r.range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &a, &b) != 2 || b < a) return 0;
    return b - a + 1;
}

struct SyncE2E : ::testing::Test {
    ScopedEnv env;
    TempDir served, game;
    LoopbackMirror mirror{served.path()};
    LoopbackMirror second{served.path()};
    std::vector<SyncProgress> reports;
    std::vector<std::string> lines;
    std::function<void(const SyncProgress&)> on_report;

    void SetUp() override {
        env.unset_proxies();
        LAN_SHARE_ENABLED = false;
    }

    StateLocation loc() const { return main_state_location(game.path()); }
    fs::path at(std::string_view rel) const { return join_relative(game.path(), rel); }

    // The maker's side: a manifest for these files, their blobs on the mirrors.
    ComponentManifest publish(std::string version, const Files& files) {
        return publish_files(mirror, std::move(version), files);
    }
    Downloader make(std::vector<std::string> bases = {}) {
        if (bases.empty()) bases = {mirror.base_url()};
        Downloader d = build_downloader(bases);
        d.log = [this](const std::string& line) { lines.push_back(line); };
        return d;
    }
    CoreResult<SyncSummary> sync(Downloader& d, const ComponentManifest& m, SyncOptions o = {}) {
        reports.clear();
        if (o.channel.empty()) o.channel = "stable";
        if (!o.lan_peers) o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
        if (o.cache_limit == 0) o.cache_limit = 1ull << 40;
        return sync_component(loc(), d, m, o, [this](const SyncProgress& p) {
            reports.push_back(p);
            if (on_report) on_report(p);
        });
    }
    CoreResult<SyncSummary> sync(const ComponentManifest& m, SyncOptions o = {}) {
        Downloader d = make();
        return sync(d, m, o);
    }
    std::string content(std::string_view rel) const { return read_file(at(rel)).value(); }
    std::size_t blob_requests(const LoopbackMirror& m) const {
        std::size_t n = 0;
        for (const auto& r : m.requests())
            n += r.path.starts_with("blobs/");
        return n;
    }
    // Everything in the game folder but the content cache: path -> content (folders as "<dir>").
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(game.path());
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), game.path()).generic_string();
            if (rel.starts_with(CACHE_DIR_NAME)) {
                it.disable_recursion_pending();
                continue;
            }
            out[rel] = it->is_directory() ? "<dir>" : read_file(it->path()).value();
        }
        return out;
    }
    void empty_game() const {
        for (const auto& e : fs::directory_iterator(game.path()))
            fs::remove_all(e.path());
    }
    bool any_temp_file() const {
        for (const auto& e : fs::recursive_directory_iterator(game.path()))
            if (e.path().string().ends_with(TEMP_SUFFIX)) return true;
        return false;
    }
};

// Made on its first use: a namespace-scope copy would be made at every start of the test program, that is
// for every test CTest runs.
const std::string& big() {
    static const std::string content = random_bytes(3 * 1024 * 1024, 42);
    return content;
}

Files version_one() {
    return {{"Vorna.exe", random_bytes(300 * 1024, 1)},
            {"data/big.sga", big()},
            {"data/readme.txt", "hello\n"},
            {"empty.txt", ""}};
}

} // namespace

TEST_F(SyncE2E, FreshInstall) {
    auto m = publish("1.0", version_one());
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    for (const auto& [path, data] : version_one())
        EXPECT_EQ(content(path), data) << path;
    std::uint64_t total = 0;
    for (const auto& f : m.files)
        total += f.size;
    EXPECT_EQ(*r, (SyncSummary{4, 0, total, 0, 0, 0}));
    State s = load_state_file(loc());
    EXPECT_EQ(s.version, "1.0");
    EXPECT_EQ(s.channel, "stable");
    ASSERT_EQ(s.files.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s.files[i].path, m.files[i].path);
        EXPECT_EQ(s.files[i].sha, to_hex(m.files[i].digest));
        auto measured = file_size_mtime(at(m.files[i].path)).value();
        EXPECT_EQ(s.files[i].size, measured.first);
        EXPECT_EQ(s.files[i].mtime, measured.second);
    }
    EXPECT_FALSE(any_temp_file());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, "done");
    EXPECT_EQ(reports.back().downloaded, total);
}

// What the sync makes in the game folder is game content, made as the player's other programs make
// files: the player's umask for owner and group (a library shared by a group takes 002), the owner
// always reading and writing, never writable by every user (also under 0000). The launcher itself
// runs with the umask 077: the player's counts, not its own.
TEST_F(SyncE2E, PlacedFilesAndFoldersFollowThePlayersUmaskNeverWorldWritable) {
    struct Restore {
        mode_t was = ::umask(0);
        ~Restore() { ::umask(was); }
    } restore;
    const struct {
        mode_t mask;
        mode_t folder, file;
    } cases[] = {
        {0000, 0775, 0664}, {0002, 0775, 0664}, {0022, 0755, 0644}, {0027, 0750, 0640},
        {0077, 0700, 0600}, {0277, 0700, 0600}, // a umask that takes the owner's own write bit: the owner
                                                // keeps it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        empty_game();
        ::umask(c.mask);
        auto m = publish(std::to_string(c.mask),
                         {{"Vorna/deep/a.txt", "a" + std::to_string(c.mask)}, {"Vorna.exe", "exe"}});
        auto r = sync(m);
        ::umask(0);
        ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
        for (const char* folder : {"Vorna", "Vorna/deep", ".vorna_launcher"})
            EXPECT_EQ(fs::status(at(folder)).permissions(), fs::perms(c.folder)) << folder;
        for (const char* file : {"Vorna/deep/a.txt", "Vorna.exe", ".vorna_launcher/state.json"})
            EXPECT_EQ(fs::status(at(file)).permissions(), fs::perms(c.file)) << file;
    }
}

TEST_F(SyncE2E, SecondSyncTrustsEverythingAndFetchesNothing) {
    auto m = publish("1.0", version_one());
    ASSERT_TRUE(sync(m).has_value());
    mirror.clear_requests();
    auto r = sync(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, SyncSummary{});
    EXPECT_TRUE(mirror.requests().empty());
    for (const auto& p : reports)
        EXPECT_NE(p.phase, "downloading");
    ASSERT_FALSE(reports.empty());
    const SyncProgress& done = reports.back();
    EXPECT_EQ(done.phase, "done");
    EXPECT_EQ(done.files_total, 0u);
    EXPECT_EQ(done.bytes_total, 0u);
    EXPECT_EQ(done.bytes_done, 0u);
}

TEST_F(SyncE2E, ProgressReportsFollowTheCadence) {
    const std::string b = random_bytes(100 * 1024, 3);
    auto m = publish("1.0", {{"a.txt", "0123456789"}, {"b.bin", b}});
    ASSERT_TRUE(sync(m).has_value());
    const std::string host = "127.0.0.1:" + std::to_string(mirror.port());
    const std::uint64_t total = 10 + b.size();
    auto P = [&](const char* phase, const char* file, std::uint64_t fd, std::uint64_t ft, std::uint64_t bd,
                 std::uint64_t bt,
                 std::uint64_t dl) { return SyncProgress{phase, file, fd, ft, bd, bt, dl, 0, 0, host}; };
    const std::vector<SyncProgress> expected = {
        P("checking", "a.txt", 0, 2, 0, total, 0),
        P("checking", "b.bin", 1, 2, 10, total, 0),
        P("downloading", "a.txt", 0, 2, 0, total, 0),
        P("downloading", "a.txt", 0, 2, 10, total, 10), // range fetched
        P("downloading", "a.txt", 0, 2, 10, total, 10), // in place
        P("downloading", "b.bin", 1, 2, 10, total, 10),
        P("downloading", "b.bin", 1, 2, total, total, total),
        P("downloading", "b.bin", 1, 2, total, total, total),
        P("done", "b.bin", 2, 2, total, total, total),
    };
    // While a range's body arrives, its bytes are reported too, as time passes (every 50 ms at most): on a
    // loaded machine b.bin's 100 KiB may take long enough. Those come in order, inside the file's bytes.
    std::uint64_t arrived = 10;
    std::erase_if(reports, [&](const SyncProgress& p) {
        const bool within =
            p.phase == "downloading" && p.file == "b.bin" && p.bytes_done > 10 && p.bytes_done < total;
        if (within) {
            EXPECT_GE(p.bytes_done, arrived);
            arrived = p.bytes_done;
        }
        return within;
    });
    // The downloaded count is the bytes received, b.bin's too while they are fetched ahead of their turn:
    // it never goes back, never passes what there is, and is whole at the end. The rest is exact.
    std::uint64_t received = 0;
    for (SyncProgress& p : reports) {
        EXPECT_GE(p.downloaded, received) << sync_progress_json(p);
        EXPECT_LE(p.downloaded, total) << sync_progress_json(p);
        if (p.phase == "downloading") {
            EXPECT_GE(p.downloaded, p.bytes_done) << sync_progress_json(p);
        }
        received = p.downloaded;
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().downloaded, total);
    auto shown = [](std::vector<SyncProgress> list) {
        std::string text;
        for (SyncProgress& p : list) {
            p.downloaded = 0;
            text += sync_progress_json(p) + "\n";
        }
        return text;
    };
    EXPECT_EQ(shown(reports), shown(expected));
    EXPECT_EQ(sync_progress_json(expected[3]),
              R"({"phase":"downloading","file":"a.txt","files_done":0,"files_total":2,"bytes_done":10,)"
              R"("bytes_total":102410,"downloaded":10,"reused":0,"from_cache":0,"mirror":")" +
                  host + R"("})");
    EXPECT_EQ(sync_summary_json(SyncSummary{1, 2, 3, 4, 5, 6}),
              R"({"updated":1,"removed":2,"downloaded":3,"reused":4,"from_cache":5,"from_lan":6})");
}

TEST_F(SyncE2E, FewChangedChunksFetchOnlyTheirRangesUnderTheMergeRule) {
    auto v1 = publish("1.0", version_one());
    ASSERT_TRUE(sync(v1).has_value());
    // Three small edits: two 300 KiB apart (merged into one range), one far away.
    const std::string big2 = edited(edited(edited(big(), 100'000, 40), 400'000, 40), 2'600'000, 40);
    Files files = version_one();
    files[1].second = big2;
    auto v2 = publish("2.0", files);
    mirror.clear_requests();

    auto plan = plan_rebuild(v2.files[1].chunks, build_chunk_index(v1.files[1].chunks));
    std::uint64_t planned = 0;
    std::vector<std::string> ranges;
    for (const auto& step : plan) {
        if (const auto* f = std::get_if<FetchStep>(&step)) {
            planned += f->end - f->start;
            ranges.push_back("bytes=" + std::to_string(f->start) + "-" + std::to_string(f->end - 1));
        }
    }
    ASSERT_EQ(ranges.size(), 2u);

    auto r = sync(v2);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(content("data/big.sga"), big2);
    EXPECT_EQ(*r, (SyncSummary{1, 0, planned, big2.size() - planned, 0, 0}));
    EXPECT_LT(planned, big2.size() / 4);
    std::vector<std::string> asked;
    for (const auto& q : mirror.requests())
        asked.push_back(q.range);
    // The plan's ranges, each asked once; in flight together, they reach the mirror in any order.
    std::sort(asked.begin(), asked.end());
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(asked, ranges);
    // The replaced content went into the cache under its digest.
    EXPECT_EQ(read_file(cache_dir(game.path()) / to_hex(v1.files[1].digest)).value(), big());
    EXPECT_EQ(load_state_file(loc()).version, "2.0");
}

TEST_F(SyncE2E, RepairHashesFilesTheStateVouchesFor) {
    auto m = publish("1.0", version_one());
    ASSERT_TRUE(sync(m).has_value());
    // Damage a file behind the state's back, keeping its size and time.
    struct stat st {};
    ASSERT_EQ(::stat(at("Vorna.exe").c_str(), &st), 0);
    std::string damaged = edited(content("Vorna.exe"), 1000, 10);
    write_file_atomic(at("Vorna.exe"), damaged).value();
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("Vorna.exe").c_str(), times, 0), 0);

    auto trusting = sync(m);
    ASSERT_TRUE(trusting.has_value());
    EXPECT_EQ(trusting->updated, 0u);
    EXPECT_EQ(content("Vorna.exe"), damaged);

    SyncOptions o;
    o.repair = true;
    auto repaired = sync(m, o);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(repaired->updated, 1u);
    EXPECT_EQ(content("Vorna.exe"), version_one()[0].second);
    EXPECT_GT(repaired->reused, 0u); // the undamaged chunks were copied
}

TEST_F(SyncE2E, UppercaseDigestInStateDoesNotVouch) {
    auto m = publish("1.0", version_one());
    ASSERT_TRUE(sync(m).has_value());
    State s = load_state_file(loc());
    for (auto& f : s.files)
        f.sha = ascii_upper_for_test(f.sha);
    ASSERT_TRUE(write_state_file(loc(), s).has_value());
    mirror.clear_requests();
    std::size_t hashed_reports = 0;
    auto r = sync(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->updated, 0u);
    EXPECT_EQ(blob_requests(mirror), 0u);
    for (const auto& p : reports)
        hashed_reports += p.phase == "checking";
    EXPECT_EQ(hashed_reports, 4u);
    EXPECT_EQ(load_state_file(loc()).files[0].sha, to_hex(m.files[0].digest));
}

TEST_F(SyncE2E, DroppedFilesMoveIntoTheCache) {
    auto v1 = publish("1.0", version_one());
    ASSERT_TRUE(sync(v1).has_value());
    Files files = version_one();
    files.erase(files.begin()); // Vorna.exe dropped
    auto v2 = publish("2.0", files);
    auto r = sync(v2);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(r->updated, 0u);
    EXPECT_FALSE(fs::exists(at("Vorna.exe")));
    EXPECT_EQ(read_file(cache_dir(game.path()) / to_hex(v1.files[0].digest)).value(),
              version_one()[0].second);
    EXPECT_EQ(load_state_file(loc()).files.size(), 3u);

    // A manifest without files empties the installation into the cache.
    auto none = publish("3.0", {});
    auto r3 = sync(none);
    ASSERT_TRUE(r3.has_value());
    EXPECT_EQ(r3->removed, 3u);
    EXPECT_FALSE(fs::exists(at("data/big.sga")));
    EXPECT_TRUE(fs::exists(cache_dir(game.path()) / to_hex(v1.files[1].digest)));
    State s = load_state_file(loc());
    EXPECT_EQ(s.version, "3.0");
    EXPECT_TRUE(s.files.empty());
}

// A dropped file the launcher cannot delete is named, and the old state stays until it is gone: it
// never lies on as nobody's file.
TEST_F(SyncE2E, ADroppedFileThatCannotBeDeletedFailsTheSyncNamingIt) {
    auto v1 = publish("1.0", {{"Old/gone.txt", "old"}, {"keep.txt", "one"}});
    ASSERT_TRUE(sync(v1).has_value());
    auto v2 = publish("2.0", {{"keep.txt", "two"}});
    test::hand_to_player(game.path());
    fs::permissions(at("Old"), fs::perms(0555));
    auto as_player_sync = [&] {
        return test::as_player([&]() -> std::string {
            auto r = sync(v2);
            return r ? "ok" : fmt_core_error(r.error());
        });
    };
    const std::string failed = as_player_sync();
    EXPECT_NE(failed.find("could not remove Old/gone.txt: Permission denied"), std::string::npos) << failed;
    EXPECT_EQ(load_state_file(loc()).version, "1.0");
    EXPECT_EQ(content("Old/gone.txt"), "old");

    fs::permissions(at("Old"), fs::perms(0755));
    mirror.clear_requests();
    EXPECT_EQ(as_player_sync(), "ok");
    EXPECT_FALSE(fs::exists(at("Old")));
    EXPECT_EQ(content("keep.txt"), "two");
    EXPECT_EQ(load_state_file(loc()).version, "2.0");
    EXPECT_EQ(blob_requests(mirror), 0u); // what the failed run placed stays placed
}

TEST_F(SyncE2E, CancelDuringCheckingChangesNothing) {
    auto v1 = publish("1.0", version_one());
    ASSERT_TRUE(sync(v1).has_value());
    Files files = version_one();
    files[1].second = edited(big(), 5000, 10);
    auto v2 = publish("2.0", files);
    const auto before = snapshot();
    const std::string state_before = read_file(state_file_path(loc())).value();

    Downloader d = make();
    on_report = [&](const SyncProgress& p) {
        if (p.phase == "checking" && p.files_done == 1) d.cancel->store(true);
    };
    SyncOptions o;
    o.repair = true; // every file is hashed, so the flag is seen inside the hashing loop as well
    auto r = sync(d, v2, o);
    EXPECT_EQ(r, std::unexpected(CoreError::cancelled()));
    EXPECT_EQ(fmt_core_error(r.error()), "Cancelled");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(read_file(state_file_path(loc())).value(), state_before);
    for (const auto& p : reports)
        EXPECT_EQ(p.phase, "checking");
}

TEST_F(SyncE2E, CancelBetweenRangesLeavesNothingHalfWritten) {
    auto v1 = publish("1.0", version_one());
    ASSERT_TRUE(sync(v1).has_value());
    Files files = version_one();
    files[1].second = edited(edited(big(), 100'000, 10), 2'600'000, 10); // two ranges
    auto v2 = publish("2.0", files);
    const auto before = snapshot();
    const std::string state_before = read_file(state_file_path(loc())).value();

    Downloader d = make();
    int ranges = 0;
    on_report = [&](const SyncProgress& p) {
        if (p.phase == "downloading" && p.downloaded > 0 && ++ranges == 1) d.cancel->store(true);
    };
    auto r = sync(d, v2);
    EXPECT_EQ(r, std::unexpected(CoreError::cancelled()));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(read_file(state_file_path(loc())).value(), state_before);
    EXPECT_FALSE(any_temp_file());
    // The first install's three non-empty files, then the new version's ranges, asked together (the
    // second is in flight beside the first), none of them twice.
    EXPECT_GE(blob_requests(mirror), 3u + 1u);
    EXPECT_LE(blob_requests(mirror), 3u + 2u);
}

TEST_F(SyncE2E, CancelInsideARangeBodyAbortsTheTransfer) {
    auto v1 = publish("1.0", version_one());
    // The blob's body stalls after 64 KiB; the cancel command comes while the mirror holds it.
    mirror.set_rule(blob_path(v1.files[1].digest), PathRule{.stall_after = 65536});
    Downloader d = make();
    std::atomic<bool> finished{false};
    std::thread canceller([&] {
        while (!finished && mirror.count(blob_path(v1.files[1].digest)) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        d.cancel->store(true);
    });
    auto r = sync(d, v1);
    finished = true;
    canceller.join();
    EXPECT_EQ(r, std::unexpected(CoreError::cancelled()));
    EXPECT_FALSE(any_temp_file());
    EXPECT_FALSE(fs::exists(at("data/big.sga")));
    EXPECT_FALSE(fs::exists(state_file_path(loc())));
    EXPECT_FALSE(d.failed[0]); // a cancelled attempt says nothing about the mirror
}

// A break mid-download keeps what arrived: the whole chunks written before the mirror closed half-way,
// or before a cancel, are kept (checked chunk by chunk when used), and the next try fetches only the
// rest; the part goes once the file is in place.
TEST_F(SyncE2E, WhatArrivedBeforeABreakIsKeptForTheNextTry) {
    const std::string data = random_bytes(4 * 1024 * 1024, 77);
    const std::uint64_t size = data.size();
    struct Case {
        const char* name;
        bool cancel; // else the mirror closes the body half-way
    };
    for (const Case c : {Case{"the mirror closes half-way, every time", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(c.name);
        empty_game();
        auto m = publish("1.0", {{"data/big.sga", data}});
        const std::string blob = blob_path(m.files[0].digest);
        const fs::path part = cache_dir(game.path()) / (to_hex(m.files[0].digest) + ".partial");
        Downloader d = make();
        std::atomic<bool> finished{false};
        std::thread canceller;
        if (c.cancel) {
            // Held after 3 MiB; cancelled once 2 MiB are on the disk.
            mirror.set_rule(blob, PathRule{.stall_after = 3 * 1024 * 1024});
            canceller = std::thread([&] {
                const fs::path temp = at("data/big.sga" + std::string(TEMP_SUFFIX));
                struct stat st {};
                while (!finished && (::stat(temp.c_str(), &st) != 0 || st.st_size < 2 * 1024 * 1024))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                d.cancel->store(true);
            });
        } else {
            // Each answer, the going on after the cut too, ends half the file short of its end.
            mirror.set_rule(blob, PathRule{.short_by = size / 2});
        }
        auto r = sync(d, m);
        finished = true;
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.cancel ? CoreError::Kind::Cancelled : CoreError::Kind::Network);
        mirror.clear_rules();
        EXPECT_FALSE(any_temp_file());
        ASSERT_TRUE(fs::exists(part));
        const std::uint64_t kept = fs::file_size(part);
        EXPECT_GE(kept, (c.cancel ? 2 * 1024 * 1024 : size / 2) - 2 * RANGE_READ_BLOCK);

        mirror.clear_requests();
        auto again = sync(m);
        ASSERT_TRUE(again.has_value()) << fmt_core_error(again.error());
        EXPECT_TRUE(content("data/big.sga") == data);
        std::uint64_t asked = 0;
        for (const auto& req : mirror.requests())
            if (req.path == blob) asked += asked_bytes(req);
        EXPECT_LE(asked, size - kept + MAX_CHUNK) << "only the rest";
        EXPECT_GE(again->reused, kept - MAX_CHUNK);
        EXPECT_FALSE(fs::exists(part));
    }
}

// A part whose bytes are not the file's (a disk that lost them) is used only as far as its chunks are
// right.
TEST_F(SyncE2E, APartIsUsedOnlyAsFarAsItsChunksAreRight) {
    const std::string data = random_bytes(1024 * 1024, 78);
    auto m = publish("1.0", {{"data/big.sga", data}});
    const fs::path part = cache_dir(game.path()) / (to_hex(m.files[0].digest) + ".partial");
    put_file(part, edited(data.substr(0, 800 * 1024), 300 * 1024, 1));
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_TRUE(content("data/big.sga") == data);
    EXPECT_LT(r->reused, 300u * 1024);
    EXPECT_GT(r->reused, 0u);
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(SyncE2E, FailoverToTheSecondMirror) {
    struct Case {
        const char* name;
        PathRule rule;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"503", PathRule{.status = 503}, "status code 503"},
        {"short body", PathRule{.short_by = 1000}, ""},
        {"200 without range", PathRule{.ignore_range = true}, "no range support (HTTP 200)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const StateLocation where = main_state_location(folder.path());
        auto m = publish("1.0", version_one());
        mirror.clear_rules();
        mirror.set_rule(blob_path(m.files[1].digest), c.rule);
        lines.clear();
        Downloader d = make({mirror.base_url(), second.base_url()});
        SyncOptions o;
        o.channel = "stable";
        o.cache_limit = 1ull << 40;
        o.lan_peers = [] { return std::vector<Ipv4Endpoint>{}; };
        auto r = sync_component(where, d, m, o, {});
        ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
        EXPECT_EQ(read_file(folder.path() / "data" / "big.sga").value(), big());
        EXPECT_TRUE(d.failed[0]);
        EXPECT_EQ(d.preferred, 1u);
        const std::string fail_line = "fail\t127.0.0.1:" + std::to_string(mirror.port()) + "\t";
        bool seen = false;
        for (const auto& l : lines)
            seen = seen || (l.starts_with(fail_line) && l.find(c.error_part) != std::string::npos);
        EXPECT_TRUE(seen);
    }
}

// Requests side by side: one that began on the first mirror before that mirror failed another request
// and succeeds afterwards does not clear the failure, nor bring the rotation back to it; the flags end as
// they would in the turns' order.
TEST_F(SyncE2E, ARequestUnderWayDoesNotClearAFailureToldAfterItBegan) {
    auto m = publish("1.0", version_one());
    std::mutex lock;
    std::condition_variable changed;
    bool readme_asked = false, big_failed = false;
    auto wait_for = [&](const bool& flag) {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::seconds(20), [&] { return flag; });
    };
    PathRule busy{.status = 503};
    busy.before_head = [&] { EXPECT_TRUE(wait_for(readme_asked)) << "the readme was not asked beside big.sga"; };
    mirror.set_rule(blob_path(m.files[1].digest), busy);
    PathRule held;
    held.before_head = [&] {
        {
            std::lock_guard g(lock);
            readme_asked = true;
        }
        changed.notify_all();
        EXPECT_TRUE(wait_for(big_failed));
    };
    held.times = 1;
    mirror.set_rule(blob_path(m.files[2].digest), held);
    Downloader d = make({mirror.base_url(), second.base_url()});
    const std::string fail_line = "fail\t127.0.0.1:" + std::to_string(mirror.port()) + "\t";
    d.log = [&](const std::string& line) {
        lines.push_back(line);
        if (!line.starts_with(fail_line)) return;
        {
            std::lock_guard g(lock);
            big_failed = true;
        }
        changed.notify_all();
    };
    auto r = sync(d, m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    for (const auto& [path, data] : version_one())
        EXPECT_EQ(content(path), data) << path;
    EXPECT_TRUE(d.failed[0]);
    EXPECT_FALSE(d.failed[1]);
    EXPECT_EQ(d.preferred, 1u);
}

TEST_F(SyncE2E, ChecksumMismatchAfterDownload) {
    auto m = publish("1.0", version_one());
    // The mirror's blob has the right length but other bytes.
    mirror.put(blob_path(m.files[1].digest), edited(big(), 10, 1));
    auto r = sync(m);
    ASSERT_FALSE(r.has_value());
    // Named with the mirror its bytes came from.
    const std::string text =
        "data/big.sga: checksum mismatch after download from 127.0.0.1:" + std::to_string(mirror.port());
    EXPECT_EQ(r.error(), CoreError::other(text));
    EXPECT_EQ(fmt_core_error(r.error()), text);
    EXPECT_FALSE(any_temp_file());
    EXPECT_FALSE(fs::exists(at("data/big.sga")));
    EXPECT_FALSE(fs::exists(state_file_path(loc())));
}

// A folder where the manifest puts a file (the player's "Replays/" and a version that lists a file
// "Replays") is never moved aside or replaced: the sync fails naming it before it places anything.
TEST_F(SyncE2E, AFolderWhereAFileMustGoFailsBeforeAnythingIsPlaced) {
    auto m = publish("1.0", version_one());
    put_file(at("data/big.sga/replay-1.rec"), "the player's replay");
    const auto before = snapshot();
    auto r = sync(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()), "Disk: data/big.sga: a folder stands where this file must go");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(blob_requests(mirror), 0u);
}

// On Linux a file that another program holds open can still be renamed over, so a failed rename is made
// real another way: once the check is done, a folder comes into the target's place (and into its old
// copy's). The folder is never renamed; the failure names the file, without the hint about the game,
// which no folder in the way comes from. From the cache or the LAN, the temporary stays.
TEST_F(SyncE2E, ATargetThatCannotBeReplacedFailsAndNoFolderIsMoved) {
    struct Case {
        const char* name;
        bool from_cache;
    };
    for (const Case c : {Case{"from the mirrors", false}, Case{"from the cache", true}}) {
        SCOPED_TRACE(c.name);
        empty_game();
        const std::string exe = version_one()[0].second;
        auto m = publish("1.0", {{"Vorna.exe", exe}});
        if (c.from_cache) put_file(cache_dir(game.path()) / to_hex(m.files[0].digest), exe);
        on_report = [&](const SyncProgress& p) {
            if (p.phase != "downloading" || fs::exists(at("Vorna.exe"))) return;
            fs::create_directories(at("Vorna.exe/held"));
            fs::create_directories(at("Vorna.exe.old/held"));
        };
        auto r = sync(m);
        on_report = nullptr;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(fmt_core_error(r.error()),
                  c.from_cache ? "Disk: Is a directory" : "Disk: Vorna.exe: Is a directory");
        EXPECT_TRUE(fs::is_directory(at("Vorna.exe/held")));
        EXPECT_TRUE(fs::is_directory(at("Vorna.exe.old/held")));
        EXPECT_EQ(fs::exists(at("Vorna.exe.vornaupd")), c.from_cache);
        EXPECT_FALSE(fs::exists(state_file_path(loc())));
    }
}

// A file that no installed state placed is the player's or the game's: replaced only once a copy of
// it is kept. A cache folder that is a link takes no copy (nothing is stored behind a link).
TEST_F(SyncE2E, AFileOfOthersIsReplacedOnlyOnceACopyIsKept) {
    auto m = publish("1.0", version_one());
    put_file(at("data/readme.txt"), "the player's notes");
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), cache_dir(game.path()));
    auto r = sync(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()),
              "Disk: data/readme.txt: no copy of the file there could be kept, so it was not replaced");
    EXPECT_EQ(content("data/readme.txt"), "the player's notes");
    EXPECT_FALSE(any_temp_file());
    // With a cache of its own the copy is kept, and the file replaced.
    fs::remove(cache_dir(game.path()));
    ASSERT_TRUE(sync(m).has_value());
    EXPECT_EQ(content("data/readme.txt"), "hello\n");
    EXPECT_EQ(read_file(cache_dir(game.path()) / sha256_hex("the player's notes")).value(),
              "the player's notes");
}

// Paths that the system takes only piece by piece (a relative path of over 4 KiB), and a name of 250
// bytes, whose temporary would not fit with the usual suffix: installed once, then trusted.
TEST_F(SyncE2E, LongPathsInstallOnceAndAreTrustedAfter) {
    std::string deep;
    while (deep.size() < 4200)
        deep += std::string(200, 'd') + "/";
    deep += "file.bin";
    const std::string long_name = "data/" + std::string(250, 'n');
    auto m = publish("1.0", {{deep, "deep content"}, {long_name, random_bytes(300 * 1024, 7)}});
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(r->updated, 2u);
    mirror.clear_requests();
    for (const bool repair : {false, true}) {
        SyncOptions o;
        o.repair = repair;
        auto again = sync(m, o);
        ASSERT_TRUE(again.has_value()) << fmt_core_error(again.error());
        EXPECT_EQ(again->updated, 0u) << (repair ? "repair" : "update");
    }
    EXPECT_EQ(blob_requests(mirror), 0u);
    // A changed long-named file is fetched again, through a temporary that fits.
    ASSERT_TRUE(fs::remove(at(long_name)));
    auto fetched = sync(m);
    ASSERT_TRUE(fetched.has_value()) << fmt_core_error(fetched.error());
    EXPECT_EQ(fetched->updated, 1u);
}

TEST_F(SyncE2E, ContentCacheComesFirstAndABadEntryIsDropped) {
    auto m = publish("1.0", version_one());
    const fs::path good = cache_dir(game.path()) / to_hex(m.files[0].digest);
    const fs::path bad = cache_dir(game.path()) / to_hex(m.files[1].digest);
    put_file(good, version_one()[0].second);
    put_file(bad, "not the content");
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(r->from_cache, version_one()[0].second.size());
    EXPECT_EQ(mirror.count(blob_path(m.files[0].digest)), 0u);
    EXPECT_EQ(mirror.count(blob_path(m.files[1].digest)), 1u);
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_EQ(content("data/big.sga"), big());
}

namespace {
// Another launcher on the network, serving these contents from its cache.
struct LanNeighbour {
    TempDir folder;
    std::unique_ptr<LanSharing> sharing;
    explicit LanNeighbour(const std::vector<const std::string*>& contents) {
        for (const auto* data : contents)
            put_file(cache_dir(folder.path()) / sha256_hex(*data), *data);
        sharing = start_lan_sharing(
            {Ipv4Endpoint{0x7f000001, 0}, Ipv4Endpoint{0x7f000001, 0}}, [this](std::string_view digest) {
                return lan_lookup_in_game_folder(folder.path(), digest,
                                                 [] { return std::vector<LanInstalledFile>{}; });
            });
    }
    Ipv4Endpoint tcp() const { return sharing->tcp_endpoint().value(); }
};
} // namespace

TEST_F(SyncE2E, LanPeersServeFilesFromTheMinimumSizeOn) {
    LAN_SHARE_ENABLED = true;
    const std::string at_min = random_bytes(LAN_MIN_SIZE, 7), below = random_bytes(LAN_MIN_SIZE - 1, 8);
    auto m = publish("1.0", {{"at_min.bin", at_min}, {"below.bin", below}});
    LanNeighbour peer({&at_min, &below});
    const Ipv4Endpoint tcp = peer.tcp();
    SyncOptions o;
    o.lan_peers = [tcp] { return std::vector<Ipv4Endpoint>{tcp}; };
    auto r = sync(m, o);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(r->from_lan, at_min.size());
    EXPECT_EQ(r->downloaded, below.size());
    EXPECT_EQ(mirror.count(blob_path(m.files[0].digest)), 0u);
    EXPECT_EQ(mirror.count(blob_path(m.files[1].digest)), 1u);
    EXPECT_EQ(content("at_min.bin"), at_min);
    EXPECT_EQ(content("below.bin"), below);
}

TEST_F(SyncE2E, ALanFetchReportsItsBytesAsTheyArrive) {
    LAN_SHARE_ENABLED = true;
    auto m = publish("1.0", {{"data/big.sga", big()}});
    LanNeighbour peer({&big()});
    SyncOptions o;
    o.lan_peers = [tcp = peer.tcp()] { return std::vector<Ipv4Endpoint>{tcp}; };
    auto r = sync(m, o);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(r->from_lan, big().size());
    // The body comes in reads of at most 1 MiB: the 3 MiB file is reported on its way, not only at its end.
    std::size_t midway = 0;
    for (const auto& p : reports)
        midway += p.phase == "downloading" && p.file == "data/big.sga" && p.bytes_done > 0 &&
                  p.bytes_done < big().size();
    EXPECT_GE(midway, 2u);
}

TEST_F(SyncE2E, ProgressMovesWhileOneLargeFileArrives) {
    // One 3 MiB file over a line of 768 KiB a second (about four seconds): the reports carry the bytes as
    // they arrive, at least twice a second of the line's time, not only when the file is whole.
    constexpr std::uint64_t RATE = 768 * 1024;
    auto m = publish("1.0", {{"data/core.sga", big()}});
    mirror.set_rule(blob_path(m.files[0].digest),
                    PathRule{.bytes_per_second = RATE, .block_size = 16 * 1024});
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    std::vector<std::uint64_t> seen;
    for (const auto& p : reports)
        if (p.phase == "downloading") seen.push_back(p.downloaded);
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen.back(), big().size());
    std::uint64_t widest = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        ASSERT_GE(seen[i], seen[i - 1]);
        widest = std::max(widest, seen[i] - seen[i - 1]);
    }
    EXPECT_LE(widest, RATE / 2 + 16 * 1024);
}

TEST_F(SyncE2E, AFullDiskEndsTheSyncAtOnceWithADiskErrorWhateverTheSource) {
    // The game folder on a small disk, the 3 MiB file to fetch from two mirrors or a LAN peer. The write
    // that fails ends the sync with a Disk error that names the file and the space it needs; no other
    // mirror is asked, no mirror or peer is blamed, and no temporary is left.
    struct Case {
        const char* source;
        std::size_t first_mirror_asked;
    } cases[] = {{"mirrors", 1}, {"a LAN peer", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        vorna::test::SmallDisk disk(game.path(), 2u << 20);
        if (!disk.mounted())
            GTEST_SKIP() << "no small disk can be mounted here: " << system_error_text(disk.error());
        mirror.clear_requests();
        second.clear_requests();
        lines.clear();
        auto m = publish("1.0", {{"data/core.sga", big()}});
        SyncOptions o;
        std::unique_ptr<LanNeighbour> peer;
        LAN_SHARE_ENABLED = std::string_view(c.source) == "a LAN peer";
        if (LAN_SHARE_ENABLED) {
            peer = std::make_unique<LanNeighbour>(std::vector<const std::string*>{&big()});
            o.lan_peers = [tcp = peer->tcp()] { return std::vector<Ipv4Endpoint>{tcp}; };
        }
        Downloader d = make({mirror.base_url(), second.base_url()});
        auto r = sync(d, m, o);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), CoreError::disk("data/core.sga: " + system_error_text(ENOSPC) +
                                             " (3.15 MB of free space is needed for it)"));
        EXPECT_EQ(blob_requests(mirror), c.first_mirror_asked);
        EXPECT_EQ(blob_requests(second), 0u);
        for (const std::string& line : lines)
            EXPECT_FALSE(line.starts_with("fail")) << line;
        EXPECT_EQ(d.failed, (std::vector<bool>{false, false}));
        EXPECT_FALSE(fs::exists(at("data/core.sga.vornaupd")));
        EXPECT_FALSE(fs::exists(at("data/core.sga")));
    }
    LAN_SHARE_ENABLED = false;
}

TEST_F(SyncE2E, OnAFullDiskACachedCopyTakesTheFilesPlaceInsteadOfACopy) {
    // 3 MiB in the cache of a 4 MiB disk: no room for a copy, and no reason to fetch the file again. The
    // blob itself goes into place (a failed copy says nothing against it); the mirrors are not asked.
    vorna::test::SmallDisk disk(game.path(), 4u << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small disk can be mounted here: " << system_error_text(disk.error());
    auto m = publish("1.0", {{"data/core.sga", big()}});
    const fs::path blob = cache_dir(game.path()) / sha256_hex(big());
    put_file(blob, big());
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(r->from_cache, big().size());
    EXPECT_EQ(blob_requests(mirror), 0u);
    EXPECT_EQ(content("data/core.sga"), big());
    EXPECT_FALSE(fs::exists(blob));
}

namespace {
// Short bounds for a peer fetch; the per-read time-out stays the launcher's 15 s.
LanLimits short_lan_limits() {
    LanLimits l;
    l.fetch.head = std::chrono::milliseconds(500);
    l.fetch.body_floor = 64 * 1024;
    l.fetch.body_window = std::chrono::milliseconds(500);
    return l;
}
} // namespace

TEST_F(SyncE2E, ASlowOrSilentLanPeerCostsItsBoundOnceAndTheMirrorsServe) {
    LAN_SHARE_ENABLED = true;
    Files files;
    for (int i = 0; i < 3; ++i)
        files.push_back({"data/part" + std::to_string(i) + ".sga", random_bytes(1 << 20, 60 + i)});
    auto m = publish("1.0", files);
    const std::string body_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(1 << 20) + "\r\n\r\n" + std::string(1000, 'x');
    struct Case {
        const char* name;
        std::string head, drip;
    };
    const Case cases[] = {
        {"head sent a header byte at a time", "HTTP/1.1 200 OK\r\n", "X-Slow: y\r\n"},
        {"body sent a byte at a time", body_head, "x"},
        {"silent after the connect", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorna::test::SlowPeer slow(c.head, c.drip, std::chrono::milliseconds(50));
        TempDir folder;
        LanSession lan;
        lan.peers = [&] { return std::vector<Ipv4Endpoint>{slow.at}; };
        lan.limits = short_lan_limits();
        SyncOptions o;
        o.channel = "stable";
        o.cache_limit = 1ull << 40;
        o.lan = &lan;
        Downloader d = make();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = sync_component(main_state_location(folder.path()), d, m, o, {});
        ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
        // A few of the short bounds at most; before they existed, days.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 30.0);
        EXPECT_EQ(r->from_lan, 0u);
        for (const auto& [path, data] : files)
            EXPECT_EQ(read_file(folder.path() / path).value(), data) << path;
        EXPECT_EQ(slow.stop_and_count(), 1); // once for the three files
    }
}

TEST_F(SyncE2E, CancelAmongSilentLanPeersTakesEffectAtOnce) {
    LAN_SHARE_ENABLED = true;
    auto m = publish("1.0", version_one());
    vorna::test::SilentPeers silent(6);
    // Every bound a minute long: only the cancel flag can end the wait soon.
    LanSession lan;
    lan.peers = [&] { return silent.at; };
    lan.limits.fetch.connect = std::chrono::minutes(1);
    lan.limits.fetch.read = std::chrono::minutes(1);
    lan.limits.fetch.head = std::chrono::minutes(1);
    lan.limits.budget = std::chrono::minutes(10);
    SyncOptions o;
    o.lan = &lan;
    Downloader d = make();
    auto run = std::async(std::launch::async, [&] { return sync(d, m, o); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (silent[0].accepted() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    d.cancel->store(true);
    ASSERT_GT(silent[0].accepted(), 0);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.get(), std::unexpected(CoreError::cancelled()));
    EXPECT_FALSE(any_temp_file());
}

TEST_F(SyncE2E, AdoptsAnInstallationMadeWithoutTheLauncher) {
    auto m = publish("1.0", version_one());
    for (const auto& [path, data] : version_one()) {
        fs::create_directories(at(path).parent_path());
        write_file_atomic(at(path), data).value();
    }
    mirror.clear_requests();
    auto r = sync(m);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, SyncSummary{});
    EXPECT_TRUE(mirror.requests().empty());
    State s = load_state_file(loc());
    EXPECT_EQ(s.version, "1.0");
    EXPECT_EQ(s.files.size(), 4u);
}

TEST_F(SyncE2E, AdoptionRules) {
    // Large files are described without content: adoption never reads them.
    auto big = [](std::string path, std::uint64_t size) {
        ManifestFile f;
        f.path = std::move(path);
        f.size = size;
        f.digest = sha256("not read");
        return f;
    };
    auto sparse = [&](std::string_view rel, std::uint64_t size) {
        fs::create_directories(at(rel).parent_path());
        std::ofstream(at(rel)).close();
        fs::resize_file(at(rel), size);
    };
    const std::uint64_t MiB = 1024 * 1024;
    const std::string small = "small file";

    ComponentManifest m;
    m.version = "1.0";
    m.files = {big("missing5.bin", 5 * MiB), big("nine.bin", 9 * MiB), manifest_file_for("small.txt", small),
               manifest_file_for("wrong.txt", "expected")};
    sparse("nine.bin", 9 * MiB);
    write_file_atomic(at("small.txt"), small).value();
    write_file_atomic(at("wrong.txt"), "other!!!").value();
    ASSERT_TRUE(adopt_existing_install(loc(), m, "beta"));
    State s = load_state_file(loc());
    EXPECT_EQ(s.channel, "beta");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].path, "nine.bin"); // accepted on its size alone
    EXPECT_EQ(s.files[0].sha, to_hex(m.files[1].digest));
    EXPECT_EQ(s.files[1].path, "small.txt");
    // A state that lists files already stops adoption.
    EXPECT_FALSE(adopt_existing_install(loc(), m, "beta"));

    // A missing or differently sized large file stops it without writing anything.
    fs::remove(state_file_path(loc()));
    fs::resize_file(at("nine.bin"), 9 * MiB + 1);
    EXPECT_FALSE(adopt_existing_install(loc(), m, "beta"));
    EXPECT_FALSE(fs::exists(state_file_path(loc())));
    fs::remove(at("nine.bin"));
    EXPECT_FALSE(adopt_existing_install(loc(), m, "beta"));
    EXPECT_FALSE(fs::exists(state_file_path(loc())));

    ComponentManifest empty;
    empty.version = "1.0";
    EXPECT_FALSE(adopt_existing_install(loc(), empty, "beta"));
}

TEST_F(SyncE2E, RepairSkipsAdoption) {
    auto m = publish("1.0", {{"a.txt", "aaa"}});
    write_file_atomic(at("a.txt"), "aaa").value();
    SyncOptions o;
    o.repair = true;
    reports.clear();
    auto r = sync(m, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->updated, 0u); // hashed and found current, not adopted first
    EXPECT_EQ(load_state_file(loc()).files.size(), 1u);
}

TEST_F(SyncE2E, UnsafeManifestPathTouchesNothing) {
    ComponentManifest m;
    m.version = "1.0";
    m.files = {manifest_file_for("../outside.txt", "x")};
    auto r = sync(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CoreError::Kind::Other);
    EXPECT_FALSE(fs::exists(game.path().parent_path() / "outside.txt"));
}

// A manifest built without the reader gets the same refusal, before any of its paths touches the disk.
TEST_F(SyncE2E, AManifestListingAPathTwiceTouchesNothing) {
    auto m = publish("2.0", {{"Vorna/dup.txt", "one"}, {"Vorna/dup.txt", "two"}});
    auto r = sync(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()), "manifest lists Vorna/dup.txt twice");
    EXPECT_FALSE(fs::exists(at("Vorna")));
    EXPECT_EQ(blob_requests(mirror), 0u);
}

TEST_F(SyncE2E, WrongBytesOfAFailedAttemptDoNotFailTheCheck) {
    // The first mirror sends other bytes and breaks off; the second sends the right ones over them.
    // The file is hashed as it is written: the hash goes back to the range's start for the second
    // attempt, so the wrong bytes do not count.
    auto m = publish("1.0", {{"data/big.sga", big()}});
    PathRule wrong;
    wrong.body = random_bytes(big().size(), 99);
    wrong.short_by = 1000;
    mirror.set_rule(blob_path(m.files[0].digest), wrong);
    Downloader d = make({mirror.base_url(), second.base_url()});
    auto r = sync(d, m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(content("data/big.sga"), big());
    EXPECT_TRUE(d.failed[0]);
    EXPECT_GT(r->downloaded, big().size()); // the failed attempt's bytes count too
}

// ---- syncs that do not finish ------------------------------------------------------------------------

namespace {

// Every blob of the content cache holds the content its name is the digest of.
void expect_honest_cache(const fs::path& game) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir(game), ec)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name.size() != 64) continue;
        EXPECT_EQ(sha256_hex(read_file(e.path()).value()), name) << "a blob under another content's name";
    }
}

} // namespace

// A first install of 2.0 fails after it placed 2.0's large file; 1.0 holds a file of the same size:
// the switch to 1.0 does not take the placed file for 1.0's on its size.
TEST_F(SyncE2E, AFileAFailedSyncPlacedIsNotAdoptedOnItsSize) {
    const std::size_t size = ADOPT_SIZE_ONLY + 1024 * 1024;
    const std::string two = random_bytes(size, 20), one = random_bytes(size, 10);
    auto v2 = publish("2.0", {{"data/huge.bin", two}, {"z.txt", "last of 2.0"}});
    mirror.set_rule(blob_path(v2.files[1].digest), PathRule{.status = 503});
    ASSERT_FALSE(sync(v2).has_value());
    ASSERT_EQ(content("data/huge.bin"), two);
    mirror.clear_rules();

    auto v1 = publish("1.0", {{"data/huge.bin", one}, {"z.txt", "last of 1.0"}});
    auto r = sync(v1);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_TRUE(content("data/huge.bin") == one) << "2.0's file vouched for as 1.0's";
    EXPECT_EQ(r->updated, 2u);
    const State s = load_state_file(loc());
    EXPECT_EQ(s.version, "1.0");
    for (const StateFile& f : s.files)
        EXPECT_FALSE(f.unverified) << f.path;
    EXPECT_FALSE(fs::exists(journal_file_path(loc())));
    // A plain update afterwards finds everything in order.
    mirror.clear_requests();
    EXPECT_EQ(sync(v1).value(), SyncSummary{});
    EXPECT_EQ(blob_requests(mirror), 0u);
}

// A state entry the launcher did not hash from the file's bytes (a large file adopted on its size, a
// launch configuration it edited) does not vouch for the shipped content: the next sync hashes the
// file before it trusts it, and content enters the cache only under the digest of its bytes. A file
// the launcher edited is its own while it holds the edit's bytes: nothing is fetched for it, also in a
// repair; one that somebody changed since is fetched again.
TEST_F(SyncE2E, AnUnverifiedEntryIsHashedBeforeItIsTrustedOrCached) {
    const std::size_t size = ADOPT_SIZE_ONLY + 4096;
    const std::string right = random_bytes(size, 1);
    const std::string shipped = "InjectedFiles=\r\n", edit = "InjectedFiles=Hud.dll\r\n";
    struct Case {
        const char* name;
        std::string path;
        std::function<void(SyncE2E&, const ComponentManifest&)> install;
        bool repair;
        std::string after; // the file's bytes after the sync
        bool flagged;      // the entry stays the launcher's edit
    };
    auto edited_by_launcher = [&](SyncE2E& t, const ComponentManifest& v1) {
        ASSERT_TRUE(t.sync(v1).has_value());
        write_file_atomic(t.at("Vorna.launchconfig"), edit).value();
        refresh_state_entry(t.loc(), "Vorna.launchconfig");
    };
    const std::vector<Case> cases = {
        {"edited by the launcher", "Vorna.launchconfig", edited_by_launcher, false, edit, true},
        {"edited by the launcher, repair", "Vorna.launchconfig", edited_by_launcher, true, edit, true},
        {"edited by the launcher, then by somebody else", "Vorna.launchconfig",
         [&](SyncE2E& t, const ComponentManifest& v1) {
             edited_by_launcher(t, v1);
             write_file_atomic(t.at("Vorna.launchconfig"), "InjectedFiles=Other.dll\r\n").value();
         },
         false, shipped, false},
        {"adopted on its size, other bytes", "data/huge.bin",
         [&](SyncE2E& t, const ComponentManifest& v1) {
             put_file(t.at("data/huge.bin"), random_bytes(size, 33)); // the player's copy
             put_file(t.at("Vorna.launchconfig"), shipped);
             ASSERT_TRUE(adopt_existing_install(t.loc(), v1, "stable"));
         },
         false, right, false},
        {"adopted on its size, the right bytes", "data/huge.bin",
         [&](SyncE2E& t, const ComponentManifest& v1) {
             put_file(t.at("data/huge.bin"), right);
             put_file(t.at("Vorna.launchconfig"), shipped);
             ASSERT_TRUE(adopt_existing_install(t.loc(), v1, "stable"));
         },
         false, right, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_game(); // each case in a game folder of its own
        auto v1 = publish("1.0", {{"Vorna.launchconfig", shipped}, {"data/huge.bin", right}});
        c.install(*this, v1);
        const std::string before = content(c.path);
        auto flagged = [&] {
            const State state = load_state_file(loc());
            for (const StateFile& f : state.files)
                if (f.path == c.path) return f.unverified;
            return false;
        };
        // The state has the file and says that its digest is not the content's.
        EXPECT_TRUE(flagged());
        mirror.clear_requests();
        SyncOptions o;
        o.repair = c.repair;
        ASSERT_TRUE(sync(v1, o).has_value());
        const bool fetched = before != c.after;
        EXPECT_EQ(blob_requests(mirror), fetched ? 1u : 0u);
        EXPECT_TRUE(content(c.path) == c.after);
        EXPECT_EQ(flagged(), c.flagged);
        expect_honest_cache(game.path());
        if (fetched) {
            EXPECT_TRUE(fs::exists(cache_dir(game.path()) / sha256_hex(before)));
        }
        // And the sync after it has nothing to fetch.
        mirror.clear_requests();
        ASSERT_TRUE(sync(v1, o).has_value());
        EXPECT_EQ(blob_requests(mirror), 0u);
    }
}

namespace {

// What comes after a sync that did not finish, with 1.0 installed before it: the switch back to 1.0, a
// repair of 1.0, or the clean-up.
struct FollowUp {
    const char* name;
    std::function<void(SyncE2E&, const ComponentManifest& v1)> then;
};

std::vector<FollowUp> follow_ups() {
    return {
        {"switch back",
         [](SyncE2E& t, const ComponentManifest& v1) {
             auto r = t.sync(v1);
             ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
         }},
        {"repair",
         [](SyncE2E& t, const ComponentManifest& v1) {
             SyncOptions o;
             o.repair = true;
             auto r = t.sync(v1, o);
             ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
         }},
        {"clean-up",
         [](SyncE2E& t, const ComponentManifest&) {
             (void)clean_junk(t.game.path(), build_keep_set(t.game.path(), {}), 1700000000, nullptr);
         }},
    };
}

} // namespace

// A switch to 2.0 fails on its last new file; what it placed goes with the switch back, a repair, or a
// clean-up.
TEST_F(SyncE2E, AFailedSwitchLeavesNothingOfItsVersion) {
    const Files one = {{"Vorna.module", "module 1"}, {"data/a.txt", "a"}};
    const Files two = {{"Vorna.module", "module 2"},
                       {"data/a.txt", "a"},
                       {"data/new/one.txt", "new in 2.0"},
                       {"data/new/two.bin", random_bytes(300 * 1024, 5)},
                       {"zz-last.txt", "the last of 2.0"}};
    for (const FollowUp& c : follow_ups()) {
        SCOPED_TRACE(c.name);
        empty_game();
        auto v1 = publish("1.0", one);
        ASSERT_TRUE(sync(v1).has_value());
        auto v2 = publish("2.0", two);
        mirror.set_rule(blob_path(v2.files.back().digest), PathRule{.status = 503});
        ASSERT_FALSE(sync(v2).has_value());
        mirror.clear_rules();
        ASSERT_TRUE(fs::exists(at("data/new/two.bin")));

        c.then(*this, v1);
        EXPECT_FALSE(fs::exists(at("data/new/one.txt")));
        EXPECT_FALSE(fs::exists(at("data/new/two.bin")));
        if (std::string_view(c.name) != "clean-up") {
            EXPECT_EQ(content("Vorna.module"), "module 1");
            EXPECT_FALSE(fs::exists(journal_file_path(loc())));
        }
        // What went is kept in the cache, for a switch to 2.0 again.
        EXPECT_TRUE(fs::exists(cache_dir(game.path()) / sha256_hex(two[3].second)));
        expect_honest_cache(game.path());
    }
}

// A file of the player's at a path that the failed sync was about to fill, and not the content it
// would have put there, stays.
TEST_F(SyncE2E, WhatAFailedSyncDidNotPlaceStays) {
    auto v1 = publish("1.0", {{"a.txt", "a"}});
    ASSERT_TRUE(sync(v1).has_value());
    put_file(at("mine.txt"), "the player's own");
    auto v2 = publish("2.0", {{"a.txt", "a"}, {"mine.txt", "2.0's"}, {"zz.txt", "last"}});
    mirror.set_rule(blob_path(v2.files[1].digest), PathRule{.status = 503});
    ASSERT_FALSE(sync(v2).has_value());
    mirror.clear_rules();
    ASSERT_TRUE(sync(v1).has_value());
    EXPECT_EQ(content("mine.txt"), "the player's own");
}

// The journal names each file before it lands, with the content it receives; it goes with the new
// state.
TEST_F(SyncE2E, TheJournalComesBeforeTheFiles) {
    auto m = publish("1.0", {{"a.txt", "aaa"}, {"b/c.bin", random_bytes(70000, 3)}});
    std::optional<SyncJournal> seen;
    bool landed_before = false;
    on_report = [&](const SyncProgress& p) {
        if (p.phase == "downloading" && !seen) {
            seen = load_sync_journal(loc());
            landed_before = fs::exists(at("a.txt"));
        }
    };
    ASSERT_TRUE(sync(m).has_value());
    ASSERT_TRUE(seen);
    EXPECT_FALSE(landed_before);
    EXPECT_EQ(seen->pid, current_process_id());
    EXPECT_EQ(seen->files, (std::vector<JournalFile>{{"a.txt", to_hex(m.files[0].digest)},
                                                     {"b/c.bin", to_hex(m.files[1].digest)}}));
    EXPECT_FALSE(fs::exists(journal_file_path(loc())));
}

// ---- syncs killed part-way (a child process) ---------------------------------------------------------

namespace {

void wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the condition never came";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

struct KilledSync : SyncE2E {
    // A manifest as the mirrors serve it (signed), for a sync in another process.
    ComponentManifest publish_signed(std::string version, const Files& files) {
        ComponentManifest m = publish(version, files);
        const std::string bytes = serialize_manifest(m);
        mirror.put(version + ".manifest", bytes);
        mirror.put(version + ".manifest.sig", sign_manifest(bytes));
        return m;
    }
    // The mod's sync to `version` in a child process, killed once the mirror holds the request for
    // `stalled` (a body it stops sending after 64 KiB) and `also` holds (the sync asks for files ahead of
    // their turn: the request says nothing of the files before it).
    void killed_while_fetching(const std::string& version, const std::string& stalled,
                               const std::function<bool()>& also = {}) {
        mirror.set_rule(stalled, PathRule{.stall_after = 65536});
        mirror.clear_requests();
        ChildProcess child(VORNA_SYNC_PROBE, {"sync", game.path().string(), mirror.base_url(), version});
        ASSERT_TRUE(child.started());
        wait_until([&] { return mirror.count(stalled) > 0 && (!also || also()); });
        child.kill_hard();
        mirror.clear_rules();
    }
};

// Killed while it rebuilt a file from the mirrors: its temporary goes with the next sync (a switch
// back, a repair) or the clean-up.
TEST_F(KilledSync, TheRebuildsTemporaryDoesNotStayForGood) {
    for (const FollowUp& c : follow_ups()) {
        SCOPED_TRACE(c.name);
        empty_game();
        auto v1 = publish_signed("1.0", {{"a.txt", "a"}, {"data/big.bin", big()}});
        ASSERT_TRUE(sync(v1).has_value());
        auto v2 = publish_signed("2.0", {{"a.txt", "a"}, {"data/big.bin", random_bytes(big().size(), 77)}});
        killed_while_fetching("2.0", blob_path(v2.files[1].digest));
        const fs::path temp = at("data/big.bin" + std::string(TEMP_SUFFIX));
        ASSERT_TRUE(fs::exists(temp));
        c.then(*this, v1);
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(content("data/big.bin"), big());
    }
}

// Killed while it fetched a large file: what it had written of it is kept as that file's part, and the
// launcher started again fetches only the rest.
TEST_F(KilledSync, WhatArrivedBeforeTheKillIsNotFetchedAgain) {
    auto v1 = publish_signed("1.0", {{"a.txt", "a"}, {"data/big.bin", big()}});
    const std::string blob = blob_path(v1.files[1].digest);
    mirror.set_rule(blob, PathRule{.stall_after = 2 * 1024 * 1024});
    {
        ChildProcess child(VORNA_SYNC_PROBE, {"sync", game.path().string(), mirror.base_url(), "1.0"});
        ASSERT_TRUE(child.started());
        const fs::path temp = at("data/big.bin" + std::string(TEMP_SUFFIX));
        struct stat st {};
        wait_until([&] { return ::stat(temp.c_str(), &st) == 0 && st.st_size >= 1024 * 1024; });
        child.kill_hard();
    }
    mirror.clear_rules();
    mirror.clear_requests();
    auto hold = GameHold::take(game.path());
    ASSERT_TRUE(hold) << hold.error();
    auto r = sync(v1);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_TRUE(content("data/big.bin") == big());
    std::uint64_t asked = 0;
    for (const auto& req : mirror.requests())
        if (req.path == blob) asked += asked_bytes(req);
    EXPECT_LE(asked, big().size() - 1024 * 1024 + MAX_CHUNK);
    EXPECT_FALSE(any_temp_file());
}

// Killed after it placed 2.0's large file: the switch to 1.0 (same size) does not vouch for it.
TEST_F(KilledSync, AFileItPlacedIsNotAdoptedOnItsSize) {
    const std::size_t size = ADOPT_SIZE_ONLY + 1024 * 1024;
    const std::string one = random_bytes(size, 10), two = random_bytes(size, 20);
    auto v2 = publish_signed("2.0", {{"data/huge.bin", two}, {"z.bin", random_bytes(200000, 21)}});
    killed_while_fetching("2.0", blob_path(v2.files[1].digest), [&] {
        const auto measured = file_size_mtime(at("data/huge.bin"));
        return measured && measured->first == size && read_file(at("data/huge.bin")).value_or("") == two;
    });
    ASSERT_TRUE(content("data/huge.bin") == two);
    auto v1 = publish_signed("1.0", {{"data/huge.bin", one}, {"z.bin", random_bytes(200000, 11)}});
    ASSERT_TRUE(sync(v1).has_value());
    EXPECT_TRUE(content("data/huge.bin") == one) << "2.0's file vouched for as 1.0's";
}

// ---- one launcher at a time, one folder per job ------------------------------------------------------

// Two launchers on one game folder: while one syncs (its mirror holding a body), another is refused at
// once, never waiting and never going on; once the first is killed, the lock is gone with it. Within one
// process, holds share the lock: the launcher never stands in its own way.
TEST_F(KilledSync, OneLauncherAtATimeWritesAGameFolder) {
    auto v1 = publish_signed("1.0", version_one());
    const std::string stalled = blob_path(v1.files[1].digest);
    mirror.set_rule(stalled, PathRule{.stall_after = 65536});
    ChildProcess first(VORNA_SYNC_PROBE, {"sync", game.path().string(), mirror.base_url(), "1.0"});
    ASSERT_TRUE(first.started());
    wait_until([&] { return mirror.count(stalled) > 0; });
    auto refused = GameHold::take(game.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "another launcher is working on this game folder");
    {
        ChildProcess second(VORNA_SYNC_PROBE, {"sync", game.path().string(), mirror.base_url(), "1.0"});
        EXPECT_EQ(second.line(), "done error another launcher is working on this game folder");
    }
    first.kill_hard();
    mirror.clear_rules();
    auto held = GameHold::take(game.path());
    ASSERT_TRUE(held) << held.error();
    auto again = GameHold::take(game.path().string() + "/");
    EXPECT_TRUE(again) << "the same launcher shares its hold";
    TempDir links;
    fs::create_directory_symlink(game.path(), links.path() / "library");
    auto through_a_link = GameHold::take(links.path() / "library");
    EXPECT_TRUE(through_a_link) << "one folder under two spellings is one hold";
    {
        ChildProcess other(VORNA_SYNC_PROBE, {"hold", game.path().string()});
        EXPECT_EQ(other.line(), "refused another launcher is working on this game folder");
    }
    // Held here, the sync goes to its end.
    auto r = sync(v1);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
}

// The game folder, or a folder of it, moves away while a switch downloads. The job's files keep going
// to the folder it holds, and then it fails and records nothing: no state at the old path, none in
// the moved folder, and no folder made at the old path. Whatever is at the path afterwards is left as
// it is.
TEST_F(SyncE2E, AGameFolderMovedDuringASyncIsNotClaimed) {
    struct Case {
        const char* name;
        // What happens once the downloads have begun; answers the folder the job kept working in.
        std::function<fs::path(SyncE2E&)> move;
    };
    const fs::path moved = game.path().string() + ".moved";
    const std::vector<Case> cases = {
        {"moved away",
         [&](SyncE2E& t) {
             fs::rename(t.game.path(), moved);
             return moved;
         }},
        {"an empty folder in its place",
         [&](SyncE2E& t) {
             fs::rename(t.game.path(), moved);
             fs::create_directory(t.game.path());
             return moved;
         }},
        {"a copy of the old version in its place",
         [&](SyncE2E& t) {
             fs::rename(t.game.path(), moved);
             fs::create_directory(t.game.path());
             fs::copy(moved, t.game.path(), fs::copy_options::recursive);
             return moved;
         }},
        {"its data folder moved aside",
         [&](SyncE2E& t) {
             fs::rename(t.at("data"), t.at("data.aside"));
             return t.game.path();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(moved);
        fs::create_directories(game.path());
        empty_game();
        auto v1 = publish("1.0", {{"Vorna.exe", "one"}, {"data/a.txt", "a1"}});
        ASSERT_TRUE(sync(v1).has_value());
        const State one = load_state_file(loc());
        auto v2 = publish("2.0", {{"Vorna.exe", "two"}, {"data/a.txt", "a2"}, {"data/b.txt", "b2"}});
        auto hold = GameHold::take(game.path());
        ASSERT_TRUE(hold) << hold.error();
        fs::path kept;
        on_report = [&](const SyncProgress& p) {
            if (p.phase == "downloading" && kept.empty()) kept = c.move(*this);
        };
        auto r = sync(v2);
        on_report = nullptr;
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(fmt_core_error(r.error()), "the game folder was moved or removed during the update");
        // Nothing claims 2.0, in either place.
        EXPECT_NE(load_state_file(main_state_location(kept)).version, "2.0");
        if (fs::exists(game.path() / ".vorna_launcher" / "state.json"))
            EXPECT_EQ(load_state_file(loc()), one);
        if (kept != game.path())
            EXPECT_EQ(read_file(kept / "Vorna.exe").value(), "two") << "written where held";
    }
    // A folder that is gone is not made again.
    fs::remove_all(moved);
    fs::create_directories(game.path());
    empty_game();
    auto v1 = publish("1.0", {{"Vorna.exe", "one"}});
    {
        auto hold = GameHold::take(game.path());
        ASSERT_TRUE(hold);
        on_report = [&](const SyncProgress& p) {
            if (p.phase == "downloading" && fs::exists(game.path())) fs::rename(game.path(), moved);
        };
        EXPECT_FALSE(sync(v1).has_value());
        on_report = nullptr;
    }
    EXPECT_FALSE(fs::exists(game.path()));
    auto gone = sync(v1);
    ASSERT_FALSE(gone.has_value());
    EXPECT_FALSE(fs::exists(game.path()));
    fs::rename(moved, game.path());
}

// ---- temporaries left by killed launchers ----------------------------------------------------------

namespace {

using SystemTime = std::chrono::system_clock::time_point;

void put_written_at(const fs::path& p, SystemTime when) {
    put_file(p, "partial");
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const struct timespec t = {static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string hex_name(char c) {
    return std::string(64, c);
}

} // namespace

TEST(StaleTemporaries, SweptWhenTheirWriterIsGone) {
    using namespace std::chrono_literals;
    TempDir game;
    const fs::path cache = game.path() / ".vorna_cache", records = game.path() / ".vorna_launcher",
                   manifests = cache / "manifests";
    const int gone = finished_pid();
    const int me = current_process_id();
    LiveProcess live;
    ASSERT_GT(live.pid, 0);
    const auto my_start = process_start(me).started;
    const auto live_start = process_start(live.pid).started;
    ASSERT_TRUE(my_start && live_start) << "process start times unreadable";
    const SystemTime now = std::chrono::system_clock::now();
    const std::string g = std::to_string(gone), m = std::to_string(me), l = std::to_string(live.pid);
    struct Case {
        fs::path file;
        SystemTime written;
        bool swept;
    } cases[] = {
        // The writer ended: a blob being stored, the state and a manifest being replaced.
        {cache / (hex_name('a') + ".part-" + g), now - 1h, true},
        {records / ("state.json.tmp-" + g + "-0123abcd"), now - 1h, true},
        {manifests / ("2.0.manifest.tmp-" + g + "-89abcdef"), now - 1h, true},
        {cache / ("launcher.json.tmp-" + g + "-00000001"), now, true},
        // This process's own, and a live launcher's: kept.
        {cache / (hex_name('b') + ".part-" + m), now, false},
        {records / ("component-x.json.tmp-" + l + "-0000aaaa"), now, false},
        // The id was given again since: a process with the same id left it before this one started.
        {cache / (hex_name('c') + ".part-" + m), *my_start - 1h, true},
        {records / ("state.json.tmp-" + l + "-0000bbbb"), *live_start - 1h, true},
        // Not temporaries of the launcher: never touched.
        {cache / hex_name('d'), now - 1h, false},
        {cache / (hex_name('e') + ".part-x" + g), now - 1h, false},
        {cache / ("Ab" + hex_name('f').substr(2) + ".part-" + g), now - 1h, false},
        {records / ("notes.tmp-" + g + "-xyz00000"), now - 1h, false},
        {records / ("state.json.tmp-0" + g + "-0123abcd"), now - 1h, false},
        {game.path() / ("state.json.tmp-" + g + "-0123abcd"), now - 1h, false},
    };
    for (const Case& c : cases)
        put_written_at(c.file, c.written);
    fs::create_directories(cache / (hex_name('9') + ".part-" + g)); // a folder of that name stays
    EXPECT_EQ(sweep_stale_temporaries(game.path(), 0s), 6u);
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(c.file), !c.swept) << c.file.filename();
    EXPECT_TRUE(fs::is_directory(cache / (hex_name('9') + ".part-" + g)));
}

TEST(StaleTemporaries, LeftAloneWhileRecentlyWritten) {
    // A writer that this process cannot see (another process-id namespace) keeps its file while it
    // writes it.
    using namespace std::chrono_literals;
    TempDir game;
    const fs::path recent =
        game.path() / ".vorna_cache" / (hex_name('a') + ".part-" + std::to_string(finished_pid()));
    const fs::path old =
        game.path() / ".vorna_launcher" / ("state.json.tmp-" + std::to_string(finished_pid()) + "-0123abcd");
    const SystemTime now = std::chrono::system_clock::now();
    put_written_at(recent, now - STALE_TEMP_AGE + 1min);
    put_written_at(old, now - STALE_TEMP_AGE - 1min);
    // Dated ahead of the clock (written while it ran a day fast, put back since): written now, so it
    // stays, and its date is set to now so that it ages from here; once old enough it goes.
    const fs::path ahead =
        game.path() / ".vorna_cache" / (hex_name('b') + ".part-" + std::to_string(finished_pid()));
    const fs::path ahead_record =
        game.path() / ".vorna_launcher" / ("state.json.tmp-" + std::to_string(finished_pid()) + "-4567cdef");
    put_written_at(ahead, now + 24h);
    put_written_at(ahead_record, now + 24h);
    EXPECT_EQ(sweep_stale_temporaries(game.path()), 1u);
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_FALSE(fs::exists(old));
    for (const fs::path& p : {ahead, ahead_record}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(fs::last_write_time(p), fs::file_time_type::clock::now()) << p;
    }
    EXPECT_EQ(sweep_stale_temporaries(game.path(), 0s), 3u);
    EXPECT_FALSE(fs::exists(ahead));
    EXPECT_FALSE(fs::exists(ahead_record));
}

TEST_F(SyncE2E, StartsBySweepingStaleTemporaries) {
    using namespace std::chrono_literals;
    const std::string gone = std::to_string(finished_pid());
    const fs::path part = game.path() / ".vorna_cache" / (hex_name('a') + ".part-" + gone);
    const fs::path record = game.path() / ".vorna_launcher" / ("state.json.tmp-" + gone + "-0123abcd");
    put_written_at(part, std::chrono::system_clock::now() - 1h);
    put_written_at(record, std::chrono::system_clock::now() - 1h);
    auto r = sync(publish("1.0", {{"data/readme.txt", "hello\n"}}));
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(record));
}

// The game folder's own temporaries carry no process id: the journal of the sync that made them does.
TEST(StaleTemporaries, TheGameFoldersOwnGoWithTheirUnfinishedSync) {
    TempDir game;
    LiveProcess live;
    ASSERT_GT(live.pid, 0);
    const fs::path g = game.path();
    struct Case {
        const char* name;
        StateLocation location;
        int writer;
        bool swept;
    } cases[] = {
        {"killed", main_state_location(g), finished_pid(), true},
        {"failed in this process", component_state_location(g.string(), "a"), current_process_id(), true},
        {"still running elsewhere", component_state_location(g.string(), "b"), live.pid, false},
    };
    for (const Case& c : cases) {
        const std::string path = std::string("x/") + c.location.file_name + ".bin";
        ASSERT_TRUE(write_sync_journal(c.location, SyncJournal{c.writer, {{path, std::string(64, 'a')}}}));
        put_file(join_relative(g, path + std::string(TEMP_SUFFIX)), "partial"); // written just now
    }
    put_file(g / "x" / "unnamed.bin.vornaupd", "no journal names it");
    EXPECT_EQ(sweep_stale_temporaries(g), 2u);
    for (const Case& c : cases) {
        const std::string path = std::string("x/") + c.location.file_name + ".bin" + std::string(TEMP_SUFFIX);
        EXPECT_EQ(fs::exists(join_relative(g, path)), !c.swept) << c.name;
        EXPECT_TRUE(fs::exists(journal_file_path(c.location))) << "the journal stays for the next sync";
    }
    EXPECT_TRUE(fs::exists(g / "x" / "unnamed.bin.vornaupd"));
}

// ---- links and special files in the game folder ---------------------------------------------------

namespace {

// A file outside the game folder, dated in the past so that any change of its times shows.
struct OutsideFile {
    TempDir dir;
    fs::path path = dir.path() / "elsewhere.bin";
    std::string bytes;
    explicit OutsideFile(std::string content) : bytes(std::move(content)) {
        put_file(path, bytes);
        const struct timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    }
    void expect_untouched() const {
        EXPECT_TRUE(read_file(path).value() == bytes) << "the outside file's bytes changed";
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    }
};

bool is_regular_entry(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

TEST_F(SyncE2E, ALinkInTheGameFolderCarriesNothingOutOfIt) {
    struct Case {
        const char* name;
        const char* link;     // relative to the game folder, pointing at the outside file
        bool back_from_cache; // the switch takes the new content from the cache (else the mirrors)
    };
    const std::vector<Case> cases = {
        {"link at the temporary, content from the mirrors", "data/big.sga.vornaupd", false},
        {"link at the temporary, content from the cache", "data/big.sga.vornaupd", true},
        {"link in place of the mod file", "data/big.sga", false},
        {"link in place of the mod file, content from the cache", "data/big.sga", true},
    };
    Files second = version_one();
    second[1].second = edited(big(), 5000, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_game();
        auto v1 = publish("1.0", version_one());
        auto v2 = publish("2.0", second);
        // Taking v2 from the cache means having had it once: v2, v1, then the switch back to v2.
        if (c.back_from_cache) ASSERT_TRUE(sync(v2).has_value());
        ASSERT_TRUE(sync(v1).has_value());

        OutsideFile outside(edited(big(), 100, 10));
        fs::remove(at(c.link));
        fs::create_symlink(outside.path, at(c.link));
        ASSERT_TRUE(sync(v2).has_value());

        outside.expect_untouched();
        for (const auto& [path, bytes] : second) {
            EXPECT_TRUE(is_regular_entry(at(path))) << path;
            EXPECT_TRUE(read_file(at(path)).value() == bytes) << path;
        }
        std::error_code none; // no cache at all holds no link either
        for (const auto& e : fs::directory_iterator(cache_dir(game.path()), none))
            EXPECT_TRUE(is_regular_entry(e.path())) << e.path();
    }
}

// Files a new version drops, in a folder that the player replaced by a link to a folder elsewhere: the
// files there are the player's, not ours; none is deleted or cached, and none counts as removed.
TEST_F(SyncE2E, DroppedFilesBehindALinkedFolderStay) {
    auto v1 = publish("1.0", version_one());
    ASSERT_TRUE(sync(v1).has_value());
    TempDir elsewhere;
    const fs::path outside = elsewhere.path() / "data";
    fs::rename(at("data"), outside);
    fs::create_directory_symlink(outside, at("data"));
    const auto before = vorna::test::snapshot(elsewhere.path());

    Files kept = version_one();
    std::erase_if(kept, [](const auto& f) { return f.first.starts_with("data/"); });
    auto r = sync(publish("2.0", kept));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->removed, 0u);
    EXPECT_EQ(vorna::test::snapshot(elsewhere.path()), before);
    EXPECT_TRUE(fs::is_symlink(at("data")));
}

namespace {

// Runs `work` on a thread of its own and waits for it with a generous deadline. A thread that
// outlives it waits on a FIFO: the FIFOs are opened and closed from this side until it lets go, so
// that the test fails instead of hanging.
template <class Work> auto finish_despite_fifos(Work work, const std::vector<fs::path>& fifos) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the sync waited on a FIFO";
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            for (const fs::path& f : fifos) {
                const int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    return done.get();
}

} // namespace

TEST_F(SyncE2E, AFifoInTheGameFolderIsNeverWaitedOn) {
    struct Case {
        const char* name;
        const char* fifo;
        bool dropped; // the new version no longer has the file
        bool cancel;  // cancelled when the FIFO's file comes up for download
    };
    const std::vector<Case> cases = {
        {"at a mod file", "data/readme.txt", false, false},
        {"at a file the new version drops", "data/readme.txt", true, false},
        {"at a mod file, cancelled there", "data/readme.txt", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        empty_game();
        auto v1 = publish("1.0", version_one());
        ASSERT_TRUE(sync(v1).has_value());
        Files files = version_one();
        if (c.dropped) std::erase_if(files, [&](const auto& f) { return f.first == c.fifo; });
        auto v2 = publish("2.0", files);
        fs::remove(at(c.fifo));
        ASSERT_EQ(::mkfifo(at(c.fifo).c_str(), 0644), 0);

        Downloader d = make();
        on_report = [&](const SyncProgress& p) {
            if (c.cancel && p.phase == "downloading" && p.file == c.fifo) d.cancel->store(true);
        };
        auto r = finish_despite_fifos([&] { return sync(d, v2); }, {at(c.fifo)});
        on_report = nullptr;
        if (c.cancel) {
            EXPECT_EQ(r, std::unexpected(CoreError::cancelled()));
            continue;
        }
        ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
        for (const auto& [path, bytes] : files) {
            EXPECT_TRUE(is_regular_entry(at(path))) << path;
            EXPECT_TRUE(read_file(at(path)).value() == bytes) << path;
        }
    }
}

// ---- a mod's history: files that become folders and back, moves, copies, kills --------------------

namespace {

// Everything in the game folder but the launcher's own folders: path -> the content's digest ("<dir>"
// for a folder).
std::map<std::string, std::string> game_tree(const fs::path& game) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), game).generic_string();
        if (rel == CACHE_DIR_NAME || rel == STATE_DIR_NAME) {
            it.disable_recursion_pending();
            continue;
        }
        out[rel] = it->is_directory() ? "<dir>" : sha256_hex(read_file(it->path()).value()).substr(0, 12);
    }
    return out;
}

// What the game folder must hold: the release's files and the player's, with every folder on their way.
std::map<std::string, std::string> expected_tree(const Files& release, const Files& players) {
    std::map<std::string, std::string> out;
    for (const Files* files : {&release, &players}) {
        for (const auto& [path, content] : *files) {
            out[path] = sha256_hex(content).substr(0, 12);
            for (std::size_t slash = path.find('/'); slash != std::string::npos;
                 slash = path.find('/', slash + 1))
                out[path.substr(0, slash)] = "<dir>";
        }
    }
    return out;
}

const std::string& history_bytes(int which) {
    static const std::map<int, std::string> contents = {
        {0, random_bytes(200 * 1024, 101)}, // the pack that is renamed in letter case
        {1, random_bytes(100 * 1024, 102)}, // a texture that moves
        {2, random_bytes(150 * 1024, 103)}, // a texture that moves and changes a little
        {3, random_bytes(600 * 1024, 104)}, // the archive that comes twice
    };
    return contents.at(which);
}

// A release history with every change of shape: a file that becomes a folder at two depths and back,
// a folder dropped whole, a rename in letter case, a move, a move with an edit, a duplicate.
Files release(const std::string& version) {
    const std::string moved_edited = edited(history_bytes(2), 70000, 16);
    if (version == "1.0")
        return {{"x", "x as a file"},
                {"Vorna/bin", "the bin file"},
                {"Data/Foo.pak", history_bytes(0)},
                {"Art/old/a.tex", history_bytes(1)},
                {"Art/old/b.tex", history_bytes(2)},
                {"huge.sga", history_bytes(3)},
                {"keep.txt", "kept"}};
    const Files common = {{"data/foo.pak", history_bytes(0)}, {"Art/new/a.tex", history_bytes(1)},
                          {"Art/new/b.tex", moved_edited},    {"huge.sga", history_bytes(3)},
                          {"copy.sga", history_bytes(3)},     {"keep.txt", "kept"}};
    Files out;
    if (version == "1.1") out = {{"x/a.txt", "a in x"}, {"x/b/c.txt", "c in x/b"}};
    if (version == "1.1" || version == "1.15") out.push_back({"Vorna/bin/tool.exe", "the bin file"});
    if (version == "1.2") out = {{"x", "x is a file again"}, {"Vorna/bin", "the bin file, 1.2"}};
    out.insert(out.end(), common.begin(), common.end());
    return out;
}

const Files& players_files() {
    static const Files files = {{"Replays/game-1.rec", "the player's replay"}, {"mine/notes.txt", "notes"}};
    return files;
}

// The first temporary below the folder (a file being fetched, replaced or stored); "" when none.
std::string temporary_below(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(TEMP_SUFFIX) || name.ends_with(OLD_SUFFIX) ||
            name.find(".tmp-") != std::string::npos || name.find(".part-") != std::string::npos)
            return e.path().string();
    }
    return {};
}

} // namespace

struct History : KilledSync {
    std::map<std::string, ComponentManifest> manifests;

    void SetUp() override {
        KilledSync::SetUp();
        // The manifests in the manifest cache are the maker's, signed with the tests' key.
        BuiltIns b = loopback_builtins();
        b.catalogue_public_key = vorna::test::test_public_key_b64();
        install_builtins(b);
        for (const char* v : {"1.0", "1.1", "1.15", "1.2"})
            manifests[v] = publish_signed(v, release(v));
    }
    void put_players_files() {
        for (const auto& [path, content] : players_files())
            put_file(at(path), content);
    }
    // The game folder is the release's and the player's, the state agrees with it, and neither the
    // next update nor a repair fetches anything.
    void expect_in_place(const std::string& version) {
        EXPECT_EQ(game_tree(game.path()), expected_tree(release(version), players_files()));
        EXPECT_EQ(temporary_below(game.path()), "");
        EXPECT_FALSE(fs::exists(journal_file_path(loc())));
        const State state = load_state_file(loc());
        EXPECT_EQ(state.version, version);
        for (const StateFile& f : state.files) {
            const auto measured = file_size_mtime(at(f.path));
            ASSERT_TRUE(measured) << f.path;
            EXPECT_EQ(std::pair(f.size, f.mtime), *measured) << f.path;
        }
        expect_honest_cache(game.path());
        for (const bool repair : {false, true}) {
            mirror.clear_requests();
            SyncOptions o;
            o.repair = repair;
            auto again = sync(manifests[version], o);
            ASSERT_TRUE(again.has_value()) << fmt_core_error(again.error());
            EXPECT_EQ(blob_requests(mirror), 0u) << (repair ? "repair" : "update");
            EXPECT_EQ(again->updated, 0u);
        }
    }
};

// Step by step through the history and back: every change of shape lands, the folders the launcher
// emptied go, the player's files stay, and what this machine holds is never fetched: a rename, a move,
// a file that came whole from a dropped one, the duplicate of an archive.
TEST_F(History, EveryChangeOfShapeLands) {
    put_players_files();
    ASSERT_TRUE(sync(manifests["1.0"]).has_value());
    expect_in_place("1.0");
    for (const char* version : {"1.1", "1.15", "1.2", "1.0", "1.2"}) {
        SCOPED_TRACE(std::string("to ") + version);
        mirror.clear_requests();
        auto r = sync(manifests[version]);
        ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
        // Only new content comes from the mirrors, each blob at most once.
        std::map<std::string, int> asked;
        for (const auto& req : mirror.requests())
            if (req.path.starts_with("blobs/")) ++asked[req.path];
        for (const auto& [path, times] : asked)
            EXPECT_EQ(times, 1) << path;
        for (int which : {0, 1, 3})
            EXPECT_FALSE(asked.contains(blob_path(sha256(history_bytes(which)))))
                << "fetched again: " << which;
        expect_in_place(version);
    }
}

// Without any change of shape: a rename in letter case, a move, a duplicate of an installed archive,
// and a new file that comes twice. Nothing this machine holds is fetched, and the new content once.
TEST_F(History, NothingHereIsFetchedTwice) {
    ASSERT_TRUE(sync(manifests["1.0"]).has_value());
    const std::string fresh = random_bytes(300 * 1024, 105);
    Files next = release("1.0");
    next[2].first = "data/foo.pak";  // Data/Foo.pak
    next[3].first = "Art/new/a.tex"; // Art/old/a.tex
    next.push_back({"copy.sga", history_bytes(3)});
    next.push_back({"new/one.bin", fresh});
    next.push_back({"new/two.bin", fresh});
    auto m = publish("1.0b", next);
    mirror.clear_requests();
    auto r = sync(m);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    std::map<std::string, int> asked;
    for (const auto& req : mirror.requests())
        if (req.path.starts_with("blobs/")) ++asked[req.path];
    EXPECT_EQ(asked, (std::map<std::string, int>{{blob_path(sha256(fresh)), 1}}));
    EXPECT_EQ(r->downloaded, fresh.size());
    EXPECT_EQ(game_tree(game.path()), expected_tree(next, {}));
}

// The moved texture that changed a little: only its changed chunks are fetched, from the dropped file
// of the same name that the old version had elsewhere.
TEST_F(History, AMovedFileThatChangedFetchesOnlyItsChanges) {
    ASSERT_TRUE(sync(manifests["1.0"]).has_value());
    mirror.clear_requests();
    auto r = sync(manifests["1.1"]);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    const std::string b_blob = blob_path(sha256(edited(history_bytes(2), 70000, 16)));
    std::uint64_t b_bytes = 0;
    for (const auto& req : mirror.requests())
        if (req.path == b_blob) b_bytes += asked_bytes(req);
    EXPECT_GT(b_bytes, 0u);
    EXPECT_LT(b_bytes, history_bytes(2).size() / 2);
}

// A file or folder of the player's where the release has a folder or a file fails the update, naming
// it, with nothing changed; the player's file inside a folder the release drops keeps that folder.
TEST_F(History, ThePlayersThingsInTheWayStayAndAreNamed) {
    // A file of the player's where 1.1 has a folder.
    put_file(at("x"), "the player's x");
    const auto before = snapshot();
    auto r = sync(manifests["1.1"]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()), "Disk: x: a file stands where a folder must go");
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(blob_requests(mirror), 0u);

    // 1.1 installed; the player puts a file into its folder x; 1.15 drops x's files, not the player's.
    empty_game();
    ASSERT_TRUE(sync(manifests["1.1"]).has_value());
    put_file(at("x/mine.txt"), "the player's, in x");
    ASSERT_TRUE(sync(manifests["1.15"]).has_value());
    EXPECT_EQ(content("x/mine.txt"), "the player's, in x");
    EXPECT_FALSE(fs::exists(at("x/b"))) << "emptied of the launcher's files";
    EXPECT_FALSE(fs::exists(at("x/a.txt")));
    // 1.2 has a file x: refused while the player's file is there, with nothing changed.
    const auto held = snapshot();
    r = sync(manifests["1.2"]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()), "Disk: x: a folder stands where this file must go");
    EXPECT_EQ(snapshot(), held);
    // Straight from 1.1 too: the launcher's files in x stay with the player's.
    empty_game();
    ASSERT_TRUE(sync(manifests["1.1"]).has_value());
    put_file(at("x/b/mine.txt"), "the player's, deeper");
    const auto full = snapshot();
    r = sync(manifests["1.2"]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()), "Disk: x: a folder stands where this file must go");
    EXPECT_EQ(snapshot(), full);
    // Once the player's file is gone, the update goes through.
    fs::remove(at("x/b/mine.txt"));
    ASSERT_TRUE(sync(manifests["1.2"]).has_value());
    EXPECT_EQ(content("x"), "x is a file again");
}

// An empty folder that an earlier launcher left where a release now has a file: it goes when a signed
// version the launcher installed had files below it, and stays (naming it) when nothing says the
// launcher made it.
TEST_F(History, AnEmptyFolderLeftByAnEarlierLauncher) {
    ASSERT_TRUE(sync(manifests["1.15"]).has_value());
    fs::create_directories(at("x/b"));
    // 1.1's manifest, in the manifest cache as the launcher keeps it, had x/a.txt and x/b/c.txt.
    Downloader d = make();
    ASSERT_TRUE(fetch_component_manifest(game.path(), d, "1.1").has_value());
    auto r = sync(manifests["1.2"]);
    ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
    EXPECT_EQ(content("x"), "x is a file again");

    empty_game();
    ASSERT_TRUE(sync(manifests["1.15"]).has_value());
    fs::create_directories(at("x/b"));
    r = sync(manifests["1.2"]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(fmt_core_error(r.error()), "Disk: x: a folder stands where this file must go");
    EXPECT_TRUE(fs::is_directory(at("x/b")));
}

// Killed (SIGKILL) just before each change it makes in turn, a shape-changing update started afresh
// ends byte-exact, with no temporaries and the player's files untouched; so does a switch back.
TEST_F(History, KilledAtEveryStepAFreshStartEndsExact) {
    struct Step {
        const char* from;
        const char* to;
    };
    for (const Step step : {Step{"1.0", "1.1"}, Step{"1.1", "1.2"}}) {
        SCOPED_TRACE(std::string(step.from) + " to " + step.to);
        // How many changes a whole update makes.
        empty_game();
        put_players_files();
        ASSERT_TRUE(sync(manifests[step.from]).has_value());
        long total = 0;
        {
            ChildProcess child(VORNA_SYNC_PROBE,
                               {"--die-at", "0", "sync", game.path().string(), mirror.base_url(), step.to});
            for (auto line = child.line(); line; line = child.line())
                if (line->starts_with("changes ")) total = std::stol(line->substr(8));
            ASSERT_EQ(child.wait(), 0);
        }
        ASSERT_GT(total, 10);
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE("killed before change " + std::to_string(n) + " of " + std::to_string(total));
            empty_game();
            put_players_files();
            ASSERT_TRUE(sync(manifests[step.from]).has_value());
            {
                ChildProcess child(VORNA_SYNC_PROBE, {"--die-at", std::to_string(n), "sync",
                                                      game.path().string(), mirror.base_url(), step.to});
                ASSERT_TRUE(child.started());
                EXPECT_EQ(child.wait(), -1) << "not killed";
            }
            // Every third round switches back instead of going on. Started afresh as the launcher
            // starts an update: holding the game folder.
            const char* next = n % 3 == 0 ? step.from : step.to;
            auto hold = GameHold::take(game.path());
            ASSERT_TRUE(hold) << hold.error();
            auto r = sync(manifests[next]);
            ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
            expect_in_place(next);
            if (HasFailure()) return;
        }
    }
}
