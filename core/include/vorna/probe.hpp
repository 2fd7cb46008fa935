#pragma once
// One endpoint's reachability result, kept in the settings ("struct Probe") and ranked by reachability.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna {

struct Probe {
    std::string base;                // the endpoint's base URL as it was given
    std::optional<std::uint32_t> ms; // answer time; present means reachable
    std::string err;                 // empty for a successful probe
    bool operator==(const Probe&) const = default;
};

using ProbeList = std::vector<Probe>;

} // namespace vorna
