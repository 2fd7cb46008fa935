#pragma once
// UTF-8 helpers: texts from outside are cut and cleaned without ever splitting a sequence.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

bool utf8_valid(std::string_view text);

// How many first bytes of the text are valid UTF-8 (the whole length when all of it is).
size_t utf8_valid_prefix(std::string_view text);

// The ways of finding the valid prefix that this processor offers, fastest first; utf8_valid_prefix
// uses the first. Each answers the same: tests hold them to that.
struct Utf8Check {
    const char* name;
    size_t (*valid_prefix)(std::string_view text);
};
std::vector<Utf8Check> utf8_checks();

// Why a text is not UTF-8, or nothing when it is: "invalid utf-8 sequence of {} bytes from index {}"
// (the bad sequence's length, as far as it can be told, and where it starts) or "incomplete utf-8 byte
// sequence from index {}" when the text ends inside a sequence.
std::optional<std::string> utf8_error(std::string_view text);

// Every invalid sequence becomes U+FFFD, so the text can always be written as JSON.
std::string utf8_sanitize(std::string_view text);

// A text from outside (a server's answer, a name from the disk) as every log writes it: UTF-8 (invalid
// bytes replaced), with backslash escapes for the control characters ("\n", "\r", "\t", "\x01",
// "\x7f") and the other line breaks of Unicode ("\u0085", "\u2028", "\u2029"), so that it never begins a
// line of its own. The log report writes names and paths so (a path is recorded in log_sent.json under
// the same text as its heading shows), community.log and standard error every line.
std::string log_text(std::string_view raw);

// The first `max_chars` code points of a (sanitized) text.
std::string utf8_truncate(std::string_view text, size_t max_chars);

// Number of code points.
size_t utf8_length(std::string_view text);

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_ws(std::string_view text);

// Trims characters with the Unicode White_Space property from the end only.
std::string_view trim_unicode_ws_end(std::string_view text);

// The first word of a text whose words are separated by Unicode white space (leading white space is
// skipped); empty when there is none. Invalid UTF-8 counts as part of a word.
std::string_view first_unicode_word(std::string_view text);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trim_ascii_ws(std::string_view text);

// A line of a text file and the line end after it: "\r\n", "\n", or nothing for a last line without
// one. Files that several programs or hands edit mix line ends; a rewrite keeps each line's own.
struct TextLine {
    std::string_view text;
    std::string_view end;
};
// The lines of a text, split at each '\n' (a '\r' right before it goes with the line end); a line end
// after the last line gives no empty line. A line's text and end, one line after another, give the text
// back byte for byte.
std::vector<TextLine> split_lines_keeping_ends(std::string_view text);
// The line end a new line of the text takes: "\r\n" when the text has one anywhere, else "\n".
std::string_view line_end_of(std::string_view text);

// The texts with `separator` between each two.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// Appends one code point (at most U+10FFFF, not a surrogate) in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Little-endian UTF-16 as UTF-8: an odd last byte is ignored and every unpaired surrogate becomes
// U+FFFD.
std::string utf16le_to_utf8_lossy(std::string_view bytes);

// The first `named` items joined with "; ", and "; and N more" for the rest: a bounded line that
// names what went wrong.
std::string joined_first(const std::vector<std::string>& items, std::size_t named);

// A byte count as a player reads it, in decimal units as the page shows them: "512 bytes", "4.1 KB",
// "3.40 MB" (one decimal from 10 MB on: "512.0 MB"), "1.25 GB"; always with a '.', whatever the C library's
// locale (printf's "%.2f" follows it and writes "3,15" under many).
std::string size_text(std::uint64_t bytes);

} // namespace vorna
