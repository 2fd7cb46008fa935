#pragma once
// Helpers of the window benchmarks (start-up, memory): a private Xvfb server, child programs in their
// own process group with a stdin/stdout pipe, and resident memory read from /proc. Everything the
// benchmarks start is ended again by process group, also when the benchmark fails or is interrupted.
#include "bench_util.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorna::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- failures and interruption ----

// A failed or interrupted benchmark: thrown, so that every child (the windows with their WebKit
// processes, Xvfb) and the temporary folder are cleaned up by their destructors on the way out.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void die(const std::string& text) {
    throw BenchError(text);
}

inline volatile sig_atomic_t g_interrupted = 0;
// The process groups of the running children, so that an interruption stops them at once.
inline volatile sig_atomic_t g_groups[8] = {};

inline void remember_group(pid_t pgid) {
    for (auto& g : g_groups)
        if (g == 0) {
            g = pgid;
            return;
        }
}

inline void forget_group(pid_t pgid) {
    for (auto& g : g_groups)
        if (g == pgid) g = 0;
}

inline void check_interrupted() {
    if (g_interrupted) die("interrupted");
}

// Waits `d`, or less when interrupted.
inline void sleep_for(std::chrono::milliseconds d) {
    const auto deadline = Clock::now() + d;
    while (Clock::now() < deadline) {
        check_interrupted();
        ::usleep(20 * 1000);
    }
    check_interrupted();
}

// Makes this process answer for the children it starts: SIGINT, SIGTERM and SIGHUP ask every child
// group to end (Xvfb removes its lock file on SIGTERM) and make the caller stop at its next wait, so
// that the cleanup happens through the destructors; helpers of a child whose leader ended are
// reaped here.
inline void own_children() {
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
        g_interrupted = sig;
        for (auto& g : g_groups)
            if (g > 0) ::kill(-static_cast<pid_t>(g), SIGTERM);
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Helpers of a child whose leader ended come to this process rather than to init, so that they
    // are reaped here and leave no zombie behind.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Runs a benchmark body with own_children() in force. A failure ends with exit code 1 and no
// summary line.
template <class Body> int run_bench(const char* name, Body body) {
    own_children();
    try {
        body();
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "bench %s: %s\n", name, e.what());
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

// ---- child programs ----

// The environment of a child: the benchmark's own, with `overrides` ("NAME=value") replacing or adding.
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                    [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
        if (!replaced) out.push_back(std::move(entry));
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// A started program: the leader of its own process group (so that its helpers, e.g. WebKit's
// processes, end with it), its stdin (write end) and stdout (read end). Ended on destruction.
class Child {
  public:
    // Starts args[0] with `env`; `extra_fd` (if any) becomes descriptor `extra_fd_target` in the child.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, int extra_fd = -1,
          int extra_fd_target = -1) {
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) die("pipe failed");
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            die("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, extra_fd_target);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);

        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        started_ = Clock::now();
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        if (rc != 0) {
            close_pipes();
            die("cannot start " + args[0] + ": " + std::strerror(rc));
        }
        pid_ = pid;
        remember_group(pid_);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    void write(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n <= 0) die("cannot write to a child program");
            done += static_cast<size_t>(n);
        }
    }

    // The next line the child writes that starts with `prefix` (other lines are skipped); none when
    // the child ends or the time-out passes first.
    std::optional<std::string> read_line_starting(const std::string& prefix, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                if (line.starts_with(prefix)) return line;
            }
            check_interrupted();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffered_.append(buf, static_cast<size_t>(n));
        }
    }

    // Ends the child and everything in its process group: `sig` first, SIGKILL for whatever is left
    // after `grace`. Once the leader is reaped its id may be reused, so the group is only signalled
    // before that.
    void stop(int sig = SIGKILL, std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
        if (pid_ > 0) {
            ::kill(-pid_, sig);
            int status = 0;
            bool reaped = false;
            const auto deadline = Clock::now() + grace;
            while (sig != SIGKILL && !reaped && Clock::now() < deadline) {
                reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
                if (!reaped) ::usleep(20 * 1000);
            }
            if (!reaped) {
                ::kill(-pid_, SIGKILL);
                while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
            }
            // The leader's helpers came to this process (a subreaper, see run_bench): reap them too.
            while (::waitpid(-pid_, &status, 0) > 0 || errno == EINTR) {
            }
            forget_group(pid_);
            pid_ = -1;
        }
        close_pipes();
    }

  private:
    void close_pipes() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        in_ = out_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
    Clock::time_point started_;
};

// ---- Xvfb ----

// Starts a private X server on a free display number (-displayfd: the server picks it and writes it
// to a descriptor), TCP off.
inline std::unique_ptr<Child> start_xvfb(std::string& display) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
    std::unique_ptr<Child> server;
    try {
        server = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3",
                                                                  "-nolisten", "tcp", "-screen", "0",
                                                                  "1600x1000x24", "-noreset"},
                                         environment_with({}), fds[1], 3);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && Clock::now() < deadline && !g_interrupted) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    check_interrupted();
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty()) die("Xvfb did not start (is the Debian package xvfb installed?)");
    display = ":" + number;
    return server;
}

