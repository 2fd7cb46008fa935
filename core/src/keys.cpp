/*
 * Reads the game's Lua key tables into binding rows, lays the player's changes over them, and
 * writes the active key file and the grid switch back. Bytes are decoded to UTF-8, parse_key_table
 * makes rows from the lines, and "scope:name" keys tie rows, maps and JSON together. An override
 * is a key text that differs from the defaults file, so the active file is rebuilt from the
 * defaults plus overrides. A save takes file stamps first, then reads, builds all new contents and
 * hands them over as one group; it starts again from the stamps when the files changed in between.
 */
#include "vorna/keys.hpp"

#include "vorna/file_group.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <system_error>

namespace vorna {

std::optional<fs::path> game_settings_dir(const std::optional<fs::path>& documents_dir) {
    // An empty path counts as no folder; appending to it would give a relative path that depends
    // on the current directory.
    if (!documents_dir || documents_dir->empty()) return std::nullopt;
    return *documents_dir / "My Games" / "Dawn of War II - Retribution" / "Settings";
}

// ---- encodings ----------------------------------------------------------------------------------

namespace {

// Decodes the code points of a UTF-8 text that has been sanitized (every sequence valid).
template <class F> void for_each_code_point(std::string_view s, F&& f) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length and its own payload bits. For C3 A9: C3 & e0 is c0, so
        // the length is 2 and cp starts as 03; the next byte adds 29, giving (03 << 6) | 29 = E9.
        size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        // The second bound keeps a sequence cut off at the end of the text from being read past
        // it.
        for (size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        f(cp);
        i += len;
    }
}

// Strict decoding: an odd byte count, a high surrogate without its low one, or a low one standing
// alone fails the whole text instead of being replaced, so a file that is not text is never half
// read and written back.
Result<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) return fail("not valid text");
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](size_t i) {
        auto a = static_cast<unsigned char>(bytes[i]);
        auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xd800 && u <= 0xdbff) {
            // The low unit occupies bytes i + 2 and i + 3, so both must exist before it is read.
            if (i + 3 >= bytes.size()) return fail("not valid text");
            char32_t low = unit(i + 2);
            if (low < 0xdc00 || low > 0xdfff) return fail("not valid text");
            // Each surrogate carries ten bits above 0x10000. For D83D DE00: 3D << 10 is F400, plus
            // 200 and 10000 gives 1F600.
            append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
            // Steps over the low unit, on top of the loop's own step over the high one.
            i += 2;
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            return fail("not valid text");
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// Writes the low 16 bits of u and drops the rest, so a code point from 0x10000 up must be split
// into surrogates by the caller first.
void append_utf16_unit(std::string& out, char32_t u, bool little_endian) {
    auto lo = static_cast<char>(u & 0xff), hi = static_cast<char>((u >> 8) & 0xff);
    if (little_endian) {
        out.push_back(lo);
        out.push_back(hi);
    } else {
        out.push_back(hi);
        out.push_back(lo);
    }
}

} // namespace

// The order of the tests matters: byte order marks first, then zero bytes as a sign of unmarked
// UTF-16, and plain UTF-8 last. A text with zero bytes can be valid UTF-8 too, so testing that
// earlier would hide UTF-16. The mark is cut from the text and remembered in the encoding, from
// which encode_text puts it back.
Result<DecodedText> decode_text(std::string_view bytes) {
    auto starts = [&](std::string_view p) { return bytes.starts_with(p); };
    if (starts("\xEF\xBB\xBF")) {
        std::string_view rest = bytes.substr(3);
        if (!utf8_valid(rest)) return fail("not valid text");
        return DecodedText{std::string(rest), TextEncoding::Utf8Bom};
    }
    if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        bool le = starts("\xFF\xFE");
        auto text = decode_utf16(bytes.substr(2), le);
        if (!text) return fail(text.error());
        return DecodedText{std::move(*text), le ? TextEncoding::Utf16LeBom : TextEncoding::Utf16BeBom};
    }
    if (bytes.find('\0') != std::string_view::npos) {
        // No mark: UTF-16 shows itself by the zero half of its ASCII characters.
        size_t zero_even = 0, zero_odd = 0;
        // The letter A is 41 00 in little endian, with its zero at an odd index, and 00 41 in big
        // endian, with its zero at an even one. The more frequent side decides, and a tie is read
        // as little endian.
        for (size_t i = 0; i < bytes.size(); ++i)
            if (bytes[i] == '\0') ++(i % 2 ? zero_odd : zero_even);
        bool le = zero_odd >= zero_even;
        auto text = decode_utf16(bytes, le);
        if (!text) return fail(text.error());
        return DecodedText{std::move(*text), le ? TextEncoding::Utf16Le : TextEncoding::Utf16Be};
    }
    if (!utf8_valid(bytes)) return fail("not valid text");
    return DecodedText{std::string(bytes), TextEncoding::Utf8};
}

