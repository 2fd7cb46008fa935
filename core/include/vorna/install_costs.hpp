#pragma once
// What the game folder holds against the catalogue's versions: adoption of an installation that the
// launcher did not make, and the bytes that switching to each version would still download.
#include "vorna/catalogue.hpp"
#include "vorna/core_error.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/state.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The mod's module file: its presence means the mod is in the folder even without an installed state.
inline constexpr std::string_view MOD_MODULE_FILE = "Vorna.module";

// Version text -> bytes still to download.
using CostMap = std::map<std::string, std::uint64_t>;

// A version's signed manifest (from the manifest cache or the mirrors).
using ManifestSource = std::function<CoreResult<ComponentManifest>(std::string_view version)>;
// Records what is on disk as the installed state when it matches the manifest; true when it did.
using AdoptInstall =
    std::function<bool(const StateLocation&, const ComponentManifest&, std::string_view channel)>;

// Whether the folder looks like a hand-made installation: the installed state lists no file and the
// module file is a regular file.
bool unrecorded_install_present(const std::filesystem::path& game_dir);

// Tries the channels' versions, default channels first (catalogue order otherwise), until one is
// adopted. True when an installed state was written.
bool adopt_unrecorded_install(const std::filesystem::path& game_dir, const std::vector<Channel>& channels,
                              const ManifestSource& manifests, const AdoptInstall& adopt);

// The bytes that bringing the folder to `target` would download: nothing for a file the installed
// state records with the same digest or that the content cache holds; the changed chunks of a file
// that the installed manifest lists; the whole size otherwise.
std::uint64_t version_cost(const std::filesystem::path& game_dir, const State& installed,
                           const ComponentManifest* installed_manifest, const ComponentManifest& target);

// Every channel's version that has a manifest, with its cost.
CostMap compute_costs(const std::filesystem::path& game_dir, const std::vector<Channel>& channels,
                      const ManifestSource& manifests);

} // namespace vorna
