/*
 * Turns the launcher's JSON catalogue into records and answers a few questions about them. The
 * readers pull from one shared JsonReader and nest: a whole-document function builds the reader,
 * the config reader calls the record and list readers, and these end in the text, string and
 * number readers. A false result travels straight up, and the whole-document functions turn it
 * into the reader's error. The readers for records, lists and maps build a local value and assign
 * it to their output only on success, so a failed read leaves the caller's value as it was. The
 * last part picks options, channels and launch commands from the records and compares version
 * strings.
 */
#include "vorna/catalogue.hpp"

#include "vorna/json_reader.hpp"

#include <array>
#include <charconv>

namespace vorna {

// ---- StringMap and Text ------------------------------------------------------------------------

std::optional<std::string> string_map_insert(StringMap& map, std::string key, std::string value) {
    // One search serves both outcomes: the position is either the entry with this key or the place
    // where a new entry belongs, which the insertion below reuses as its hint.
    auto it = map.lower_bound(key);
    if (it != map.end() && it->first == key) {
        // The old value is moved out before the new one takes its place, so a caller can tell a
        // replaced entry (the old text comes back) from a new one (nullopt).
        std::string previous = std::move(it->second);
        it->second = std::move(value);
        return previous;
    }
    map.emplace_hint(it, std::move(key), std::move(value));
    return std::nullopt;
}

StringMap::const_iterator string_map_find(const StringMap& map, std::string_view key) {
    return map.lower_bound(std::string(key));
}

StringMap::iterator string_map_find(StringMap& map, std::string_view key) {
    return map.lower_bound(std::string(key));
}

// Plain text is returned whatever the language. Localized text is tried in the wanted language,
// then in English, then as the first entry in key order; a text with no form gives an empty
// string. With {"de": "Hallo", "fr": ""} and "fr", the empty French entry is passed over, there is
// no English one, and "Hallo" comes back.
std::string text_for_language(const Text& text, std::string_view lang) {
    if (const auto* plain = text.as_plain()) return *plain;
    if (const auto* map = text.as_localized()) {
        // An entry that is present but empty counts as missing, so a translation left blank falls
        // through to the next choice. The returned pointer refers into the text's own map, so it
        // holds only while that text is alive and unchanged.
        auto pick = [&](std::string_view code) -> const std::string* {
            auto it = map->find(std::string(code));
            return it != map->end() && !it->second.empty() ? &it->second : nullptr;
        };
        if (const auto* s = pick(lang)) return *s;
        if (const auto* s = pick("en")) return *s;
        if (!map->empty()) return map->begin()->second;
    }
    return {};
}

// ---- Built-in records --------------------------------------------------------------------------

GameInfo default_game_info() {
    // The app id is also written out in both store links here and in default_launch, so changing
    // GAME_STEAM_APPID alone leaves those on the old number.
    GameInfo g;
    g.steam_appid = GAME_STEAM_APPID;
    g.name = "Warhammer 40,000: Dawn of War II - Retribution";
    g.folder = "Dawn of War II - Retribution";
    g.marker = "DOW2.exe";
    g.store_url = "steam://store/56400";
    g.web_store_url = "https://store.steampowered.com/app/56400/";
    return g;
}

Launch default_launch() {
    // "{game}" is stored here as literal text; nothing in this function replaces it. The Linux and
    // macOS commands hand the start over to Steam by app id instead of naming a program in the
    // game folder.
    Launch l;
    l.windows.program = "{game}/Vorna.exe";
    l.linux.program = "steam";
    l.linux.args = {"-applaunch", "56400"};
    l.macos.program = "open";
    l.macos.args = {"steam://rungameid/56400"};
    return l;
}

// ---- Value readers -----------------------------------------------------------------------------

// A text is read whole first, whatever its type, and then matched against its three forms. An
// object keeps the later of two equal language codes, but every member must be a string.
bool read_text(JsonReader& in, Text& out) {
    static constexpr const char* NO_VARIANT = "data did not match any variant of untagged enum Text";
    // The first byte decides the path: an object is walked member by member, so that repeated
    // codes reach string_map_insert in document order, while any other value is read in one go
    // below.
    if (in.peek_byte() == '{') {
        StringMap map;
        bool all_strings = true;
        bool ok = in.read_map([&](std::string&& key) {
            nlohmann::json member;
            if (!in.read_value(member)) return false;
            if (!member.is_string()) {
                // A wrong member does not stop the walk. The rest of the object is still read, so
                // broken JSON further on is reported as such, before the complaint about the type.
                all_strings = false;
            } else if (all_strings) {
                // Nothing more is stored once a wrong member has been seen, because the map will
                // be thrown away. For {"en": "Hi", "de": 5, "fr": "Salut"} the map ends with "en"
                // alone and the read fails after the closing brace.
                string_map_insert(map, std::move(key), member.get<std::string>());
            }
            return true;
        });
        if (!ok) return false;
        if (!all_strings) return in.fail_pending(NO_VARIANT);
        out = Text::localized(std::move(map));
        return true;
    }
    nlohmann::json value;
    if (!in.read_value(value)) return false;
    // An explicit null is accepted and gives the text without a form, which text_for_language
    // later shows as an empty string.
    if (value.is_null()) {
        out = Text::none();
        return true;
    }
    if (value.is_string()) {
        out = Text::plain(value.get<std::string>());
        return true;
    }
    // What remains here is valid JSON of another type, such as a number, a boolean or a list.
    return in.fail_pending(NO_VARIANT);
}

// Every member must be a string, and the first one that is not ends the read at once, unlike in
// read_text. Of two equal keys the later value stays, since string_map_insert overwrites.
bool read_string_map(JsonReader& in, StringMap& out) {
    StringMap map;
    bool ok = in.read_map([&](std::string&& key) {
        std::string value;
        if (!in.read_string(value)) return false;
        string_map_insert(map, std::move(key), std::move(value));
        return true;
    });
    if (ok) out = std::move(map);
    return ok;
}

bool read_string_list(JsonReader& in, std::vector<std::string>& out) {
    std::vector<std::string> list;
    bool ok = in.read_list([&] {
        std::string s;
        if (!in.read_string(s)) return false;
        list.push_back(std::move(s));
        return true;
    });
    if (ok) out = std::move(list);
    return ok;
}

namespace {

// Reads a list with read_one called for each element. Order and repeated elements are kept, and
// one bad element fails the whole list, with `out` left as it was.
template <class T, class ReadOne> bool read_list_of(JsonReader& in, std::vector<T>& out, ReadOne read_one) {
    std::vector<T> list;
    bool ok = in.read_list([&] {
        // A fresh item for each element, so that a field missing from one record cannot keep the
        // value of the record before it.
        T item{};
        if (!read_one(in, item)) return false;
        list.push_back(std::move(item));
        return true;
    });
    if (ok) out = std::move(list);
    return ok;
}

template <class T, class ReadOne>
bool read_optional_of(JsonReader& in, std::optional<T>& out, ReadOne read_one) {
    // Set by read_null, which tells whether a value other than null follows. Only when it succeeds
    // may the variable be looked at, hence the early return.
    bool present;
    if (!in.read_null(present)) return false;
    if (!present) {
        // A null clears whatever the caller's optional held before; it does not mean "leave as it
        // is".
        out.reset();
        return true;
    }
    T value{};
    if (!read_one(in, value)) return false;
    out = std::move(value);
    return true;
}

// Records: the key names in declaration order, which is also the positional order.
constexpr std::array<std::string_view, 2> LINK_KEYS{"title", "url"};
// A name's index in these arrays is the case number in the matching reader's switch, and the last
// name is handled by `default`. Here "id" is 0 and "until" is 4. Moving a name without moving its
// case would store values in the wrong field, and a name appended without a new case would be read
// into the field of the former last one.
constexpr std::array<std::string_view, 5> ANNOUNCEMENT_KEYS{"id", "text", "url", "style", "until"};
constexpr std::array<std::string_view, 5> NEWS_KEYS{"date", "title", "text", "url", "image"};
constexpr std::array<std::string_view, 3> LAUNCHER_UPDATE_KEYS{"version", "text", "urls"};
constexpr std::array<std::string_view, 2> CHOICE_KEYS{"value", "name"};
// "default" (index 5) is a boolean and "default_value" (index 10) a string; they are separate keys
// that fill separate fields.
constexpr std::array<std::string_view, 11> OPTION_KEYS{
    "id", "name", "ini", "section", "key", "default", "group", "on", "off", "choices", "default_value"};
constexpr std::array<std::string_view, 11> COMPONENT_KEYS{"id",      "name",     "description", "version",
                                                          "default", "home",     "category",    "inject",
                                                          "options", "settings", "conflicts"};
constexpr std::array<std::string_view, 9> CHANNEL_KEYS{
    "id", "name", "version", "description", "default", "badge", "archive", "exe", "args"};
constexpr std::array<std::string_view, 7> GAME_KEYS{"steam_appid", "name",          "folder",      "marker",
                                                    "store_url",   "web_store_url", "requirements"};
constexpr std::array<std::string_view, 3> LAUNCH_KEYS{"windows", "linux", "macos"};
constexpr std::array<std::string_view, 3> LAUNCH_CMD_KEYS{"program", "args", "hint"};
constexpr std::array<std::string_view, 16> CONFIG_KEYS{
    "schema", "title", "subtitle", "channels",  "update_text", "news",   "news_more",       "announcements",
    "events", "links", "mirrors",  "api_hosts", "game",        "launch", "launcher_update", "components"};

// Reads a record into a fresh copy of `start` and hands it over only when the whole record read.
template <class T, size_t N, class Field>
bool read_record_into(JsonReader& in, std::string_view expected, const std::array<std::string_view, N>& keys,
                      T start, T& out, Field field) {
    // The fields are written into this copy, so those not given in the document keep what `start`
    // holds: empty defaults for most records, the built-in values for the game and the launch
    // table.
    T record = std::move(start);
    if (!in.read_record(expected, keys, [&](size_t i) { return field(record, i); })) return false;
    out = std::move(record);
    return true;
}

} // namespace

// The title may be plain, localized or null, while the address must be a string: a null there
// fails the link and with it the list that contains it.
bool read_link(JsonReader& in, Link& out) {
    return read_record_into(in, "struct Link", LINK_KEYS, Link{}, out, [&](Link& r, size_t i) {
        switch (i) {
        case 0:
            return read_text(in, r.title);
        default:
            return in.read_string(r.url);
        }
    });
}

bool read_link_list(JsonReader& in, std::vector<Link>& out) {
    return read_list_of(in, out, [](JsonReader& j, Link& v) { return read_link(j, v); });
}

// A null gives an empty optional; anything else must be a full valid link, and a broken one is an
// error, not an absent link.
bool read_optional_link(JsonReader& in, std::optional<Link>& out) {
    return read_optional_of(in, out, [](JsonReader& j, Link& v) { return read_link(j, v); });
}

namespace {
bool read_announcement(JsonReader& in, Announcement& out) {
    return read_record_into(in, "struct Announcement", ANNOUNCEMENT_KEYS, Announcement{}, out,
                            [&](Announcement& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_string(r.id);
                                case 1:
                                    return read_text(in, r.text);
                                case 2:
                                    return in.read_string(r.url);
                                case 3:
                                    return in.read_string(r.style);
                                default:
                                    return in.read_string(r.until);
                                }
                            });
}

bool read_news_item(JsonReader& in, NewsItem& out) {
    return read_record_into(in, "struct NewsItem", NEWS_KEYS, NewsItem{}, out, [&](NewsItem& r, size_t i) {
        switch (i) {
        case 0:
            return in.read_string(r.date);
        case 1:
            return read_text(in, r.title);
        case 2:
            return read_text(in, r.text);
        case 3:
            return in.read_string(r.url);
        default:
            return in.read_string(r.image);
        }
    });
}
} // namespace

