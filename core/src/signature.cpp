/*
 * Decodes and encodes base64 by hand and checks Ed25519 signatures through OpenSSL's EVP
 * interface. verify_signature trims both base64 arguments, decodes them strictly, checks the raw
 * lengths and then hands key, signature and message to OpenSSL. Malformed input and a signature
 * that does not match both come back as plain false, so callers cannot tell them apart.
 * verify_with_builtin_key takes the same path with the key held in builtins().
 */
#include "vorna/signature.hpp"

#include "vorna/builtins.hpp"
#include "vorna/text.hpp"

#include <array>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace vorna {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' as well, so padding outside the places the decoder permits is refused, along
// with whitespace and the URL-safe '-' and '_'.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

// Accepts one spelling per byte string: padding is required, and the unused bits before it must be
// zero. Empty text decodes to an empty string, not to nullopt, so callers must check the length
// they need.
std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 4 - pad) {
                v[k] = 0;
                continue;
            }
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                                (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        if (last && pad == 2) {
            // "QQ==" gives n = 0x410000 and the byte 0x41; "QR==" gives 0x411000, the same byte
            // with a stray bit, and is refused.
            if (n & 0xffff) return std::nullopt; // bits beyond the encoded byte must be zero
            break;
        }
        out += static_cast<char>((n >> 8) & 0xff);
        if (last && pad == 1) {
            if (n & 0xff) return std::nullopt;
            break;
        }
        out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // neighbouring bits of n.
    auto b = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (size_t rest = bytes.size() - i; rest > 0) {
        // The missing bytes count as zero bits, which is what the strict decoder demands: a lone
        // 0x41 becomes "QQ==".
        std::uint32_t n = b(i) << 16;
        if (rest == 2) n |= b(i + 1) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// OpenSSL's Ed25519 is the variant wanted: cofactorless equation, S must be below the group order,
// R is compared as bytes and never decoded, and small-order keys are not refused.
bool verify_signature(std::string_view public_key_b64, std::string_view message,
                      std::string_view signature_b64) {
    auto key = base64_decode_strict(trim_unicode_ws(public_key_b64));
    auto sig = base64_decode_strict(trim_unicode_ws(signature_b64));
    if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key->data()), 32),
        &EVP_PKEY_free);
    if (!pkey) {
        ERR_clear_error(); // a bad point leaves an entry on this thread's error queue
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return false;
    // No digest is named, because Ed25519 does its own hashing; the whole message therefore goes
    // in with one EVP_DigestVerify call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // An empty message still needs a valid pointer.
    static const unsigned char EMPTY = 0;
    const unsigned char* msg =
        message.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(message.data());
    // Only 1 means a match; errors can be negative, so a plain truth test would take them for
    // success.
    const bool good = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), 64,
                                       msg, message.size()) == 1;
    if (!good) ERR_clear_error();
    return good;
}

bool verify_with_builtin_key(std::string_view message, std::string_view signature_b64) {
    const std::string& key = builtins().catalogue_public_key;
    if (key.empty()) return false;
    return verify_signature(key, message, signature_b64);
}

} // namespace vorna
