#pragma once
// A full disk for tests: a tmpfs of `bytes` mounted over a folder the test made, so that a write past
// its size fails with ENOSPC as on a player's full disk. Mounting needs the right to (tests run as
// root); where it is refused, `mounted()` is false and the test skips. The mount goes with the object
// (lazily, so a file still open does not keep it).
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace vorna::test {

class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = errno;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount was refused (an error number), for the skip message.
    int error() const { return error_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

} // namespace vorna::test
