#pragma once
// A child process started under a chosen program name (a symbolic link to `sleep`) and, when given,
// a first argument of its own (as Wine gives a Windows program its Windows path); killed and
// reaped when the object goes away. The constructor answers once the kernel shows the new program
// in /proc: right after posix_spawn the child may still be a copy of the test.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

class FakeProcess {
  public:
    FakeProcess(const std::filesystem::path& dir, const std::string& name, std::string argv0 = {}) {
        link_ = dir / name;
        std::filesystem::create_directories(dir);
        const char* sleep_bin = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
        std::filesystem::create_symlink(sleep_bin, link_);
        std::string arg0 = argv0.empty() ? link_.string() : std::move(argv0);
        argv0_ = arg0;
        char secs[] = "300";
        char* argv[] = {arg0.data(), secs, nullptr};
        if (::posix_spawn(&pid_, link_.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn failed");
        if (!wait_shown()) {
            stop();
            throw std::runtime_error("the started process never showed its name in /proc");
        }
    }
    ~FakeProcess() { stop(); }
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

    // Waits until /proc shows the process under its first argument (the deadline only stops a
    // broken run); answers whether it did.
    bool wait_shown() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const std::string proc = "/proc/" + std::to_string(pid_) + "/cmdline";
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(proc, std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.substr(0, cmdline.find('\0')) == argv0_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

  private:

    std::filesystem::path link_;
    std::string argv0_;
    pid_t pid_ = -1;
};
