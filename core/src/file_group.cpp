#include "vorna/file_group.hpp"

#include "vorna/temporaries.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorna {

namespace {

// How a file was put in place, so that it can be put back.
enum class Placed : std::uint8_t {
    swapped,     // the temporary and the file swapped: `kept` (the temporary's name) holds the old file
    moved_aside, // the old file went to `kept`, then the temporary took its name
    created,     // there was no file
    removed,     // the old file went to `kept`
};

struct Step {
    std::size_t index;
    Placed how;
    std::string kept;
};

GroupFailure failure(const GroupFile& f, int err) {
    return {false, f.shown + ": " + system_error_text(err)};
}

GroupFailure changed(const GroupFile& f) {
    return {true, f.shown + ": the game changed this file while the launcher was saving it; close the game "
                            "and save again"};
}

bool cannot_swap(int err) {
    return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

std::expected<Step, GroupFailure> put_in_place(const GroupFile& f, std::size_t index,
                                               const std::string& temp) {
    const std::string& path = f.path.native();
    int err = 0;
    if (f.change == GroupFile::Change::remove) {
        std::string aside = path + temp_suffix();
        if (!rename_noreplace(AT_FDCWD, path, AT_FDCWD, aside, err)) return std::unexpected(failure(f, err));
        return Step{index, Placed::removed, std::move(aside)};
    }
    if (!f.seen.exists) {
        // Never over a file that appeared since the look: that one is somebody else's.
        if (rename_noreplace(AT_FDCWD, temp, AT_FDCWD, path, err)) return Step{index, Placed::created, {}};
        return std::unexpected(err == EEXIST ? changed(f) : failure(f, err));
    }
    // A swap would take a folder in the file's place for the old file and keep it under the
    // temporary's name; a rename over it fails the same way.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(failure(f, EISDIR));
    if (exchange_entries(AT_FDCWD, temp, AT_FDCWD, path, err)) return Step{index, Placed::swapped, temp};
    if (!cannot_swap(err)) return std::unexpected(failure(f, err));
    // A file system that cannot swap: the old file is moved aside first, so that it is still there
    // when the new one cannot follow.
    std::string aside = path + temp_suffix();
    if (!rename_noreplace(AT_FDCWD, path, AT_FDCWD, aside, err)) return std::unexpected(failure(f, err));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        (void)::rename(aside.c_str(), path.c_str());
        return std::unexpected(failure(f, err));
    }
    return Step{index, Placed::moved_aside, std::move(aside)};
}

// Undoes a step; answers what could not be undone ("" when all went back).
std::string put_back(const GroupFile& f, const Step& step) {
    const std::string& path = f.path.native();
    int err = 0;
    bool ok = true;
    switch (step.how) {
    case Placed::swapped:
        ok = exchange_entries(AT_FDCWD, step.kept, AT_FDCWD, path, err);
        if (ok) (void)::unlink(step.kept.c_str());
        break;
    case Placed::moved_aside:
    case Placed::removed:
        ok = ::rename(step.kept.c_str(), path.c_str()) == 0;
        err = errno;
        break;
    case Placed::created:
        ok = ::unlink(path.c_str()) == 0;
        err = errno;
        break;
    }
    if (ok) return {};
    std::string text = f.shown + " could not be put back (" + system_error_text(err) + ")";
    if (!step.kept.empty()) text += ": what it held is kept as " + fs::path(step.kept).filename().string();
    return text;
}

} // namespace

void sweep_left_temporaries(const fs::path& file) {
    sweep_left_temporaries(file, STALE_TEMP_AGE);
}

void sweep_left_temporaries(const fs::path& file, std::chrono::seconds min_age) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    TemporaryWriters writers;
    const std::string own = file.filename().native() + ".tmp-";
    fs::directory_iterator it(file.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!path.filename().native().starts_with(own)) continue;
        const std::optional<int> pid = replace_temp_owner(path.filename().native());
        if (pid && writers.stale(*pid, path, min_age)) (void)::unlink(path.c_str());
    }
}

std::expected<void, GroupFailure> replace_files_together(const std::vector<GroupFile>& files,
                                                         const std::function<void()>& before_check) {
    // The launcher does not end while a group is half in place.
    const SaveInProgress saving;
    for (const GroupFile& f : files)
        if (f.change != GroupFile::Change::none) sweep_left_temporaries(f.path);
    std::vector<std::string> temps(files.size());
    const auto drop_temps = [&] {
        for (const std::string& t : temps)
            if (!t.empty()) (void)::unlink(t.c_str());
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        const GroupFile& f = files[i];
        if (f.change != GroupFile::Change::write) continue;
        struct stat st {};
        const mode_t mode = ::stat(f.path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        auto temp = write_temp_sibling_at(AT_FDCWD, f.path.native(), f.shown, f.bytes, mode, true);
        if (!temp) {
            drop_temps();
            return std::unexpected(GroupFailure{false, temp.error()});
        }
        temps[i] = std::move(*temp);
    }
    if (before_check) before_check();
    for (const GroupFile& f : files) {
        if (file_stamp(f.path) != f.seen) {
            drop_temps();
            return std::unexpected(changed(f));
        }
    }
    std::vector<Step> done;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const GroupFile& f = files[i];
        if (f.change == GroupFile::Change::none) continue;
        if (f.change == GroupFile::Change::remove && !f.seen.exists) continue;
        auto step = put_in_place(f, i, temps[i]);
        if (step) {
            done.push_back(std::move(*step));
            continue;
        }
        GroupFailure failed = std::move(step.error());
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            std::string left = put_back(files[it->index], *it);
            if (left.empty()) continue;
            failed.text += "; " + left;
            // What the temporary holds now is the player's old file.
            if (it->how == Placed::swapped) temps[it->index].clear();
        }
        drop_temps();
        return std::unexpected(std::move(failed));
    }
    // Everything is in place: the old files go.
    for (const Step& step : done)
        if (!step.kept.empty()) (void)::unlink(step.kept.c_str());
    return {};
}

} // namespace vorna
