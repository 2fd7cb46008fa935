#include "vorna/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200a;
    }
}

// The valid prefix byte by byte.
size_t utf8_valid_prefix_bytewise(std::string_view text) {
    // The same rules as decode_one (no overlong forms, no surrogates, nothing above U+10FFFF),
    // with runs of ASCII taken eight bytes at a time: logs are mostly ASCII.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    auto cont = [&](size_t k) { return (p[k] & 0xc0) == 0x80; };
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xc2 && c <= 0xdf) {
            if (i + 1 >= n || !cont(i + 1)) return i;
            i += 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            if (i + 2 >= n || !cont(i + 1) || !cont(i + 2)) return i;
            if ((c == 0xe0 && p[i + 1] < 0xa0) || (c == 0xed && p[i + 1] > 0x9f)) return i;
            i += 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            if (i + 3 >= n || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return i;
            if ((c == 0xf0 && p[i + 1] < 0x90) || (c == 0xf4 && p[i + 1] > 0x8f)) return i;
            i += 4;
        } else {
            return i;
        }
    }
    return n;
}

} // namespace

#if defined(__x86_64__)
namespace {

// Whole-text validation 16, 32 or 64 bytes at a time, after Keiser and Lemire, "Validating UTF-8 In Less
// Than One Instruction Per Byte" (2021): every error shows in the high and low half of a byte and the
// high half of the byte after it, which three table lookups classify; a third or fourth byte must
// follow a three- or four-byte lead exactly where one is due. Large texts (log reports) are checked
// whole, and a byte-by-byte pass costs about a cycle a byte on non-ASCII text.
namespace lookup {
constexpr char TOO_SHORT = 1 << 0;  // a lead not followed by a continuation
constexpr char TOO_LONG = 1 << 1;   // a continuation after ASCII
constexpr char OVERLONG_3 = 1 << 2; // E0 80..9F
constexpr char TOO_LARGE = 1 << 3;  // F4 90..BF, F5..FF
constexpr char SURROGATE = 1 << 4;  // ED A0..BF
constexpr char OVERLONG_2 = 1 << 5; // C0, C1
constexpr char TOO_LARGE_1000 = 1 << 6;
constexpr char OVERLONG_4 = 1 << 6;                   // F0 80..8F
constexpr char TWO_CONTS = static_cast<char>(1 << 7); // two continuations (a third or fourth byte)
constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
constexpr char LARGE = CARRY | TOO_LARGE | TOO_LARGE_1000;

// A table of 16 entries, once for each 16 bytes of a block: each lookup works within 16 bytes.
struct Table {
    alignas(64) char bytes[64];
};
constexpr Table repeated(const char (&entries)[16]) {
    Table table{};
    for (int i = 0; i < 64; ++i)
        table.bytes[i] = entries[i % 16];
    return table;
}

// clang-format off
// By the high half of the byte before.
constexpr Table BYTE_1_HIGH = repeated({
    TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
    TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
    TOO_SHORT | OVERLONG_3 | SURROGATE, TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4});
// By the low half of the byte before.
constexpr Table BYTE_1_LOW = repeated({
    CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE,
    LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE, LARGE | SURROGATE, LARGE, LARGE});
// By the high half of the byte itself.
constexpr Table BYTE_2_HIGH = repeated({
    TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
    TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT});
// Above these, the last bytes of a block start a character that runs on into the next block.
alignas(64) constexpr unsigned char INCOMPLETE_MAX[64] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf0 - 1, 0xe0 - 1, 0xc0 - 1};
// clang-format on
} // namespace lookup

// Loads 16, 32 or 64 bytes.
__attribute__((target("ssse3"), always_inline)) inline __m128i load16(const void* at) {
    return _mm_loadu_si128(static_cast<const __m128i*>(at));
}
__attribute__((target("avx2"), always_inline)) inline __m256i load32(const void* at) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(at));
}
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i load64(const void* at) {
    return _mm512_loadu_si512(at);
}

// The errors of one block of 16 bytes, given the block before it.
__attribute__((target("ssse3"), always_inline)) inline __m128i utf8_block_errors(__m128i input,
                                                                                 __m128i prev_input) {
    const __m128i low_nibble = _mm_set1_epi8(0x0f);
    __m128i prev1 = _mm_alignr_epi8(input, prev_input, 15);
    __m128i byte_1_high = _mm_shuffle_epi8(load16(lookup::BYTE_1_HIGH.bytes),
                                           _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble));
    __m128i byte_1_low = _mm_shuffle_epi8(load16(lookup::BYTE_1_LOW.bytes), _mm_and_si128(prev1, low_nibble));
    __m128i byte_2_high = _mm_shuffle_epi8(load16(lookup::BYTE_2_HIGH.bytes),
                                           _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble));
    __m128i special = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);
    // Where a third or fourth byte is due, `special` must say "two continuations", and only there.
    __m128i prev2 = _mm_alignr_epi8(input, prev_input, 14);
    __m128i prev3 = _mm_alignr_epi8(input, prev_input, 13);
    __m128i must23 = _mm_or_si128(_mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xe0 - 0x80))),
                                  _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xf0 - 0x80))));
    return _mm_xor_si128(_mm_and_si128(must23, _mm_set1_epi8(static_cast<char>(0x80))), special);
}

