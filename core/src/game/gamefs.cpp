#include "vorna/gamefs.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/sync/sync.hpp"
#include "vorna/text.hpp"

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
// Copies a file over `to` through a temporary sibling, so a failed copy never leaves half a file.
bool copy_replacing(const fs::path& from, const fs::path& to) {
    auto data = read_file(from);
    if (!data) return false;
    std::error_code ec;
    auto perms = fs::status(from, ec).permissions();
    mode_t mode = ec ? 0644 : static_cast<mode_t>(perms & fs::perms::mask);
    return write_file_atomic(to, *data, mode).has_value();
}

// The files to copy, as (source, destination).
using Copies = std::vector<std::pair<fs::path, fs::path>>;

void walk(const fs::path& base, const fs::path& folder, const fs::path& target, int depth, Copies& copies) {
    if (depth > 64) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        std::error_code sec;
        auto st = fs::symlink_status(p, sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            walk(base, p, target, depth + 1, copies);
            continue;
        }
        if (!fs::is_regular_file(st)) continue; // links and special files are not restored
        // A copy that a killed run left half-written under its temporary name is no file of the game.
        if (replace_temp_owner(p.filename().native())) continue;
        fs::path rel = p.lexically_relative(base);
        if (rel.empty() || *rel.begin() == "..") continue;
        std::string rel_text = rel.generic_string();
        if (!is_safe_relative_path(rel_text)) continue;
        copies.emplace_back(p, resolve_icase(target, rel_text));
    }
}

// The temporaries that an earlier copy, killed before its rename, left beside the destinations
// ("{name}.tmp-{pid}-{hex}" of a destination's name, by a process that has ended). Each folder is
// listed once.
void sweep_copy_temporaries(const Copies& copies) {
    std::map<fs::path, std::set<std::string>> names_by_folder;
    for (const auto& [from, to] : copies)
        names_by_folder[to.parent_path()].insert(to.filename().native());
    TemporaryWriters writers;
    for (const auto& [folder, names] : names_by_folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            const std::optional<int> pid = replace_temp_owner(name);
            if (!pid || !names.contains(name.substr(0, name.rfind(".tmp-")))) continue;
            if (writers.stale(*pid, it->path(), std::chrono::seconds(0))) (void)::unlink(it->path().c_str());
        }
    }
}
} // namespace

void walk_relative_files(const fs::path& base, const fs::path& folder, const fs::path& target) {
    Copies copies;
    walk(base, folder, target, 0, copies);
    sweep_copy_temporaries(copies);
    for (const auto& [from, to] : copies) {
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        (void)copy_replacing(from, to);
    }
}

void quarantine_entry(const fs::path& game, const fs::path& quarantine, std::vector<std::string>& moved,
                      std::string_view relative) {
    if (!is_safe_relative_path(relative)) return;
    fs::path source = resolve_icase(game, relative);
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return;
    fs::path dest = join_relative(quarantine, relative);
    fs::create_directories(dest.parent_path(), ec);
    if (move_noreplace(source, dest)) moved.emplace_back(relative);
}

} // namespace vorna
