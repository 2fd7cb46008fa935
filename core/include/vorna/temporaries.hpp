#pragma once
// The temporaries the launcher's writers leave beside their files, and when one that a killed writer left
// may go: the names they take (with the sibling names of vorna/fsutil.hpp), how long nothing must have
// written one, and whether its writer has ended. Shared by every writer and sweep (the sync, the group
// writer, the game folder's copies, the catalogue's fetch).
#include "vorna/clock.hpp"
#include "vorna/platform.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

namespace vorna {

// Beside the target while it is being fetched, and beside it after a replacement from the mirrors.
inline constexpr std::string_view TEMP_SUFFIX = ".vornaupd";
inline constexpr std::string_view OLD_SUFFIX = ".old";
// A temporary that a killed launcher left is swept once nothing has written it for this long.
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};

// A file's last-write time on the wall clock, from its metadata.
std::chrono::system_clock::time_point modified_at(const struct stat& st);

// Tells whether the process that wrote a temporary has ended: no process of its id runs, or the one
// that does started after the temporary was last written (the id was given again, to this process
// too). Each id is looked at once.
class TemporaryWriters {
  public:
    bool ended(int pid, std::chrono::system_clock::time_point written);
    // Whether the temporary at `path` that process `pid` wrote is stale: a regular file whose writer
    // has ended and that nothing has written for `min_age` (counted from this object's making).
    bool stale(int pid, const std::filesystem::path& path, std::chrono::seconds min_age);
    // The same for the entry `name` of a folder handle.
    bool stale_at(int pid, int dir, const std::string& name, std::chrono::seconds min_age);

  private:
    std::chrono::system_clock::time_point now_ = wall_now();
    std::unordered_map<int, ProcessStart> seen_;
};

} // namespace vorna
