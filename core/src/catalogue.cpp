#include "vorna/catalogue.hpp"

#include "vorna/json_reader.hpp"

namespace vorna {

Result<LauncherConfig> read_launcher_config(std::string_view) { return fail("catalogue reader not built yet"); }
Result<std::vector<JsonValue>> read_json_list(std::string_view) { return fail("list reader not built yet"); }

GameInfo default_game_info() {
    GameInfo g;
    g.steam_appid = GAME_STEAM_APPID;
    g.name = "Warhammer 40,000: Dawn of War II - Retribution";
    g.folder = "Dawn of War II - Retribution";
    g.marker = "DOW2.exe";
    g.store_url = "steam://store/56400";
    g.web_store_url = "https://store.steampowered.com/app/56400/";
    return g;
}

Launch default_launch() {
    Launch l;
    l.windows.program = "{game}/Vorna.exe";
    l.linux.program = "steam";
    l.linux.args = {"-applaunch", "56400"};
    l.macos.program = "open";
    l.macos.args = {"steam://rungameid/56400"};
    return l;
}

} // namespace vorna
