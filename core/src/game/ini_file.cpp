// The ini file rewriting itself; it needs no catalogue records.
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/ini_file.hpp"
#include "vorna/text.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace vorna {

namespace {
std::optional<std::string_view> header_name(std::string_view line) {
    std::string_view t = trim_unicode_ws(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    return trim_unicode_ws(t.substr(1, t.size() - 2));
}
} // namespace

std::string rewrite_ini_text(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value) {
    // Each line keeps its own line end; a new line, and a last line that gets a line after it, take
    // "\r\n" when the file has one anywhere (or is new), else "\n".
    const std::string_view eol = text.empty() ? "\r\n" : line_end_of(text);
    const std::vector<TextLine> lines = split_lines_keeping_ends(text);
    const std::string kv = std::string(key) + "=" + std::string(value);
    std::vector<TextLine> out;
    out.reserve(lines.size() + 3);
    bool in_section = false, written = false, seen = false;
    for (const TextLine& line : lines) {
        if (auto name = header_name(line.text)) {
            if (in_section && !written) {
                out.push_back({kv, eol});
                written = true;
            }
            in_section = iequals_ascii(*name, section);
            if (in_section) seen = true;
            out.push_back(line);
            continue;
        }
        if (in_section && !written) {
            size_t eq = line.text.find('=');
            if (eq != std::string_view::npos &&
                iequals_ascii(trim_unicode_ws(line.text.substr(0, eq)), key)) {
                out.push_back({kv, line.end});
                written = true;
                continue;
            }
        }
        out.push_back(line);
    }
    std::string header;
    if (!written) {
        if (!seen) {
            if (!out.empty()) out.push_back({"", eol});
            header = "[" + std::string(section) + "]";
            out.push_back({header, eol});
        }
        out.push_back({kv, eol});
    }
    std::string result;
    for (size_t i = 0; i < out.size(); ++i) {
        result += out[i].text;
        // A last line without a line end keeps none, unless lines follow it now.
        result += out[i].end.empty() && i + 1 < out.size() ? eol : out[i].end;
    }
    return result;
}

Status write_ini_value(const fs::path& file, std::string_view section, std::string_view key,
                       std::string_view value) {
    GameDoor door(file.parent_path());
    auto folder = door.folder("", NameMatch::exact);
    if (!folder) return fail(folder.error());
    return write_ini_value_at((*folder)->get(), file.filename().native(), file.native(), section, key, value);
}

Status write_ini_value_at(int dir, const std::string& name, std::string_view shown, std::string_view section,
                          std::string_view key, std::string_view value) {
    std::string text;
    mode_t mode = content_file_mode();
    if (const auto st = entry_info(dir, name)) {
        // An existing file we cannot read or decode is never replaced by our own version; a link, a
        // FIFO or a device in its place is not read and not replaced either.
        auto content = read_regular_at(dir, name, shown, GAME_TEXT_FILE_MAX);
        if (!content) return fail(content.error());
        if (!utf8_valid(*content)) return fail(std::string(shown) + ": not UTF-8 text");
        text = std::move(*content);
        mode = st->st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(std::string(shown) + ": " + system_error_text(errno));
    }
    return write_file_at(dir, name, shown, rewrite_ini_text(text, section, key, value), mode);
}

std::optional<std::string> checked_ini_path(std::string_view ini) {
    std::string p(ini);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    if (!is_safe_relative_path(p)) return std::nullopt;
    return p;
}

} // namespace vorna
