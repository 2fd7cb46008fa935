// One launcher per user: the hand-over between two real processes, a stale socket left by a killed
// first launcher, a first launcher that never answers, and the folder choice.
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "vorna/single_instance.hpp"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorna {
namespace {

namespace fs = std::filesystem;

// A running instance_probe with its standard output on a pipe.
class Probe {
  public:
    // Starts the probe with the given arguments. Both pipe ends are close-on-exec, so the child
    // keeps only the copy made as its descriptor 1, and a probe started later inherits neither
    // end. That is why reading sees the end of the pipe once this process is gone.
    explicit Probe(std::vector<std::string> args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The program path has to go in before the pointers are taken below, because argv points
        // straight into these strings. It is also the first argument a hand-over reports.
        args.insert(args.begin(), VORNA_INSTANCE_PROBE);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Passing the current environment lets a probe see the HOME and TMPDIR a test has set. If
        // the spawn fails, pid_ stays -1, no writer is left on the pipe, and line() returns none.
        if (posix_spawn(&pid_, VORNA_INSTANCE_PROBE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // Kills and reaps the process only when no status was recorded. Once it has been reaped, its
    // pid may belong to another process.
    ~Probe() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // A copy would close the same descriptor and kill the same process twice.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // The next line of output; none when the process ended or nothing came within the bound (a
    // generous bound against a hanging test, not a timing check).
    std::optional<std::string> line() {
        // One read may bring half a line or several. Whatever follows the first newline stays in
        // buf_ for the next call, so "second\nhando" gives "second" and keeps "hando".
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            pollfd p{out_, POLLIN, 0};
            // The bound holds for each wait for data, not for the whole line.
            if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            // At the end of the output, text without a closing newline is not returned as a line.
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits for the process; its exit code, or none when it did not exit normally.
    std::optional<int> wait() {
        int st = 0;
        if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
        // Recorded for a death by signal too, so the destructor does not signal a pid that was
        // already reaped.
        status_ = st;
        return WIFEXITED(st) ? std::optional<int>(WEXITSTATUS(st)) : std::nullopt;
    }
    void kill_hard() {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
    std::optional<int> status_;
};

struct InstanceDir {
    // Exactly 0700, whatever mode the temporary folder was created with.
    InstanceDir() { fs::permissions(tmp.path(), fs::perms::owner_all, fs::perm_options::replace); }
    std::string path() const { return tmp.path().string(); }
    TempDir tmp;
};

// Reads one line from the first process and decodes what follows the prefix. "handover " is nine
// characters long, hence substr(9). Another line, or none at all, gives no hand-over.
std::optional<InstanceHandOver> hand_over_line(Probe& first) {
    auto l = first.line();
    if (!l || !l->starts_with("handover ")) return std::nullopt;
    return decode_hand_over(l->substr(9));
}

TEST(SingleInstance, WireForm) {
    // The quotes and the non-ASCII letter check that escaping survives the round trip.
    InstanceHandOver h{{"vorna-launcher", "--x", "ü \"q\""}, "/home/p"};
    EXPECT_EQ(decode_hand_over(encode_hand_over(h)), h);
    EXPECT_FALSE(decode_hand_over(""));
    EXPECT_FALSE(decode_hand_over("[]"));
    // An argument that is not text is refused, and so is a missing "cwd" in the next case.
    EXPECT_FALSE(decode_hand_over(R"({"args":[1],"cwd":"/"})"));
    EXPECT_FALSE(decode_hand_over(R"({"args":[]})"));
}

TEST(SingleInstance, SecondProcessHandsOverAndEnds) {
    InstanceDir dir;
    Probe first({dir.path()});
    // Waiting for this line makes the order certain: without it, the second probe could claim the
    // folder before the first.
    ASSERT_EQ(first.line(), "first");
    Probe second({dir.path(), "--flag", "ü x"});
    EXPECT_EQ(second.line(), "second");
    EXPECT_EQ(second.wait(), 0);
    auto h = hand_over_line(first);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->args, (std::vector<std::string>{VORNA_INSTANCE_PROBE, dir.path(), "--flag", "ü x"}));
    // A spawned process inherits the working directory, so the one handed over is the test's own.
    EXPECT_EQ(h->cwd, fs::current_path().string());
    // And again: the first keeps listening.
    Probe third({dir.path()});
    EXPECT_EQ(third.wait(), 0);
    EXPECT_TRUE(hand_over_line(first));
}

TEST(SingleInstance, KilledFirstLeavesAStaleSocketThatNeverBlocks) {
    InstanceDir dir;
    {
        Probe crashed({dir.path()});
        ASSERT_EQ(crashed.line(), "first");
        // SIGKILL gives the process no chance to clean up, so its socket file stays behind for the
        // next start to deal with.
        crashed.kill_hard();
    }
    ASSERT_TRUE(fs::exists(fs::path(dir.path()) / "mod.vorna.launcher.sock"));
    Probe next({dir.path()});
    ASSERT_EQ(next.line(), "first");
    Probe later({dir.path(), "again"});
    EXPECT_EQ(later.line(), "second");
    EXPECT_EQ(later.wait(), 0);
    auto h = hand_over_line(next);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->args.back(), "again");
}

TEST(SingleInstance, UnansweringFirstStillLetsTheSecondEnd) {
    InstanceDir dir;
    Probe stuck({"--hang", dir.path()});
    ASSERT_EQ(stuck.line(), "holding");
    const auto start = std::chrono::steady_clock::now();
    Probe second({dir.path()});
    EXPECT_EQ(second.line(), "second");
    EXPECT_EQ(second.wait(), 0);
    // The elapsed time only goes into the test report. Nothing is asserted on it, so a slow
    // machine cannot fail the test.
    RecordProperty("second_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
}

TEST(SingleInstance, InOneProcessTheSecondClaimHandsOver) {
    InstanceDir dir;
    std::promise<InstanceHandOver> got;
    auto first = claim_single_instance(
        "t", {{"a"}, "/"}, [&](InstanceHandOver h) { got.set_value(std::move(h)); }, fs::path(dir.path()));
    EXPECT_EQ(first, InstanceRole::First);
    auto second = claim_single_instance("t", {{"b", "c"}, "/x"}, nullptr, fs::path(dir.path()));
    EXPECT_EQ(second, InstanceRole::Second);
    // Blocks until the callback has delivered, so the test does not depend on when it runs
    // relative to the second claim's return.
    auto h = got.get_future().get();
    EXPECT_EQ(h, (InstanceHandOver{{"b", "c"}, "/x"}));
    // The lock and the socket are owner-only.
    EXPECT_EQ(fs::status(fs::path(dir.path()) / "t.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SingleInstance, UnusableFolderStartsAsFirst) {
    TempDir tmp;
    // A folder that does not exist must not keep the launcher from starting, even though no other
    // instance can then be detected.
    EXPECT_EQ(claim_single_instance("t", {}, nullptr, tmp.path() / "missing"), InstanceRole::First);
}

// The runtime folder while it is private, else the data folder: never a name in the shared
// temporary folder, which another user could make first (each start then made a fresh folder of its
// own, left it behind, and ran beside the others).
struct OwnFolders {
    OwnFolders() {
        fs::create_directories(home);
        env.set("HOME", home.string());
        // Without this variable the data folder is expected under HOME, at .config.
        env.unset("XDG_CONFIG_HOME");
        env.set("TMPDIR", shared.string());
        fs::create_directories(shared);
        // Mode 1777, the usual one for a shared temporary folder: everyone may create entries, but
        // only an owner may remove theirs.
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    }
    // What the shared temporary folder holds.
    std::vector<fs::path> in_shared() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(shared))
            out.push_back(e.path());
        return out;
    }
    // Must stay ahead of home and shared, whose initialisers use its path; members are initialised
    // in the order they are declared.
    TempDir tmp;
    ScopedEnv env;
    fs::path home = tmp.path() / "home";
    fs::path shared = tmp.path() / "tmp";
};

TEST(SingleInstance, FolderIsThePrivateRuntimeFolderOrTheDataFolder) {
    OwnFolders f;
    fs::path runtime = f.tmp.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    f.env.set("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(single_instance_dir(), runtime);
    const fs::path data = f.home / ".config" / "VornaLauncher";
    // Three unusable values in turn: a relative path, the same folder opened to others (0705), and
    // the variable unset, for which the empty text stands.
    for (const auto& unusable : {std::string("relative/run"), runtime.string(), std::string()}) {
        if (unusable == runtime.string())
            fs::permissions(runtime, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::replace);
        if (unusable.empty())
            f.env.unset("XDG_RUNTIME_DIR");
        else
            f.env.set("XDG_RUNTIME_DIR", unusable);
        // Asked twice, because a second call must give the same folder and not a fresh one.
        EXPECT_EQ(single_instance_dir(), data) << unusable;
        EXPECT_EQ(single_instance_dir(), data) << unusable;
    }
    EXPECT_TRUE(f.in_shared().empty()) << "nothing is left in the temporary folder";
}

TEST(SingleInstance, AnotherUsersFolderInTheTemporaryFolderDoesNotLetASecondLauncherRun) {
    OwnFolders f;
    f.env.unset("XDG_RUNTIME_DIR");
    // Another user made the launcher's old name first.
    const fs::path taken = f.shared / ("vorna-instance-" + std::to_string(::getuid()));
    fs::create_directories(taken);
    // Only root can give a folder away. Under any other user it stays the test user's own, merely
    // open to everyone.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    }
    ::chmod(taken.c_str(), 0777);
    {
        // This scope ends both probes before the shared folder is inspected below.
        Probe first({"--own"});
        ASSERT_EQ(first.line(), "first");
        Probe second({"--own", "again"});
        EXPECT_EQ(second.line(), "second");
        EXPECT_EQ(second.wait(), 0);
        auto h = hand_over_line(first);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->args.back(), "again");
    }
    EXPECT_EQ(f.in_shared(), std::vector<fs::path>{taken}) << "no folder is left behind";
}

} // namespace
} // namespace vorna