std::string encode_text(std::string_view utf8, TextEncoding encoding) {
    // Sanitizing comes first because for_each_code_point below relies on valid sequences.
    std::string clean = utf8_sanitize(utf8);
    switch (encoding) {
    case TextEncoding::Utf8:
        return clean;
    case TextEncoding::Utf8Bom:
        return "\xEF\xBB\xBF" + clean;
    default:
        break;
    }
    bool le = encoding == TextEncoding::Utf16Le || encoding == TextEncoding::Utf16LeBom;
    bool bom = encoding == TextEncoding::Utf16LeBom || encoding == TextEncoding::Utf16BeBom;
    std::string out;
    // Two bytes for each UTF-8 byte is enough for any code point: one byte becomes two, three
    // become two, four become four. The extra 2 is for the mark.
    out.reserve(clean.size() * 2 + 2);
    // The mark goes through the same unit writer as the text, so the chosen byte order yields FF
    // FE or FE FF.
    if (bom) append_utf16_unit(out, 0xfeff, le);
    for_each_code_point(clean, [&](char32_t cp) {
        if (cp >= 0x10000) {
            // The reverse of the pairing in decode_utf16: 1F600 less 10000 is F600, whose upper
            // bits 3D give D83D and whose lower ten bits 200 give DE00.
            cp -= 0x10000;
            append_utf16_unit(out, 0xd800 + (cp >> 10), le);
            append_utf16_unit(out, 0xdc00 + (cp & 0x3ff), le);
        } else {
            append_utf16_unit(out, cp, le);
        }
    });
    return out;
}

Result<DecodedText> read_text_file(const fs::path& path) {
    auto bytes = read_file(path, KEY_FILE_MAX_BYTES);
    if (!bytes) return fail(bare_reason(bytes.error(), path.native()));
    return decode_text(*bytes);
}

// ---- reading ------------------------------------------------------------------------------------

std::string binding_key(const KeyBinding& row) {
    // Rows outside the grid table have an empty scope, so their key starts with the colon, as in
    // ":attack", while grid rows give "grid:attack". hotkey_default_entries builds the same form
    // by hand from JSON; the two must change together.
    return row.scope + ":" + row.name;
}

// An index in this list becomes KeyBinding::line, and build_active_key_file looks it up by the
// index from split_lines_keeping_ends, so both splits must number lines alike. A line break at the
// very end starts no further line: "a\r\nb\n" gives "a" and "b", and an empty text gives none.
std::vector<std::string> split_file_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        // The carriage return belongs to the line end only when a line feed follows it; on an
        // unfinished last line it stays.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

namespace {

bool is_ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Letters beyond ASCII, by the scripts a section title may plausibly use; punctuation, symbols and
// digits of those blocks are left out.
bool is_alphabetic(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c);
    // The three letters of Latin-1 that lie below 0xc0, among its symbols.
    if (c == 0xaa || c == 0xb5 || c == 0xba) return true;
    if (c < 0xc0) return false;
    if (c <= 0x24f) return c != 0xd7 && c != 0xf7; // Latin-1 letters, Latin Extended A/B
    if (c <= 0x2af) return true;                   // IPA
    if (c >= 0x370 && c <= 0x3ff) return c != 0x37e && c != 0x387 && c != 0x3f6; // Greek
    if (c >= 0x400 && c <= 0x52f) return !(c >= 0x482 && c <= 0x489);            // Cyrillic
    if (c >= 0x531 && c <= 0x587) return true;                                   // Armenian
    if (c >= 0x5d0 && c <= 0x5ea) return true;                                   // Hebrew
    if (c >= 0x620 && c <= 0x64a) return true;                                   // Arabic
    if (c >= 0x1e00 && c <= 0x1fff) return true;                                 // Latin/Greek Extended
    if (c >= 0x3041 && c <= 0x30ff) return c != 0x30fb;                          // Hiragana, Katakana
    if (c >= 0x3400 && c <= 0x9fff) return true;                                 // CJK
    if (c >= 0xac00 && c <= 0xd7a3) return true;                                 // Hangul
    if (c >= 0xff21 && c <= 0xff3a) return true;                                 // full-width Latin
    if (c >= 0xff41 && c <= 0xff5a) return true;
    return false;
}

bool has_letter(std::string_view text) {
    bool found = false;
    // The text is sanitized here because the decoder needs valid sequences; the visitor cannot
    // stop early, so a letter once found is kept.
    for_each_code_point(utf8_sanitize(text), [&](char32_t c) { found = found || is_alphabetic(c); });
    return found;
}

// An ASCII name in the Lua manner: letters, digits and underscores, not empty and not starting
// with a digit. Since quotes and blanks are refused, the first quote on an accepted row is the one
// that opens its key.
bool is_identifier(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || is_ascii_letter(static_cast<unsigned char>(c)) || c == '_';
    });
}

struct SectionGroup {
    std::string_view prefix;
    std::string_view group;
};
// Prefixes are compared with a lowercased title, so they must be lower case themselves. The blank
// in "ig " keeps titles such as "Ignore" from matching.
constexpr std::array<SectionGroup, 8> GROUP_BY_SECTION{{
    {"space marine", "space_marines"},
    {"ork", "orks"},
    {"eldar", "eldar"},
    {"tyranid", "tyranids"},
    {"chaos", "chaos_marines"},
    {"ig ", "imperial_guard"},
    {"grey knights", "ordo_malleus"},
    {"tau", "t_tau"},
}};

