#pragma once
// SHA-256 through OpenSSL (it uses the CPU's SHA instructions). Every digest of the launcher is
// SHA-256; in text it is lowercase hexadecimal.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vorna/result.hpp"

struct evp_md_ctx_st;

namespace vorna {

using Digest = std::array<std::uint8_t, 32>;

// A whole file's digest and the number of bytes read.
struct FileHash {
    Digest digest{};
    std::uint64_t count = 0;
    bool operator==(const FileHash&) const = default;
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Digest finish(); // resets for the next use
    // Drops what was hashed so far.
    void reset();
    // Takes over the state of `other`, so that hashing can go back to an earlier point.
    void copy_from(const Sha256& other);

private:
    evp_md_ctx_st* ctx_;
};

Digest sha256(std::string_view data);
Digest sha256(const void* data, size_t size);

std::string to_hex(const std::uint8_t* data, size_t size);
inline std::string to_hex(const Digest& d) { return to_hex(d.data(), d.size()); }
std::string sha256_hex(std::string_view data);

// Whether every character is a lowercase hexadecimal digit, as the launcher writes them.
bool is_lower_hex(std::string_view text);

// Parses exactly 64 hexadecimal digits (either letter case).
bool parse_hex_digest(std::string_view text, Digest& out);

} // namespace vorna
