#pragma once
// Detached Ed25519 signatures of the maker: the catalogue, every component manifest and the relay
// list are trusted only when their ".sig" text verifies over the exact bytes served.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// Strict standard base64 (RFC 4648 alphabet with '+' and '/'): padding required and canonical, the
// unused bits of the last character zero, no white space inside. Empty result on any fault.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// True only when `signature_b64` (64 bytes) is a valid Ed25519 signature of `message` under
// `public_key_b64` (32 bytes). Both texts may carry white space around them (a final line end).
// Answers yes or no and never explains why.
bool verify_signature(std::string_view public_key_b64, std::string_view message,
                      std::string_view signature_b64);

// verify_signature with the built-in catalogue key.
bool verify_with_builtin_key(std::string_view message, std::string_view signature_b64);

} // namespace vorna
