#pragma once
// The player's settings record and settings.json in the data folder.
//
// The file is read once at start-up; afterwards the live record sits in the shared state behind its
// lock, and every change is written back at once (the caller holds the settings lock while saving).
#include "vorna/catalogue.hpp"
#include "vorna/probe.hpp"
#include "vorna/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Ordered text-to-boolean map, keys in byte order like `StringMap`.
using FlagMap = std::map<std::string, bool>;

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
// Where an existing settings.json that reads but holds no settings record is kept before anything
// replaces it (a numbered sibling, "settings.json.1.bad", when the name is taken).
inline constexpr std::string_view SETTINGS_BAD_FILE_NAME = "settings.json.bad";
// settings.json holds a few KiB; a larger file is not one the launcher wrote.
inline constexpr std::size_t SETTINGS_MAX_BYTES = 4u << 20;
// The content cache limit while `cache_mb` is unset.
inline constexpr std::uint64_t DEFAULT_CACHE_MB = 6144;

// The 26 keys in declaration order: the order of the written file and of the array form.
// Three-state flags are std::optional<bool>: unset, true or false.
struct Settings {
    std::optional<std::filesystem::path> game_dir;
    std::optional<std::string> channel;
    std::string lang;
    std::string extra_mirror;
    std::optional<std::uint64_t> cache_mb;
    std::vector<std::string> dismissed;
    FlagMap components;
    FlagMap comp_options;
    StringMap comp_values;
    std::optional<std::string> prev_channel;
    std::string last_mirror;
    ProbeList net_data;
    ProbeList net_api;
    std::optional<bool> usage_stats;  // unset counts as on
    std::optional<bool> mute_mention; // unset counts as off
    std::optional<bool> close_quits;  // unset counts as off
    std::string ping_secret;
    std::uint64_t ping_day = 0;
    std::string fb_uid;
    std::string fb_name;
    std::optional<bool> lan_share; // unset counts as on
    StringMap hotkeys;
    std::string c_token; // community sign-in token: the file is owner-only
    std::string c_steam;
    std::string c_name;
    std::string c_avatar;

    bool operator==(const Settings&) const = default;
};

// Deep copies (ordinary member-wise copies).
inline Settings clone_settings(const Settings& settings) {
    return settings;
}
inline ProbeList clone_probe_list(const ProbeList& list) {
    return list;
}

// ---- Effective values of the unset states ---------------------------------------------------------

inline std::uint64_t effective_cache_mb(const Settings& s) {
    return s.cache_mb.value_or(DEFAULT_CACHE_MB);
}
// The cache limit in bytes: MiB times 1,048,576, saturating instead of overflowing.
std::uint64_t cache_limit_bytes(const Settings& s);
inline bool usage_stats_on(const Settings& s) {
    return s.usage_stats.value_or(true);
}
inline bool lan_share_on(const Settings& s) {
    return s.lan_share.value_or(true);
}
inline bool mute_mention_on(const Settings& s) {
    return s.mute_mention.value_or(false);
}
inline bool close_quits_on(const Settings& s) {
    return s.close_quits.value_or(false);
}

// ---- Reading and writing ---------------------------------------------------------------------------

// Reads a settings document (object or array form); only whitespace may follow the record.
Result<Settings> read_settings(std::string_view bytes);

// A value the launcher could not read, set back to its default: its key and why.
struct SetBack {
    std::string key;
    std::string reason;
    bool operator==(const SetBack&) const = default;
};
struct SettingsRead {
    Settings settings;
    std::vector<SetBack> set_back; // in declaration order
};
// The same, keeping what can be kept: a value of a type or range this version does not take (what
// another version may write), or well-formed JSON that it cannot hold (a number past a double's range,
// a lone surrogate escape), falls back to its default alone, and the others are read. Fails only for
// a document that holds no settings record: not JSON, not an object or array, a key given twice at
// the record's level, more than 26 elements, something after the record.
Result<SettingsRead> read_settings_keeping(std::string_view bytes);

