#pragma once
// Bytes that do not repeat, the same for the same seed: content for files that the chunker cuts into
// real chunks and that a download has to bring whole.
#include <cstddef>
#include <random>
#include <string>

namespace vorna::test {

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng());
    return out;
}

} // namespace vorna::test
