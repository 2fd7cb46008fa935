/*
 * Reads JSON straight from text, with index_ as a cursor that moves forward through doc_. Typed
 * readers take one value each, read_any recurses through values of any kind, and containers are
 * walked with begin, next_element or next_key plus colon, then end. Failures come back as false,
 * and the first one is kept in failed_, message_ and error_, so callers are expected to stop at
 * once. An error may be recorded without a position, in which case end supplies one. The free
 * functions format doubles and quote strings for the error messages.
 */
#include "vorna/json_reader.hpp"

#include "vorna/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace vorna {

namespace {

bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives -1 for a byte that is not a hex digit, which callers test before adding the value in.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `text` begins with the escape of a trailing surrogate ("\udc00" to "\udfff"); its value.
bool trailing_surrogate_escape(std::string_view text, std::uint32_t& out) {
    // Six bytes are needed: backslash, `u` and four digits. `out` may be changed even when the
    // answer is false, so it is to be used only after true.
    if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return false;
    out = 0;
    for (size_t k = 2; k < 6; ++k) {
        const int v = hex_value(static_cast<unsigned char>(text[k]));
        if (v < 0) return false;
        out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return out >= 0xdc00 && out <= 0xdfff;
}

// Each half carries ten bits. For d83d and de00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
std::uint32_t from_surrogates(std::uint32_t high, std::uint32_t low) {
    return 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
}

// Decodes one UTF-8 sequence of valid text (the reader has checked it).
std::uint32_t decode_utf8(std::string_view s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte gives the length, and anything that is not a two or three byte lead is taken
    // as four, which is right only for valid text. For c3 a9 the result is (3 << 6) | 0x29 = 0xe9.
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    std::uint32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (b(i + k) & 0x3f);
    i += len;
    return cp;
}

std::string found_number_text(bool is_float, double f, bool negative, std::uint64_t u, std::int64_t i) {
    if (is_float) return "floating point `" + format_shortest_double(f) + "`";
    return "integer `" + (negative ? std::to_string(i) : std::to_string(u)) + "`";
}

} // namespace

std::string format_shortest_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits and their decimal exponent, laid out as "1.0", "0.001", "1e300".
    char buf[64];
    // Without a precision argument to_chars writes the fewest digits that read back as the same
    // double. 1234.5 becomes "1.2345e+03": digits "12345", exponent 3, point 4, k -1, and so
    // "1234.5" below.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but no plus sign, so the plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // Zero has no significant digit to place the point by. The sign is already in `out`, so
    // negative zero gives "-0.0".
    if (digits == "0") return out + "0.0";
    const int length = static_cast<int>(digits.size());
    // Position of the decimal point counted from the first digit.
    const int point = exp10 + 1;
    const int k = point - length; // exponent of the last digit
    // Whole numbers: 1200 has digits "12", point 4 and k 2, giving "12" + "00" + ".0". The bound
    // of 16 lets 1e15 be written out, while 1e16 takes the exponent form.
    if (k >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<size_t>(point));
        out += '.';
        out += digits.substr(static_cast<size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions: 0.001 has point -2, so two zeros go before the digit. 0.00001 (point
        // -4) is the last power of ten written this way; 0.000001 becomes "1e-6".
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else {
        // Exponent form has one digit before the point, and no point at all when there is a single
        // digit.
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
    return out;
}

std::string quote_for_error(std::string_view text) {
    std::string clean = utf8_sanitize(text);
    // decode_utf8 relies on valid input, so the loop runs over the sanitized copy. `text` now
    // points into `clean`, which has to stay unchanged until the loop is done.
    text = clean;
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        std::uint32_t cp = decode_utf8(text, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
                char b[16];
                std::snprintf(b, sizeof b, "\\u{%x}", static_cast<unsigned>(cp));
                out += b;
            } else {
                // Printable characters are copied as their original bytes, from `start` to where
                // decode_utf8 left `i`.
                out.append(text.substr(start, i - start));
            }
        }
    }
    out += '"';
    return out;
}

// ---- Errors ------------------------------------------------------------------------------------

bool JsonReader::fail_at(size_t index, std::string message) {
    // The first error wins; later calls change nothing. The result is false on both paths, so that
    // callers can return the call itself.
    if (failed_) return false;
    size_t line = 1, column = 0;
    for (size_t k = 0; k < index && k < doc_.size(); ++k) {
        if (doc_[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    failed_ = true;
    pending_ = false;
    // The bare message is kept beside error_, which also holds the position.
    message_ = std::move(message);
    error_ = message_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
}

bool JsonReader::fail_here(std::string message) {
    return fail_now(std::move(message));
}

bool JsonReader::fail_pending(std::string message) {
    // Records a message whose position is not known yet. error_ is left as it was until end() of
    // the enclosing container raises the message again with a position.
    if (failed_) return false;
    failed_ = true;
    pending_ = true;
    message_ = std::move(message);
    return false;
}

// The value at the reader's position is of the wrong type: scalars are read whole (so their text
// can be named), arrays and objects are named without being read.
bool JsonReader::fail_invalid_type(std::string_view expected) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    std::string found;
    switch (c) {
    case 'n':
        ++index_;
        // A misspelt literal, a bad number or a broken string reports its own syntax error here,
        // in place of the type mismatch.
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
    case 't':
        ++index_;
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        ++index_;
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        bool negative = c == '-';
        if (negative) ++index_;
        Number n;
        if (!parse_number(negative, n)) return false;
        // The integer kind tells the sign, not the minus that was read: "-0" is held as a double
        // and is therefore named as floating point `-0.0`.
        found = found_number_text(n.kind == Number::F64, n.f, n.kind == Number::I64, n.u, n.i);
        break;
    }
    case '"': {
        ++index_;
        std::string s;
        if (!parse_string_body(s)) return false;
        found = "string " + quote_for_error(s);
        break;
    }
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        return fail_peek("expected value");
    }
    return fail_now("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- Lexing ------------------------------------------------------------------------------------

bool JsonReader::peek_ws(unsigned char& c) {
    // Stops on the first byte that is not whitespace without consuming it. When this returns false
    // the input has ended and `c` must not be used.
    while (index_ < doc_.size()) {
        c = static_cast<unsigned char>(doc_[index_]);
        if (!is_ws(c)) return true;
        ++index_;
    }
    return false;
}

bool JsonReader::parse_ident(std::string_view rest) {
    // The caller has already taken the first letter. What follows the word is not checked here, so
    // in "nullx" the `x` is left for the next read to refuse.
    for (char expected : rest) {
        if (index_ >= doc_.size()) return fail_now("EOF while parsing a value");
        char got = doc_[index_++];
        if (got != expected) return fail_now("expected ident");
    }
    return true;
}

bool JsonReader::parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        // Each byte is consumed before it is judged, so an invalid digit has already been passed
        // when the error is raised.
        if (index_ >= doc_.size()) return fail_now("EOF while parsing a string");
        int v = hex_value(static_cast<unsigned char>(doc_[index_++]));
        if (v < 0) return fail_now("invalid escape");
        out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
}

// After the opening quote: reads up to and including the closing quote.
bool JsonReader::parse_string_body(std::string& out, bool shape_only) {
    // Each round takes a plain run and then the byte that ended it: a closing quote, a control
    // character or the start of an escape.
    out.clear();
    for (;;) {
        // Copy a run of plain bytes at once.
        size_t start = index_;
        while (index_ < doc_.size()) {
            unsigned char c = static_cast<unsigned char>(doc_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        std::string_view run = doc_.substr(start, index_ - start);
        // A run ends at an ASCII byte or at the end of the input, so a valid multibyte character
        // is never split between two runs and each run can be checked alone.
        if (!utf8_valid(run)) {
            // Reported once the whole string has been passed, as the text is checked as a whole.
            while (index_ < doc_.size() && doc_[index_] != '"') {
                // An escaped quote must not be taken for the end of the string, so a backslash
                // takes the next byte with it.
                if (doc_[index_] == '\\' && index_ + 1 < doc_.size()) ++index_;
                ++index_;
            }
            if (index_ < doc_.size()) ++index_;
            return fail_now("invalid unicode code point");
        }
        out.append(run);
        if (index_ >= doc_.size()) return fail_now("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(doc_[index_++]);
        if (c == '"') return true;
        if (c < 0x20) return fail_now("control character (\\u0000-\\u001F) found while parsing a string");
        // An escape.
        if (index_ >= doc_.size()) return fail_now("EOF while parsing a string");
        char e = doc_[index_++];
        switch (e) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            std::uint32_t cp;
            if (!parse_hex4(cp)) return false;
            // pair_surrogate may replace `cp` with the joined code point, so it has to run before
            // the character is appended.
            if (cp >= 0xd800 && cp <= 0xdfff && !pair_surrogate(cp, shape_only)) return false;
            append_utf8(out, cp);
            break;
        }
        default:
            return fail_now("invalid escape");
        }
    }
}

// `cp` is a surrogate from the \u escape just read: a leading one and the escape of a trailing one
// after it make one code point. A surrogate alone is well-formed JSON that no UTF-8 text can hold:
// refused, or U+FFFD when only the shape is checked (what follows is then read as it stands).
bool JsonReader::pair_surrogate(std::uint32_t& cp, bool shape_only) {
    if (shape_only) {
        std::uint32_t low;
        if (cp <= 0xdbff && trailing_surrogate_escape(doc_.substr(index_), low)) {
            index_ += 6;
            cp = from_surrogates(cp, low);
        } else {
            cp = 0xfffd;
        }
        return true;
    }
    // A trailing surrogate cannot come first; only d800 to dbff goes on to look for a partner.
    if (cp >= 0xdc00) return fail_now("lone leading surrogate in hex escape");
    if (index_ >= doc_.size()) return fail_now("EOF while parsing a string");
    if (doc_[index_] != '\\') {
        // The unexpected byte is consumed before the error is raised, as in parse_hex4.
        ++index_;
        return fail_now("unexpected end of hex escape");
    }
    ++index_;
    if (index_ >= doc_.size()) return fail_now("EOF while parsing a string");
    if (doc_[index_] != 'u') {
        ++index_;
        return fail_now("unexpected end of hex escape");
    }
    ++index_;
    std::uint32_t low;
    if (!parse_hex4(low)) return false;
    if (low < 0xdc00 || low > 0xdfff) return fail_now("lone leading surrogate in hex escape");
    cp = from_surrogates(cp, low);
    return true;
}

// At the first digit (the minus sign already taken). Integers without fraction or exponent are
// unsigned, or signed when negative; "-0", fractions, exponents and integers beyond 64 bits are
// floating point.
bool JsonReader::parse_number(bool negative, Number& out, bool shape_only) {
    // Includes the minus sign, so that the text handed to from_chars further down carries its
    // sign.
    const size_t begin = index_ - (negative ? 1 : 0);
    // Past the end this gives -1, which is neither a digit nor a sign, so the scans below stop
    // there without a separate length check.
    auto at = [&](size_t k) -> int { return k < doc_.size() ? static_cast<unsigned char>(doc_[k]) : -1; };
    auto digit = [](int c) { return c >= '0' && c <= '9'; };
    int c = at(index_);
    if (!digit(c)) {
        if (c >= 0) ++index_;
        return fail_now("invalid number");
    }
    ++index_;
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    bool overflow = false;
    if (c == '0') {
        // A leading zero must stand alone before any fraction or exponent: "0.5" passes, "05" does
        // not.
        if (digit(at(index_))) return fail_peek("invalid number");
    } else {
        while (digit(at(index_))) {
            unsigned d = static_cast<unsigned>(at(index_) - '0');
            // Tests before multiplying, so the value cannot wrap. For 18446744073709551615 the
            // last step compares 1844674407370955161 with (max - 5) / 10, which is equal and
            // passes; a final 6 would make the limit one lower and set overflow.
            if (!overflow && (significand > (UINT64_MAX - d) / 10)) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            ++index_;
        }
    }
    // Once the integer has overflowed its digits were only skipped, and the value is taken from
    // the text as a double.
    bool is_float = overflow;
    if (at(index_) == '.') {
        is_float = true;
        ++index_;
        if (!digit(at(index_))) {
            if (at(index_) < 0) return fail_peek("EOF while parsing a value");
            return fail_peek("invalid number");
        }
        while (digit(at(index_)))
            ++index_;
    }
    if (at(index_) == 'e' || at(index_) == 'E') {
        is_float = true;
        ++index_;
        if (at(index_) == '+' || at(index_) == '-') ++index_;
        int d = at(index_);
        // The byte is consumed whether or not it is a digit, so the error for "1e" followed by a
        // letter comes after that letter. At the end of the input nothing is consumed.
        if (d >= 0) ++index_;
        if (!digit(d)) return fail_now("invalid number");
        while (digit(at(index_)))
            ++index_;
    }
    if (!is_float) {
        if (!negative) {
            out.kind = Number::U64;
            out.u = significand;
            return true;
        }
        if (significand == 0) {
            // An integer has no negative zero, so "-0" becomes a double to keep its sign.
            out.kind = Number::F64;
            out.f = -0.0;
            return true;
        }
        // The magnitude 2^63 fits only as a negative number, so it is mapped to INT64_MIN directly
        // instead of being negated. Anything below that falls through and becomes a double.
        if (significand <= std::uint64_t{1} << 63) {
            out.kind = Number::I64;
            out.i =
                significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
            return true;
        }
    }
    std::string_view text = doc_.substr(begin, index_ - begin);
    double value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports the same error for values too large and too small, so the digits decide.
    // "1e400" has magnitude 1 + 400 = 401 and overflows; "0.001e-400" has -400 - 2 = -402 and
    // becomes zero.
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow fails; underflow is zero. The magnitude shows in the decimal exponent of the
        // first significant digit.
        std::string_view body = text.substr(negative ? 1 : 0);
        size_t e = body.find_first_of("eE");
        std::string_view mant = body.substr(0, e);
        long long exp10 = 0;
        if (e != std::string_view::npos) {
            std::string_view ex = body.substr(e + 1);
            bool eneg = !ex.empty() && ex[0] == '-';
            if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
            for (char ch : ex) {
                // Stops growing once it reaches 1,000,000,000, so a very long exponent cannot
                // overflow the counter and its direction is still clear.
                if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (ch - '0');
            }
            if (eneg) exp10 = -exp10;
        }
        size_t dot = mant.find('.');
        std::string_view int_part = mant.substr(0, dot);
        long long magnitude;
        size_t nz = int_part.find_first_not_of('0');
        if (nz != std::string_view::npos) {
            magnitude = static_cast<long long>(int_part.size() - nz) + exp10;
        } else {
            std::string_view frac = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
            size_t fz = frac.find_first_not_of('0');
            // When all digits are zero the exponent does not matter, and a hugely negative
            // magnitude selects the zero result.
            magnitude =
                fz == std::string_view::npos ? -1'000'000'000'000LL : exp10 - static_cast<long long>(fz);
        }
        if (magnitude > 0) {
            if (!shape_only) return fail_now("number out of range");
            value = negative ? -HUGE_VAL : HUGE_VAL; // well-formed, and past what a double holds
        } else {
            // Too small for a double: zero with the sign of the text, not an error.
            value = negative ? -0.0 : 0.0;
        }
    } else if (res.ec != std::errc{} || !std::isfinite(value)) {
        return fail_now("number out of range");
    }
    out.kind = Number::F64;
    out.f = value;
    return true;
}

// ---- Levels ------------------------------------------------------------------------------------

bool JsonReader::enter_level() {
    if (--remaining_depth_ == 0) {
        // Put back on failure, so a refused level leaves the count as it was. Because reaching
        // zero is the refusal, a count of N admits N - 1 nested containers.
        ++remaining_depth_;
        return fail_peek("recursion limit exceeded");
    }
    return true;
}

// ---- Values ------------------------------------------------------------------------------------

bool JsonReader::read_any(nlohmann::json* out) {
    // A null `out` walks the value and checks its syntax without building anything, which is how
    // skip_value and read_raw use it.
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    switch (c) {
    case 'n':
        ++index_;
        if (!parse_ident("ull")) return false;
        if (out) *out = nullptr;
        return true;
    case 't':
        ++index_;
        if (!parse_ident("rue")) return false;
        if (out) *out = true;
        return true;
    case 'f':
        ++index_;
        if (!parse_ident("alse")) return false;
        if (out) *out = false;
        return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        bool negative = c == '-';
        if (negative) ++index_;
        Number n;
        // The looser number and string rules apply only when shape_only_ is set and the value is
        // being discarded. A value that is kept goes through the strict ones.
        if (!parse_number(negative, n, shape_only_ && !out)) return false;
        if (out) {
            // Unsigned, signed and floating kinds are stored as such, so large unsigned integers
            // do not pass through a double.
            if (n.kind == Number::U64)
                *out = n.u;
            else if (n.kind == Number::I64)
                *out = n.i;
            else
                *out = n.f;
        }
        return true;
    }
    case '"': {
        ++index_;
        std::string s;
        if (!parse_string_body(s, shape_only_ && !out)) return false;
        if (out) *out = std::move(s);
        return true;
    }
    case '[': {
        if (out) *out = nlohmann::json::array();
        return read_list([&] {
            if (!out) return read_any(nullptr);
            // The element is read into a local and appended only on success, so a failed read
            // leaves no half-built entry in the array.
            nlohmann::json element;
            if (!read_any(&element)) return false;
            out->push_back(std::move(element));
            return true;
        });
    }
    case '{': {
        if (out) *out = nlohmann::json::object();
        return read_map([&](std::string&& key) {
            if (!out) return read_any(nullptr);
            // If a key comes again, its later value replaces the earlier one.
            nlohmann::json value;
            if (!read_any(&value)) return false;
            (*out)[std::move(key)] = std::move(value);
            return true;
        });
    }
    default:
        return fail_peek("expected value");
    }
}

bool JsonReader::read_value(nlohmann::json& out) {
    return read_any(&out);
}
bool JsonReader::skip_value() {
    return read_any(nullptr);
}

bool JsonReader::read_raw(std::string_view& out) {
    unsigned char c;
    (void)peek_ws(c);
    const size_t start = index_;
    if (!read_any(nullptr)) return false;
    out = doc_.substr(start, index_ - start);
    return true;
}

bool JsonReader::read_null(bool& present) {
    unsigned char c;
    // Only a null is consumed. With anything else, including the end of the input, `present` is
    // true and the cursor stays before the value, so the reader called next takes it or reports
    // the error.
    if (peek_ws(c) && c == 'n') {
        ++index_;
        if (!parse_ident("ull")) return false;
        present = false;
        return true;
    }
    present = true;
    return true;
}

bool JsonReader::read_string(std::string& out, std::string_view expected) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    // A value of another type is named in the error. The opening quote must be passed before
    // parse_string_body, which starts inside the string.
    if (c != '"') return fail_invalid_type(expected);
    ++index_;
    return parse_string_body(out);
}

bool JsonReader::read_bool(bool& out) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    if (c == 't') {
        ++index_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++index_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return fail_invalid_type("a boolean");
}

bool JsonReader::read_u32(std::uint32_t& out) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    // Other types are turned away before any number is parsed; a minus sign is let through so that
    // negative numbers get an error naming their value.
    if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("u32");
    bool negative = c == '-';
    if (negative) ++index_;
    Number n;
    if (!parse_number(negative, n)) return false;
    // The written form decides, not the value: 1.0 and 1e3 are refused as floating point, and so
    // is "-0".
    if (n.kind == Number::F64)
        return fail_now("invalid type: floating point `" + format_shortest_double(n.f) + "`, expected u32");
    if (n.kind == Number::I64)
        return fail_now("invalid value: integer `" + std::to_string(n.i) + "`, expected u32");
    if (n.u > UINT32_MAX)
        return fail_now("invalid value: integer `" + std::to_string(n.u) + "`, expected u32");
    out = static_cast<std::uint32_t>(n.u);
    return true;
}