// The same for a block of 32 bytes: each half looks at the 3 bytes before it.
__attribute__((target("avx2"), always_inline)) inline __m256i utf8_block_errors(__m256i input,
                                                                                __m256i prev_input) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0f);
    // The last half of the block before and the first half of this one.
    __m256i before = _mm256_permute2x128_si256(prev_input, input, 0x21);
    __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
    __m256i byte_1_high = _mm256_shuffle_epi8(load32(lookup::BYTE_1_HIGH.bytes),
                                              _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    __m256i byte_1_low =
        _mm256_shuffle_epi8(load32(lookup::BYTE_1_LOW.bytes), _mm256_and_si256(prev1, low_nibble));
    __m256i byte_2_high = _mm256_shuffle_epi8(load32(lookup::BYTE_2_HIGH.bytes),
                                              _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
    __m256i prev2 = _mm256_alignr_epi8(input, before, 14);
    __m256i prev3 = _mm256_alignr_epi8(input, before, 13);
    __m256i must23 =
        _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xe0 - 0x80))),
                        _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xf0 - 0x80))));
    return _mm256_xor_si256(_mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80))), special);
}

// The same for a block of 64 bytes.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i
utf8_block_errors(__m512i input, __m512i prev_input) {
    const __m512i low_nibble = _mm512_set1_epi8(0x0f);
    // Each quarter of the block, preceded by the quarter before it.
    __m512i before =
        _mm512_permutex2var_epi64(prev_input, _mm512_setr_epi64(6, 7, 8, 9, 10, 11, 12, 13), input);
    __m512i prev1 = _mm512_alignr_epi8(input, before, 15);
    __m512i byte_1_high = _mm512_shuffle_epi8(load64(lookup::BYTE_1_HIGH.bytes),
                                              _mm512_and_si512(_mm512_srli_epi16(prev1, 4), low_nibble));
    __m512i byte_1_low =
        _mm512_shuffle_epi8(load64(lookup::BYTE_1_LOW.bytes), _mm512_and_si512(prev1, low_nibble));
    __m512i byte_2_high = _mm512_shuffle_epi8(load64(lookup::BYTE_2_HIGH.bytes),
                                              _mm512_and_si512(_mm512_srli_epi16(input, 4), low_nibble));
    __m512i special = _mm512_ternarylogic_epi32(byte_1_high, byte_1_low, byte_2_high, 0x80); // a & b & c
    __m512i prev2 = _mm512_alignr_epi8(input, before, 14);
    __m512i prev3 = _mm512_alignr_epi8(input, before, 13);
    __m512i must23 =
        _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(static_cast<char>(0xe0 - 0x80))),
                        _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xf0 - 0x80))));
    // (must23 & 0x80) ^ special
    return _mm512_ternarylogic_epi32(must23, _mm512_set1_epi8(static_cast<char>(0x80)), special, 0x6a);
}

// Adds the errors of one more block of the text to `error`. A block of ASCII cannot hold an error
// unless the block before it ends inside a character.
__attribute__((target("ssse3"), always_inline)) inline void
utf8_check_block(__m128i input, __m128i& prev_input, __m128i& error) {
    if (_mm_movemask_epi8(input) == 0)
        error = _mm_or_si128(error, _mm_subs_epu8(prev_input, load16(lookup::INCOMPLETE_MAX + 48)));
    else
        error = _mm_or_si128(error, utf8_block_errors(input, prev_input));
    prev_input = input;
}

__attribute__((target("avx2"), always_inline)) inline void
utf8_check_block(__m256i input, __m256i& prev_input, __m256i& error) {
    if (_mm256_movemask_epi8(input) == 0)
        error = _mm256_or_si256(error, _mm256_subs_epu8(prev_input, load32(lookup::INCOMPLETE_MAX + 32)));
    else
        error = _mm256_or_si256(error, utf8_block_errors(input, prev_input));
    prev_input = input;
}

// Where a check may start over when the blocks from `at` on hold an error: the start of a character
// that runs across `at`, else `at` itself. Everything before it is valid when the blocks before `at`
// showed no error (a character that crosses into the failing blocks is checked with them).
size_t restart_before(const unsigned char* p, size_t at) {
    for (size_t back = 1; back <= 3 && back <= at; ++back) {
        unsigned char c = p[at - back];
        if ((c & 0xc0) != 0x80) return c >= 0xc0 ? at - back : at;
    }
    return at;
}

