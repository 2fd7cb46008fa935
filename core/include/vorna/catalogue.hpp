#pragma once
// The signed catalogue (launcher.json) and the records inside it. Every record is a plain value:
// read once, copied by its users, never changed, replaced whole by the next catalogue.
//
// Reading is lenient about what is missing (every key may be absent and takes its default, unknown
// keys are skipped, a record may be an object or a positional array in declaration order) and strict
// about what is malformed (a wrong type, a repeated key or too deep a nesting fails the document with
// an error text that ends in "at line {} column {}").
#include "vorna/result.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna {

class JsonReader;

// Ordered text-to-text map: keys in byte order (std::string compares as unsigned char), a key that
// is a prefix of a longer one first.
using StringMap = std::map<std::string, std::string>;

// A free JSON value as read: objects keep their members in byte order of the names.
using JsonValue = nlohmann::json;

// Puts an entry. When the key was present, its value is replaced in place and the previous value
// is handed back; otherwise the entry is added in key order and nothing is handed back.
std::optional<std::string> string_map_insert(StringMap& map, std::string key, std::string value);

// The entry with that key, or the place where it would be inserted.
StringMap::const_iterator string_map_find(const StringMap& map, std::string_view key);
StringMap::iterator string_map_find(StringMap& map, std::string_view key);

// A user-visible text: none (null), one text for every language (a string), or one per language
// code (an object of strings).
struct Text {
    std::variant<std::monostate, std::string, StringMap> value;

    static Text none() { return {}; }
    static Text plain(std::string text) { return Text{std::move(text)}; }
    static Text localized(StringMap map) { return Text{std::move(map)}; }

    bool is_none() const { return std::holds_alternative<std::monostate>(value); }
    const std::string* as_plain() const { return std::get_if<std::string>(&value); }
    const StringMap* as_localized() const { return std::get_if<StringMap>(&value); }

    bool operator==(const Text&) const = default;
};

// How the interface shows a text in one language: the plain text; or the entry of that language,
// else "en", else the first entry in key order, skipping empty ones; else empty.
std::string text_for_language(const Text& text, std::string_view lang);

struct Link {
    Text title;
    std::string url;
    bool operator==(const Link&) const = default;
};

struct Announcement {
    std::string id;
    Text text;
    std::string url;
    std::string style;
    std::string until; // last day shown, "YYYY-MM-DD"
    bool operator==(const Announcement&) const = default;
};

struct NewsItem {
    std::string date;
    Text title;
    Text text;
    std::string url;
    std::string image;
    bool operator==(const NewsItem&) const = default;
};

struct LauncherUpdate {
    std::string version;
    Text text;
    StringMap urls; // download page per platform: "windows", with "all" as the fallback
    bool operator==(const LauncherUpdate&) const = default;
};

struct OptionChoice {
    std::string value;
    Text name;
    bool operator==(const OptionChoice&) const = default;
};

struct ComponentOption {
    std::string id;
    Text name;
    std::string ini;
    std::string section;
    std::string key;
    bool default_ = false; // "default"
    Text group;
    std::string on;  // written while switched on; empty means "1"
    std::string off; // written while switched off; empty means "0"
    std::vector<OptionChoice> choices;
    std::string default_value;
    bool operator==(const ComponentOption&) const = default;
};

struct Component {
    std::string id;
    Text name;
    Text description;
    std::string version;
    bool default_ = false; // "default"
    bool home = false;
    std::string category;
    std::string inject; // library file name in "Vorna_DLLs"
    std::vector<ComponentOption> options;
    std::vector<ComponentOption> settings; // when not empty, replaces `options` wherever used
    std::vector<std::string> conflicts;
    bool operator==(const Component&) const = default;
};

struct Channel {
    std::string id;
    Text name;
    std::string version;
    Text description;
    bool default_ = false; // "default": marks the main channel
    Text badge;
    bool archive = false;
    std::string exe;
    std::vector<std::string> args;
    bool operator==(const Channel&) const = default;
};

struct GameInfo {
    std::uint32_t steam_appid = 0;
    std::string name;
    std::string folder;
    std::string marker;
    std::string store_url;
    std::string web_store_url;
    Text requirements;
    bool operator==(const GameInfo&) const = default;
};

struct LaunchCmd {
    std::string program; // "{game}" stands for the game folder
    std::vector<std::string> args;
    Text hint;
    bool operator==(const LaunchCmd&) const = default;
};

struct Launch {
    LaunchCmd windows;
    LaunchCmd linux;
    LaunchCmd macos;
    bool operator==(const Launch&) const = default;
};

