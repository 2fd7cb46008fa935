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

// A link whose text may come from outside (the events banner, the online service's answers and
// stream, chat, lobbies, release notes) opens only as a web page: "http://" or "https://" (lower
// case), no white space or control character (the opener's command line would be cut there into
// more arguments) and at most OPENABLE_LINK_MAX bytes.
inline constexpr std::size_t OPENABLE_LINK_MAX = 8 * 1024;
bool is_web_link(std::string_view url);

// What open_url hands to the opener: a web link, or the one steam:// link the launcher names itself,
// the game's store page (the catalogue's `store_url`, signed, or the built-in one). Any other
// steam:// link could start the game with arguments of whoever wrote it.
bool is_openable_link(std::string_view url, const GameInfo& game);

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