std::string group_for(const std::string& section, bool campaign) {
    // The campaign flag outranks the title, so a section named after an army still lands in
    // "campaign" while the flag is set. Titles that match nothing, the empty one included, end in
    // "common".
    if (campaign) return "campaign";
    std::string s = ascii_lower(section);
    if (s.starts_with("system commands") || s.starts_with("universal taskbar")) return "system";
    if (s.starts_with("plain old letters")) return "letters";
    if (s.starts_with("observer") || s.starts_with("playback")) return "observer";
    for (const auto& g : GROUP_BY_SECTION)
        if (s.starts_with(g.prefix)) return std::string(g.group);
    return "common";
}

// A row "name = "key"..." of a line already trimmed; false when the line is no row.
bool parse_row(std::string_view t, std::string& name, std::string& key) {
    // For a row attack = "Control+A", -- note the name is attack and the key is Control+A;
    // whatever follows the closing quote is ignored. Both outputs are assigned at the very end, so
    // a refused line leaves them as they were.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view n = trim_unicode_ws(t.substr(0, eq));
    if (!is_identifier(n)) return false;
    std::string_view rest = trim_unicode_ws(t.substr(eq + 1));
    if (!rest.starts_with('"')) return false;
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    name = std::string(n);
    key = std::string(rest.substr(1, close - 1));
    return true;
}

} // namespace

// Goes line by line while carrying state: the current section title, the campaign flag and whether
// the line lies in the grid table. Comment lines change the title and the flag, and each row takes
// on what holds at its line, so the order of lines in the file decides its group.
std::vector<KeyBinding> parse_key_table(std::string_view text) {
    std::vector<KeyBinding> rows;
    std::string section;
    bool campaign = false, grid = false;
    long depth = 0;
    std::vector<std::string> lines = split_file_lines(text);
    for (size_t number = 0; number < lines.size(); ++number) {
        std::string_view t = trim_unicode_ws(lines[number]);
        if (t.starts_with("--")) {
            // Strips the dashes on both sides: "---- Ork Buildings ----" becomes "Ork Buildings".
            std::string_view c = t;
            while (c.starts_with('-'))
                c.remove_prefix(1);
            c = trim_unicode_ws(c);
            while (c.ends_with('-'))
                c.remove_suffix(1);
            c = trim_unicode_ws(c);
            // Takes the comment for a title unless it is shorter than three bytes, has no letter,
            // holds '=' as a disabled row does, or opens with a parenthesis. Any other comment
            // leaves the current section in force.
            if (c.size() >= 3 && has_letter(c) && c.find('=') == std::string_view::npos &&
                !c.starts_with('(')) {
                section = std::string(c);
                std::string lower = ascii_lower(c);
                // The flag outlasts the title that sets it: later titles stay in the campaign
                // until one names buildings or unit creation.
                if (lower.find("sp specific") != std::string::npos)
                    campaign = true;
                else if (lower.find("buildings") != std::string::npos ||
                         lower.find("unit creation") != std::string::npos)
                    campaign = false;
            }
            // Whole-line comments stop here, so braces inside them never reach the grid's depth
            // count.
            continue;
        }
        if (grid) {
            // The header line is not counted, which lets both layouts end properly. With '{' on
            // the header line the closing line takes depth from 0 to -1; with '{' on a line of its
            // own it goes from 1 to 0. Either way it is at most 0 on a line that starts with '}'.
            depth += std::count(t.begin(), t.end(), '{');
            depth -= std::count(t.begin(), t.end(), '}');
            if (depth <= 0 && t.starts_with('}')) {
                grid = false;
                continue;
            }
        } else if (t.size() >= 9 && t.starts_with("grid_keys") && t.find('=') != std::string_view::npos) {
            grid = true;
            depth = 0;
            section = "Grid keys";
            continue;
        }
        KeyBinding row;
        if (!parse_row(t, row.name, row.value)) continue;
        row.scope = grid ? "grid" : "";
        row.group = grid ? "grid" : group_for(section, campaign);
        // Value and default start out equal; hotkey_state later overwrites the value alone, so the
        // default stays what the table says.
        row.default_key = row.value;
        row.section = section;
        // Counted from 0, as build_active_key_file expects when it finds the line again.
        row.line = number;
        rows.push_back(std::move(row));
    }
    return rows;
}

// When a table names the same binding twice, the later row wins.
StringMap binding_pairs(const std::vector<KeyBinding>& rows) {
    StringMap out;
    for (const auto& row : rows)
        out[binding_key(row)] = row.value;
    return out;
}

Result<DecodedText> read_key_defaults(const fs::path& settings_dir) {
    auto text = read_text_file(settings_dir / KEY_FILE_DEFAULTS);
    // Whatever went wrong, a missing file or a bad encoding, the caller gets the one fixed message
    // about absent defaults.
    if (!text) return fail(std::string(NO_KEY_DEFAULTS_TEXT));
    return text;
}

