#pragma once
// The game's launch configuration files ("*.launchconfig" in the game folder) and their
// "InjectedFiles=" lines, which list the libraries the game loads at start.
#include "vorna/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// Whether a folder entry's name makes it a launch configuration (ASCII case ignored).
bool is_launchconfig_name(std::string_view file_name);

// Adds the library name to (enable) or removes it from (disable) the "InjectedFiles=" lines of
// every launch configuration directly in the game folder. Answers the names of the files it
// rewrote. A game folder that cannot be listed, a launch configuration that cannot be read or is
// not UTF-8, or a rewrite that fails stops the call with that error (the file is left as it was;
// files rewritten before it keep their change and are not reported).
Result<std::vector<std::string>> set_injected_file(const fs::path& game, std::string_view name, bool enable);

// One line through the list rewrite; `found` and `changed` are shared by all lines of a file.
std::string injected_files_line(std::string_view line, std::string_view name, bool enable, bool& found,
                                bool& changed);

// The names of an "InjectedFiles=" list: split at ',', trimmed, empty ones dropped.
std::vector<std::string> injected_files_split(std::string_view list);

// Keeps ASCII letters, digits, '_' and '-' of an add-on id.
std::string sanitize_name(std::string_view text);

} // namespace vorna
