#pragma once
// The page's files, compiled into the executable as Brotli streams by tools/asset_pack.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/result.hpp"

namespace vorna {

struct EmbeddedAsset {
    const char* path;           // "/index.html", "/fonts/x.ttf": a leading "/" and "/" between folders
    const unsigned char* data;  // Brotli stream
    std::size_t size;           // stored (compressed) size
    std::size_t plain_size;     // size after decompression
};

struct AssetTable {
    const EmbeddedAsset* items; // sorted by path, byte order
    std::size_t count;
};

// The page's own table (generated from ui/); defined by the generated source that an executable links.
const AssetTable& ui_assets();

// Exact-match lookup by path; nullptr when the table has no such file.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The plain bytes of an entry.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type answered for a file, from its name's extension.
std::string_view asset_content_type(std::string_view path);

// A served file: the plain bytes and their content type, for a request path ("/" means "/index.html").
struct ServedAsset {
    std::string body;
    std::string_view content_type;
};
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

} // namespace vorna
