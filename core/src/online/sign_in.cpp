/*
 * Provides the small parts of a sign-in: a random nonce, a check of the token's characters, the
 * shortening of a secret within a text, a device id hashed from the machine id, and the JSON body
 * of a local sign-in.
 */
#include "vorna/online/sign_in.hpp"

#include "vorna/hash.hpp"
#include "vorna/platform.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace vorna {

Result<std::string> new_sign_in_nonce() {
    // 24 random bytes make a nonce of 48 hex digits.
    std::array<std::uint8_t, 24> raw{};
    if (auto ok = random_bytes(raw.data(), raw.size()); !ok) return fail(std::move(ok.error()));
    return to_hex(raw.data(), raw.size());
}

bool is_usable_token(std::string_view token) {
    return std::none_of(token.begin(), token.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string cut_secret(std::string text, std::string_view secret) {
    if (secret.size() <= LOGGED_SECRET_CHARS) return text;
    const std::string_view shown = secret.substr(0, LOGGED_SECRET_CHARS);
    // The search goes on behind the shortened piece, so it is not examined again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
        text.replace(at, secret.size(), shown);
    return text;
}

std::string device_id(const std::optional<std::string>& machine_id) {
    if (!machine_id) return {};
    const std::string_view id = trim_unicode_ws(*machine_id);
    // A blank machine id counts as none, rather than giving all such machines one shared hash.
    if (id.empty()) return {};
    std::string input(DEVICE_ID_PREFIX);
    input += id;
    const Digest digest = sha256(input);
    return to_hex(digest.data(), 16);
}

std::string local_sign_in_json(const LocalSignIn& b) {
    const nlohmann::json body = {{"device", b.device}, {"launcher", b.launcher}, {"name", b.name},
                                 {"os", b.os},         {"steam", b.steam},       {"token", b.token}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vorna
