#pragma once
// A child process started under a chosen program name (a symbolic link to `sleep`), killed and
// reaped when the object goes away.
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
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
    std::filesystem::path link_;
    pid_t pid_ = -1;
};
