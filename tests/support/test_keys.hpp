#pragma once
// The test-only Ed25519 key pair of tests/fixtures/keys and a signer for it, so that tests can sign
// catalogues, manifests and relay lists as the maker does.
#include <string>
#include <string_view>

namespace vorna::test {

// The test public key as base64 text with its line end, as the built-in key is kept.
std::string test_public_key_b64();

// Signs `message` with the test private key; answers the signature as 88 base64 characters.
std::string sign_with_test_key(std::string_view message);

// Signs with a private key given as PEM text (for tests that need a second, untrusted key).
std::string sign_with_pem(std::string_view private_key_pem, std::string_view message);

// A freshly generated key pair: PEM private key and base64 public key.
struct KeyPair {
    std::string private_pem;
    std::string public_b64;
};
KeyPair generate_key_pair();

} // namespace vorna::test
