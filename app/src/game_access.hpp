#pragma once
// What the game-folder commands share: the game folder, copies of the catalogue and the settings,
// settings changes that are saved at once, the current channel, and the command-layer stand-in for
// the update start.
#include "app_state.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/platform.hpp"
#include "vorna/result.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr std::string_view UPDATE_RUNNING_TEXT = "files are being updated, wait a few seconds";

// The loaded catalogue, or the built-in game description and start commands with no channels and
// no add-ons when none is loaded. Taken under the catalogue lock, which is released at once.
LauncherConfig config_or_defaults(App& app);

// How the game folder is looked for (search_game_dir; tests replace it).
using GameDirSearchFn = std::function<GameDirSearch(const std::optional<std::filesystem::path>& saved,
                                                    std::string_view folder, std::string_view marker)>;

// The game folder (the saved one while it holds the marker, else one found through Steam, which is
// saved). The saved folder is copied under the settings lock, the Steam libraries are searched
// without any lock (the search reads files and may take a while), and a found folder is stored
// under the lock again.
std::optional<std::filesystem::path> app_game_dir(App& app, const GameInfo& game,
                                                  const DataFolder& data_folder,
                                                  const GameDirSearchFn& search = {});
// The same for the loaded catalogue's game (the built-in one without a catalogue) and the data
// folder; the catalogue lock and the settings lock are taken one after the other.
std::optional<std::filesystem::path> app_game_dir(App& app);

// A job's hold on the game folder (`GameHold`). A refusal because another launcher works there goes
// to the status line as well: the player sees why nothing happened until the next job starts.
Result<GameHold> hold_game_folder(App& app, const std::filesystem::path& game);

// Changes the settings under their lock and writes settings.json before the lock is released. A
// failed write answers the text that names the file (save_settings); the live record keeps the change
// for the session, and the status tells the player until a save succeeds. Commands answer it; work
// that nobody waits for leaves it to the status.
template <class F> [[nodiscard]] Status change_settings(App& app, F&& change);
[[nodiscard]] Status save_settings_now(const Settings& settings);

template <class F> Status change_settings(App& app, F&& change) {
    return app.user_settings.with([&](Settings& s) {
        std::forward<F>(change)(s);
        return save_settings_now(s);
    });
}

// Puts the library name into (keep) or takes it out of every launch configuration of the game folder,
// and records the launcher's edits in the mod's installed state, so that they do not count as damaged
// files later. A list that could not be edited does not stop the caller: its text goes into
// `problems` once (one file that cannot be edited fails every edit of it), for the answer to name.
// The names of the files edited go to `changed_out` when given.
void edit_launch_configs(const std::filesystem::path& game, const StateLocation& main_state,
                         std::string_view inject, bool keep, std::vector<std::string>& problems,
                         std::vector<std::string>* changed_out = nullptr);

// Texts from the file system (names, paths) as the page receives them: invalid UTF-8 becomes
// U+FFFD, so the JSON writer never meets a byte sequence it cannot write.
nlohmann::json page_text(std::string_view text);
nlohmann::json page_texts(const std::vector<std::string>& texts);

} // namespace vorna
