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
        const std::string_view eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        const bool ends_with_newline = !text.empty() && text.back() == '\n';

        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            size_t end = nl == std::string::npos ? text.size() : nl;
            size_t line_end = end;
            if (nl != std::string::npos && line_end > start && text[line_end - 1] == '\r') --line_end;
            lines.emplace_back(text.substr(start, line_end - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }

        bool found = false, changed = false;
        for (auto& line : lines)
            line = injected_files_line(line, name, enable, found, changed);
        if (!found && enable) {
            lines.push_back(std::string(LIST_KEY) + std::string(name));
            changed = true;
        }
        if (!changed) continue;

        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out += eol;
            out += lines[i];
        }
        if (ends_with_newline) out += eol;

        const auto st = entry_info(dir, file_name);
        const mode_t mode = st ? (st->st_mode & 07777) : 0644;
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
