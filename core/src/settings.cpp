#include "vorna/settings.hpp"

namespace vorna {

Result<Settings> read_settings(std::string_view) { return fail("settings reader not built yet"); }
Settings load_settings(const std::filesystem::path&) { return {}; }
std::string settings_to_text(const Settings&) { return {}; }
Status save_settings(const std::filesystem::path&, const Settings&) { return fail("settings writer not built yet"); }

} // namespace vorna
