/*
 * Turns a folder of files into a signed manifest and, on request, a store of blobs named by
 * digest. publish_version drives the rest: the tree is listed and each file hashed and chunked,
 * the result is serialized to bytes, those bytes are signed, and the same bytes are written out.
 * Failed reads and writes end in std::runtime_error.
 */
#include "manifest_writer.hpp"

#include "test_keys.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

namespace {

// Shifting gives the low byte first on any host: 0x0102 as 16 bits becomes 02 01. The width of T
// is part of the format, so callers name it explicitly.
template <class T> void put_le(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

} // namespace

// Strings and lists are preceded by their length or count, while the digest is written raw because
// its size is fixed. Each chunk takes 12 bytes. Field order and widths are the format itself, so a
// reader must change together with them.
std::string serialize_manifest(const ComponentManifest& manifest) {
    std::string out(MANIFEST_MAGIC);
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(manifest.version.size()));
    out += manifest.version;
    put_le<std::uint32_t>(out, static_cast<std::uint32_t>(manifest.files.size()));
    for (const ManifestFile& f : manifest.files) {
        put_le<std::uint16_t>(out, static_cast<std::uint16_t>(f.path.size()));
        out += f.path;
        put_le<std::uint64_t>(out, f.size);
        out.append(reinterpret_cast<const char*>(f.digest.data()), f.digest.size());
        put_le<std::uint32_t>(out, static_cast<std::uint32_t>(f.chunks.size()));
        for (const ChunkRef& c : f.chunks) {
            put_le<std::uint32_t>(out, c.length);
            put_le<std::uint64_t>(out, c.hash);
        }
    }
    return out;
}

ManifestFile manifest_file_for(std::string path, std::string_view content) {
    ManifestFile f;
    f.path = std::move(path);
    f.size = content.size();
    f.digest = sha256(content);
    Chunker chunker;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
    // The last piece is cut to what is left. Empty content feeds nothing and goes straight to
    // chunker_finish.
    for (size_t at = 0; at < content.size(); at += READ_BLOCK) {
        chunker_feed(chunker, std::span(bytes + at, std::min(READ_BLOCK, content.size() - at)));
    }
    f.chunks = chunker_finish(chunker);
    return f;
}

ComponentManifest manifest_for_tree(const fs::path& root, std::string version) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) paths.push_back(fs::relative(entry.path(), root).generic_string());
    }
    // Directory iteration has no fixed order, so sorting is what makes the same tree give the same
    // manifest bytes.
    std::sort(paths.begin(), paths.end());
    ComponentManifest manifest;
    manifest.version = std::move(version);
    for (const std::string& p : paths) {
        auto content = read_file(join_relative(root, p));
        if (!content) throw std::runtime_error(content.error());
        manifest.files.push_back(manifest_file_for(p, *content));
    }
    return manifest;
}

// The one place that signs.
std::string sign_manifest(std::string_view manifest_bytes, std::string_view private_key_pem) {
    // An empty key selects the test key. The newline added below is not part of the signed bytes.
    const std::string sig = private_key_pem.empty() ? test::sign_with_test_key(manifest_bytes)
                                                    : test::sign_with_pem(private_key_pem, manifest_bytes);
    return sig + "\n";
}

PublishedVersion publish_version(const fs::path& tree, const fs::path& out_dir, const std::string& version,
                                 bool write_blobs, std::string_view private_key_pem) {
    PublishedVersion out;
    // Manifest and signature are complete before anything is written, so an unreadable file in the
    // tree leaves no output behind.
    out.manifest = manifest_for_tree(tree, version);
    out.manifest_bytes = serialize_manifest(out.manifest);
    out.signature = sign_manifest(out.manifest_bytes, private_key_pem);
    fs::create_directories(out_dir);
    auto must = [](Status s) {
        if (!s) throw std::runtime_error(s.error());
    };
    must(write_file_atomic(out_dir / (version + ".manifest"), out.manifest_bytes));
    must(write_file_atomic(out_dir / (version + ".manifest.sig"), out.signature));
    if (write_blobs) {
        fs::create_directories(out_dir / "blobs");
        for (const ManifestFile& f : out.manifest.files) {
            // The file is read a second time, so the tree must not change during the call, or a
            // blob would no longer match the digest it is named after. Files with equal content
            // share one blob name.
            auto content = read_file(join_relative(tree, f.path));
            if (!content) throw std::runtime_error(content.error());
            must(write_file_atomic(out_dir / "blobs" / to_hex(f.digest), *content));
        }
    }
    return out;
}

} // namespace vorna
