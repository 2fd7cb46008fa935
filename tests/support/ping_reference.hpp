#pragma once
// The usage ping's daily id computed the plain way, independently of the launcher's code: the first 16
// bytes of SHA-256 over the secret's text and the day as 8 little-endian bytes, in lowercase hex.
#include <cstdint>
#include <openssl/evp.h>
#include <string>

namespace vorna::test {

inline std::string reference_ping_id(const std::string& secret, std::uint64_t day) {
    std::string input = secret;
    for (int i = 0; i < 8; ++i)
        input.push_back(static_cast<char>(day >> (8 * i)));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

} // namespace vorna::test
