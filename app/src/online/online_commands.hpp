#pragma once
// Bodies of the online-service commands; the command table (commands.cpp) points at them.
#include "commands.hpp"

namespace vorna {

Result<nlohmann::json> cmd_c_api(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_rooms_live(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_mm_live(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_fb_info(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_fb_set_name(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_fb_send(AppHandle& h, const CommandArgs& a);
Result<nlohmann::json> cmd_fb_thread(AppHandle& h, const CommandArgs& a);

} // namespace vorna