bool read_announcement_list(JsonReader& in, std::vector<Announcement>& out) {
    return read_list_of(in, out, read_announcement);
}

bool read_news_list(JsonReader& in, std::vector<NewsItem>& out) {
    return read_list_of(in, out, read_news_item);
}

// "urls" is a map from a platform name to an address. Its names are not checked here;
// launcher_update_status looks for "windows" and "all" and passes over the others.
bool read_launcher_update(JsonReader& in, LauncherUpdate& out) {
    return read_record_into(in, "struct LauncherUpdate", LAUNCHER_UPDATE_KEYS, LauncherUpdate{}, out,
                            [&](LauncherUpdate& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_string(r.version);
                                case 1:
                                    return read_text(in, r.text);
                                default:
                                    return read_string_map(in, r.urls);
                                }
                            });
}

bool read_optional_launcher_update(JsonReader& in, std::optional<LauncherUpdate>& out) {
    return read_optional_of(in, out,
                            [](JsonReader& j, LauncherUpdate& v) { return read_launcher_update(j, v); });
}

// The elements are kept as parsed JSON with no check of their shape, so code that uses them has to
// test the types itself.
bool read_json_list(JsonReader& in, std::vector<JsonValue>& out) {
    std::vector<JsonValue> list;
    bool ok = in.read_list([&] {
        JsonValue v;
        if (!in.read_value(v)) return false;
        list.push_back(std::move(v));
        return true;
    });
    if (ok) out = std::move(list);
    return ok;
}

