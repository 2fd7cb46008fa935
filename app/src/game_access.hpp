#pragma once
// What the game-folder commands share: the game folder, copies of the catalogue and the settings,
// settings changes that are saved at once, the current channel, and the command-layer stand-in for
// the update start.
#include "app_state.hpp"
#include "vorna/platform.hpp"
#include "vorna/result.hpp"
#include "vorna/steam.hpp"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

// Changes the settings under their lock and writes settings.json before the lock is released. A
// failed write is not reported: the live record keeps the change.
template <class F> void change_settings(App& app, F&& change);
void save_settings_now(const Settings& settings);

template <class F> void change_settings(App& app, F&& change) {
    app.user_settings.with([&](Settings& s) {
        std::forward<F>(change)(s);
        save_settings_now(s);
    });
}

// Texts from the file system (names, paths) as the page receives them: invalid UTF-8 becomes
// U+FFFD, so the JSON writer never meets a byte sequence it cannot write.
nlohmann::json page_text(std::string_view text);
nlohmann::json page_texts(const std::vector<std::string>& texts);

} // namespace vorna
