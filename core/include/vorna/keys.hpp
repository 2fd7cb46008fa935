#pragma once
// The game's key bindings: reading and rebuilding its Lua key files (keydefaults.lua,
// _keydefaults.lua) and the grid-layout switch in configuration.lua, in the player's settings folder
// "<Documents>/My Games/Dawn of War II - Retribution/Settings". The folder is handed in by the caller
// (the platform finds the Documents folder); std::nullopt means there is none.
#include "vorna/catalogue.hpp"
#include "vorna/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// The settings folder below a Documents folder; none without a Documents folder.
std::optional<fs::path> game_settings_dir(const std::optional<fs::path>& documents_dir);

// ---- Text encodings of the game's Lua files ----------------------------------------------------
// The game writes its Lua files in UTF-16 little-endian (with or without a byte-order mark); files
// edited by hand are often UTF-8. A file is decoded to UTF-8 for reading and written back in the
// encoding it came in.
enum class TextEncoding : std::uint8_t { Utf8, Utf8Bom, Utf16Le, Utf16LeBom, Utf16Be, Utf16BeBom };

struct DecodedText {
    std::string text; // UTF-8
    TextEncoding encoding = TextEncoding::Utf8;
};

// Detects the encoding (byte-order mark, else the pattern of zero bytes of UTF-16, else UTF-8) and
// decodes; fails when the bytes are not valid in that encoding.
Result<DecodedText> decode_text(std::string_view bytes);
// The bytes of a UTF-8 text in an encoding (byte-order mark included when the encoding has one).
std::string encode_text(std::string_view utf8, TextEncoding encoding);
// The game's key and configuration files hold a few dozen KiB; a larger one is not the game's.
inline constexpr std::size_t KEY_FILE_MAX_BYTES = 4u << 20;
// Reads (KEY_FILE_MAX_BYTES at most, regular files only, never waiting) and decodes a file; the
// error text is the system's (or "not a regular file", "longer than ... bytes", "not valid text").
Result<DecodedText> read_text_file(const fs::path& path);

// ---- Reading (key bindings) ---------------------------------------------------------------------
struct KeyBinding {
    std::string scope;       // "grid" for a row of the grid table, else empty
    std::string name;        // the row's identifier
    std::string value;       // the key in force (an override may replace it)
    std::string default_key; // the key as the file gives it ("default" in JSON)
    std::string section;     // the section comment the row stands under
    std::string group;       // grid, campaign, system, letters, observer, a race group or common
    std::size_t line = 0;    // 0-based line number in the file
    bool operator==(const KeyBinding&) const = default;
};

inline constexpr std::string_view KEY_FILE_DEFAULTS = "_keydefaults.lua";
inline constexpr std::string_view KEY_FILE_ACTIVE = "keydefaults.lua";
inline constexpr std::string_view KEY_FILE_CONFIGURATION = "configuration.lua";
inline constexpr std::string_view NO_KEY_DEFAULTS_TEXT =
    "the game has not written its key settings yet: start the game once, then come back";
inline constexpr std::string_view NO_DOCUMENTS_TEXT = "Documents folder not found";

// "scope:name".
std::string binding_key(const KeyBinding& row);

// Lines of a file: split at '\n', a '\r' before it dropped, no empty last line after a final '\n'.
std::vector<std::string> split_file_lines(std::string_view text);

std::vector<KeyBinding> parse_key_table(std::string_view text);
StringMap binding_pairs(const std::vector<KeyBinding>& rows);

// The text of _keydefaults.lua, or NO_KEY_DEFAULTS_TEXT.
Result<DecodedText> read_key_defaults(const fs::path& settings_dir);

// The bindings that keydefaults.lua changes against _keydefaults.lua; empty when anything is missing.
StringMap load_hotkeys(const std::optional<fs::path>& settings_dir);

// configuration.lua's grid switch lives in the entry that holds the first "gridkeys" (strings and
// comments skipped): its braces, from the '{' to just after the '}' (the text's end when unclosed);
// none when there is no such entry. The switch is read and written only there.
std::optional<std::pair<std::size_t, std::size_t>> grid_entry_span(std::string_view configuration_text);

// Whether configuration.lua's text turns the grid layout on: the entry's "value" field is 1 (blanks
// around '=' allowed).
bool grid_setting_on(std::string_view configuration_text);

// {"bindings": [...], "custom": bool, "grid": bool}.
Result<nlohmann::json> hotkey_state(const std::optional<fs::path>& settings_dir, const StringMap& overrides);

// (binding key, default) of the rows the launcher lets the player change.
std::vector<std::pair<std::string, std::string>> hotkey_default_entries(const nlohmann::json& bindings);

// ---- Writing (key binding changes) --------------------------------------------------------------
inline constexpr std::uint8_t GRID_OFF = 0;
inline constexpr std::uint8_t GRID_ON = 1;
inline constexpr std::uint8_t GRID_KEEP = 2; // leave configuration.lua alone

// One '+'-separated key text such as "Control+Shift+K".
bool is_valid_key_text(std::string_view key);
// Checks every override in map order; the first invalid one gives '{key}: "{text}" is not a key the
// game knows'. Only the choices the player makes in the launcher are checked (hotkeys_save): the game's
// own files may name keys the launcher does not offer, and those are carried over as they are.
Status validate_overrides(const StringMap& overrides);

// configuration.lua's text with the grid switch set (grid mode 0 or 1).
Result<std::string> set_grid_in_configuration(std::string_view text, std::uint8_t grid_mode);

std::string rewrite_binding_line(const std::map<std::size_t, std::string>& keys_by_line,
                                 std::size_t line_number, std::string_view line);

// Builds keydefaults.lua's text from _keydefaults.lua's with the overrides put in (each line keeps its
// line end; the header lines and a missing last one take "\r\n" when the file has one anywhere).
std::string build_active_key_file(std::string_view defaults_text, const StringMap& overrides);

// Rebuilds the key files from the overrides: configuration.lua's grid switch (unless GRID_KEEP) and
// keydefaults.lua (deleted when there are no overrides). The two are replaced together
// (replace_files_together): a failure on the way (a full disk, a folder we cannot write, a folder in a
// file's place) leaves both as they were. A file the game wrote after it was read is read again and the
// overrides are put into what the game wrote; when it keeps changing (the game runs), the save is
// refused with a text that says so. A key text is not checked against the game's names here, only
// that it can stand between a row's quotes.
Status save_hotkeys(const std::optional<fs::path>& settings_dir, const StringMap& overrides,
                    std::uint8_t grid_mode);

// The operations behind the commands. `saved` is the settings' `hotkeys`, which the caller guards
// with the settings lock and saves after a success; a failure leaves it unchanged.
Result<nlohmann::json> hotkeys_get(const std::optional<fs::path>& settings_dir, const StringMap& saved);
Result<nlohmann::json> hotkeys_save(const std::optional<fs::path>& settings_dir, StringMap& saved,
                                    const StringMap& changes, bool grid);
Result<nlohmann::json> hotkeys_reset(const std::optional<fs::path>& settings_dir, StringMap& saved);

// Tests only: runs after a save has read the key files and written its new ones aside, before it puts
// them in place (where the game may write a file, as it does while it runs). Empty: none.
void set_key_save_hook_for_tests(std::function<void()> hook);

} // namespace vorna
