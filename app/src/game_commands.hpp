#pragma once
// Bodies of the quick commands that edit the settings, switch channels and add-ons, open links and
// the game folder, start the game, tidy the game folder, join a lobby, edit key bindings and remove
// the mod; and of the folder pick. The command table (commands.cpp) points at them.
#include "commands.hpp"

#include <nlohmann/json.hpp>

namespace vorna {

// Settings, channel and add-on commands (cmd_settings.cpp).
Result<nlohmann::json> cmd_set_setting(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_set_channel(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_set_component(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_set_comp_option(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_set_comp_value(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_open_url(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_open_game_dir(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_net_status(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_pick_game_dir(AppHandle& h, const CommandArgs& a);

// The schemes open_url hands to the opener.
bool is_openable_link(std::string_view url);

// The game start (cmd_play.cpp).
Result<nlohmann::json> cmd_play(AppHandle& h, const CommandArgs& a);

// Clean-up, lobby join and removal of the mod (cmd_cleanup.cpp).
Result<nlohmann::json> cmd_clean_junk(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_room_join(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_uninstall_vorna(AppHandle& h, const CommandArgs& a);

// Key bindings (cmd_hotkeys.cpp).
Result<nlohmann::json> cmd_hotkeys_get(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_hotkeys_save(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_hotkeys_reset(AppHandle& h, const CommandArgs& a);

} // namespace vorna