// Keeps null and an empty list apart: null leaves the optional empty, while [] gives an optional
// that holds an empty list. config_to_json writes the two differently again.
bool read_optional_events(JsonReader& in, std::optional<std::vector<JsonValue>>& out) {
    return read_optional_of(in, out,
                            [](JsonReader& j, std::vector<JsonValue>& v) { return read_json_list(j, v); });
}

bool read_choice(JsonReader& in, OptionChoice& out) {
    return read_record_into(
        in, "struct OptionChoice", CHOICE_KEYS, OptionChoice{}, out,
        [&](OptionChoice& r, size_t i) { return i == 0 ? in.read_string(r.value) : read_text(in, r.name); });
}

bool read_choice_list(JsonReader& in, std::vector<OptionChoice>& out) {
    return read_list_of(in, out, read_choice);
}

// An option with choices and a plain on/off option share this one record; nothing here demands
// that the fields fit together. Whether `choices` is empty is what option_status_to_json later
// uses to tell them apart.
bool read_option(JsonReader& in, ComponentOption& out) {
    return read_record_into(in, "struct ComponentOption", OPTION_KEYS, ComponentOption{}, out,
                            [&](ComponentOption& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_string(r.id);
                                case 1:
                                    return read_text(in, r.name);
                                case 2:
                                    return in.read_string(r.ini);
                                case 3:
                                    return in.read_string(r.section);
                                case 4:
                                    return in.read_string(r.key);
                                case 5:
                                    return in.read_bool(r.default_);
                                case 6:
                                    return read_text(in, r.group);
                                case 7:
                                    return in.read_string(r.on);
                                case 8:
                                    return in.read_string(r.off);
                                case 9:
                                    return read_choice_list(in, r.choices);
                                default:
                                    return in.read_string(r.default_value);
                                }
                            });
}

