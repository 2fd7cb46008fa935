#pragma once
// Minimal stand-ins for the data-model records and the neighbours' operations that start-up and the
// status snapshot use, until the records, settings and game-integration libraries land. Each is
// replaced by the real one then; nothing here reads or writes a file format of its own.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/catalogue.hpp"
#include "vorna/result.hpp"
#include "vorna/platform.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

namespace vorna {

// Until the settings reader lands every settings file counts as unreadable: the defaults are used.
Result<Settings> pending_read_settings(std::string_view bytes);
Result<LauncherConfig> pending_read_launcher_config(std::string_view bytes);
bool pending_verify_signature(std::string_view public_key, std::string_view message, std::string_view signature);
// A JSON array of free values followed only by white space, at most 128 levels deep.
Result<std::vector<nlohmann::json>> pending_read_json_list(std::string_view bytes);

} // namespace vorna
