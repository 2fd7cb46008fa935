#pragma once
// A lenient reader of Valve's KeyValues text ("VDF"), as Steam writes libraryfolders.vdf and, on
// Linux, its registry.vdf (loginusers.vdf has token rules of its own, see steam.hpp). Steam's files come from outside: the reader never
// fails, it keeps what it could read (an unclosed block ends at the end of the text, a stray '}'
// is skipped, an unclosed quote ends at the line end).
#include "vorna/result.hpp"

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Caps of Steam's text files: the file's size, and the members kept of it (the rest of a larger
// document is passed over). Steam's own files stay far below both (a library list or the client's
// config.vdf of a large installation is a few hundred KiB); a file in the wrong place, or one made
// to be large, costs a few tens of MiB at most.
inline constexpr std::size_t VDF_MAX_BYTES = 8u << 20;
inline constexpr std::size_t VDF_MAX_NODES = 1u << 17;

struct VdfNode {
    std::string key;
    std::string value;             // a leaf's value
    std::vector<VdfNode> children; // a block's members, in document order
    bool is_block = false;

    // The first member whose key equals `key` ignoring ASCII case; null when there is none.
    const VdfNode* child(std::string_view key) const;
    // Follows a chain of members the same way.
    const VdfNode* find(std::initializer_list<std::string_view> keys) const;
};

// The whole document as a block of its top-level members (at most VDF_MAX_NODES of them at all
// depths). Inside quotes "\\" and "\"" stand for a backslash and a quote; any other backslash is
// kept as written, so a Windows path written with single backslashes survives. "//" outside quotes
// starts a comment to the line end.
VdfNode parse_vdf(std::string_view text);

// A Steam file read (VDF_MAX_BYTES at most, regular files only, never waiting) and parsed; the
// error names the file when it cannot be read.
Result<VdfNode> read_vdf_file(const std::filesystem::path& path);

// Every leaf value whose key equals `key` exactly (letter case counts), at any depth, in document
// order.
std::vector<std::string> vdf_values_of(const VdfNode& node, std::string_view key);

} // namespace vorna
