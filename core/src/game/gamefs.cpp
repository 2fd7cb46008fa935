#include "vorna/gamefs.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/temporaries.hpp"
#include "vorna/text.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace vorna {

std::string utf16le_bytes(std::string_view text) {
    std::string clean = utf8_sanitize(text);
    std::string out;
    out.reserve(clean.size() * 2);
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>((u >> 8) & 0xff);
    };
    for (size_t i = 0; i < clean.size();) {
        auto b = static_cast<unsigned char>(clean[i]);
        char32_t cp;
        size_t len;
        if (b < 0x80)
            cp = b, len = 1;
        else if ((b & 0xe0) == 0xc0)
            cp = b & 0x1f, len = 2;
        else if ((b & 0xf0) == 0xe0)
            cp = b & 0x0f, len = 3;
        else
            cp = b & 0x07, len = 4;
        for (size_t k = 1; k < len && i + k < clean.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xd800 + static_cast<unsigned>(cp >> 10));
            unit(0xdc00 + static_cast<unsigned>(cp & 0x3ff));
        } else {
            unit(static_cast<unsigned>(cp));
        }
    }
    return out;
}

namespace {

// A file to copy: the folder that holds it, its name there, and its path relative to the copy's base.
struct Copy {
    FolderHandle folder;
    std::string name;
    std::string relative;
};

// Collects the files below `folder`; a folder that cannot be listed is a failure of its own ("{path}:
// {reason}"), since the files in it would otherwise be passed over unseen.
void walk(const FolderHandle& folder, const std::string& prefix, int depth, std::vector<Copy>& copies,
          std::vector<std::string>& failures) {
    if (depth > 64) {
        failures.push_back(prefix + ": " + system_error_text(ELOOP));
        return;
    }
    for (FolderEntry& e : list_folder_at(folder->get())) {
        const auto st = entry_info(folder->get(), e.name);
        if (!st) continue;
        std::string relative = prefix.empty() ? e.name : prefix + "/" + e.name;
        if (S_ISDIR(st->st_mode)) {
            bool listable = false;
            UniqueFd sub = open_folder_at(folder->get(), e.name.c_str(), false, listable);
            if (!sub || !listable) {
                failures.push_back(relative + ": " + system_error_text(sub ? EACCES : errno));
                continue;
            }
            walk(std::make_shared<const UniqueFd>(std::move(sub)), relative, depth + 1, copies, failures);
            continue;
        }
        if (!S_ISREG(st->st_mode)) continue; // links and special files are not restored
        // A copy that a killed run left half-written under its temporary name is no file of the game.
        if (replace_temp_owner(e.name)) continue;
        if (!is_safe_relative_path(relative)) continue;
        copies.push_back({folder, std::move(e.name), std::move(relative)});
    }
}

std::string parent_of(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
}

// The temporaries that an earlier copy, killed before its rename, left beside the destinations.
void sweep_copy_temporaries(GameDoor& door, const std::vector<Copy>& copies) {
    std::vector<std::string> destinations;
    destinations.reserve(copies.size());
    for (const Copy& c : copies)
        destinations.push_back(c.relative);
    // Restores run while this process holds the game folder: no other launcher writes there.
    (void)sweep_temporaries_beside(door, destinations, std::chrono::seconds(0));
}

} // namespace

std::size_t sweep_temporaries_beside(GameDoor& door, const std::vector<std::string>& relatives,
                                     std::chrono::seconds min_age) {
    std::map<std::string, std::set<std::string>> stems_by_folder;
    for (const std::string& relative : relatives) {
        if (!is_safe_relative_path(relative)) continue;
        if (auto at = door.place(relative, NameMatch::ascii_case))
            stems_by_folder[parent_of(relative)].insert(sibling_stem(at->name));
    }
    TemporaryWriters writers;
    std::size_t swept = 0;
    for (const auto& [relative, stems] : stems_by_folder) {
        auto folder = door.folder(relative, NameMatch::ascii_case);
        if (!folder) continue;
        const int dir = (*folder)->get();
        for (const FolderEntry& e : list_folder_at(dir)) {
            const std::optional<int> pid = replace_temp_owner(e.name);
            if (!pid || !stems.contains(e.name.substr(0, e.name.rfind(".tmp-")))) continue;
            if (writers.stale_at(*pid, dir, e.name, min_age) && ::unlinkat(dir, e.name.c_str(), 0) == 0)
                ++swept;
        }
    }
    return swept;
}

