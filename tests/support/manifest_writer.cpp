#include "manifest_writer.hpp"

#include "vorna/chunker.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"

#include <algorithm>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

namespace {

template <class T> void put_le(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string base64(const unsigned char* data, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<unsigned char> unbase64(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t len = static_cast<size_t>(n);
    if (text.ends_with("=="))
        len -= 2;
    else if (text.ends_with("="))
        len -= 1;
    out.resize(len);
    return out;
}

} // namespace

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

TestSigningKey generate_test_key() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) throw std::runtime_error("Ed25519 key generation failed");
    TestSigningKey key{std::shared_ptr<evp_pkey_st>(raw, EVP_PKEY_free), {}};
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != 32)
        throw std::runtime_error("no public key");
    key.public_key_base64 = base64(pub, len);
    return key;
}

// The one place that signs; swap in the shared test signer here once it exists.
std::string sign_detached(const TestSigningKey& key, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.key.get()) == 1 &&
              EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
    return base64(sig, len) + "\n";
}

bool check_detached(const TestSigningKey& key, std::string_view message, std::string_view signature_text) {
    auto sig = unbase64(signature_text);
    if (sig.size() != 64) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.key.get()) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

PublishedVersion publish_version(const fs::path& tree, const fs::path& out_dir, const std::string& version,
                                 const TestSigningKey& key, bool write_blobs) {
    PublishedVersion out;
    out.manifest = manifest_for_tree(tree, version);
    out.manifest_bytes = serialize_manifest(out.manifest);
    out.signature = sign_detached(key, out.manifest_bytes);
    fs::create_directories(out_dir);
    auto must = [](Status s) {
        if (!s) throw std::runtime_error(s.error());
    };
    must(write_file_atomic(out_dir / (version + ".manifest"), out.manifest_bytes));
    must(write_file_atomic(out_dir / (version + ".manifest.sig"), out.signature));
    if (write_blobs) {
        fs::create_directories(out_dir / "blobs");
        for (const ManifestFile& f : out.manifest.files) {
            auto content = read_file(join_relative(tree, f.path));
            if (!content) throw std::runtime_error(content.error());
            must(write_file_atomic(out_dir / "blobs" / to_hex(f.digest), *content));
        }
    }
    return out;
}

} // namespace vorna
