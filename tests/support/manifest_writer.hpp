#pragma once
// Test-side tool that builds what only the maker has: a component manifest writer that uses the
// launcher's own chunker and signs with the test key pair.
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/rebuild.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna {

// The binary manifest form ("VNUPD001", little-endian).
std::string serialize_manifest(const ComponentManifest& manifest);

// One file's record: its digest and the chunks the launcher's chunker cuts it into.
ManifestFile manifest_file_for(std::string path, std::string_view content);

// The manifest of these files (path, content) with every content on `mirror` under its blob's path,
// as a maker publishes them.
template <class Mirror>
ComponentManifest publish_files(Mirror& mirror, std::string version,
                                const std::vector<std::pair<std::string, std::string>>& files) {
    ComponentManifest m;
    m.version = std::move(version);
    for (const auto& [path, content] : files) {
        m.files.push_back(manifest_file_for(path, content));
        mirror.put(blob_path(m.files.back().digest), content);
    }
    return m;
}

// Every regular file under `root`, by '/'-separated relative path in byte order.
ComponentManifest manifest_for_tree(const std::filesystem::path& root, std::string version);

// The detached signature text of a manifest: signed with the test key of tests/fixtures/keys, or with
// `private_key_pem` when one is given (for a key the launcher must not trust).
std::string sign_manifest(std::string_view manifest_bytes, std::string_view private_key_pem = {});

struct PublishedVersion {
    ComponentManifest manifest;
    std::string manifest_bytes;
    std::string signature;
};

// Publishes a version as a mirror holds it: "<version>.manifest", "<version>.manifest.sig" and, with
// `write_blobs`, every file's content under "blobs/<sha256 hex>" in `out_dir`.
PublishedVersion publish_version(const std::filesystem::path& tree, const std::filesystem::path& out_dir,
                                 const std::string& version, bool write_blobs = true,
                                 std::string_view private_key_pem = {});

} // namespace vorna
