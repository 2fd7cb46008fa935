#include "vorna/catalogue.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

namespace vorna {

std::optional<fs::path> resolve_game_dir(Settings& settings, const GameInfo& game, const fs::path& data_dir) {
    auto found = search_game_dir(settings.game_dir, game.folder, game.marker);
    if (found.dir && found.found_by_search) {
        settings.game_dir = *found.dir;
        (void)save_settings(data_dir, settings); // a failed save keeps the folder in memory
    }
    return found.dir;
}

} // namespace vorna
