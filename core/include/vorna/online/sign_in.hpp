#pragma once
// What the Steam sign-in sends, built without any network: the browser sign-in's nonce, the anonymous
// device id and the local sign-in's body.
#include "vorna/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// Put before the machine's id before it is hashed: the same in every launcher, so one computer always
// gives the same device id, while the machine's id itself never reaches the service.
inline constexpr std::string_view DEVICE_ID_PREFIX = "Vorna Launcher:";
static_assert(DEVICE_ID_PREFIX.size() == 15);

// The refusal of an accepted sign-in whose token could not be sent as it is: the token travels in a
// request header of every stream connection, where a line break would add headers of the service's
// choosing. Nothing of such an answer is stored.
inline constexpr std::string_view UNUSABLE_TOKEN = "the service answered a session token that cannot be used";

// Whether a token can go into a header unchanged: no control character (U+0000..U+001F, U+007F).
bool is_usable_token(std::string_view token);

// The first characters of a secret, as the log shows it (the sign-in's nonce).
inline constexpr std::size_t LOGGED_SECRET_CHARS = 8;

// `text` with every occurrence of `secret` cut to its first `LOGGED_SECRET_CHARS` characters (a
// secret no longer than that is left as it is).
std::string cut_secret(std::string text, std::string_view secret);

// 24 random bytes as 48 lowercase hexadecimal digits; the random source's error when it fails.
Result<std::string> new_sign_in_nonce();

// The first 16 bytes of SHA-256 over the prefix and the machine's id (white space trimmed at both
// ends), as 32 lowercase hexadecimal digits; "" when the id is missing or blank.
std::string device_id(const std::optional<std::string>& machine_id);

struct LocalSignIn {
    std::string device;
    std::string launcher; // the launcher's version
    std::string name;     // the Steam persona name, possibly empty
    std::string os;
    std::string steam; // SteamID64
    std::string token; // empty for the plain local sign-in; the new token after a browser sign-in
};

// Compact JSON, keys in ascending byte order.
std::string local_sign_in_json(const LocalSignIn& body);

} // namespace vorna
