#include "vorna/text.hpp"

#include <cstdint>

namespace vorna {

namespace {
// Decodes one UTF-8 sequence at `i`; answers its length, or 0 when it is invalid.
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((c & 0xe0) == 0xc0) {
        len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

bool is_unicode_ws(char32_t c) {
    switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}
} // namespace

bool utf8_valid(std::string_view text) {
    char32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t n = decode_one(text, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string utf8_sanitize(std::string_view text) {
    if (utf8_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    char32_t cp;
    for (size_t i = 0; i < text.size();) {
        size_t n = decode_one(text, i, cp);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::string utf8_truncate(std::string_view text, size_t max_chars) {
    std::string clean = utf8_sanitize(text);
    size_t i = 0, count = 0;
    char32_t cp;
    while (i < clean.size() && count < max_chars) {
        i += decode_one(clean, i, cp);
        ++count;
    }
    clean.resize(i);
    return clean;
}

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xc0) != 0x80) ++count;
    }
    return count;
}

std::string_view trim_unicode_ws(std::string_view text) {
    char32_t cp;
    size_t start = 0;
    while (start < text.size()) {
        size_t n = decode_one(text, start, cp);
        if (!n || !is_unicode_ws(cp)) break;
        start += n;
    }
    size_t end = text.size();
    while (end > start) {
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80) --b;
        size_t n = decode_one(text, b, cp);
        if (n != end - b || !is_unicode_ws(cp)) break;
        end = b;
    }
    return text.substr(start, end - start);
}

std::string_view trim_unicode_ws_end(std::string_view text) {
    std::string_view t = trim_unicode_ws(text);
    if (t.empty()) return t;
    // trim_unicode_ws only moved the start past leading white space; keep that part.
    return text.substr(0, static_cast<size_t>(t.data() - text.data()) + t.size());
}

std::string_view first_unicode_word(std::string_view text) {
    auto ws_len = [&](size_t i) -> size_t {
        char32_t cp;
        size_t n = decode_one(text, i, cp);
        return n && is_unicode_ws(cp) ? n : 0;
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t n = ws_len(start);
        if (!n) break;
        start += n;
    }
    size_t end = start;
    while (end < text.size() && !ws_len(end)) ++end;
    return text.substr(start, end - start);
}

std::string_view trim_ascii_ws(std::string_view text) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    size_t a = 0, b = text.size();
    while (a < b && ws(text[a])) ++a;
    while (b > a && ws(text[b - 1])) --b;
    return text.substr(a, b - a);
}

} // namespace vorna

namespace vorna {

std::optional<std::string> utf8_error(std::string_view text) {
    const size_t n = text.size();
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    auto invalid = [](size_t len, size_t from) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(from);
    };
    auto incomplete = [](size_t from) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(from);
    };
    auto cont = [](unsigned char c) { return (c & 0xc0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        const size_t start = i;
        const unsigned char first = at(i);
        if (first < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        if (first >= 0xc2 && first <= 0xdf) width = 2;
        else if (first >= 0xe0 && first <= 0xef) width = 3;
        else if (first >= 0xf0 && first <= 0xf4) width = 4;
        if (width == 0) return invalid(1, start);
        // The second byte's range depends on the first (no overlongs, no surrogates, nothing past U+10FFFF).
        if (i + 1 >= n) return incomplete(start);
        const unsigned char second = at(i + 1);
        bool ok;
        switch (first) {
        case 0xe0: ok = second >= 0xa0 && second <= 0xbf; break;
        case 0xed: ok = second >= 0x80 && second <= 0x9f; break;
        case 0xf0: ok = second >= 0x90 && second <= 0xbf; break;
        case 0xf4: ok = second >= 0x80 && second <= 0x8f; break;
        default: ok = cont(second); break;
        }
        if (!ok) return invalid(1, start);
        for (size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete(start);
            if (!cont(at(i + k))) return invalid(k, start);
        }
        i += width;
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string utf16le_to_utf8_lossy(std::string_view bytes) {
    size_t units = bytes.size() / 2;
    auto unit = [&](size_t i) -> char32_t {
        return static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    };
    std::string out;
    out.reserve(units + units / 2);
    for (size_t i = 0; i < units; ++i) {
        char32_t u = unit(i);
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
            append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            append_utf8(out, 0xfffd);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

} // namespace vorna
