#pragma once
// A disk that keeps no modes, for one test: the FUSE pass-through vorna-test-no-modes-fs mounted over a
// backing folder. Mounting needs root, /dev/fuse and the program (built when libfuse3 is there);
// without one of them `unavailable()` says which, and the test skips with that text.
#include "child_process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace vorna::test {

class NoModesDisk {
  public:
    // "root-0777": everything root's with mode 0777 (exFAT or vfat mounted by root without uid=);
    // "pass-through": owners and modes as the backing folder has them, chmod refused.
    NoModesDisk(const std::filesystem::path& backing, const std::filesystem::path& mount, const char* kind)
        : mount_(mount) {
#ifndef VORNA_NO_MODES_FS
        (void)backing;
        (void)kind;
        why_ = "built without libfuse3 (scripts/install-deps installs it)";
#else
        if (::geteuid() != 0) {
            why_ = "mounting a FUSE file system needs root";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse cannot be opened here";
            return;
        }
        std::filesystem::create_directories(mount);
        server_ = std::make_unique<ChildProcess>(
            VORNA_NO_MODES_FS, std::vector<std::string>{"--backing", backing.string(), "--mount",
                                                        mount.string(), "--kind", kind});
        const auto line = server_->line(std::chrono::seconds(60));
        if (!line || *line != "mounted") {
            why_ = "the FUSE pass-through could not be mounted here";
            server_.reset();
        }
#endif
    }
    ~NoModesDisk() {
        if (!server_) return;
        // Unmounted by the server itself on SIGTERM; a detach makes sure nothing stays mounted.
        ::kill(server_->pid(), SIGTERM);
        server_->wait();
        (void)::umount2(mount_.c_str(), MNT_DETACH);
    }
    NoModesDisk(const NoModesDisk&) = delete;
    NoModesDisk& operator=(const NoModesDisk&) = delete;

    // Empty when the disk is mounted; otherwise why not.
    const std::string& unavailable() const {
        return why_;
    }

  private:
    std::filesystem::path mount_;
    std::unique_ptr<ChildProcess> server_;
    std::string why_;
};

} // namespace vorna::test