bool read_option_list(JsonReader& in, std::vector<ComponentOption>& out) {
    return read_list_of(in, out, read_option);
}

// "options" and "settings" hold the same kind of record and are read by the same function, but
// stay in separate fields. Which list counts is decided later by effective_options, so both have
// to be valid even when one ends up unused.
bool read_component(JsonReader& in, Component& out) {
    return read_record_into(in, "struct Component", COMPONENT_KEYS, Component{}, out,
                            [&](Component& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_string(r.id);
                                case 1:
                                    return read_text(in, r.name);
                                case 2:
                                    return read_text(in, r.description);
                                case 3:
                                    return in.read_string(r.version);
                                case 4:
                                    return in.read_bool(r.default_);
                                case 5:
                                    return in.read_bool(r.home);
                                case 6:
                                    return in.read_string(r.category);
                                case 7:
                                    return in.read_string(r.inject);
                                case 8:
                                    return read_option_list(in, r.options);
                                case 9:
                                    return read_option_list(in, r.settings);
                                default:
                                    return read_string_list(in, r.conflicts);
                                }
                            });
}

bool read_component_list(JsonReader& in, std::vector<Component>& out) {
    return read_list_of(in, out, read_component);
}

// An empty `exe` or `args` is a meaningful value: channel_launch_cmd then keeps the program or the
// arguments of the general launch command. Nothing here stops several channels from being marked
// as default; main_channel_id takes the first.
bool read_channel(JsonReader& in, Channel& out) {
    return read_record_into(in, "struct Channel", CHANNEL_KEYS, Channel{}, out, [&](Channel& r, size_t i) {
        switch (i) {
        case 0:
            return in.read_string(r.id);
        case 1:
            return read_text(in, r.name);
        case 2:
            return in.read_string(r.version);
        case 3:
            return read_text(in, r.description);
        case 4:
            return in.read_bool(r.default_);
        case 5:
            return read_text(in, r.badge);
        case 6:
            return in.read_bool(r.archive);
        case 7:
            return in.read_string(r.exe);
        default:
            return read_string_list(in, r.args);
        }
    });
}

