#include "catalogue_refresh.hpp"

#include "endpoints.hpp"
#include "game_access.hpp"
#include "shared_http.hpp"
#include "status.hpp"
#include "update_events.hpp"
#include "vorna/cleanup.hpp"
#include "vorna/events_banner.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/install_costs.hpp"
#include "vorna/platform.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/sync.hpp"

#include <exception>

namespace vorna {

std::optional<fs::path> find_game_dir(App& app, const std::optional<LauncherConfig>& config) {
    return app_game_dir(app, config ? config->game : default_game_info(), data_dir());
}

CoreResult<FetchedCatalogue> fetch_launcher_config(const Settings& settings,
                                                   const std::optional<LauncherConfig>& config,
                                                   AppHandle& handle) {
    Downloader downloader = mirror_list(settings, config ? &*config : nullptr);
    downloader.log = net_log_sink(handle);
    auto fetched = fetch_catalogue(downloader);
    report_mirror_outcome(downloader, fetched.has_value());
    return fetched;
}

void scan_installed_manifests(AppHandle& handle) {
    App& app = handle.app;
    const auto config = app.config.get();
    if (!config) return;
    const auto game = find_game_dir(app, config);
    if (!game) return;
    // The manifest cache and an adopted state are written in the game folder: not while another
    // launcher works there (the next refresh tries again).
    auto hold = GameHold::take(*game);
    if (!hold) return;
    // What killed writes of the launcher's own files there left goes: at the first refresh of a start,
    // and after each update.
    (void)sweep_written_file_temporaries(*game, config->components);
    const Settings settings = app.user_settings.get();
    // Silent: no log lines, and no outcome reported to reachability.
    Downloader downloader = mirror_list(settings, &*config);
    const ManifestSource manifests = [&](std::string_view version) {
        return fetch_component_manifest(*game, downloader, version);
    };
    // A running update owns state.json; adoption waits for the next refresh.
    if (unrecorded_install_present(*game) && !app.busy.load())
        (void)adopt_unrecorded_install(
            *game, config->channels, manifests,
            [](const StateLocation& location, const ComponentManifest& manifest, std::string_view channel) {
                return adopt_existing_install(location, manifest, channel);
            });
    app.costs.set(compute_costs(*game, config->channels, manifests));
}

nlohmann::json refresh(AppHandle& handle, const CatalogueFetcher& fetch) {
    App& app = handle.app;
    const Settings settings = app.user_settings.get();
    const auto config = app.config.get();
    // The command never refuses: a fetch that breaks down is a failed refresh like any other.
    CoreResult<FetchedCatalogue> fetched = std::unexpected(CoreError::other("the catalogue fetch failed"));
    try {
        fetched = fetch ? fetch(settings, config, handle) : fetch_launcher_config(settings, config, handle);
    } catch (const std::exception& e) {
        fetched = std::unexpected(CoreError::other(exception_text(e)));
    } catch (...) {
    }
    if (!fetched) {
        app.last_error.set("offline: " + fmt_core_error(fetched.error()));
    } else {
        const DataFolder data = data_dir();
        app.user_settings.with([&](Settings& s) { set_last_mirror(s, data, fetched->mirror); });
        if (data) (void)store_catalogue_pair(*data, fetched->document, fetched->signature);
        set_api_hosts(fetched->config.api_hosts);
        app.config.set(std::move(fetched->config));
        app.last_error.set("");
    }
    try {
        scan_installed_manifests(handle);
    } catch (...) {
        // The scan's outcome is not looked at.
    }
    return build_status(handle);
}

nlohmann::json events_get(AppHandle&) {
    try {
        return load_events_banner(shared_http_client(), events_sources(), data_dir());
    } catch (...) {
        nlohmann::json empty = nlohmann::json::object();
        empty["events"] = nlohmann::json::array();
        return empty;
    }
}

} // namespace vorna
