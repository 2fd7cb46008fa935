#pragma once
// The refresh command's work: a fresh catalogue from the mirrors, the scan of the game folder that
// follows every refresh and every update (adoption of a hand-made installation, the cost of each
// channel's version), and the events banner.
#include "app_state.hpp"
#include "vorna/sync/catalogue_fetch.hpp"
#include "vorna/http.hpp"
#include "vorna/result.hpp"
#include "vorna/settings.hpp"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace vorna {

// The game folder for the given catalogue (may save a folder found through Steam).
std::optional<std::filesystem::path> find_game_dir(App& app, const std::optional<LauncherConfig>& config);

// Fetches and checks the catalogue through a mirror client over the ranked mirror list whose log
// lines go out as "net" events; tells reachability whether the first mirror served.
CoreResult<FetchedCatalogue> fetch_launcher_config(const Settings& settings,
                                                   const std::optional<LauncherConfig>& config,
                                                   AppHandle& handle);

// Adopts a hand-made installation (never while an update runs) and replaces App's costs. Silent.
void scan_installed_manifests(AppHandle& handle);

// The refresh command: a good catalogue replaces App's and is stored with its signature; a failed
// one (an exception inside the fetch included) leaves "offline: {}" as the last error. Always
// answers the status snapshot. `fetch` replaces fetch_launcher_config (tests).
using CatalogueFetcher = std::function<CoreResult<FetchedCatalogue>(
    const Settings& settings, const std::optional<LauncherConfig>& config, AppHandle& handle)>;
nlohmann::json refresh(AppHandle& handle, const CatalogueFetcher& fetch = {});

// The events_get command: never fails.
nlohmann::json events_get(AppHandle& handle);

} // namespace vorna