// Recovers the player's choices from the active file by comparing it with the defaults. With a
// default of "A", an active "Q" is returned and an active "A" is not. When either file cannot be
// read the result is empty rather than an error, since without both there is nothing to compare.
StringMap load_hotkeys(const std::optional<fs::path>& settings_dir) {
    if (!settings_dir) return {};
    auto active = read_text_file(*settings_dir / KEY_FILE_ACTIVE);
    if (!active) return {};
    auto defaults = read_key_defaults(*settings_dir);
    if (!defaults) return {};
    StringMap a = binding_pairs(parse_key_table(active->text));
    StringMap d = binding_pairs(parse_key_table(defaults->text));
    StringMap out;
    for (const auto& [key, value] : a) {
        auto it = d.find(key);
        // Bindings that the defaults do not list are dropped, as there is no row to write them
        // back to.
        if (it != d.end() && it->second != value) out.emplace(key, value);
    }
    return out;
}

namespace {

constexpr size_t NPOS = std::string_view::npos;

// The length of a long bracket's opening ("[[", "[==[") at i, 0 when none is there; its level is the
// number of '='.
size_t long_bracket_at(std::string_view t, size_t i, size_t& level) {
    // For "[==[" j stops at i + 3, which gives level 2 and length 4. The level is left untouched
    // when 0 is returned, so it may be used after a nonzero result alone.
    if (i >= t.size() || t[i] != '[') return 0;
    size_t j = i + 1;
    while (j < t.size() && t[j] == '=')
        ++j;
    if (j >= t.size() || t[j] != '[') return 0;
    level = j - i - 1;
    return j + 1 - i;
}

// Where a Lua string or comment that begins at i ends; i when none begins there. An unclosed one
// runs to the end of its line (a short one) or of the text (a long one).
size_t skip_string_or_comment(std::string_view t, size_t i) {
    const auto long_end = [&](size_t from, size_t level) {
        const std::string close = "]" + std::string(level, '=') + "]";
        size_t e = t.find(close, from);
        return e == NPOS ? t.size() : e + close.size();
    };
    // Reads t[i] unchecked: the caller must pass an index inside the text.
    const char c = t[i];
    if (c == '"' || c == '\'') {
        size_t j = i + 1;
        // A backslash takes the next character with it, so an escaped quote does not close the
        // string. That step can carry j one past the end, which is why the result is capped below.
        while (j < t.size() && t[j] != c && t[j] != '\n')
            j += t[j] == '\\' ? 2 : 1;
        return j < t.size() && t[j] == c ? j + 1 : std::min(j, t.size());
    }
    size_t level = 0;
    if (c == '-' && i + 1 < t.size() && t[i + 1] == '-') {
        // The bracket test must precede the line comment: "--[[" may span many lines, and ending
        // it at the first line break would expose its contents as code.
        if (size_t n = long_bracket_at(t, i + 2, level)) return long_end(i + 2 + n, level);
        size_t nl = t.find('\n', i);
        // The line break is not part of the comment, so value_expression_end still sees it as an
        // end.
        return nl == NPOS ? t.size() : nl;
    }
    if (size_t n = long_bracket_at(t, i, level)) return long_end(i + n, level);
    return i;
}

bool is_name_char(char c) {
    return (c >= '0' && c <= '9') || is_ascii_letter(static_cast<unsigned char>(c)) || c == '_';
}

bool is_lua_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The grid switch of configuration.lua: the braces of the entry that holds the first "gridkeys", and
// in them the "value" field from its name to the end of its expression (without the separator and
// the blanks before it). Read and written only there, whatever the entry's layout: its fields in any
// order, on one line or many.
struct GridEntry {
    // False when the name was found outside any open brace; the positions and the value then stay
    // unset.
    bool in_braces = false;
    size_t open = 0, close = 0; // the entry's '{' and the end of its '}' (the text's end when unclosed)
    std::optional<std::pair<size_t, size_t>> value;
};

// The end of the expression that starts at i inside the entry: at the separator, the line break, a
// comment or the entry's '}' outside nested strings and tables; blanks before it are not part of it.
size_t value_expression_end(std::string_view t, size_t i) {
    int depth = 0;
    // The end just after the last character that was not blank. For "1 }" it stays behind the 1
    // while i moves on over the blank and stops at the brace.
    size_t last = i;
    while (i < t.size()) {
        if (size_t after = skip_string_or_comment(t, i); after != i) {
            if (t[i] == '-' && depth == 0) break; // a comment ends the expression, not one inside a table
            last = i = after;
            continue;
        }
        const char c = t[i];
        // These characters count at depth 0 alone, so the commas and line breaks of a nested table
        // such as { 1, 2 } do not cut it short.
        if (depth == 0 && (c == ',' || c == ';' || c == '\n' || c == '\r' || c == '}')) break;
        if (c == '{') ++depth;
        if (c == '}') --depth;
        ++i;
        if (!is_lua_space(c)) last = i;
    }
    return last;
}

std::optional<GridEntry> find_grid_entry(std::string_view t) {
    // The start of each brace still open at i; when the name turns up, the innermost one is taken
    // as the entry holding it.
    std::vector<size_t> opens;
    std::optional<size_t> open;
    std::optional<size_t> found;
    for (size_t i = 0; i < t.size() && !found;) {
        if (size_t after = skip_string_or_comment(t, i); after != i) {
            // Strings and comments come as whole tokens, so the name inside a comment or as part
            // of a longer string does not match.
            if (t.substr(i, after - i) == "\"gridkeys\"") {
                found = i;
                if (!opens.empty()) open = opens.back();
            }
            i = after;
            continue;
        }
        if (t[i] == '{') opens.push_back(i);
        if (t[i] == '}' && !opens.empty()) opens.pop_back();
        ++i;
    }
    if (!found) return std::nullopt;
    GridEntry entry;
    // The name exists but has no entry around it. Returning an entry without a value makes
    // set_grid_in_configuration refuse instead of adding a second "gridkeys".
    if (!open) return entry;
    entry.in_braces = true;
    entry.open = *open;
    entry.close = t.size();
    int depth = 0;
    // A second pass from the entry's brace, because the value field may stand before the name that
    // identified the entry. It starts behind a brace, so t[i - 1] below is in range.
    for (size_t i = *open + 1; i < t.size();) {
        if (size_t after = skip_string_or_comment(t, i); after != i) {
            i = after;
            continue;
        }
        const char c = t[i];
        if (c == '{') ++depth;
        // The entry's own closing brace is the one that takes depth below 0; the decrement happens
        // for closing braces alone.
        if (c == '}' && --depth < 0) {
            entry.close = i + 1;
            break;
        }
        // Fields of nested tables are passed over, the first accepted field wins, and the
        // character tests on both sides keep names such as "myvalue" or "value2" out.
        if (depth == 0 && !entry.value && t.substr(i, 5) == "value" && !is_name_char(t[i - 1]) &&
            (i + 5 == t.size() || !is_name_char(t[i + 5]))) {
            size_t j = i + 5;
            while (j < t.size() && is_lua_space(t[j]))
                ++j;
            // A doubled '=' is a comparison, not a field assignment.
            if (j < t.size() && t[j] == '=' && (j + 1 == t.size() || t[j + 1] != '=')) {
                ++j;
                while (j < t.size() && is_lua_space(t[j]))
                    ++j;
                const size_t end = value_expression_end(t, j);
                // The name "gridkeys" itself is no value of the switch (nor is it written over).
                if (*found < i || *found >= end) entry.value = std::pair{i, end};
                // Continues behind the expression, so nothing inside it is mistaken for a field.
                i = std::max(end, i + 5);
                continue;
            }
        }
        ++i;
    }
    return entry;
}

// The last '}' of the text that is code, not in a string or a comment.
std::optional<size_t> last_code_brace(std::string_view t) {
    std::optional<size_t> last;
    for (size_t i = 0; i < t.size();) {
        if (size_t after = skip_string_or_comment(t, i); after != i) {
            i = after;
            continue;
        }
        if (t[i] == '}') last = i;
        ++i;
    }
    return last;
}

} // namespace

