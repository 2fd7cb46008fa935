/*
 * Turns the fixture key files into signatures through OpenSSL, and makes fresh key pairs in the
 * same text forms. The two signers share one path: PEM text is parsed into a key, the key signs
 * the raw message, and the 64 signature bytes leave as base64. A file that can't be read or an
 * OpenSSL call that fails throws, so a test stops there instead of going on with an empty
 * signature.
 */
#include "test_keys.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/signature.hpp"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace vorna::test {

namespace {

std::string fixture(const char* name) {
    auto text = vorna::read_file(std::string(VORNA_TEST_FIXTURES) + "/keys/" + name);
    if (!text) throw std::runtime_error(text.error());
    return *text;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey load_private(std::string_view pem) {
    // The BIO reads straight from the caller's buffer without copying it, so `pem` has to outlive
    // the parse; the key that comes out no longer depends on it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) throw std::runtime_error("BIO_new_mem_buf failed");
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("cannot read the private key");
    return key;
}

std::string sign_raw(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // An empty view may hold a null pointer; this byte gives OpenSSL a valid address, and with
    // size 0 it is not read.
    static const unsigned char EMPTY = 0;
    const auto* msg = message.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(message.data());
    // Ed25519 does its own hashing, so the digest stays null and the message goes in whole through
    // the one-shot call; the init, update, final sequence does not work for this key type.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, msg, message.size()) != 1 || len != 64) {
        throw std::runtime_error("signing failed");
    }
    return vorna::base64_encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

} // namespace

std::string test_public_key_b64() {
    return fixture("test_ed25519.pub");
}

std::string sign_with_pem(std::string_view private_key_pem, std::string_view message) {
    PKey key = load_private(private_key_pem);
    return sign_raw(key.get(), message);
}

std::string sign_with_test_key(std::string_view message) {
    // Read once per process; later calls reuse the text but parse the key anew.
    static const std::string pem = fixture("test_ed25519.pem");
    return sign_with_pem(pem, message);
}

KeyPair generate_key_pair() {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the private key");
    }
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed
    // at the end of the function.
    long n = BIO_get_mem_data(bio.get(), &data);
    KeyPair pair;
    pair.private_pem.assign(data, static_cast<size_t>(n));
    unsigned char pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32)
        throw std::runtime_error("no public key");
    // 32 key bytes give 44 base64 characters, 45 with the line end.
    pair.public_b64 = vorna::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len)) + "\n";
    return pair;
}

} // namespace vorna::test
