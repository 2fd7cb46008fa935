#include "vorna/temporaries.hpp"

#include "vorna/fsutil.hpp"

#include <fcntl.h>

namespace vorna {

namespace fs = std::filesystem;

bool TemporaryWriters::ended(int pid, std::chrono::system_clock::time_point written) {
    auto [at, first] = seen_.try_emplace(pid);
    if (first) at->second = process_start(pid);
    const ProcessStart& writer = at->second;
    // A start known only to about a second: two seconds later is surely later.
    // (The writer's start comes from the kernel; the file's date may be anything.)
    const bool reused = writer.started && *writer.started - std::chrono::seconds(2) > written;
    return !writer.running || reused;
}

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
    return wall_time_of(st.st_mtim);
}

bool TemporaryWriters::stale(int pid, const fs::path& path, std::chrono::seconds min_age) {
    return stale_at(pid, AT_FDCWD, path.native(), min_age);
}

bool TemporaryWriters::stale_at(int pid, int dir, const std::string& name, std::chrono::seconds min_age) {
    const auto info = entry_info(dir, name);
    if (!info || !S_ISREG(info->st_mode)) return false;
    const struct stat& st = *info;
    const auto written = modified_at(st);
    // A date ahead of the clock was set while the clock ran ahead: the file counts as written now, and
    // its date is set to now so that it ages from here (a writer this process cannot see keeps it).
    if (written > now_) {
        (void)set_modified_at(dir, name, now_);
        return false;
    }
    return written <= now_ - min_age && ended(pid, written);
}

} // namespace vorna