// The span is half open, from the entry's '{' to just behind its '}'. A missing "gridkeys" and one
// outside any braces both give no span.
std::optional<std::pair<size_t, size_t>> grid_entry_span(std::string_view text) {
    const auto entry = find_grid_entry(text);
    if (!entry || !entry->in_braces) return std::nullopt;
    return std::pair{entry->open, entry->close};
}

bool grid_setting_on(std::string_view text) {
    const auto entry = find_grid_entry(text);
    if (!entry || !entry->value) return false;
    const auto [from, to] = *entry->value;
    // Dropping the spaces lets "value = 1" and "value=1" compare equal, while "value = 10" packs
    // to "value=10" and reads as off. A missing entry or value is off as well.
    std::string packed;
    for (char c : text.substr(from, to - from))
        if (c != ' ') packed.push_back(c);
    return packed == "value=1";
}

// Builds the state for the caller from the defaults table with overrides laid on top. Missing
// defaults are an error because there would be no rows to show; a missing or unreadable
// configuration just means the grid is off.
Result<nlohmann::json> hotkey_state(const std::optional<fs::path>& settings_dir, const StringMap& overrides) {
    if (!settings_dir) return fail(std::string(NO_DOCUMENTS_TEXT));
    auto defaults = read_key_defaults(*settings_dir);
    if (!defaults) return fail(defaults.error());
    nlohmann::json bindings = nlohmann::json::array();
    for (auto& row : parse_key_table(defaults->text)) {
        auto it = overrides.find(binding_key(row));
        if (it != overrides.end()) row.value = it->second;
        // An override may hold bytes that are not valid UTF-8, and nlohmann's dump throws on those
        // by default, so the value is sanitized on its way into the JSON.
        bindings.push_back({{"scope", row.scope},
                            {"name", row.name},
                            {"value", utf8_sanitize(row.value)},
                            {"default", row.default_key},
                            {"section", row.section},
                            {"group", row.group}});
    }
    auto configuration = read_text_file(*settings_dir / KEY_FILE_CONFIGURATION);
    bool grid = configuration && grid_setting_on(configuration->text);
    std::error_code ec;
    // Tells that an active file exists, not that it differs from the defaults. The error code
    // overload keeps a file system failure from throwing.
    bool custom = fs::is_regular_file(*settings_dir / KEY_FILE_ACTIVE, ec);
    return nlohmann::json{{"bindings", std::move(bindings)}, {"grid", grid}, {"custom", custom}};
}

