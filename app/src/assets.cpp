/*
 * Finds an embedded file by path, unpacks it whole into memory and pairs the bytes with a content
 * type. serve_asset runs these steps in order and answers a missing file and a failed
 * decompression alike with no value. Nothing is cached, so each request decompresses again.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "vorna/fsutil.hpp"

namespace vorna {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
    const EmbeddedAsset* begin = table.items;
    const EmbeddedAsset* end = table.items + table.count;
    // The binary search relies on the table's byte order. It yields the first path not less than
    // the wanted one, hence the equality check afterwards.
    const EmbeddedAsset* it = std::lower_bound(
        begin, end, path, [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
    if (it == end || std::string_view(it->path) != path) return nullptr;
    return it;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
    std::string out(asset.plain_size, '\0');
    size_t size = out.size();
    // An empty file still has a (tiny) stream; the decoder wants a valid output pointer.
    uint8_t dummy = 0;
    uint8_t* dst = out.empty() ? &dummy : reinterpret_cast<uint8_t*>(out.data());
    // `size` goes in as the buffer's capacity and comes back as the bytes written: a longer stream
    // fails in the decoder, a shorter one at the size comparison.
    if (BrotliDecoderDecompress(asset.size, asset.data, &size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.plain_size)
        return fail(std::string("cannot decompress ") + asset.path);
    return out;
}

std::string_view asset_content_type(std::string_view path) {
    struct Kind {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Kind KINDS[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".ttf", "font/ttf"},
        {".woff2", "font/woff2"},              {".woff", "font/woff"},
        {".png", "image/png"},                 {".svg", "image/svg+xml"},
        {".json", "application/json"},         {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Only the type ignores case; find_asset does not. The dot is part of each suffix, so
    // "x.woff2" never matches ".woff".
    std::string lower = ascii_lower(path);
    for (const auto& k : KINDS) {
        if (lower.size() >= k.ext.size() && lower.compare(lower.size() - k.ext.size(), k.ext.size(), k.ext) == 0)
            return k.type;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
    // Replaced before both uses, so "/" also gets the HTML type instead of the fallback.
    std::string_view path =
        request_path.empty() || request_path == "/" ? std::string_view("/index.html") : request_path;
    const EmbeddedAsset* asset = find_asset(table, path);
    if (!asset) return std::nullopt;
    auto body = decompress_asset(*asset);
    if (!body) return std::nullopt;
    return ServedAsset{std::move(*body), asset_content_type(path)};
}

} // namespace vorna
