#include "vorna/sync/manifest.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace vorna {

namespace {

constexpr const char* TRUNCATED = "manifest truncated";

// Smallest file record: path length, size, digest and chunk count with an empty path and no chunks.
constexpr std::uint64_t MIN_FILE_RECORD = 2 + 8 + 32 + 4;

template <class T> T read_le(std::string_view bytes) {
    T v = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        v = static_cast<T>(v << 8 | static_cast<unsigned char>(bytes[i]));
    return v;
}

template <class T> Result<T> take_int(std::string_view bytes, std::uint64_t& pos) {
    auto raw = take_bytes(bytes, pos, sizeof(T));
    if (!raw) return std::unexpected(raw.error());
    return read_le<T>(*raw);
}

} // namespace

Result<std::string_view> take_bytes(std::string_view bytes, std::uint64_t& pos, std::uint64_t count) {
    const std::uint64_t size = bytes.size();
    // Written so that no sum can wrap: pos never exceeds size.
    if (pos > size || count > size - pos) return fail(TRUNCATED);
    std::string_view out = bytes.substr(static_cast<size_t>(pos), static_cast<size_t>(count));
    pos += count;
    return out;
}

bool is_safe_manifest_path(std::string_view path) {
    return path.find("..") == std::string_view::npos && is_safe_relative_path(path);
}

Result<ComponentManifest> parse_component_manifest(std::string_view bytes) {
    std::uint64_t pos = 0;
    auto magic = take_bytes(bytes, pos, MANIFEST_MAGIC.size());
    if (!magic) return std::unexpected(magic.error());
    if (*magic != MANIFEST_MAGIC) return fail("not an Vorna manifest");

    auto version_len = take_int<std::uint32_t>(bytes, pos);
    if (!version_len) return std::unexpected(version_len.error());
    if (*version_len > MANIFEST_MAX_VERSION) return fail("bad version");
    auto version = take_bytes(bytes, pos, *version_len);
    if (!version) return std::unexpected(version.error());
    if (auto bad = utf8_error(*version)) return fail(*bad);

    ComponentManifest manifest;
    manifest.version = std::string(*version);

    auto file_count = take_int<std::uint32_t>(bytes, pos);
    if (!file_count) return std::unexpected(file_count.error());
    // Never reserve more records than the remaining bytes could hold.
    const std::uint64_t backed = (bytes.size() - pos) / MIN_FILE_RECORD;
    manifest.files.reserve(
        static_cast<size_t>(std::min({std::uint64_t{*file_count}, MANIFEST_RESERVE_CAP, backed})));

    for (std::uint32_t f = 0; f < *file_count; ++f) {
        auto path_len = take_int<std::uint16_t>(bytes, pos);
        if (!path_len) return std::unexpected(path_len.error());
        auto path = take_bytes(bytes, pos, *path_len);
        if (!path) return std::unexpected(path.error());
        if (auto bad = utf8_error(*path)) return fail(*bad);
        // An empty path would name the game folder itself; control characters and empty pieces make
        // names that no installation holds. All are refused before the rest of the record is read.
        if (!is_safe_manifest_path(*path)) return fail("unsafe path in manifest: " + std::string(*path));

        ManifestFile file;
        file.path = std::string(*path);
        auto size = take_int<std::uint64_t>(bytes, pos);
        if (!size) return std::unexpected(size.error());
        file.size = *size;
        auto digest = take_bytes(bytes, pos, file.digest.size());
        if (!digest) return std::unexpected(digest.error());
        std::memcpy(file.digest.data(), digest->data(), file.digest.size());
        auto chunk_count = take_int<std::uint32_t>(bytes, pos);
        if (!chunk_count) return std::unexpected(chunk_count.error());
        // 12 × count fits easily in 64 bits; the bounds check comes before the allocation.
        auto records = take_bytes(bytes, pos, std::uint64_t{12} * *chunk_count);
        if (!records) return std::unexpected(records.error());
        file.chunks.resize(*chunk_count);
        for (std::uint32_t c = 0; c < *chunk_count; ++c) {
            std::string_view rec = records->substr(static_cast<size_t>(c) * 12, 12);
            file.chunks[c].length = read_le<std::uint32_t>(rec.substr(0, 4));
            file.chunks[c].hash = read_le<std::uint64_t>(rec.substr(4, 8));
        }
        manifest.files.push_back(std::move(file));
    }
    if (auto clash = check_manifest_paths(manifest.files); !clash) return std::unexpected(clash.error());
    return manifest;
}

Status check_manifest_paths(const std::vector<ManifestFile>& files) {
    // Folded paths of the files, each with its own spelling, and the folded folders above them.
    std::unordered_map<std::string, std::string_view> seen;
    std::unordered_set<std::string> folders;
    seen.reserve(files.size());
    for (const ManifestFile& f : files) {
        std::string folded = ascii_lower(f.path);
        // From the deepest folder up: one known already has its parents known too.
        for (std::size_t slash = folded.rfind('/'); slash != std::string::npos && slash > 0;
             slash = folded.rfind('/', slash - 1))
            if (!folders.insert(folded.substr(0, slash)).second) break;
        auto [at, fresh] = seen.try_emplace(std::move(folded), f.path);
        if (!fresh)
            return fail("manifest lists " + f.path + " twice" +
                        (at->second == f.path ? "" : " (letter case aside)"));
    }
    for (const ManifestFile& f : files) {
        if (folders.contains(ascii_lower(f.path)))
            return fail("manifest lists " + f.path + " both as a file and as a folder");
    }
    return {};
}

} // namespace vorna