// Lists the bindings a player may change, with their defaults. hotkeys_save ignores changes to
// anything not listed, so the groups skipped here cannot be rebound through it.
std::vector<std::pair<std::string, std::string>> hotkey_default_entries(const nlohmann::json& bindings) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!bindings.is_array()) return out;
    // Looks before it reads: a missing or wrongly typed field gives an empty string instead of a
    // JSON exception.
    auto text = [](const nlohmann::json& element, const char* key) -> std::string {
        if (!element.is_object()) return {};
        auto it = element.find(key);
        return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& element : bindings) {
        std::string group = text(element, "group");
        if (group == "campaign" || group == "letters" || group == "system") continue;
        out.emplace_back(text(element, "scope") + ":" + text(element, "name"), text(element, "default"));
    }
    return out;
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

// Matched exactly, case included; single letters and digits, F1 to F12 and Numpad0 to Numpad9 are
// handled in is_valid_key_part. The array size must equal the number of names: a larger one would
// leave empty entries at the end, and an empty part as in "Control+" would then pass.
constexpr std::array<std::string_view, 49> KEY_NAMES{
    "Backspace",       "Tab",         "Enter",        "Escape",         "Space",
    "Apostrophe",      "Comma",       "Minus",        "Period",         "Slash",
    "Semicolon",       "Equal",       "LBracket",     "Backslash",      "RBracket",
    "Grave",           "Up",          "Down",         "Left",           "Right",
    "Control",         "Shift",       "Alt",          "CapsLock",       "NumLock",
    "ScrollLock",      "Insert",      "Delete",       "Home",           "End",
    "PageUp",          "PageDown",    "PrintScreen",  "Pause",          "MouseLeft",
    "MouseRight",      "MouseMiddle", "MouseTop",     "MouseBottom",    "ScreenLeft",
    "ScreenRight",     "ScreenTop",   "ScreenBottom", "NumpadMultiply", "NumpadPlus",
    "NumpadSeparator", "NumpadMinus", "NumpadPeriod", "NumpadSlash"};

// Digits only, at least one, read as an unsigned 8-bit number.
std::optional<unsigned> small_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the value from overflowing on long input: it is at most
        // 255 before the next step, so never above 2559.
        if (value > 255) return std::nullopt;
    }
    return value;
}

bool is_valid_key_part(std::string_view part) {
    if (part.size() == 1) {
        char c = part[0];
        return (c >= '0' && c <= '9') || is_ascii_letter(static_cast<unsigned char>(c));
    }
    if (std::find(KEY_NAMES.begin(), KEY_NAMES.end(), part) != KEY_NAMES.end()) return true;
    // A lone "F" was already accepted as a letter above; here "F12" passes and "F13" does not.
    if (part.starts_with('F')) {
        auto n = small_number(part.substr(1));
        return n && *n >= 1 && *n <= 12;
    }
    // Names such as "NumpadPlus" were found in the list before this, so what is left must be a
    // single number from 0 to 9.
    if (part.starts_with("Numpad")) {
        auto n = small_number(part.substr(6));
        return n && *n <= 9;
    }
    return false;
}

std::string not_a_key_text(const std::string& key, std::string_view text) {
    return key + ": \"" + utf8_sanitize(text) + "\" is not a key the game knows";
}

} // namespace

// Each part between plus signs must be a key: "Control+Shift+A" passes, while "Control+" leaves an
// empty last part and fails. The order of parts and repeats are not examined.
bool is_valid_key_text(std::string_view key) {
    if (key.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t plus = key.find('+', start);
        std::string_view part =
            key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (!is_valid_key_part(part)) return false;
        if (plus == std::string_view::npos) return true;
        start = plus + 1;
    }
}

// Stops at the first unknown key and names it. This is the strict check for new choices; keys
// carried over from the game's files go through check_writable alone.
Status validate_overrides(const StringMap& overrides) {
    for (const auto& [key, text] : overrides)
        if (!is_valid_key_text(text)) return fail(not_a_key_text(key, text));
    return {};
}

// Three outcomes: an existing value is replaced in place, an entry without one is refused, and a
// text without the entry gets a new one before the table's last brace. Everything outside the edit
// is copied as it was.
Result<std::string> set_grid_in_configuration(std::string_view text, std::uint8_t grid_mode) {
    const std::string mode = std::to_string(grid_mode);
    if (const auto entry = find_grid_entry(text)) {
        // An entry with no value of its own is refused: another entry's value is never taken for it.
        if (!entry->value) return fail("configuration.lua: gridkeys has no value");
        const auto [from, to] = *entry->value;
        // The span begins at the field name and stops before the separator, so "value = 0," with
        // mode 1 becomes "value = 1,".
        return std::string(text.substr(0, from)) + "value = " + mode + std::string(text.substr(to));
    }
    // The table's own last '}': one in a comment or a string after it would take the entry out of the
    // table (and out of what the game reads).
    const std::optional<size_t> brace = last_code_brace(text);
    if (!brace) return fail("configuration.lua is not what we expect");
    const size_t last = *brace;
    const std::string nl(line_end_of(text));
    // Uses the line end found in the text for the new lines, so the inserted entry matches the
    // rest of the file.
    std::string entry = "\t " + nl + "\t{" + nl + "\t\tsetting = \"gridkeys\"," + nl + "\t\tvalue = " + mode +
                        "," + nl + "\t}," + nl;
    return std::string(text.substr(0, last)) + entry + std::string(text.substr(last));
}