bool read_channel_list(JsonReader& in, std::vector<Channel>& out) {
    return read_list_of(in, out, read_channel);
}

// `GameInfo` and `Launch` start from the built-in records: given fields replace built-in ones.
bool read_game_info(JsonReader& in, GameInfo& out) {
    // With {"name": "X"} the name changes and the app id, folder, marker and store links stay
    // those of default_game_info.
    return read_record_into(in, "struct GameInfo", GAME_KEYS, default_game_info(), out,
                            [&](GameInfo& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_u32(r.steam_appid);
                                case 1:
                                    return in.read_string(r.name);
                                case 2:
                                    return in.read_string(r.folder);
                                case 3:
                                    return in.read_string(r.marker);
                                case 4:
                                    return in.read_string(r.store_url);
                                case 5:
                                    return in.read_string(r.web_store_url);
                                default:
                                    return read_text(in, r.requirements);
                                }
                            });
}

// A command given for a platform replaces the built-in one whole; its missing keys are empty.
bool read_launch_cmd(JsonReader& in, LaunchCmd& out) {
    // Starting from an empty command keeps built-in parts from mixing with given ones. {"linux":
    // {"program": "run.sh"}} yields "run.sh" with no arguments, not "run.sh" followed by the
    // built-in "-applaunch" pair.
    return read_record_into(in, "struct LaunchCmd", LAUNCH_CMD_KEYS, LaunchCmd{}, out,
                            [&](LaunchCmd& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_string(r.program);
                                case 1:
                                    return read_string_list(in, r.args);
                                default:
                                    return read_text(in, r.hint);
                                }
                            });
}

bool read_launch(JsonReader& in, Launch& out) {
    // The built-in table is the start value here, so a platform the document leaves out keeps its
    // built-in command even when the others are replaced.
    return read_record_into(in, "struct Launch", LAUNCH_KEYS, default_launch(), out,
                            [&](Launch& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return read_launch_cmd(in, r.windows);
                                case 1:
                                    return read_launch_cmd(in, r.linux);
                                default:
                                    return read_launch_cmd(in, r.macos);
                                }
                            });
}

// The top of the nesting: one bad field at any depth makes the whole config fail, and no partly
// filled config reaches the caller.
bool read_launcher_config(JsonReader& in, LauncherConfig& out) {
    return read_record_into(in, "struct LauncherConfig", CONFIG_KEYS, LauncherConfig{}, out,
                            [&](LauncherConfig& r, size_t i) {
                                switch (i) {
                                case 0:
                                    return in.read_u32(r.schema);
                                case 1:
                                    return read_text(in, r.title);
                                case 2:
                                    return read_text(in, r.subtitle);
                                case 3:
                                    return read_channel_list(in, r.channels);
                                case 4:
                                    return read_text(in, r.update_text);
                                case 5:
                                    return read_news_list(in, r.news);
                                case 6:
                                    return read_optional_link(in, r.news_more);
                                case 7:
                                    return read_announcement_list(in, r.announcements);
                                case 8:
                                    return read_optional_events(in, r.events);
                                case 9:
                                    return read_link_list(in, r.links);
                                case 10:
                                    return read_string_list(in, r.mirrors);
                                case 11:
                                    return read_string_list(in, r.api_hosts);
                                case 12:
                                    return read_game_info(in, r.game);
                                case 13:
                                    return read_launch(in, r.launch);
                                case 14:
                                    return read_optional_launcher_update(in, r.launcher_update);
                                default:
                                    return read_component_list(in, r.components);
                                }
                            });
}

