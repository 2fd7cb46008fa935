#pragma once
// minisign signatures, as the launcher's self-update uses them: the maker signs each installer with
// minisign and the launcher trusts one public key.
//
// The forms (all base64 is standard base64 with padding):
// - public key file: "untrusted comment: ..." line, then base64 of "Ed" + key id (8 bytes) + Ed25519
//   public key (32 bytes). The updater's configured key is the base64 of this whole two-line file
//   (152 characters for the file minisign writes).
// - signature file: "untrusted comment: ..." line; base64 of the algorithm ("ED": the signature is
//   over the BLAKE2b-512 digest of the file; "Ed": over the file itself, minisign's legacy form) +
//   key id (8 bytes) + Ed25519 signature (64 bytes); "trusted comment: ..." line; base64 of the global
//   signature (64 bytes) over the signature bytes followed by the trusted comment's text.
//
// Verification checks the key id, the file signature and the global signature: a signature whose
// trusted comment was edited does not verify.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorna/result.hpp"

namespace vorna {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false; // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// A signature file is never this long; longer texts are refused before anything is decoded.
inline constexpr std::size_t MINISIGN_TEXT_MAX = 16 * 1024;

// The key line alone (base64 of 42 bytes).
Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line);
// The two-line public key file.
Result<MinisignPublicKey> parse_minisign_public_key_file(std::string_view text);
// The updater's configured form: base64 of the public key file. White space around it is ignored.
Result<MinisignPublicKey> parse_minisign_public_key_b64(std::string_view text);

// The four-line signature file (a final line end and "\r\n" line ends allowed).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `message` against a signature file's text under `key`. The refusal says what was wrong.
Status minisign_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature_text);

} // namespace vorna