std::string rewrite_binding_line(const std::map<std::size_t, std::string>& keys_by_line,
                                 std::size_t line_number, std::string_view line) {
    auto it = keys_by_line.find(line_number);
    if (it == keys_by_line.end()) return std::string(line);
    // The first quote on the line is the same one parse_row reads the key from, so for attack =
    // "A", -- note and a new key Q just the A changes; indentation, comma and comment survive.
    size_t q = line.find('"');
    std::string_view head = q == std::string_view::npos ? line : line.substr(0, q);
    std::string_view rest = q == std::string_view::npos ? std::string_view() : line.substr(q + 1);
    size_t q2 = rest.find('"');
    std::string_view tail = q2 == std::string_view::npos ? std::string_view() : rest.substr(q2 + 1);
    return std::string(head) + "\"" + it->second + "\"" + std::string(tail);
}

// The result is the defaults text line for line with overridden keys exchanged, so an override
// without a row in the defaults does not appear. The two comment lines in front shift the
// numbering and may be read as a title, which does no harm: load_hotkeys compares names and values
// alone.
std::string build_active_key_file(std::string_view defaults_text, const StringMap& overrides) {
    const std::string_view nl = line_end_of(defaults_text);
    std::map<std::size_t, std::string> keys_by_line;
    for (const auto& row : parse_key_table(defaults_text)) {
        auto it = overrides.find(binding_key(row));
        // A binding listed twice gets the new key on both of its lines, so the later row cannot
        // bring the default back.
        if (it != overrides.end()) keys_by_line[row.line] = it->second;
    }
    std::string out = "-- Written by Vorna Launcher from _keydefaults.lua + your changes in the launcher. "
                      "Edit them there:";
    out += nl;
    out += "-- the launcher rebuilds this file after game patches.";
    out += nl;
    // Every line keeps its own line end; the last one gets one when it has none.
    const std::vector<TextLine> lines = split_lines_keeping_ends(defaults_text);
    for (size_t i = 0; i < lines.size(); ++i) {
        out += rewrite_binding_line(keys_by_line, i, lines[i].text);
        out += lines[i].end.empty() ? nl : lines[i].end;
    }
    return out;
}