bool JsonReader::read_u64(std::uint64_t& out) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    if (c != '-' && !(c >= '0' && c <= '9')) return fail_invalid_type("u64");
    bool negative = c == '-';
    if (negative) ++index_;
    Number n;
    if (!parse_number(negative, n)) return false;
    // Integers beyond 64 bits arrive here as doubles, so 18446744073709551616 is refused as
    // floating point, and the unsigned kind needs no upper limit check.
    if (n.kind == Number::F64)
        return fail_now("invalid type: floating point `" + format_shortest_double(n.f) + "`, expected u64");
    if (n.kind == Number::I64)
        return fail_now("invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
    out = n.u;
    return true;
}

// ---- Containers --------------------------------------------------------------------------------

bool JsonReader::begin(std::string_view expected, unsigned char opener, Form& form, bool any_form) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    // With any_form either bracket is accepted and `form` tells the caller which one came, to be
    // passed on to end().
    if (any_form ? (c != '[' && c != '{') : c != opener) return fail_invalid_type(expected);
    // The level is entered before the bracket is consumed, so a depth error is raised while the
    // cursor is still on it.
    if (!enter_level()) return false;
    ++index_;
    form = c == '[' ? Form::Array : Form::Object;
    return true;
}

// Closes a container. After a failure inside it, an error without a position of its own gets the
// position at which this container's end was looked for.
bool JsonReader::end(Form form, bool good) {
    // Undoes the enter_level of begin() on success and failure alike.
    leave_level();
    unsigned char c;
    if (!good) {
        if (pending_) {
            if (peek_ws(c)) {
                if (form == Form::Array) {
                    if (c == ']') {
                        ++index_;
                    } else if (c == ',') {
                        ++index_;
                        // Moves the cursor over the whitespace after the comma, so that the
                        // position given to the error is that of the next element.
                        peek_ws(c);
                    }
                } else if (c == '}') {
                    ++index_;
                }
            }
            std::string message = std::move(message_);
            // fail_at ignores new errors while failed_ is set, so the flag is cleared to raise the
            // same message again with a position. That leaves pending_ false, and outer containers
            // then pass the error on unchanged.
            failed_ = false;
            pending_ = false;
            return fail_now(std::move(message));
        }
        return false;
    }
    if (form == Form::Array) {
        if (!peek_ws(c)) return fail_peek("EOF while parsing a list");
        if (c == ']') {
            ++index_;
            return true;
        }
        if (c == ',') {
            ++index_;
            // Reached when the caller stops before the array does. A comma followed by the bracket
            // is a trailing comma; a comma followed by another element means the array holds more
            // than was wanted.
            if (peek_ws(c) && c == ']') return fail_peek("trailing comma");
            return fail_peek("trailing characters");
        }
        return fail_peek("trailing characters");
    }
    if (!peek_ws(c)) return fail_peek("EOF while parsing an object");
    if (c == '}') {
        ++index_;
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
}

bool JsonReader::next_element(bool& first, bool& has) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a list");
    // The closing bracket is left in place, as end() consumes it.
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        // No comma is expected before the first element. In "[,1]" the comma is still ahead when
        // this returns, and the value reader is the one to refuse it.
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return fail_peek("expected `,` or `]`");
    ++index_;
    if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
    if (c == ']') return fail_peek("trailing comma");
    has = true;
    return true;
}

