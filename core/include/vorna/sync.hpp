#pragma once
// STAND-IN until the sync engine lands: the engine's names and records only, so that the update
// worker and the catalogue refresh compile against them. Replace this whole file with the engine's
// header on merge. Every operation here fails or does nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/core_error.hpp"
#include "vorna/hash.hpp"
#include "vorna/lan.hpp"
#include "vorna/manifest.hpp"
#include "vorna/mirror.hpp"
#include "vorna/state.hpp"

// Tests that need real syncs skip while this stand-in is in place.
#define VORNA_SYNC_ENGINE_STANDIN 1

namespace vorna {

struct SyncOptions {
    std::string channel;
    std::uint64_t cache_limit = 0;
    bool repair = false;
    LanPeerSource lan_peers;
};

struct SyncProgress {
    std::string phase;
    std::string file;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t reused = 0;
    std::uint64_t from_cache = 0;
    std::string mirror;
    bool operator==(const SyncProgress&) const = default;
};

using ProgressCallback = std::function<void(const SyncProgress&)>;

struct SyncSummary {
    std::uint64_t updated = 0;
    std::uint64_t removed = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t reused = 0;
    std::uint64_t from_cache = 0;
    std::uint64_t from_lan = 0;
    bool operator==(const SyncSummary&) const = default;
};

inline CoreResult<SyncSummary> sync_component(const StateLocation&, Downloader&, const ComponentManifest&,
                                              const SyncOptions&, const ProgressCallback&) {
    return std::unexpected(CoreError::other("the sync engine is not available in this build"));
}

inline bool adopt_existing_install(const StateLocation&, const ComponentManifest&, std::string_view) {
    return false;
}

} // namespace vorna
