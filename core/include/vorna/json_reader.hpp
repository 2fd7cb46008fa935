#pragma once
// A small hand-written JSON reader for fixed records. It reads straight from the document into the
// records (no intermediate tree), checks repeated record keys, limits nesting to 127 levels and gives
// error texts that say what was found and what was expected, completed by
// " at line {} column {}" (the line from 1, the column of the byte at which reading stopped).
//
// Every reader answers false once the reader holds an error; the first error ends the reading.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vorna {

class JsonReader {
  public:
    // Arrays and objects may lie at most this many levels deep, the outer value included.
    static constexpr int MAX_DEPTH = 127;

    explicit JsonReader(std::string_view document) : doc_(document) {}

    // From now on a member name given twice in one object fails the document ("duplicate field"), in
    // every object: records' unknown keys, maps and skipped values included. Off by default, where a
    // repeated name in a free value keeps the later value and a record checks only its known keys.
    void refuse_repeated_keys() { unique_keys_ = true; }

    // From now on what the reader does not hand over (a skipped or raw value) and member names are
    // only checked to be well-formed JSON: a number beyond the range of a double and a \u escape of a
    // lone surrogate pass (in a name it reads as U+FFFD, which no record key holds). They are JSON that
    // no value of this version can hold, and the readers that hold a value (read_string, read_u64,
    // read_value, ...) still refuse them. For a pass that finds where each value of a record ends, so
    // that such a value is refused by its own reader alone.
    void check_shape_only() { shape_only_ = true; }

    bool ok() const { return !failed_; }
    // The complete error text (message and position); empty while ok().
    const std::string& error() const { return error_; }
    // The message without its position.
    const std::string& message() const { return message_; }

    // Only whitespace may follow the value read ("trailing characters" otherwise).
    bool finish();

    // The next byte after whitespace, or -1 at the end of the document.
    int peek_byte() {
        unsigned char c;
        return peek_ws(c) ? c : -1;
    }

    // ---- Scalars -------------------------------------------------------------------------------
    // A string; anything else fails with the type error naming `expected`.
    bool read_string(std::string& out, std::string_view expected = "a string");
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    // Any JSON value; a member name given twice in one object keeps the later value.
    bool read_value(nlohmann::json& out);
    // Reads a value and drops it (still well-formed and within the nesting limit).
    bool skip_value();
    // The same, answering the document's own text of the value (from its first byte to its last).
    bool read_raw(std::string_view& out);
    // At null, consumes it and sets `present` false; otherwise leaves the value for the caller.
    bool read_null(bool& present);

    // ---- Containers --------------------------------------------------------------------------------
    // A record: an object whose known keys call `field(index into keys)` once each (a repeat fails
    // with "duplicate field `{}`", unknown keys are skipped), or an array whose elements call
    // `field(0)`, `field(1)`, ... in declaration order (more elements than keys fail). Anything else
    // fails with the type error naming `expected` ("struct Component").
    template <class Field>
    bool read_record(std::string_view expected, std::span<const std::string_view> keys, Field&& field);

    // An array: `element()` reads each element. Anything else names `expected`.
    template <class Element> bool read_list(Element&& element, std::string_view expected = "a sequence");

    // An object of arbitrary keys: `member(key)` reads the value of each member.
    template <class Member> bool read_map(Member&& member, std::string_view expected = "a map");

    // ---- Errors raised by record code ------------------------------------------------------------
    // A type error for the value at the reader's position: "invalid type: {found}, expected {}".
    bool fail_invalid_type(std::string_view expected);
    // An error without a position of its own: the record that holds it completes it with the
    // position at which that record ends ("duplicate field", "data did not match ...").
    bool fail_pending(std::string message);
    // An error at the reader's current position.
    bool fail_here(std::string message);

  private:
    enum class Form { Object, Array };

    bool begin(std::string_view expected, unsigned char opener, Form& form, bool any_form);
    bool end(Form form, bool good);
    bool next_element(bool& first, bool& has);
    bool next_key(bool& first, std::string& key, bool& has);
    bool colon();
    bool record_key_index(std::span<const std::string_view> keys, std::string_view key, size_t& index);

