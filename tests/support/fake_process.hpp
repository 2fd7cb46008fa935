#pragma once
// A child process started under a chosen program name (a symbolic link to `sleep`), killed and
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
    FakeProcess(const std::filesystem::path& dir, const std::string& name) {
        link_ = dir / name;
        std::filesystem::create_directories(dir);
        const char* sleep_bin = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
        std::filesystem::create_symlink(sleep_bin, link_);
        std::string arg0 = link_.string();
        char secs[] = "300";
        char* argv[] = {arg0.data(), secs, nullptr};
        if (::posix_spawn(&pid_, link_.c_str(), nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn failed");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (first_argument() != arg0) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("the started process never showed its name in /proc");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

  private:
    // argv[0] as /proc shows it now ("" while it cannot be read).
    std::string first_argument() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.substr(0, text.find('\0'));
    }

    std::filesystem::path link_;
    pid_t pid_ = -1;
};
