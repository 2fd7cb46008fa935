/*
 * Reads minisign public keys and signature texts and checks a message against them with OpenSSL's
 * Ed25519 and BLAKE2b-512. A key comes in as a bare base64 line, as a two-line key file, or as
 * that whole file in base64; each wider form unwraps one layer and passes the rest to the narrower
 * parser. Verification parses the signature text, compares key ids, then checks two signatures in
 * turn: first the one over the file, then the one over the trusted comment. Failures come back as
 * values carrying a readable message.
 */
#include "vorna/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "vorna/signature.hpp"
#include "vorna/text.hpp"

namespace vorna {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Splits at '\n', dropping one '\r' before it; a final line end gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into `text`, so its buffer must outlive the returned vector.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Lines after the expected ones may only be blank (an editor's extra line end).
bool only_blank_after(const std::vector<std::string_view>& lines, size_t count) {
    for (size_t i = count; i < lines.size(); ++i)
        if (!trim_ascii_ws(lines[i]).empty()) return false;
    return true;
}

template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, size_t offset) {
    // There is no bounds check here: callers first make sure that `bytes` holds at least offset +
    // N bytes.
    std::memcpy(out.data(), bytes.data() + offset, N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest type stays null and the message goes in whole,
    // in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match; OpenSSL answers 0 or a negative number for a mismatch or an error.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
    std::string digest(64, '\0');
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_blake2b512(), nullptr) != 1 ||
        length != 64)
        return std::nullopt;
    return digest;
}

} // namespace

Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line) {
    auto bytes = base64_decode_strict(trim_ascii_ws(line));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the copies from
    // offsets 2 and 10.
    if (!bytes || bytes->size() != 42) return fail("the public key is not a minisign key");
    if (bytes->compare(0, 2, "Ed") != 0) return fail("the public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text) {
    if (text.size() > MINISIGN_TEXT_MAX) return fail("the public key is too long");
    auto lines = split_lines(text);
    // The comment line must carry its prefix, but its text is neither kept nor checked.
    if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !only_blank_after(lines, 2))
        return fail("the public key is not a minisign public key file");
    return parse_minisign_key_line(lines[1]);
}

Result<MinisignPublicKey> parse_minisign_public_key_b64(std::string_view text) {
    auto file = base64_decode_strict(trim_ascii_ws(text));
    if (!file) return fail("the public key is not base64");
    return parse_minisign_public_key_file(*file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    if (text.size() > MINISIGN_TEXT_MAX) return fail("the signature is too long");
    auto lines = split_lines(text);
    if (lines.size() < 4 || !only_blank_after(lines, 4)) return fail("the signature is not a minisign signature");
    if (!lines[0].starts_with(UNTRUSTED_PREFIX)) return fail("the signature has no untrusted comment");
    if (!lines[2].starts_with(TRUSTED_PREFIX)) return fail("the signature has no trusted comment");
    auto sig = base64_decode_strict(lines[1]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!sig || sig->size() != 74) return fail("the signature line is malformed");
    MinisignSignature out;
    // Letter case decides: "ED" signs the BLAKE2b-512 digest of the message, "Ed" the message
    // itself.
    if (sig->compare(0, 2, "ED") == 0) out.prehashed = true;
    else if (sig->compare(0, 2, "Ed") == 0) out.prehashed = false;
    else return fail("the signature algorithm is not supported");
    copy_into(out.key_id, *sig, 2);
    copy_into(out.signature, *sig, 10);
    // The signed comment has neither prefix nor line end: the prefix is cut here, and split_lines
    // has already dropped "\r\n".
    out.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    auto global = base64_decode_strict(lines[3]);
    if (!global || global->size() != 64) return fail("the trusted comment's signature is malformed");
    copy_into(out.global_signature, *global, 0);
    return out;
}

Status minisign_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature_text) {
    auto sig = parse_minisign_signature(signature_text);
    if (!sig) return fail(std::move(sig.error()));
    // The id is only a label that gives a clearer error; the Ed25519 checks below are what prove
    // the key.
    if (sig->key_id != key.key_id) return fail("the signature was made with another key");
    std::optional<std::string> digest;
    if (sig->prehashed) {
        digest = blake2b512(message);
        if (!digest) return fail("cannot compute the file's digest");
    }
    if (!ed25519_verify(key.key, digest ? std::string_view(*digest) : message, sig->signature))
        return fail("the signature does not match the file");
    // The trusted comment is signed together with the file's signature.
    std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
    // The signed bytes are the 64 raw signature bytes followed directly by the comment, so the
    // order matters.
    global += sig->trusted_comment;
    if (!ed25519_verify(key.key, global, sig->global_signature))
        return fail("the trusted comment does not match its signature");
    return {};
}

} // namespace vorna
