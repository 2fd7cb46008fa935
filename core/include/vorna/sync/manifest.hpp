#pragma once
// A version's signed list of files (binary, little-endian, "VNUPD001"). The launcher only reads
// manifests; their integrity rests on the detached signature checked before parsing.
#include "vorna/hash.hpp"
#include "vorna/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr std::string_view MANIFEST_MAGIC = "VNUPD001";
inline constexpr std::uint32_t MANIFEST_MAX_VERSION = 64;
// A forged file count reserves no more than this many records up front.
inline constexpr std::uint64_t MANIFEST_RESERVE_CAP = 100000;

// One content-defined chunk: the first 8 bytes of its SHA-256 read little-endian, and its length.
struct ChunkRef {
    std::uint64_t hash = 0;
    std::uint32_t length = 0;
    bool operator==(const ChunkRef&) const = default;
};

struct ManifestFile {
    std::string path; // relative to the game folder, '/' between folders
    std::uint64_t size = 0;
    Digest digest{};
    std::vector<ChunkRef> chunks; // back to back from offset 0
    bool operator==(const ManifestFile&) const = default;
};

struct ComponentManifest {
    std::string version;
    std::vector<ManifestFile> files;
    bool operator==(const ComponentManifest&) const = default;
};

// The next `count` bytes at `pos`, moving `pos` on; "manifest truncated" (and `pos` unchanged) when
// fewer are left.
Result<std::string_view> take_bytes(std::string_view bytes, std::uint64_t& pos, std::uint64_t count);

// Parses manifest bytes; every failure is one error text and no partial manifest. A manifest whose
// paths clash (`check_manifest_paths`) is refused whole, as one with an unsafe path is.
Result<ComponentManifest> parse_component_manifest(std::string_view bytes);

// The paths of one version must name distinct files that can all be on disk at once, also where the
// game folder ignores letter case (as the game does under Proton, and a case-folding file system
// does): a path listed twice would be placed twice and never match its first entry ("manifest lists
// {path} twice", with " (letter case aside)" when the two differ in case only), and a path that is a
// file and also a folder above another file cannot be both ("manifest lists {path} both as a file and
// as a folder"). Folders whose names differ only in case are allowed: they hold different files.
Status check_manifest_paths(const std::vector<ManifestFile>& files);

// Whether a path read from a manifest or a state file may touch the disk: no ".." anywhere, and
// relative with no empty piece, no "." piece, no '\', ':' or control character.
bool is_safe_manifest_path(std::string_view path);

} // namespace vorna
