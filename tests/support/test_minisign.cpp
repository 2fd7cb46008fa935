/*
 * Writes minisign signature files with the key read from the fixture folder. The message, or its
 * BLAKE2b hash, is signed first; a second signature then covers the first one and the trusted
 * comment, so the order of the two is fixed. Both use the same seed, which is parsed once and kept
 * for the process, together with the key id that goes into the signature line.
 */
#include "test_minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "vorna/fsutil.hpp"
#include "vorna/signature.hpp"

namespace vorna::test {

namespace {

std::string fixture(const char* name) {
    auto text = read_file(std::string(VORNA_TEST_FIXTURES) + "/minisign/" + name);
    if (!text) throw std::runtime_error(std::string("missing fixture ") + name);
    return *text;
}

// Skips the comment line of a key file and returns the base64 line below it, without its line end.
// A last line with no line end is taken to the end of the text.
std::string second_line(const std::string& text) {
    size_t a = text.find('\n');
    size_t b = text.find('\n', a + 1);
    return text.substr(a + 1, b - a - 1);
}

// The unencrypted secret key file: "Ed", KDF "\0\0", "B2", salt (32), limits (16), key id (8),
// secret key (64: seed, then public key), checksum (32).
struct SecretKey {
    std::string key_id;
    std::string seed;
};
const SecretKey& secret_key() {
    static const SecretKey key = [] {
        auto bytes = base64_decode_strict(second_line(fixture("test.key")));
        // The parts add up to 2+2+2+32+16+8+64+32 = 158 bytes. Zero KDF bytes mean that no
        // password was used, so the fields can be read as they stand.
        if (!bytes || bytes->size() != 158 || bytes->compare(2, 2, std::string(2, '\0')) != 0)
            throw std::runtime_error("test.key is not an unencrypted minisign key");
        // The key id starts at 2+2+2+32+16 = 54 and the seed at 54+8 = 62. The public half after
        // the seed is left out, since OpenSSL derives it from the seed.
        return SecretKey{bytes->substr(54, 8), bytes->substr(62, 32)};
    }();
    return key;
}

std::string ed25519_sign(std::string_view message) {
    const auto& seed = secret_key().seed;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("signing failed");
    return sig;
}

// The raw 64 digest bytes, not hex text: these are what a prehashed signature signs.
std::string blake2b512(std::string_view message) {
    std::string digest(64, '\0');
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
               EVP_blake2b512(), nullptr);
    return digest;
}

} // namespace

std::string test_updater_key_b64() { return base64_encode(fixture("test.pub")); }

std::string minisign_sign(std::string_view message, bool prehashed, std::string_view trusted_comment) {
    // The temporary digest lives until the end of this statement, so the view of it stays valid
    // while it is signed.
    const std::string sig = ed25519_sign(prehashed ? std::string_view(blake2b512(message)) : message);
    // Covers the 64 raw signature bytes and then the comment's text alone, without the "trusted
    // comment: " label or the line end.
    const std::string global = ed25519_sign(sig + std::string(trusted_comment));
    // The second line encodes 2+8+64 = 74 bytes as 100 characters; the fourth encodes 64 bytes as
    // 88. The two-letter tag has to match what was signed above: the hash for "ED", the message
    // itself for "Ed".
    return "untrusted comment: signature from the test key\n" +
           base64_encode(std::string(prehashed ? "ED" : "Ed") + secret_key().key_id + sig) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

std::string minisign_sign_b64(std::string_view message) { return base64_encode(minisign_sign(message)); }

} // namespace vorna::test