namespace {

// The files under `folder` (a folder inside `base`) with their paths relative to `base`, and what could
// not be listed. A source inside the target (a backup in the game folder) is reached through the
// target's door.
std::vector<Copy> files_below(GameDoor& door, const fs::path& base, const fs::path& folder,
                              std::vector<std::string>& failures) {
    const fs::path& target = door.game();
    const fs::path inside = folder.lexically_relative(target);
    const std::string inside_text = inside.generic_string();
    Result<FolderHandle> from = fail("");
    int from_error = 0;
    if (!inside.empty() && is_safe_relative_path(inside_text)) {
        from = door.folder(inside_text, NameMatch::exact);
        if (!from) from_error = door.last_error();
    } else {
        bool listable = false;
        UniqueFd fd = open_folder_at(AT_FDCWD, folder.c_str(), true, listable);
        if (fd) {
            from = std::make_shared<const UniqueFd>(std::move(fd));
        } else {
            from_error = errno;
            from = fail(folder.native() + ": " + system_error_text(from_error));
        }
    }
    std::vector<Copy> copies;
    if (!from) {
        // Nothing there is nothing to copy; a folder that is there but cannot be opened is a failure.
        if (from_error != ENOENT) failures.push_back(from.error());
        return copies;
    }
    const fs::path below = folder.lexically_relative(base);
    const std::string prefix = below == "." ? std::string() : below.generic_string();
    if (!prefix.empty() && !is_safe_relative_path(prefix)) return copies;
    walk(*from, prefix, 0, copies, failures);
    return copies;
}

} // namespace

std::vector<std::string> walk_relative_files(const fs::path& base, const fs::path& folder,
                                             const fs::path& target,
                                             const std::function<bool(std::string_view relative)>& only) {
    std::vector<std::string> failures;
    GameDoor door(target);
    std::vector<Copy> copies = files_below(door, base, folder, failures);
    if (only) std::erase_if(copies, [&](const Copy& c) { return !only(c.relative); });
    sweep_copy_temporaries(door, copies);
    for (const Copy& c : copies) {
        auto to = door.place(c.relative, NameMatch::ascii_case, true);
        if (!to) {
            failures.push_back(c.relative + ": " + to.error());
            continue;
        }
        // A folder in the file's place stays a folder: the rename onto it fails, and is told.
        if (auto copied = copy_regular_at(c.folder->get(), c.name, to->dir(), to->name, to->shown); !copied) {
            const std::string shown = to->shown + ": ";
            const std::string& e = copied.error();
            failures.push_back(c.relative + ": " + (e.starts_with(shown) ? e.substr(shown.size()) : e));
        }
    }
    return failures;
}

std::vector<std::string> relative_files_below(const fs::path& folder, const fs::path& target) {
    std::vector<std::string> failures;
    GameDoor door(target);
    std::vector<std::string> out;
    for (Copy& c : files_below(door, folder, folder, failures))
        out.push_back(std::move(c.relative));
    return out;
}

void quarantine_entry(const fs::path& game, const fs::path& quarantine, std::vector<std::string>& moved,
                      std::string_view relative, std::vector<std::string>* not_moved) {
    if (!is_safe_relative_path(relative)) return;
    // The quarantine folder lies in the game folder: both ends are reached through one door.
    const std::string into = quarantine.lexically_relative(game).generic_string();
    if (into.empty() || !is_safe_relative_path(into)) return;
    GameDoor door(game);
    std::string why;
    if (move_game_file(door, relative, NameMatch::ascii_case, into + "/" + std::string(relative), &why))
        moved.emplace_back(relative);
    else if (!why.empty() && not_moved)
        not_moved->push_back(std::string(relative) + ": " + why);
}

} // namespace vorna
