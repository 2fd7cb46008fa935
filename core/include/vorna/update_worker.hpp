#pragma once
// One update run: the mod to the version of the chosen channel, then every add-on to what the
// settings ask for (installed and placed, or removed with its backup restored), the launch
// configurations' library lists and the option values in the add-ons' ini files. The application
// layer starts it on a thread of its own and reports its outcome.
#include "vorna/catalogue.hpp"
#include "vorna/core_error.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/result.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/sync/sync.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The content cache limit while `cache_mb` is unset: 6 GiB.
inline constexpr std::uint64_t DEFAULT_CACHE_LIMIT = 6442450944ull;

// The add-on whose ini file is tidied after each of its syncs, and that file.
inline constexpr std::string_view PIKENDRELL_ID = "pikendrell";
inline constexpr std::string_view PIKENDRELL_INI = "Pikendrell.ini";

// What one run works on: copies taken when it starts, so later changes of the live settings or
// catalogue do not reach it.
struct UpdateJob {
    Settings settings;
    LauncherConfig config;
    StateLocation state; // the mod's installed state
    Downloader downloader;
    std::string target_version; // "" when no catalogue channel has the chosen id
    std::string channel;
    std::filesystem::path game_dir;
    bool components_only = false;
    bool repair = false;
    // Where LAN peers come from; empty = discovery on the local network.
    LanPeerSource lan_peers;
    LanLimits lan_limits; // the launcher's own unless a test shortens them
    // The job's hold on the game folder, taken when the job was accepted; `run_update` takes one itself
    // when none was given.
    std::shared_ptr<GameHold> hold;
};

// The channel to follow: the settings' channel when the catalogue has it, else `fallback` (the
// installed channel) when it has that, else the first default channel, else the first; "" without
// channels.
std::string pick_channel(const std::optional<std::string>& setting, const std::vector<Channel>& channels,
                         std::string_view fallback);

// The version of the channel with exactly this id; "" when there is none.
std::string channel_version(const std::vector<Channel>& channels, std::string_view id);

// Runs the syncs and the placement of one update; the first error ends the run. The summary adds up
// the mod's sync and every add-on's (their syncs, and the files of add-ons taken out), so that a run
// that only changed an add-on says so. The whole run holds the game folder
// (GAME_FOLDER_BUSY while another launcher does), and succeeds only while its path still leads there.
// Option values that cannot be written into their ini files fail the run last, as a Disk error
// naming each file, after everything else.
CoreResult<SyncSummary> run_update(UpdateJob& job, const ProgressCallback& progress);

// The tidied text of Pikendrell.ini: the sections [GUARD], [UI] and [Chat] and every "!filter" line
// dropped, "\r\n" line ends, and a [Pikendrell] section with ShowRatingInName=1 in front when the
// text has none.
std::string pikendrell_ini_text(std::string_view old_text);

// Rewrites Vorna_DLLs/Pikendrell.ini (temporary file and rename) when its text changes. A missing
// file counts as empty; one that exists but cannot be read or is not UTF-8 is left untouched. A
// failed write is a `Disk` error.
CoreResult<void> rewrite_pikendrell_ini(const std::filesystem::path& game_dir);

} // namespace vorna
