#pragma once
// The launcher's self-update: the commands launcher_check and launcher_install.
//
// Only an installed copy updates itself: one whose program has the install marker (the uninstall
// script) beside it. The check asks the servers of the online service in reachability order and the
// launcher repository's latest release; the install downloads the installer with "launcher_progress"
// events, verifies it, saves it into a private folder under the temporary folder and hands over to
// it: /bin/sh, in a new session with its standard streams on /dev/null, waits a few seconds, runs
// the installer with --update --restart --target on the running copy's folder (so a moved install
// updates itself, not the default one) and then removes the saved installer and its folder, while
// the launcher ends at once with exit code 0. A saved folder that a killed hand-over left behind goes
// at the next start (sweep_update_leftovers). When the installer cannot be saved or the hand-over
// cannot start, the launcher installs the same verified bytes itself and starts its program again.
// One install runs at a time; a second call meanwhile is refused with "already running".
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "update/updater.hpp"

namespace vorna {

struct AppContext;

// The path of the launcher repository's latest-release descriptor on the public code host.
inline constexpr std::string_view RELEASE_DESCRIPTOR_PATH = "/quorvane/brennet/releases/latest/download/updater.json";
// Appended to a server's base URL.
inline constexpr std::string_view SERVER_DESCRIPTOR_PATH = "/vorna/dl/updater.json";

inline constexpr std::string_view NO_LAUNCHER_UPDATE = "no launcher update found";

struct SelfUpdateOptions {
    // How long the hand-over waits before it starts the installer (the old launcher ends meanwhile).
    std::chrono::seconds hand_over_delay{3};
};
void set_self_update_options(SelfUpdateOptions options);

// The updater's configured endpoints and key, from the application configuration. Until set, the
// built-in constants' values serve.
void set_updater_defaults(const AppContext& context);
UpdaterSettings updater_defaults();

// The check's own list: every server in reachability order with SERVER_DESCRIPTOR_PATH, then the
// latest release's descriptor; texts that are no URL the updater takes are left out.
std::vector<std::string> launcher_update_endpoints();

// The folder of an installed launcher's program; none for a portable copy.
std::optional<std::filesystem::path> installed_program_dir();

// null, or {"notes": text or null, "version": text}; never a refusal.
Result<nlohmann::json> launcher_check(AppHandle& handle);

// Answers only a refusal: on success the process ends (hand-over) or is replaced (restart).
// Refusals: the game guard, "already running", NO_LAUNCHER_UPDATE, the update guard while a job writes
// a game folder, the updater's error texts. From before the download until the launcher ends, no job
// begins to write a game folder (they are refused with LAUNCHER_UPDATING, vorna/game_hold.hpp); right
// before the hand-over the update and game guards are asked again, the game of the process list.
Result<nlohmann::json> launcher_install(AppHandle& handle);

// Whether a launcher_install runs (the status tells the page).
bool launcher_installing();

} // namespace vorna