    bool peek_ws(unsigned char& c); // skips whitespace; false at the end of the document
    bool parse_ident(std::string_view rest);
    // `shape_only`: a lone surrogate escape reads as U+FFFD instead of failing.
    bool parse_string_body(std::string& out, bool shape_only = false);
    bool parse_hex4(std::uint32_t& out);
    bool pair_surrogate(std::uint32_t& cp, bool shape_only);
    struct Number {
        enum Kind { U64, I64, F64 } kind = U64;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    // `shape_only`: a number beyond the range of a double reads as infinite instead of failing.
    bool parse_number(bool negative, Number& out, bool shape_only = false);
    bool read_any(nlohmann::json* out);
    bool enter_level();
    void leave_level() { ++remaining_depth_; }

    bool fail_at(size_t index, std::string message);
    bool fail_peek(std::string message) {
        return fail_at(index_ + 1 > doc_.size() ? doc_.size() : index_ + 1, std::move(message));
    }
    bool fail_now(std::string message) { return fail_at(index_, std::move(message)); }

    std::string_view doc_;
    size_t index_ = 0;
    int remaining_depth_ = MAX_DEPTH + 1;
    bool failed_ = false;
    bool pending_ = false;
    bool unique_keys_ = false;
    bool shape_only_ = false;
    std::string message_;
    std::string error_;
};

// "floating point" values in error texts: the shortest decimal that reads back to the same value,
// with ".0" for whole numbers and an exponent for very large or small ones ("1.0", "-0.0", "1e300").
std::string format_shortest_double(double value);

// A string in error texts: between double quotes, with quotes, backslashes and control characters
// escaped.
std::string quote_for_error(std::string_view text);

// ---- Template members ----------------------------------------------------------------------------

template <class Field>
bool JsonReader::read_record(std::string_view expected, std::span<const std::string_view> keys,
                             Field&& field) {
    Form form;
    if (!begin(expected, 0, form, true)) return false;
    bool good = true;
    bool first = true;
    if (form == Form::Object) {
        std::uint64_t seen = 0;
        std::unordered_set<std::string> others; // unknown keys, when repeats are refused
        std::string key;
        for (;;) {
            bool has;
            if (!next_key(first, key, has)) {
                good = false;
                break;
            }
            if (!has) break;
            size_t index;
            if (record_key_index(keys, key, index)) {
                if (seen & (std::uint64_t{1} << index)) {
                    good = fail_pending("duplicate field `" + std::string(keys[index]) + "`");
                    break;
                }
                seen |= std::uint64_t{1} << index;
                if (!colon() || !field(index)) {
                    good = false;
                    break;
                }
            } else if (unique_keys_ && !others.insert(key).second) {
                good = fail_pending("duplicate field `" + key + "`");
                break;
            } else if (!colon() || !skip_value()) {
                good = false;
                break;
            }
        }
    } else {
        for (size_t index = 0; index < keys.size(); ++index) {
            bool has;
            if (!next_element(first, has)) {
                good = false;
                break;
            }
            if (!has) break;
            if (!field(index)) {
                good = false;
                break;
            }
        }
    }
    return end(form, good);
}

template <class Element> bool JsonReader::read_list(Element&& element, std::string_view expected) {
    Form form;
    if (!begin(expected, '[', form, false)) return false;
    bool good = true;
    bool first = true;
    for (;;) {
        bool has;
        if (!next_element(first, has)) {
            good = false;
            break;
        }
        if (!has) break;
        if (!element()) {
            good = false;
            break;
        }
    }
    return end(form, good);
}

template <class Member> bool JsonReader::read_map(Member&& member, std::string_view expected) {
    Form form;
    if (!begin(expected, '{', form, false)) return false;
    bool good = true;
    bool first = true;
    std::unordered_set<std::string> seen; // when repeats are refused
    std::string key;
    for (;;) {
        bool has;
        if (!next_key(first, key, has)) {
            good = false;
            break;
        }
        if (!has) break;
        if (unique_keys_ && !seen.insert(key).second) {
            good = fail_pending("duplicate field `" + key + "`");
            break;
        }
        if (!colon() || !member(std::move(key))) {
            good = false;
            break;
        }
        key.clear();
    }
    return end(form, good);
}

} // namespace vorna
