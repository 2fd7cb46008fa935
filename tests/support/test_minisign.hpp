#pragma once
// The self-update's test key pair (tests/fixtures/minisign, made with minisign; never trusted by the
// shipped program) and a signer that writes minisign's signature files with it, so that tests can
// sign installers as the maker does.
#include <string>
#include <string_view>

namespace vorna::test {

// The updater's configured form of the test public key: base64 of the two-line key file.
std::string test_updater_key_b64();

// A minisign signature file over `message` with the test secret key: prehashed ("ED") or legacy
// ("Ed").
std::string minisign_sign(std::string_view message, bool prehashed = true,
                          std::string_view trusted_comment = "timestamp:1700000000 file:test");

// The updater.json "signature" form: base64 of the signature file.
std::string minisign_sign_b64(std::string_view message);

} // namespace vorna::test
