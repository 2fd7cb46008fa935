#pragma once
// Fixture game folders for the tests of the game-folder chores: files laid out with their folders, and
// what a folder holds, for tests that must show that nothing below it changed.
#include "vorna/fsutil.hpp"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>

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

} // namespace vorna::test