// How much of the text is valid, checked a block at a time: the whole length when all of it is, else
// a character boundary a little before the first error, up to which the text is valid (the bytewise
// check finds the error itself). Errors are looked at once every 64 bytes: texts are mostly valid.
__attribute__((target("ssse3"))) size_t utf8_checked_ssse3(const unsigned char* p, size_t n) {
    auto clean = [](__m128i error) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xffff;
    };
    __m128i prev_input = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m128i error = _mm_setzero_si128();
        for (size_t k = 0; k < 64; k += 16)
            utf8_check_block(load16(p + i + k), prev_input, error);
        if (!clean(error)) return restart_before(p, i);
    }
    const size_t rest = i;
    __m128i error = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
        utf8_check_block(load16(p + i), prev_input, error);
    // The last bytes, padded with zero bytes: ASCII, so a character cut off by the end shows as too
    // short.
    alignas(16) unsigned char last[16] = {};
    if (n > i) std::memcpy(last, p + i, n - i);
    error = _mm_or_si128(error, utf8_block_errors(load16(last), prev_input));
    return clean(error) ? n : restart_before(p, rest);
}

__attribute__((target("avx2"))) size_t utf8_checked_avx2(const unsigned char* p, size_t n) {
    __m256i prev_input = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256i first = load32(p + i);
        __m256i second = load32(p + i + 32);
        __m256i error;
        // Taken per 64 bytes, the way is foreseeable both in plain ASCII and in text that mixes it
        // with other letters in every line.
        if (_mm256_movemask_epi8(_mm256_or_si256(first, second)) == 0)
            error = _mm256_subs_epu8(prev_input, load32(lookup::INCOMPLETE_MAX + 32));
        else
            error = _mm256_or_si256(utf8_block_errors(first, prev_input), utf8_block_errors(second, first));
        prev_input = second;
        if (!_mm256_testz_si256(error, error)) return restart_before(p, i);
    }
    const size_t rest = i;
    __m256i error = _mm256_setzero_si256();
    if (i + 32 <= n) {
        utf8_check_block(load32(p + i), prev_input, error);
        i += 32;
    }
    alignas(32) unsigned char last[32] = {};
    if (n > i) std::memcpy(last, p + i, n - i);
    error = _mm256_or_si256(error, utf8_block_errors(load32(last), prev_input));
    return _mm256_testz_si256(error, error) ? n : restart_before(p, rest);
}

__attribute__((target("avx512f,avx512bw"))) size_t utf8_checked_avx512(const unsigned char* p, size_t n) {
    const __m512i incomplete_max = load64(lookup::INCOMPLETE_MAX);
    __m512i prev_input = _mm512_setzero_si512();
    size_t i = 0;
    // Four blocks at a time: whether they are all ASCII is then as foreseeable as in the other checks.
    for (; i + 256 <= n; i += 256) {
        __m512i a = load64(p + i), b = load64(p + i + 64), c = load64(p + i + 128), d = load64(p + i + 192);
        __m512i error;
        __m512i any = _mm512_ternarylogic_epi32(a, b, _mm512_or_si512(c, d), 0xfe); // a | b | c | d
        if (_mm512_movepi8_mask(any) == 0)
            error = _mm512_subs_epu8(prev_input, incomplete_max);
        else
            error = _mm512_ternarylogic_epi32(
                _mm512_or_si512(utf8_block_errors(a, prev_input), utf8_block_errors(b, a)),
                utf8_block_errors(c, b), utf8_block_errors(d, c), 0xfe);
        prev_input = d;
        if (_mm512_test_epi8_mask(error, error) != 0) return restart_before(p, i);
    }
    const size_t rest = i;
    __m512i error = _mm512_setzero_si512();
    for (; i + 64 <= n; i += 64) {
        __m512i input = load64(p + i);
        error = _mm512_or_si512(error, utf8_block_errors(input, prev_input));
        prev_input = input;
    }
    alignas(64) unsigned char last[64] = {};
    if (n > i) std::memcpy(last, p + i, n - i);
    error = _mm512_or_si512(error, utf8_block_errors(load64(last), prev_input));
    return _mm512_test_epi8_mask(error, error) != 0 ? restart_before(p, rest) : n;
}

template <size_t (*checked)(const unsigned char*, size_t)> size_t valid_prefix_with(std::string_view text) {
    size_t from = checked(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (from == text.size()) return from;
    return from + utf8_valid_prefix_bytewise(text.substr(from));
}

} // namespace
#endif

