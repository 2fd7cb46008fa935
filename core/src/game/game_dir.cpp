/*
 * Looks for the game folder starting from the stored setting, and keeps a newly found one in the
 * settings, in memory first, then on disk.
 */
#include "vorna/catalogue.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

namespace vorna {

void store_found_game_dir(Settings& settings, const std::optional<fs::path>& searched_from,
                          const GameDirSearch& found, const Result<fs::path>& data_dir) {
    // A setting that changed after the search started wins over the folder found.
    if (!found.dir || !found.found_by_search || settings.game_dir != searched_from) return;
    settings.game_dir = *found.dir;
    // A failed save keeps the folder in memory; the status tells of it.
    if (data_dir) (void)save_settings(*data_dir, settings);
}

std::optional<fs::path> resolve_game_dir(Settings& settings, const GameInfo& game, const fs::path& data_dir) {
    const auto found = search_game_dir(settings.game_dir, game.folder, game.marker);
    // Nothing changes the setting between search and store, so that comparison holds here.
    store_found_game_dir(settings, settings.game_dir, found, data_dir);
    return found.dir;
}

} // namespace vorna