// A private X server for the life of the benchmark.
class Xvfb {
  public:
    Xvfb() : server_(start_xvfb(display_)) {}
    // SIGTERM lets the server remove its lock file and socket.
    ~Xvfb() { server_->stop(SIGTERM, std::chrono::seconds(5)); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

  private:
    std::string display_;
    std::unique_ptr<Child> server_;
};

// The environment of a window program: its own data and cache folders under `home`, the private X
// server, the same WebKit switches as the smoke test of the real window (the sandbox cannot start as
// root in a container; no compositing without a GPU), no accessibility bus and no session bus, so
// that nothing but the X server and loopback is touched. `as_shipped` keeps WebKit's compositing on, as
// the launcher runs on a player's machine (on one without a GPU, through Mesa's software renderer): the
// benchmarks of what the player sees and keeps (first openings of views, memory after a flood) use it.
inline std::vector<std::string> window_environment(const std::filesystem::path& home,
                                                   const std::string& display, bool as_shipped = false) {
    for (const char* sub : {"config", "data", "cache", "run"})
        std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> o = {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "DISPLAY=" + display,
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "run" / "no-bus").string(),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "http_proxy=",
        "https_proxy=",
        "HTTP_PROXY=",
        "HTTPS_PROXY=",
        "all_proxy=",
        "ALL_PROXY=",
    };
    if (::geteuid() == 0) o.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    if (as_shipped) std::erase(o, std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"));
    return environment_with(o);
}

// ---- /proc ----

// A "Name:   123 kB" field of /proc/PID/status or smaps_rollup, in KiB; none when unreadable.
inline std::optional<long> proc_kib(const std::string& file, const std::string& field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return std::nullopt;
}

inline std::optional<long> rss_kib(pid_t pid) {
    return proc_kib("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}
inline std::optional<long> pss_kib(pid_t pid) {
    return proc_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
}

inline std::string proc_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Every live descendant of `root` (children, their children...), from the parent ids in /proc.
inline std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> links; // (pid, parent)
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (!end || *end || pid <= 0) continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (comm) state ppid ...": the name may hold anything, so parse after the last ')'.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            links.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
        }
        ::closedir(d);
    }
    std::vector<pid_t> out, frontier{root};
    while (!frontier.empty()) {
        const pid_t parent = frontier.back();
        frontier.pop_back();
        for (auto [pid, ppid] : links)
            if (ppid == parent) {
                out.push_back(pid);
                frontier.push_back(pid);
            }
    }
    return out;
}

// ---- one measured start ----

struct StartFigures {
    double ms = 0;                    // start to the line "ready" (or the harness's answer)
    double page_ms = 0;               // the page's navigation to ready (its line "page-work MS"), when asked
    long ui_rss_kib = 0;              // the program itself
    long total_rss_kib = 0;           // with every descendant (WebKit's web and network processes)
    long total_pss_kib = 0;           // the same, shared pages split between the processes
    std::vector<std::string> helpers; // names of the descendants
};

inline void read_memory(pid_t pid, StartFigures& f) {
    f.ui_rss_kib = rss_kib(pid).value_or(0);
    f.total_rss_kib = f.ui_rss_kib;
    f.total_pss_kib = pss_kib(pid).value_or(0);
    for (pid_t d : descendants(pid)) {
        f.total_rss_kib += rss_kib(d).value_or(0);
        f.total_pss_kib += pss_kib(d).value_or(0);
        f.helpers.push_back(proc_name(d));
    }
}

// Starts a window program, waits for its "ready" line (which must read `expected`), reads its memory
// `settle` later (none: not at all) and ends it with its helpers. With `page_work`, also the line the window
// writes after it, "page-work MS": how long after the page's navigation began it was ready.
inline StartFigures measure_window(const std::string& program, const std::vector<std::string>& env,
                                   const std::string& expected,
                                   std::optional<std::chrono::milliseconds> settle, bool page_work = false) {
    Child c({program}, env);
    auto line = c.read_line_starting("ready", std::chrono::seconds(90));
    StartFigures f;
    f.ms = ms_since(c.started());
    if (!line) die(program + " did not report ready");
    if (*line != expected) die(program + ": \"" + *line + "\", expected \"" + expected + "\"");
    if (page_work) {
        const auto work = c.read_line_starting("page-work ", std::chrono::seconds(30));
        char* end = nullptr;
        f.page_ms = work ? std::strtod(work->c_str() + 10, &end) : 0;
        if (!work || end == work->c_str() + 10 || f.page_ms <= 0)
            die(program + " did not say when its page's navigation began");
    }
    if (settle) {
        sleep_for(*settle);
        read_memory(c.pid(), f);
    }
    return f;
}

// Starts the harness, sends one get_status call and waits for its answer (whose status must hold a
// catalogue or not, as `with_catalogue` says).
inline StartFigures measure_harness(const std::string& program, const std::vector<std::string>& env,
                                    bool with_catalogue, std::optional<std::chrono::milliseconds> settle) {
    Child c({program}, env);
    c.write("{\"id\":1,\"cmd\":\"get_status\",\"args\":{}}\n");
    auto line = c.read_line_starting("{\"id\":1,", std::chrono::seconds(60));
    StartFigures f;
    f.ms = ms_since(c.started());
    if (!line) die("the harness did not answer get_status");
    if (line->find("\"ok\":true") == std::string::npos) die("the harness refused get_status: " + *line);
    const std::string loaded = std::string("\"config_loaded\":") + (with_catalogue ? "true" : "false");
    if (line->find(loaded) == std::string::npos) die("the harness's status lacks " + loaded);
    if (settle) {
        sleep_for(*settle);
        read_memory(c.pid(), f);
    }
    return f;
}

// The environment of the harness: its own data folders under `home`, nothing else changed.
inline std::vector<std::string> harness_environment(const std::filesystem::path& home) {
    for (const char* sub : {"config", "data", "cache"})
        std::filesystem::create_directories(home / sub);
    return environment_with({"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                             "XDG_DATA_HOME=" + (home / "data").string(),
                             "XDG_CACHE_HOME=" + (home / "cache").string()});
}

} // namespace vorna::bench
