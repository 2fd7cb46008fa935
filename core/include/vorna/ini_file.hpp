#pragma once
// The ini files in the game folder: one value set in a section, the file rewritten whole.
#include "vorna/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

namespace fs = std::filesystem;

// The text of an ini file with `key`=`value` set in `section` (section and key names compared
// ignoring ASCII case, surrounding Unicode white space ignored). The first matching key line of the
// first matching section is replaced; a missing key goes last into that section; a missing section
// is appended. Every line keeps its own line end (the replaced one too); a new line ends with "\r\n"
// when the text is empty or has one anywhere, else with "\n". Writing the same value again gives the
// same text.
std::string rewrite_ini_text(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value);

// Rewrites one ini file through a temporary sibling and a rename. A missing file counts as empty;
// one that exists but cannot be read or is not UTF-8 is left untouched and the call fails.
Status write_ini_value(const fs::path& file, std::string_view section, std::string_view key,
                       std::string_view value);
// The same for the entry `name` of an open folder; `shown` names it in error texts. Only a regular
// file of at most GAME_TEXT_FILE_MAX bytes is read and replaced.
Status write_ini_value_at(int dir, const std::string& name, std::string_view shown, std::string_view section,
                          std::string_view key, std::string_view value);

// The ini path of an option as a '/'-separated path that stays inside the game folder ('\' is
// taken as a separator too); none when it could leave it (empty, "..", rooted, drive, ':').
std::optional<std::string> checked_ini_path(std::string_view ini);

} // namespace vorna
