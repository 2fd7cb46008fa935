/*
 * Computes SHA-256 through OpenSSL, in one call or piece by piece, and converts digests to and
 * from hex text. A Sha256 object owns one context, which finish starts afresh, so the same object
 * can hash one message after another. A failing OpenSSL call aborts the process instead of
 * yielding a wrong digest.
 */
#include "vorna/hash.hpp"

#include <cstdlib>
#include <openssl/evp.h>

namespace vorna {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t size) {
    // Empty input skips the call, so a null pointer with size 0 is fine.
    if (size && EVP_DigestUpdate(ctx_, data, size) != 1) std::abort();
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 || len != d.size()) std::abort();
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
    return d;
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::copy_from(const Sha256& other) {
    // Takes over the other's running state, replacing this one's input so far; a common prefix can
    // thus be hashed once and continued separately.
    if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) std::abort();
}

Digest sha256(const void* data, size_t size) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(data, size, d.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
    return d;
}

Digest sha256(std::string_view data) { return sha256(data.data(), data.size()); }

std::string to_hex(const std::uint8_t* data, size_t size) {
    static const char* DIGITS = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[data[i] >> 4];
        out[2 * i + 1] = DIGITS[data[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// Empty text passes; length is not checked here.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Takes exactly 64 digits of either case. Bytes are written as they are parsed, so after a false
// return out may be partly overwritten.
bool parse_hex_digest(std::string_view text, Digest& out) {
    if (text.size() != 64) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 32; ++i) {
        int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace vorna
