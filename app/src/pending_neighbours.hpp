#pragma once
// Minimal stand-ins for the two record operations that start-up needs and whose implementations have not
// landed yet (the signature check and the free JSON list reader); each is replaced by the real one then.
// Also gathers the neighbours' headers that start-up and the status snapshot use.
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

// No signature verifies until the signature library lands: no cached catalogue is used.
bool pending_verify_signature(std::string_view public_key, std::string_view message, std::string_view signature);
// A JSON array of free values followed only by white space, at most 128 levels deep.
Result<std::vector<nlohmann::json>> pending_read_json_list(std::string_view bytes);

} // namespace vorna