namespace {

// One hook for the whole process, empty until set_key_save_hook_for_tests fills it; a function
// returning the static creates it on first use.
std::function<void()>& key_save_hook() {
    static std::function<void()> hook;
    return hook;
}

// A key text goes between the double quotes of its row: one that holds a quote or a control character
// (a line break above all) would break the row, whatever the game calls its keys.
Status check_writable(const StringMap& overrides) {
    for (const auto& [key, text] : overrides) {
        // The cast matters where char is signed: bytes of non-ASCII letters would be negative
        // there and count as control characters.
        const bool breaks_the_row = std::any_of(text.begin(), text.end(), [](char c) {
            return c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        if (breaks_the_row) return fail(not_a_key_text(key, text));
    }
    return {};
}

// The key files of a settings folder as a save finds them before it reads them: what it writes is
// decided from what it read, and put in place only while every one of them is still as it was.
struct KeyFiles {
    fs::path dir;
    FileStamp configuration, active, defaults;
};

// Must run before the files are read. A change made between the stamp and the read then shows as a
// difference at the end; stamps taken after reading would hide it.
KeyFiles look_at_key_files(const fs::path& dir) {
    return {dir, file_stamp(dir / KEY_FILE_CONFIGURATION), file_stamp(dir / KEY_FILE_ACTIVE),
            file_stamp(dir / KEY_FILE_DEFAULTS)};
}

using KeySave = std::expected<void, GroupFailure>;

std::unexpected<GroupFailure> refused(std::string text) {
    // The false means the files did not change, so save_until_unchanged gives up at once: trying
    // again could not cure a bad key or a missing file.
    return std::unexpected(GroupFailure{false, std::move(text)});
}

// One try of a save with what the files hold now.
KeySave write_key_files(const KeyFiles& files, const StringMap& overrides, std::uint8_t grid_mode) {
    // Collects every change before anything is written, so a refusal on the way leaves all files
    // untouched.
    std::vector<GroupFile> group;
    const auto add = [&](std::string_view name, const FileStamp& seen, GroupFile::Change change,
                         std::string bytes) {
        group.push_back({files.dir / name, std::string(name), seen, change, std::move(bytes)});
    };
    // With GRID_KEEP the configuration is not even read, so a damaged one cannot block a change of
    // keys.
    if (grid_mode != GRID_KEEP) {
        auto current = read_text_file(files.dir / KEY_FILE_CONFIGURATION);
        if (!current) return refused("configuration.lua: " + current.error());
        auto edited = set_grid_in_configuration(current->text, grid_mode);
        if (!edited) return refused(edited.error());
        // Written in the encoding it was read in, mark included.
        add(KEY_FILE_CONFIGURATION, files.configuration, GroupFile::Change::write,
            encode_text(*edited, current->encoding));
    }
    if (!overrides.empty()) {
        if (auto writable = check_writable(overrides); !writable) return refused(writable.error());
        auto defaults = read_key_defaults(files.dir);
        if (!defaults) return refused(defaults.error());
        add(KEY_FILE_DEFAULTS, files.defaults, GroupFile::Change::none, {});
        // The active file takes the encoding of the defaults file, not that of its own earlier
        // contents.
        add(KEY_FILE_ACTIVE, files.active, GroupFile::Change::write,
            encode_text(build_active_key_file(defaults->text, overrides), defaults->encoding));
    } else if (std::error_code ec; fs::is_regular_file(files.dir / KEY_FILE_ACTIVE, ec)) {
        // No choices left: the game goes back to its defaults.
        add(KEY_FILE_ACTIVE, files.active, GroupFile::Change::remove, {});
    }
    return replace_files_together(group, key_save_hook());
}

// A save whose files the game changed meanwhile is made again from what the game wrote; a game that
// keeps writing them (it runs) gets the refusal that says so.
constexpr int KEY_SAVE_TRIES = 3;

// Each attempt must take new stamps and read again; repeating with old ones would fail the same
// way. The third failure is returned even when it is a change.
template <class F> Status save_until_unchanged(F&& attempt) {
    for (int tries = 1;; ++tries) {
        KeySave saved = attempt();
        if (saved) return {};
        if (!saved.error().changed || tries == KEY_SAVE_TRIES) return fail(std::move(saved.error().text));
    }
}

} // namespace

Status save_hotkeys(const std::optional<fs::path>& settings_dir, const StringMap& overrides,
                    std::uint8_t grid_mode) {
    if (!settings_dir) return fail(std::string(NO_DOCUMENTS_TEXT));
    // The stamps are taken inside the lambda, so each try looks at the files anew.
    return save_until_unchanged(
        [&] { return write_key_files(look_at_key_files(*settings_dir), overrides, grid_mode); });
}

Result<nlohmann::json> hotkeys_get(const std::optional<fs::path>& settings_dir, const StringMap& saved) {
    // The active file forms the base and the saved settings win over it, the same precedence
    // hotkeys_save uses. Without a folder this is empty and hotkey_state reports the error.
    StringMap merged = load_hotkeys(settings_dir);
    for (const auto& [key, value] : saved)
        merged[key] = value;
    return hotkey_state(settings_dir, merged);
}

Result<nlohmann::json> hotkeys_save(const std::optional<fs::path>& settings_dir, StringMap& saved,
                                    const StringMap& changes, bool grid) {
    if (!settings_dir) return fail(std::string(NO_DOCUMENTS_TEXT));
    // Work on a copy: the settings change only when the files were written. Each try starts from what
    // the game's files hold then.
    StringMap next;
    auto written = save_until_unchanged([&]() -> KeySave {
        const KeyFiles files = look_at_key_files(*settings_dir);
        // Starts over from the saved settings on each try, so nothing from a failed one is carried
        // along.
        next = saved;
        for (const auto& [key, value] : load_hotkeys(settings_dir))
            next.emplace(key, value);
        // Called without overrides to get the plain defaults, from which the list of changeable
        // bindings is made.
        auto defaults_state = hotkey_state(settings_dir, {});
        if (!defaults_state) return refused(defaults_state.error());
        StringMap defaults;
        for (auto& [key, value] : hotkey_default_entries((*defaults_state)["bindings"]))
            defaults[key] = value;
        // Only what the player chooses here is checked: the game's own file may name keys the launcher
        // does not know, and they are carried over as they are.
        StringMap chosen;
        for (const auto& [key, value] : changes) {
            auto it = defaults.find(key);
            if (it == defaults.end()) continue; // not a binding the launcher offers
            if (it->second == value) {
                // Choosing the default again removes the override. If that was the last one, next
                // is empty and write_key_files removes the active file.
                next.erase(key);
                continue;
            }
            // A key already held with this very text is not a new choice, so a name unknown to the
            // launcher that came from the game's file can be sent back unchanged without failing
            // the save.
            if (auto held = next.find(key); held == next.end() || held->second != value) chosen[key] = value;
            next[key] = value;
        }
        if (auto valid = validate_overrides(chosen); !valid) return refused(valid.error());
        return write_key_files(files, next, grid ? GRID_ON : GRID_OFF);
    });
    if (!written) return fail(written.error());
    // Reached after a successful write alone, so the caller's settings never run ahead of the
    // files.
    saved = std::move(next);
    return hotkey_state(settings_dir, saved);
}

Result<nlohmann::json> hotkeys_reset(const std::optional<fs::path>& settings_dir, StringMap& saved) {
    // Empty overrides make the save remove the active file, and GRID_KEEP leaves the grid switch
    // as it is. The saved settings are cleared after that succeeded, so a failed reset loses no
    // choices.
    if (auto written = save_hotkeys(settings_dir, {}, GRID_KEEP); !written) return fail(written.error());
    saved.clear();
    return hotkey_state(settings_dir, {});
}

void set_key_save_hook_for_tests(std::function<void()> hook) {
    // Stays in force for every later save in the process until replaced; an empty function takes
    // it out again.
    key_save_hook() = std::move(hook);
}

} // namespace vorna