std::vector<Utf8Check> utf8_checks() {
    std::vector<Utf8Check> checks;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
        checks.push_back({"avx512", valid_prefix_with<utf8_checked_avx512>});
    if (__builtin_cpu_supports("avx2")) checks.push_back({"avx2", valid_prefix_with<utf8_checked_avx2>});
    if (__builtin_cpu_supports("ssse3")) checks.push_back({"ssse3", valid_prefix_with<utf8_checked_ssse3>});
#endif
    checks.push_back({"bytewise", utf8_valid_prefix_bytewise});
    return checks;
}

size_t utf8_valid_prefix(std::string_view text) {
    static const auto best = utf8_checks().front().valid_prefix;
    return best(text);
}

bool utf8_valid(std::string_view text) {
    return utf8_valid_prefix(text) == text.size();
}

std::string utf8_sanitize(std::string_view text) {
    size_t valid = utf8_valid_prefix(text);
    if (valid == text.size()) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    while (true) {
        out.append(text.substr(0, valid));
        if (valid == text.size()) break;
        out.append("\xEF\xBF\xBD");
        text.remove_prefix(valid + 1);
        valid = utf8_valid_prefix(text);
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
        while (b > start && (static_cast<unsigned char>(text[b]) & 0xc0) == 0x80)
            --b;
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
    while (end < text.size() && !ws_len(end))
        ++end;
    return text.substr(start, end - start);
}

std::vector<TextLine> split_lines_keeping_ends(std::string_view text) {
    std::vector<TextLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({text.substr(start), {}});
            break;
        }
        const size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
        lines.push_back({text.substr(start, end - start), text.substr(end, nl + 1 - end)});
        start = nl + 1;
    }
    return lines;
}

std::string_view line_end_of(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

std::string_view trim_ascii_ws(std::string_view text) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    size_t a = 0, b = text.size();
    while (a < b && ws(text[a]))
        ++a;
    while (b > a && ws(text[b - 1]))
        --b;
    return text.substr(a, b - a);
}

} // namespace vorna

namespace vorna {

std::optional<std::string> utf8_error(std::string_view text) {
    const size_t n = text.size();
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    auto invalid = [](size_t len, size_t from) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
               std::to_string(from);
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
        if (first >= 0xc2 && first <= 0xdf)
            width = 2;
        else if (first >= 0xe0 && first <= 0xef)
            width = 3;
        else if (first >= 0xf0 && first <= 0xf4)
            width = 4;
        if (width == 0) return invalid(1, start);
        // The second byte's range depends on the first (no overlongs, no surrogates, nothing past U+10FFFF).
        if (i + 1 >= n) return incomplete(start);
        const unsigned char second = at(i + 1);
        bool ok;
        switch (first) {
        case 0xe0:
            ok = second >= 0xa0 && second <= 0xbf;
            break;
        case 0xed:
            ok = second >= 0x80 && second <= 0x9f;
            break;
        case 0xf0:
            ok = second >= 0x90 && second <= 0xbf;
            break;
        case 0xf4:
            ok = second >= 0x80 && second <= 0x8f;
            break;
        default:
            ok = cont(second);
            break;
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

std::string log_text(std::string_view raw) {
    std::string text = utf8_sanitize(raw);
    // Bytes that begin what is escaped: C0 controls, DEL, and the lead bytes of U+0080..U+009F
    // (0xC2) and of U+2028/U+2029 (0xE2).
    auto special = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2; };
    if (std::none_of(text.begin(), text.end(),
                     [&](char c) { return special(static_cast<unsigned char>(c)); }))
        return text;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += "\\u00";
            out += HEX[next(1) >> 4];
            out += HEX[next(1) & 15];
            i += 1;
        } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string joined_first(const std::vector<std::string>& items, std::size_t named) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < named; ++i) {
        if (i > 0) out += "; ";
        out += items[i];
    }
    if (items.size() > named) out += "; and " + std::to_string(items.size() - named) + " more";
    return out;
}

namespace {

// `decimals` digits after a '.', rounded as printf rounds, in no locale.
std::string decimal_text(double value, int decimals) {
    char out[32]; // the figures of size_text: below 10^11 with two decimals
    const auto written = std::to_chars(out, out + sizeof out, value, std::chars_format::fixed, decimals);
    return written.ec == std::errc() ? std::string(out, written.ptr) : std::string();
}

} // namespace

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const double b = static_cast<double>(bytes);
    // Each unit up to where its rounded figure would read 1000.
    if (bytes < 999'950) return decimal_text(b / 1e3, 1) + " KB";
    if (bytes < 999'950'000) return decimal_text(b / 1e6, bytes < 9'995'000 ? 2 : 1) + " MB";
    return decimal_text(b / 1e9, 2) + " GB";
}

} // namespace vorna