bool JsonReader::next_key(bool& first, std::string& key, bool& has) {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing an object");
    // As with arrays, the closing brace is left for end().
    if (c == '}') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        if (c != '"') return fail_peek("key must be a string");
    } else {
        if (c != ',') return fail_peek("expected `,` or `}`");
        ++index_;
        if (!peek_ws(c)) return fail_peek("EOF while parsing a value");
        if (c == '}') return fail_peek("trailing comma");
        if (c != '"') return fail_peek("key must be a string");
    }
    ++index_;
    has = true;
    // Keys follow shape_only_ alone, even where the value beside them is kept. The cursor ends
    // after the closing quote, so colon() has to come before the value is read.
    return parse_string_body(key, shape_only_);
}

bool JsonReader::colon() {
    unsigned char c;
    if (!peek_ws(c)) return fail_peek("EOF while parsing an object");
    if (c != ':') return fail_peek("expected `:`");
    ++index_;
    return true;
}

bool JsonReader::record_key_index(std::span<const std::string_view> keys, std::string_view key,
                                  size_t& index) {
    // A linear search in which the first match wins. `index` is left untouched when the key is
    // unknown, so the result must be checked first.
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] == key) {
            index = k;
            return true;
        }
    }
    return false;
}

bool JsonReader::finish() {
    if (failed_) return false;
    unsigned char c;
    // To be called after the outermost value: whitespace may follow it, but a second value or a
    // stray bracket is an error.
    if (peek_ws(c)) return fail_peek("trailing characters");
    return true;
}

} // namespace vorna
