#pragma once
// Test-side tools that build what only the maker has: a component manifest writer that uses the
// launcher's own chunker, and a detached Ed25519 signer with a key pair made for the test.
#include "vorna/manifest.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace vorna {

// The binary manifest form ("VNUPD001", little-endian).
std::string serialize_manifest(const ComponentManifest& manifest);

// One file's record: its digest and the chunks the launcher's chunker cuts it into.
ManifestFile manifest_file_for(std::string path, std::string_view content);

// Every regular file under `root`, by '/'-separated relative path in byte order.
ComponentManifest manifest_for_tree(const std::filesystem::path& root, std::string version);

// An Ed25519 key pair generated for one test run; never trusted by the shipped program.
struct TestSigningKey {
    std::shared_ptr<evp_pkey_st> key;
    std::string public_key_base64; // 44 characters
};

TestSigningKey generate_test_key();

// The detached signature text: base64 of the 64-byte signature and a line end.
std::string sign_detached(const TestSigningKey& key, std::string_view message);

// True when the detached signature text verifies `message` under the key (a check of the signer).
bool check_detached(const TestSigningKey& key, std::string_view message, std::string_view signature_text);

struct PublishedVersion {
    ComponentManifest manifest;
    std::string manifest_bytes;
    std::string signature;
};

// Publishes a version as a mirror holds it: "<version>.manifest", "<version>.manifest.sig" and, with
// `write_blobs`, every file's content under "blobs/<sha256 hex>" in `out_dir`.
PublishedVersion publish_version(const std::filesystem::path& tree, const std::filesystem::path& out_dir,
                                 const std::string& version, const TestSigningKey& key,
                                 bool write_blobs = true);

} // namespace vorna