// What start-up found at settings.json.
enum class SettingsFile {
    Missing,    // no file: the default record
    Read,       // the record was read (values it could not read are in `set_back`)
    Damaged,    // it reads but holds no settings record: the default record; the file is kept
                // aside as settings.json.bad (open_settings_file, or the first save) before any
                // save replaces it
    Unreadable, // it cannot be read (no permission, not a regular file, longer than
                // SETTINGS_MAX_BYTES): the default record; no save replaces it
};
struct LoadedSettings {
    Settings settings;
    SettingsFile file = SettingsFile::Missing;
    std::string problem;           // Unreadable: what the player is told (also settings_file_problem)
    std::vector<SetBack> set_back; // Read: the values set back to their defaults
    std::string damage;            // Damaged: why the file holds no settings record
};

// Reads "settings.json" in the data folder (SETTINGS_MAX_BYTES at most, regular files only, never
// waiting) and tells a missing file from one that cannot be read.
LoadedSettings read_settings_file(const std::filesystem::path& data_dir);
// Start-up's read: read_settings_file, and what the player must hear of it at once is noted for the
// session (settings_file_notice): the values set back to their defaults, or a damaged file, which is
// kept aside now as settings.json.bad (a numbered sibling when that name is taken: a file kept
// earlier is never replaced) and named where it is kept.
LoadedSettings open_settings_file(const std::filesystem::path& data_dir);
// Its record alone: the default record on any failure.
Settings load_settings(const std::filesystem::path& data_dir);

// What start-up found at settings.json that the player is told for the whole session; empty when the
// file was read whole (or missing).
std::string settings_file_notice(const std::filesystem::path& data_dir);

// Why settings.json in this data folder is left as it was: it cannot be read (found when reading or
// saving), it holds no settings record and cannot be kept as settings.json.bad, or the last save
// could not write it (a full disk, a read-only or immutable file or folder). The session's changes
// then live in memory only, which the status tells the player. Empty once a save succeeds.
std::string settings_file_problem(const std::filesystem::path& data_dir);

// The file's exact text: pretty-printed, two-space indent, keys in declaration order, "\n" line
// ends, no line break after the final brace.
std::string settings_to_text(const Settings& settings);

// Writes the record to "settings.json" in the data folder (owner-only, temporary sibling + rename).
// When the file there reads but holds no settings record, it is first kept as "settings.json.bad";
// when it cannot be read, or not kept aside, it is left as it is. A save that fails answers the text
// of settings_file_problem, which names the file ("{path} cannot be written ({reason}): changes to
// the settings last only until the launcher closes" when the write itself failed); the file stays
// whole. The caller holds the settings lock. A command that saves answers the failure; work that
// nobody waits for leaves the telling to the status.
Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);

// Stores `last_mirror` and saves (when there is a data folder), only when the text is not empty and
// differs from the stored one. Call with the settings lock held. Answers true when the record changed.
bool set_last_mirror(Settings& settings, const Result<std::filesystem::path>& data_dir, std::string base_url);

// Per-type readers over a positioned JSON reader (answer false once the reader holds an error).
bool read_settings(JsonReader& in, Settings& out);
bool read_probe(JsonReader& in, Probe& out);
bool read_probe_list(JsonReader& in, ProbeList& out);
bool read_flag_map(JsonReader& in, FlagMap& out);

// ---- What the settings decide for the catalogue's add-ons ------------------------------------------

// The settings key of an option: add-on id, a full stop, option id.
std::string option_key(std::string_view component_id, std::string_view option_id);

// The settings' `components` entry for the add-on's id, else its `default`.
bool component_enabled(const Settings& settings, const Component& component);

// The settings' `comp_options` entry for the option key, else the option's `default`.
bool option_on(const Settings& settings, const Component& component, const ComponentOption& option);

// The value written for an option: with choices, the player's value when it is one of them, else
// `default_value` when it is one, else the first choice's value; without choices, `on`/`off` by the
// switch, "1"/"0" when that text is empty.
std::string option_value(const Settings& settings, const Component& component, const ComponentOption& option);

} // namespace vorna
