// Feeds arbitrary bytes to the editors of the game's own files, as a hand edit, another tool or a
// killed write may leave them. Besides crashes and sanitizer reports it checks their promises:
// - configuration.lua: the grid switch written on and off reads back so; the two writings differ in
//   one byte; writing again changes nothing; every byte outside the gridkeys entry stays, and a new
//   entry only adds bytes;
// - the key files: keydefaults.lua built from this text as _keydefaults.lua, with choices put in,
//   reads back with those choices and every other binding as the defaults have it.
#include "vorna/keys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vorna::GRID_OFF;
using vorna::GRID_ON;

// A promise broken: says which before the fuzzer keeps the input.
void check(bool holds, std::source_location at = std::source_location::current()) {
    if (holds) return;
    std::fprintf(stderr, "broken promise at %s:%u\n", at.file_name(), static_cast<unsigned>(at.line()));
    std::abort();
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

std::size_t common_suffix(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n])
        ++n;
    return n;
}

void check_configuration(std::string_view text) {
    const auto on = vorna::set_grid_in_configuration(text, GRID_ON);
    const auto off = vorna::set_grid_in_configuration(text, GRID_OFF);
    check(on.has_value() == off.has_value());
    if (!on) {
        check(on.error() == off.error());
        return;
    }
    check(vorna::grid_setting_on(*on));
    check(!vorna::grid_setting_on(*off));
    check(vorna::set_grid_in_configuration(*on, GRID_ON).value() == *on);
    check(vorna::set_grid_in_configuration(*off, GRID_OFF).value() == *off);
    check(vorna::set_grid_in_configuration(*on, GRID_OFF).value() == *off);
    check(on->size() == off->size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < on->size(); ++i)
        differ += (*on)[i] != (*off)[i];
    check(differ == 1);

    if (const auto entry = vorna::grid_entry_span(text)) {
        // Edited inside the entry: what lies before and after it is byte for byte as it was.
        const auto [open, close] = *entry;
        for (const std::string* written : {&*on, &*off}) {
            check(common_prefix(text, *written) >= open);
            check(common_suffix(text, *written) >= text.size() - close);
        }
    } else {
        // A new entry: bytes added at one place, none of the file's lost.
        check(common_prefix(text, *on) + common_suffix(text, *on) >= text.size());
    }
}

constexpr std::array<std::string_view, 6> KEYS{"K",           "F5",      "Control+Shift+K",
                                               "MouseMiddle", "Numpad3", "Space"};

// Whether the quoted key of a line holds a brace. The reader counts a line's braces to know the grid
// table's end, as the table's grammar has it; no key the game names holds one, so a binding with such a
// row is never given a choice here (putting one in would move that end).
bool key_holds_brace(std::string_view line) {
    const std::size_t open = line.find('"');
    if (open == std::string_view::npos) return false;
    const std::size_t close = line.find('"', open + 1);
    return line.substr(open, close == std::string_view::npos ? std::string_view::npos : close - open)
               .find_first_of("{}") != std::string_view::npos;
}

void check_key_files(std::string_view text, std::uint8_t seed) {
    const auto defaults = vorna::parse_key_table(text);
    const std::vector<std::string> lines = vorna::split_file_lines(text);
    std::set<std::string> braced;
    for (const auto& row : defaults)
        if (row.line >= lines.size() || key_holds_brace(lines[row.line]))
            braced.insert(vorna::binding_key(row));
    vorna::StringMap overrides;
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const std::string key = vorna::binding_key(defaults[i]);
        if (((seed >> (i % 8)) & 1) != 0 && !braced.contains(key))
            overrides[key] = std::string(KEYS[(i + seed) % KEYS.size()]);
    }
    const std::string active = vorna::build_active_key_file(text, overrides);
    const vorna::StringMap expected = [&] {
        vorna::StringMap pairs = vorna::binding_pairs(defaults);
        for (const auto& [key, value] : overrides)
            pairs[key] = value;
        return pairs;
    }();
    check(vorna::binding_pairs(vorna::parse_key_table(active)) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_configuration(text);
    check_key_files(text, size > 0 ? data[0] : 0);
    return 0;
}
