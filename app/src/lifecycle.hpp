#pragma once
// What runs beside the window for the whole life of the process, and the handlers that decide what
// closing the window, the tray icon, its menu and a second start do.
//
// The setup hook brings up, in this order: the LAN flag, the LAN responder and file server, the
// "dumps" folder, the reachability tables (seeded from the settings, host lists, listener, first
// rankings), the background threads (event stream, game watcher), the tray icon, and the release-news
// and usage-ping threads.
#include "app_state.hpp"
#include "vorna/platform.hpp"
#include "vorna/result.hpp"
#include "vorna/sync/lan.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr std::string_view TRAY_OPEN_ID = "open";
inline constexpr std::string_view TRAY_QUIT_ID = "quit";
inline constexpr std::string_view TRAY_OPEN_TEXT = "Open Vorna Launcher";
inline constexpr std::string_view TRAY_QUIT_TEXT = "Quit";
inline constexpr std::string_view TRAY_TOOLTIP = "Vorna Launcher";

// What the setup hook works with; the defaults are the launcher's own, tests replace them.
struct SetupEnv {
    DataFolder data_folder;                 // the data folder ("dumps", settings.json), or why none
    std::optional<LanServiceAddresses> lan; // none: the built-in LAN addresses
    bool start_rankings = true;             // first rankings of both kinds
    std::function<void(std::function<void()>)>
        start_thread;                     // runs a body on a new thread (default: detached)
    bool start_background_threads = true; // game watcher, release news, usage ping (and the later ones)
};

// The whole hook. Answers the LAN sharing it started (kept by the caller for the whole run), or the
// error when the tray cannot be created.
Result<std::unique_ptr<LanSharing>> setup_app(AppHandle& handle, SetupEnv env);

// The launcher's hook: `setup_app` with the real environment; its LAN sharing lives until the process
// ends; an error ends the process with "Failed to setup app: {error}".
void run_setup_hook(AppHandle& handle);

// The LAN file server's lookup: resolves the game folder, then finds the content in its cache or
// among the mod's installed files (see `lan_lookup_in_game_folder`).
std::optional<LanFile> lan_file_lookup(AppHandle& handle, const DataFolder& data_folder,
                                       std::string_view digest);

// The game folder as the commands see it (saved folder while it holds the marker, else found through
// Steam and then saved). Takes the catalogue lock, then the settings lock.
std::optional<std::filesystem::path> resolve_game_folder(AppHandle& handle, const DataFolder& data_folder);

// The handlers; all run on the main thread.
void on_tray_menu_event(AppHandle& handle, std::string_view id);
// An indicator reports no plain click: its secondary activation (middle click) shows the window.
void on_tray_icon_activated(AppHandle& handle);
void on_second_instance(AppHandle& handle, const std::vector<std::string>& args, const std::string& cwd);

// Every way the launcher ends itself: with the settings lock held, so that no settings.json is being
// written at that moment (the shell's exit waits for the other saves in flight, vorna/fsutil.hpp).
void exit_launcher(AppHandle& handle, int code);
// Quit: exit_launcher with exit code 0.
void quit_launcher(AppHandle& handle);

} // namespace vorna
