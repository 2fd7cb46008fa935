// Kept apart from the mirror client so that users of the plain failover GET do not link the
// signature code.
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/signature.hpp"

namespace vorna {

CoreResult<ComponentManifest> fetch_component_manifest(const std::filesystem::path& game_dir, Downloader& d,
                                                       std::string_view version) {
    return fetch_manifest_with<ComponentManifest>(
        game_dir, d, version,
        [](std::string_view body, std::string_view sig) { return verify_with_builtin_key(body, sig); },
        [](std::string_view body) { return parse_component_manifest(body); });
}

} // namespace vorna
