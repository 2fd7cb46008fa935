#pragma once
// Fixture game folders for the tests of the game-folder chores: files laid out with their folders, and
// what a folder holds, for tests that must show that nothing below it changed.
#include "vorna/fsutil.hpp"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna::test {

namespace fs = std::filesystem;

// Writes a file whole, making its folders.
inline void put_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, content).value();
}

// Everything below `folder`, byte for byte, without following links: each entry's relative path with
// its kind, mode, last-write time and content (a file), target (a link) or nothing (a folder). Two equal
// snapshots mean that nothing below the folder was written, emptied, deleted or added.
inline std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string rel = p.lexically_relative(folder).string();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat failed: " + p.string());
        std::string mode = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(st.st_mode))
            out[rel] = mode + "link " + fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode))
            out[rel] = mode + "file " + read_file(p).value_or("<unreadable>");
        else
            out[rel] = mode + "other";
    }
    return out;
}

// What may lie at a file's place in a player's game folder instead of the file: things a read must
// neither wait on, read without end, nor follow out of the game folder.
enum class Planted { fifo, huge_sparse_file, link_to_dev_zero, link_to_outside_file };
inline constexpr Planted PLANTED_KINDS[] = {Planted::fifo, Planted::huge_sparse_file,
                                            Planted::link_to_dev_zero, Planted::link_to_outside_file};
inline const char* planted_name(Planted kind) {
    switch (kind) {
    case Planted::fifo:
        return "a FIFO";
    case Planted::huge_sparse_file:
        return "a 1 TiB sparse file";
    case Planted::link_to_dev_zero:
        return "a link to /dev/zero";
    case Planted::link_to_outside_file:
        return "a link to a file outside";
    }
    return "";
}
// Puts `kind` at `at` (its folders made); the outside file is the link's target for that kind.
inline void plant(const fs::path& at, Planted kind, const fs::path& outside_file) {
    fs::create_directories(at.parent_path());
    switch (kind) {
    case Planted::fifo:
        if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + at.string());
        break;
    case Planted::huge_sparse_file: {
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bool sized = fd >= 0 && ::ftruncate(fd, off_t{1} << 40) == 0; // nothing written
        if (fd >= 0) ::close(fd);
        if (!sized) throw std::runtime_error("sparse file failed: " + at.string());
        break;
    }
    case Planted::link_to_dev_zero:
        fs::create_symlink("/dev/zero", at);
        break;
    case Planted::link_to_outside_file:
        fs::create_symlink(outside_file, at);
        break;
    }
}

} // namespace vorna::test
