/*
 * Estimates, for a game directory, how many bytes of each channel's version are not yet at hand,
 * and deals with an install whose module file is there while the state lists no files.
 * compute_costs loads the state and the installed version's manifest once, then hands both to
 * version_cost for each channel whose manifest can be had. Adoption is separate: it offers the
 * channels' manifests to a callback until one is accepted.
 */
#include "vorna/install_costs.hpp"

#include "vorna/placement.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

namespace vorna {

bool unrecorded_install_present(const fs::path& game_dir) {
    if (!load_state_shared(main_state_location(game_dir))->files.empty()) return false;
    // The error_code overload makes a failed lookup count as "no module file" instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(game_dir / MOD_MODULE_FILE, ec);
}

bool adopt_unrecorded_install(const fs::path& game_dir, const std::vector<Channel>& channels,
                              const ManifestSource& manifests, const AdoptInstall& adopt) {
    std::vector<const Channel*> order;
    for (const Channel& c : channels)
        order.push_back(&c);
    // Default channels are tried first; the stable sort keeps the given order among the rest,
    // which matters because the first manifest that adopt accepts ends the search.
    std::stable_sort(order.begin(), order.end(),
                     [](const Channel* a, const Channel* b) { return a->default_ && !b->default_; });
    const StateLocation location = main_state_location(game_dir);
    for (const Channel* channel : order) {
        auto manifest = manifests(channel->version);
        if (!manifest) continue;
        if (adopt(location, *manifest, channel->id)) return true;
    }
    return false;
}

std::uint64_t version_cost(const fs::path& game_dir, const State& installed,
                           const ComponentManifest* installed_manifest, const ComponentManifest& target) {
    // Keys and values are views into installed.files, so that list must not change while the map
    // is in use. For a repeated path the first entry stays.
    std::unordered_map<std::string_view, std::string_view> recorded;
    for (const StateFile& f : installed.files)
        recorded.emplace(f.path, f.sha);
    std::unordered_map<std::string_view, std::set<std::uint64_t>> installed_chunks;
    if (installed_manifest) {
        for (const ManifestFile& f : installed_manifest->files) {
            auto& set = installed_chunks[f.path];
            for (const ChunkRef& c : f.chunks)
                set.insert(c.hash);
        }
    }
    const fs::path cache_dir = game_dir / CACHE_DIR_NAME;
    std::uint64_t total = 0;
    for (const ManifestFile& file : target.files) {
        const std::string hex = hex_lower(file.digest.data(), file.digest.size());
        // The comparison is by text, so a recorded sha matches only when written in lowercase hex.
        if (auto it = recorded.find(file.path); it != recorded.end() && it->second == hex) continue;
        std::error_code ec;
        // Cached files are looked up by digest; their contents are not read here.
        if (fs::is_regular_file(cache_dir / hex, ec)) continue;
        // Chunks are compared per path, so data moved to another path counts in full. With chunks
        // of 100 and 50 bytes and only the first hash installed, 50 is added.
        if (auto it = installed_chunks.find(file.path); it != installed_chunks.end()) {
            for (const ChunkRef& c : file.chunks)
                if (!it->second.contains(c.hash)) total += c.length;
            continue;
        }
        total += file.size;
    }
    return total;
}

CostMap compute_costs(const fs::path& game_dir, const std::vector<Channel>& channels,
                      const ManifestSource& manifests) {
    // Read once for every channel.
    const std::shared_ptr<const State> installed = load_state_shared(main_state_location(game_dir));
    std::optional<ComponentManifest> installed_manifest;
    if (!installed->version.empty()) {
        // Without this manifest version_cost gets a null pointer, and changed files count at their
        // full size.
        if (auto m = manifests(installed->version)) installed_manifest = std::move(*m);
    }
    CostMap costs;
    for (const Channel& channel : channels) {
        auto target = manifests(channel.version);
        // A channel without a manifest gets no entry, which callers can tell apart from a cost of
        // 0.
        if (!target) continue;
        costs[channel.version] =
            version_cost(game_dir, *installed, installed_manifest ? &*installed_manifest : nullptr, *target);
    }
    return costs;
}

} // namespace vorna
