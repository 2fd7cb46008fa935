#pragma once
// Files of the player's that belong together (the game's key file and its configuration.lua) are
// replaced together: either every change is in place, or none is.
//
// Each new content is first written aside (a temporary sibling, flushed), so that a full disk or a
// folder we cannot write stops the save before anything of the player's changed. Then every file is
// checked to be still the one the new contents were decided from (another program, the game above all,
// may have written it since it was read): when one was changed, nothing is put in place and the caller
// decides again from what is there now. Then the files are put in place one after another; each old
// file is kept (swapped with its temporary in one step, or moved aside where the file system cannot
// swap) until the last one is in place, so that a failure on the way puts back the ones before it.
#include "vorna/fsutil.hpp"
#include "vorna/result.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

struct GroupFile {
    enum class Change : std::uint8_t {
        none,   // only checked: a file the others' new contents were made from
        write,  // replaced by `bytes` (created when it was missing)
        remove, // taken away
    };
    fs::path path;
    std::string shown; // the file's name in error texts
    // The file as it was before its content was read (file_stamp; `exists` false: it was missing).
    FileStamp seen;
    Change change = Change::none;
    std::string bytes; // the new content of a write
};

struct GroupFailure {
    // A file was no longer the one seen: the caller may read again and decide anew. Nothing changed.
    bool changed = false;
    // "{shown}: {reason}"; when a file could not be put back, that is said too.
    std::string text;
};

// Replaces the group's files as described above. A written file keeps the mode of the one it
// replaces (0644 when new). `before_check` runs after the new contents are written aside and before
// the check (tests change a file there, as the game would). It first sweeps what a killed save left
// beside the files it writes or removes (sweep_left_temporaries).
std::expected<void, GroupFailure> replace_files_together(const std::vector<GroupFile>& files,
                                                         const std::function<void()>& before_check = {});

// Deletes what killed writers left beside `file`: a temporary "{name}.tmp-{pid}-{hex}" (as
// write_file_atomic and the swaps above make them) holds a new content written aside or an old file
// swapped out, so once its writer has ended and nothing has written it for STALE_TEMP_AGE it goes, but
// only while `file` itself is there (where a file system cannot swap, a save killed between its two
// renames leaves the old file under that name alone). Where no other launcher can be writing (the
// single instance's data folder at its start) the age need not be waited for (`min_age` 0).
void sweep_left_temporaries(const fs::path& file, std::chrono::seconds min_age);
void sweep_left_temporaries(const fs::path& file);

} // namespace vorna
