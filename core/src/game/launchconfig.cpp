#include "vorna/launchconfig.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/text.hpp"

namespace vorna {

namespace {
constexpr std::string_view LIST_KEY = "InjectedFiles=";
constexpr std::string_view SUFFIX = ".launchconfig";
} // namespace

bool is_launchconfig_name(std::string_view file_name) {
    std::string lower = ascii_lower(file_name);
    return lower.size() > 12 && lower.ends_with(SUFFIX);
}

std::vector<std::string> injected_files_split(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string_view piece =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        piece = trim_unicode_ws(piece);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string injected_files_line(std::string_view line, std::string_view name, bool enable, bool& found,
                                bool& changed) {
    if (line.size() < LIST_KEY.size() || line.substr(0, LIST_KEY.size()) != LIST_KEY)
        return std::string(line);
    found = true;
    auto names = injected_files_split(line.substr(LIST_KEY.size()));
    bool exists = false;
    for (const auto& n : names)
        exists = exists || iequals_ascii(n, name);
    if (enable && !exists) {
        names.emplace_back(name);
        changed = true;
    } else if (!enable && exists) {
        std::erase_if(names, [&](const std::string& n) { return iequals_ascii(n, name); });
        changed = true;
    }
    std::string out(LIST_KEY);
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    return out;
}

Result<std::vector<std::string>> set_injected_file(const fs::path& game, std::string_view name, bool enable) {
    // Only regular files directly in the game folder are lists: a link in a list's place is neither
    // read nor written through, and is left as it is.
    GameDoor door(game);
    auto folder = door.folder("", NameMatch::exact);
    if (!folder) return fail(folder.error());
    const int dir = (*folder)->get();
    std::vector<std::string> files;
    for (FolderEntry& e : list_folder_at(dir)) {
        if (is_launchconfig_name(e.name) && regular_file_at(dir, e.name)) files.push_back(std::move(e.name));
    }

    std::vector<std::string> changed_names;
    for (const auto& file_name : files) {
        const std::string shown = door.shown(file_name);
        // A list we cannot read cannot be edited: the caller must learn that the library is not
        // (or still) listed, so the call fails here. Files rewritten before keep their change.
        auto content = read_regular_at(dir, file_name, shown, GAME_TEXT_FILE_MAX);
        if (!content) return fail(content.error());
        if (!utf8_valid(*content)) return fail(shown + ": stream did not contain valid UTF-8");
        const std::string& text = *content;
        // Each line keeps its own line end: only the list's line changes.
        const std::vector<TextLine> lines = split_lines_keeping_ends(text);
        bool found = false, changed = false;
        std::string out;
        out.reserve(text.size() + name.size() + 2);
        for (const TextLine& line : lines) {
            out += injected_files_line(line.text, name, enable, found, changed);
            out += line.end;
        }
        if (!found && enable) {
            // A new last line, with a line end when the file's last line had one.
            const bool ends_with_line_end = !lines.empty() && !lines.back().end.empty();
            if (!lines.empty() && !ends_with_line_end) out += line_end_of(text);
            out += LIST_KEY;
            out += name;
            if (ends_with_line_end) out += line_end_of(text);
            changed = true;
        }
        if (!changed) continue;

        const auto st = entry_info(dir, file_name);
        const mode_t mode = st ? (st->st_mode & 07777) : content_file_mode();
        if (auto written = write_file_at(dir, file_name, shown, out, mode); !written)
            return fail(written.error());
        changed_names.push_back(utf8_sanitize(file_name));
    }
    return changed_names;
}

std::string sanitize_name(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            out += c;
    }
    return out;
}

} // namespace vorna
