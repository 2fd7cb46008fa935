#pragma once
// Add-on option values, written into the ini files in the game folder that receive them
// (vorna/ini_file.hpp).
#include "vorna/ini_file.hpp"
#include "vorna/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

struct Component;
struct ComponentOption;
struct Settings;

// The value written for an option: with choices, the pick when it is one of them, else
// `default_value` when it is one, else the first choice; without, `on`/`off` ("1"/"0" when empty).
std::string resolve_option_value(const ComponentOption& option, bool on,
                                 const std::optional<std::string>& pick);

// Writes the value of every option of every installed add-on into its ini file. Every option is
// handled on its own: one that cannot be written (its folder cannot be made, its file cannot be read,
// is not UTF-8 or cannot be replaced) does not stop the others. Answers the failures, each naming its
// file; an option whose ini path could leave the game folder is the catalogue's fault and skipped.
std::vector<std::string> write_ini_options(const fs::path& game, const std::vector<Component>& components,
                                           const Settings& settings);

} // namespace vorna
