#pragma once
// The status snapshot from which the page draws itself.
#include <nlohmann/json.hpp>

#include "app_state.hpp"

namespace vorna {

// Assembled afresh from App on every call; keys in ascending byte order at every depth.
nlohmann::json build_status(AppHandle& handle);

} // namespace vorna
