// The ini file rewriting itself; it needs no catalogue records.
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/ini_options.hpp"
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
    const std::string_view eol =
        (text.empty() || text.find("\r\n") != std::string_view::npos) ? "\r\n" : "\n";
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // Every carriage return before the line end goes with it: one left at the end of a line
        // would make "\r\n" with the line end written below, mixing line ends and changing the
        // choice of line end on the next rewrite.
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }

    const std::string kv = std::string(key) + "=" + std::string(value);
    std::vector<std::string> out;
    bool in_section = false, written = false, seen = false;
    for (std::string_view line : lines) {
        if (auto name = header_name(line)) {
            if (in_section && !written) {
                out.push_back(kv);
                written = true;
            }
            in_section = iequals_ascii(*name, section);
            if (in_section) seen = true;
            out.emplace_back(line);
            continue;
        }
        if (!in_section || written) {
            out.emplace_back(line);
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string_view::npos && iequals_ascii(trim_unicode_ws(line.substr(0, eq)), key)) {
            out.push_back(kv);
            written = true;
        } else {
            out.emplace_back(line);
        }
    }
    if (!written) {
        if (!seen) {
            if (!out.empty()) out.emplace_back();
            std::string header(1, '[');
            header.append(section).push_back(']');
            out.push_back(std::move(header));
        }
        out.push_back(kv);
    }
    std::string result;
    for (const auto& l : out) {
        result += l;
        result += eol;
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
    mode_t mode = 0644;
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