// The built-in game description and start commands; they stand in for every key of `game` and
// `launch` that a catalogue leaves out, and for both when no catalogue is loaded.
inline constexpr std::uint32_t GAME_STEAM_APPID = 56400;
GameInfo default_game_info();
Launch default_launch();

struct LauncherConfig {
    std::uint32_t schema = 0;
    Text title;
    Text subtitle;
    std::vector<Channel> channels;
    Text update_text;
    std::vector<NewsItem> news;
    std::optional<Link> news_more;
    std::vector<Announcement> announcements;
    std::optional<std::vector<JsonValue>> events; // present (even empty) replaces the banner's events
    std::vector<Link> links;
    std::vector<std::string> mirrors;
    std::vector<std::string> api_hosts;
    GameInfo game = default_game_info();
    Launch launch = default_launch();
    std::optional<LauncherUpdate> launcher_update;
    std::vector<Component> components;
    bool operator==(const LauncherConfig&) const = default;
};

// A deep copy (the records share nothing).
inline LauncherConfig clone_launcher_config(const LauncherConfig& config) {
    return config;
}

// ---- Reading whole documents -------------------------------------------------------------------

// Reads launcher.json exactly as stored. Only whitespace may surround the record.
Result<LauncherConfig> read_launcher_config(std::string_view document);

// Reads a document that is one JSON array of free values (the cached release news). Only
// whitespace may follow the array.
Result<std::vector<JsonValue>> read_json_list(std::string_view document);

// ---- Record and value readers over a positioned JSON reader --------------------------------------
// Each reads one value at the reader's position and answers false once the reader holds an error.

bool read_text(JsonReader& in, Text& out);
bool read_string_map(JsonReader& in, StringMap& out);
bool read_string_list(JsonReader& in, std::vector<std::string>& out);
bool read_link(JsonReader& in, Link& out);
bool read_link_list(JsonReader& in, std::vector<Link>& out);
bool read_optional_link(JsonReader& in, std::optional<Link>& out);
bool read_announcement_list(JsonReader& in, std::vector<Announcement>& out);
bool read_news_list(JsonReader& in, std::vector<NewsItem>& out);
bool read_launcher_update(JsonReader& in, LauncherUpdate& out);
bool read_optional_launcher_update(JsonReader& in, std::optional<LauncherUpdate>& out);
bool read_optional_events(JsonReader& in, std::optional<std::vector<JsonValue>>& out);
bool read_json_list(JsonReader& in, std::vector<JsonValue>& out);
bool read_choice(JsonReader& in, OptionChoice& out);
bool read_choice_list(JsonReader& in, std::vector<OptionChoice>& out);
bool read_option(JsonReader& in, ComponentOption& out);
bool read_option_list(JsonReader& in, std::vector<ComponentOption>& out);
bool read_component(JsonReader& in, Component& out);
bool read_component_list(JsonReader& in, std::vector<Component>& out);
bool read_channel(JsonReader& in, Channel& out);
bool read_channel_list(JsonReader& in, std::vector<Channel>& out);
bool read_game_info(JsonReader& in, GameInfo& out);
bool read_launch_cmd(JsonReader& in, LaunchCmd& out);
bool read_launch(JsonReader& in, Launch& out);
bool read_launcher_config(JsonReader& in, LauncherConfig& out);

// ---- What the fields decide ----------------------------------------------------------------------

// The options of an add-on wherever they are used: `settings` when it has an element, else `options`.
const std::vector<ComponentOption>& effective_options(const Component& component);

// The `id` of the first channel marked `default`, empty when none is.
std::string main_channel_id(const LauncherConfig& config);

// The command that play runs for a channel: the windows command, with "{game}/" + `exe` as the
// program when `exe` is set and the channel's `args` when they are set. "{game}" is left in place.
LaunchCmd channel_launch_cmd(const Launch& launch, const Channel* channel);

// ---- Version comparison ----------------------------------------------------------------------------

// Cuts a version text into numbers: split at every character that is not an ASCII digit, empty
// pieces dropped, each piece read as an unsigned 64-bit decimal (0 when too large).
std::vector<std::uint64_t> version_numbers(std::string_view version);

// Element by element; the first unequal pair decides; when one list begins the other, the longer
// one is newer. Answers <0, 0 or >0 like a three-way comparison.
int compare_versions(std::string_view a, std::string_view b);

// True when `candidate` is newer than `current`.
bool is_newer_version(std::string_view candidate, std::string_view current);

} // namespace vorna
