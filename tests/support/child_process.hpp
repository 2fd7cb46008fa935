#pragma once
// A test-side program run as a child process whose standard output is read line by line; killed
// (SIGKILL) and reaped when the object goes away.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorna::test {

class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> text{program};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        from_ = out[0];
    }
    ~ChildProcess() {
        kill_hard();
        if (from_ >= 0) ::close(from_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // The pipe the child writes its lines to, for a caller that polls it beside other things.
    int output_fd() const { return from_; }

    // The next line of output; none when the child closed its output or nothing came within the bound
    // (a guard against a hanging test, not a timing check).
    std::optional<std::string> line(std::chrono::milliseconds bound = std::chrono::minutes(2)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::nullopt;
        }
    }
    // Reads what the child wrote so far, waiting at most `timeout_ms`; false once its output is closed.
    bool read_some(int timeout_ms) {
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return !(p.revents & POLLHUP);
        char chunk[4096];
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // SIGKILL and reap; nothing when it already ended and was reaped.
    void kill_hard() {
        if (pid_ <= 0 || status_) return;
        ::kill(pid_, SIGKILL);
        wait();
    }
    // Waits for the child's end; its exit status (-1 when it was killed by a signal).
    int wait() {
        if (pid_ <= 0) return -1;
        if (!status_) {
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return *status_;
    }

  private:
    pid_t pid_ = -1;
    int from_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

} // namespace vorna::test