// ---- Whole documents ---------------------------------------------------------------------------

Result<LauncherConfig> read_launcher_config(std::string_view document) {
    JsonReader in(document);
    LauncherConfig config;
    // finish() runs only after a successful read and must succeed too, so a document is accepted
    // only when both steps pass. The error text comes from the same reader in either case.
    if (!read_launcher_config(in, config) || !in.finish()) return fail(in.error());
    return config;
}

Result<std::vector<JsonValue>> read_json_list(std::string_view document) {
    JsonReader in(document);
    std::vector<JsonValue> list;
    if (!read_json_list(in, list) || !in.finish()) return fail(in.error());
    return list;
}

// ---- What the fields decide --------------------------------------------------------------------

const std::vector<ComponentOption>& effective_options(const Component& component) {
    // A non-empty `settings` list replaces `options` entirely; the two are never merged. The
    // result is a reference into the component, so it must not outlive it, and a temporary
    // component must not be passed.
    return component.settings.empty() ? component.options : component.settings;
}

// The first channel marked as default wins, in document order. With no such channel the result is
// an empty string, which callers have to expect.
std::string main_channel_id(const LauncherConfig& config) {
    for (const auto& ch : config.channels) {
        if (ch.default_) return ch.id;
    }
    return {};
}

// Starts from the Windows command and lets the channel override its program and its arguments
// independently. A null channel gives that command unchanged. With `exe` set to "Beta.exe" and no
// `args`, the program becomes "{game}/Beta.exe" and the general arguments stay.
LaunchCmd channel_launch_cmd(const Launch& launch, const Channel* channel) {
    LaunchCmd cmd = launch.windows;
    if (channel) {
        if (!channel->exe.empty()) cmd.program = "{game}/" + channel->exe;
        // The channel's arguments take the place of the general ones and are not appended, so a
        // channel that needs both has to list both. An empty list cannot be used to remove the
        // general arguments.
        if (!channel->args.empty()) cmd.args = channel->args;
    }
    return cmd;
}

// ---- Versions ----------------------------------------------------------------------------------

std::vector<std::uint64_t> version_numbers(std::string_view version) {
    // Collects each run of digits as one number and treats every other character as a separator:
    // "v1.10.2-beta3" gives 1, 10, 2, 3. A text without digits gives an empty list. Signs and
    // letters carry no meaning, so a pre-release suffix counts only through its digits.
    std::vector<std::uint64_t> out;
    size_t i = 0;
    while (i < version.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9')
            ++i;
        std::uint64_t n = 0;
        auto res = std::from_chars(version.data() + start, version.data() + i, n);
        // A run too large for 64 bits is entered as 0 instead of being dropped, so the numbers
        // after it keep their positions in the comparison.
        out.push_back(res.ec == std::errc{} ? n : 0);
    }
    return out;
}

// Returns -1, 0 or 1. Numbers are compared by value from left to right, so "1.10" is above "1.9",
// where a comparison of the texts would say the opposite.
int compare_versions(std::string_view a, std::string_view b) {
    auto x = version_numbers(a);
    auto y = version_numbers(b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    // All shared positions are equal here, so the longer list is the greater: "1.2" is below
    // "1.2.0", and a version without digits is below any that has some. Trailing zeros therefore
    // matter.
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}

// Strictly newer: versions with equal numbers, such as "v1.2" and "1.2", give false.
bool is_newer_version(std::string_view candidate, std::string_view current) {
    return compare_versions(candidate, current) > 0;
}

} // namespace vorna
