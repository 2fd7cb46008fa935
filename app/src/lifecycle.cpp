#include "lifecycle.hpp"

#include "endpoints.hpp"
#include "events.hpp"
#include "game_access.hpp"
#include "online/event_stream.hpp"
#include "online/usage_ping.hpp"
#include "reach.hpp"
#include "release_news.hpp"
#include "shell.hpp"
#include "startup.hpp"
#include "update/launcher_update.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/events_banner.hpp"
#include "vorna/file_group.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/self_install.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"

#include <system_error>
#include <thread>

namespace vorna {

namespace {

void start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        fatal("failed to spawn thread: " + exception_text(e));
    }
}

// What a launcher killed on its way left behind, removed at the next start: its own update's folders
// (a saved installer, a setup's or an own install's staging), and the temporaries of the data folder's
// files. This launcher is the only one of its data folder, so a temporary whose writer ended is garbage
// whatever its age.
void sweep_leftovers(const DataFolder& folder) {
    (void)sweep_update_leftovers(temp_dir(), installed_program_dir());
    if (!folder) return;
    for (const std::string_view name :
         {SETTINGS_FILE_NAME, std::string_view("news.json"), EVENTS_FILE_NAME, LOG_SENT_NAME})
        sweep_left_temporaries(*folder / name, std::chrono::seconds(0));
}

} // namespace

std::optional<fs::path> resolve_game_folder(AppHandle& handle, const DataFolder& data_folder) {
    const GameInfo game = handle.app.config.with(
        [](const std::optional<LauncherConfig>& c) { return c ? c->game : default_game_info(); });
    return app_game_dir(handle.app, game, data_folder);
}

std::optional<LanFile> lan_file_lookup(AppHandle& handle, const DataFolder& data_folder,
                                       std::string_view digest) {
    auto game = resolve_game_folder(handle, data_folder);
    if (!game) return std::nullopt;
    return lan_lookup_in_game_folder(*game, digest, [&] {
        std::vector<LanInstalledFile> files;
        const auto state = load_state_shared(main_state_location(*game));
        files.reserve(state->files.size());
        for (const auto& f : state->files)
            // An unverified entry's digest does not name the file's content.
            if (!f.unverified) files.push_back({f.path, f.size, f.sha});
        return files;
    });
}

Result<std::unique_ptr<LanSharing>> setup_app(AppHandle& handle, SetupEnv env) {
    App& app = handle.app;
    if (!env.start_thread) env.start_thread = start_detached;
    const DataFolder folder = env.data_folder;

    // 1. Sharing on or off; the LAN services below are bound either way and follow the flag.
    LAN_SHARE_ENABLED.store(app.user_settings.with([](const Settings& s) { return lan_share_on(s); }));

    // 2-3. Discovery responder and file server; a bind that fails leaves that half out.
    std::unique_ptr<LanSharing> lan;
    if (auto at = env.lan ? env.lan : default_lan_service_addresses())
        lan = start_lan_sharing(*at, [&handle, folder](std::string_view digest) {
            return lan_file_lookup(handle, folder, digest);
        });

    // 4. Kept for crash dumps; nothing else uses it.
    if (folder) (void)create_folders(*folder / "dumps");

    // 5. The last known rankings, shown until the first new ones end.
    const Settings settings = app.user_settings.with([](const Settings& s) { return clone_settings(s); });
    store_probe_results(HostKind::Data, clone_probe_list(settings.net_data));
    store_probe_results(HostKind::Api, clone_probe_list(settings.net_api));

    // 6. Servers: only a cached catalogue sets them here; otherwise the first refresh does.
    app.config.with([](const std::optional<LauncherConfig>& c) {
        if (c) set_api_hosts(c->api_hosts);
    });
    // 7. Mirrors: the extra mirror, then the catalogue's or the built-in ones.
    app.config.with(
        [&](const std::optional<LauncherConfig>& c) { (void)mirror_list(settings, c ? &*c : nullptr); });

    // 8. Every ranking is saved into the settings and sent to the page; a server lost or back
    // between rankings is sent too.
    set_reach_listener([&handle, folder](HostKind kind, const ProbeList& probes) {
        on_reach_results(handle, folder, kind, probes);
    });
    set_reach_change_listener([&handle](HostKind) { on_reach_change(handle); });

    // 9. First rankings.
    if (env.start_rankings) {
        request_probe(HostKind::Data, 0);
        request_probe(HostKind::Api, 0);
    }

    // 10. Background threads: the community event stream, then the game watcher.
    if (env.start_background_threads) {
        env.start_thread([&handle] { community_stream_thread(handle); });
        env.start_thread([&handle] { watch_game_running(handle); });
    }

    // 11. Tray icon and menu.
    TraySpec tray;
    tray.tooltip = std::string(TRAY_TOOLTIP);
    tray.items = {{std::string(TRAY_OPEN_ID), std::string(TRAY_OPEN_TEXT)},
                  {std::string(TRAY_QUIT_ID), std::string(TRAY_QUIT_TEXT)}};
    if (auto made = handle.shell.create_tray(tray); !made) return fail(made.error());

    // 12. Release news, then the usage ping; and the tidying after a killed run.
    if (env.start_background_threads) {
        env.start_thread([&handle] { refresh_release_news(handle); });
        env.start_thread([&handle] { send_usage_ping(handle); });
        env.start_thread([folder] { sweep_leftovers(folder); });
    }

    return lan;
}

void run_setup_hook(AppHandle& handle) {
    SetupEnv env;
    env.data_folder = data_dir();
    auto done = setup_app(handle, std::move(env));
    if (!done) fatal("Failed to setup app: " + done.error());
    // Runs until the process ends, like every thread the hook started.
    (void)done->release();
}

void on_tray_menu_event(AppHandle& handle, std::string_view id) {
    if (id == TRAY_OPEN_ID)
        handle.shell.show_main_window();
    else if (id == TRAY_QUIT_ID)
        quit_launcher(handle);
}

void on_tray_icon_activated(AppHandle& handle) {
    handle.shell.show_main_window();
}

void on_second_instance(AppHandle& handle, const std::vector<std::string>&, const std::string&) {
    handle.shell.show_main_window();
}

void exit_launcher(AppHandle& handle, int code) {
    handle.app.user_settings.with([&](Settings&) { handle.shell.request_exit(code); });
}

void quit_launcher(AppHandle& handle) {
    exit_launcher(handle, 0);
}

} // namespace vorna
