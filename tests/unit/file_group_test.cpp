// Files replaced together: what a killed save left beside them, and a file that appeared meanwhile.
// (The key files' tests cover the failures on the way and the game's changes.)
#include "temp_dir.hpp"
#include "vorna/file_group.hpp"
#include "vorna/fsutil.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vorna {
namespace {

// The id of a process that has ended.
int ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<int>(child);
}

GroupFile write(const fs::path& path, std::string bytes) {
    return {path, path.filename().string(), file_stamp(path), GroupFile::Change::write, std::move(bytes)};
}

TEST(FileGroup, WhatAKilledSaveLeftGoesOnlyWhileTheFileIsThere) {
    TempDir dir;
    const fs::path a = dir.path() / "a.lua", b = dir.path() / "b.lua";
    write_file_atomic(a, "old").value();
    const std::string dead = std::to_string(ended_process_id());
    const std::string own = std::to_string(::getpid());
    const fs::path swept = dir.path() / ("a.lua.tmp-" + dead + "-0123abcd");
    const fs::path live = dir.path() / ("a.lua.tmp-" + own + "-00000000");
    const fs::path only_copy = dir.path() / ("b.lua.tmp-" + dead + "-89abcdef");
    const fs::path other = dir.path() / ("c.lua.tmp-" + dead + "-0123abcd");
    // Left an hour ago, but `live` a moment ago by this process, which still runs.
    for (const fs::path& p : {swept, live, only_copy, other}) {
        write_file_atomic(p, "left").value();
        if (p != live) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    ASSERT_TRUE(replace_files_together({write(a, "new"), write(b, "b")}));
    EXPECT_EQ(read_file(a).value(), "new");
    EXPECT_EQ(read_file(b).value(), "b");
    EXPECT_FALSE(fs::exists(swept));
    EXPECT_TRUE(fs::exists(live)) << "its writer still runs";
    EXPECT_TRUE(fs::exists(only_copy)) << "b.lua was missing: this may be all that is left of it";
    EXPECT_TRUE(fs::exists(other)) << "not a file of the group";
    // Nothing else: the save's own temporaries and the old file are gone.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 5u);
}

// A file that was missing when the save looked and is there when it puts its own in place is somebody
// else's: nothing is written over it, and nothing else of the group changes.
TEST(FileGroup, AFileThatAppearedMeanwhileIsNotWrittenOver) {
    TempDir dir;
    const fs::path a = dir.path() / "a.lua", b = dir.path() / "b.lua";
    write_file_atomic(a, "old").value();
    const std::vector<GroupFile> group{write(a, "new"), write(b, "ours")};
    auto replaced = replace_files_together(group, [&] { write_file_atomic(b, "theirs").value(); });
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().changed);
    EXPECT_EQ(
        replaced.error().text,
        "b.lua: the game changed this file while the launcher was saving it; close the game and save again");
    EXPECT_EQ(read_file(a).value(), "old");
    EXPECT_EQ(read_file(b).value(), "theirs");
}

} // namespace
} // namespace vorna
