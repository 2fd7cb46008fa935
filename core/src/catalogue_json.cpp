/*
 * Writes the catalogue's records as JSON and builds the status objects that join them with the
 * user's settings. Each record function fills one object, and the serialize_*_entry helpers add a
 * single member to an object the caller owns; the two families call each other for nested records.
 * The record functions use the key names that the catalogue's readers accept, so their output can
 * be read back, and a key renamed on one side has to be renamed on the other. The status functions
 * have keys of their own and are not meant for those readers.
 */
#include "vorna/catalogue_json.hpp"

#include "vorna/settings.hpp"

namespace vorna {

using json = nlohmann::json;

namespace {
template <class T, class F> json array_of(const std::vector<T>& list, F convert) {
    // Starting from an explicit array makes an empty list come out as []; a default-made value
    // would come out as null if nothing were appended.
    json a = json::array();
    for (const auto& item : list)
        a.push_back(convert(item));
    return a;
}
} // namespace

// The three forms map to the three that read_text takes: a string, an object of language codes, or
// null. No language is chosen here, so all translations stay in the output.
json text_to_json(const Text& text) {
    if (const auto* plain = text.as_plain()) return *plain;
    if (const auto* map = text.as_localized()) return string_map_to_json(*map);
    return nullptr;
}

json string_list_to_json(const std::vector<std::string>& list) {
    return array_of(list, [](const std::string& s) { return json(s); });
}

json string_map_to_json(const StringMap& map) {
    // An explicit object, so that an empty map is written as {} and not as null, which
    // read_string_map would have to take for a map.
    json o = json::object();
    for (const auto& [k, v] : map)
        o[k] = v;
    return o;
}

json choices_to_json(const std::vector<OptionChoice>& choices) {
    return array_of(choices, [](const OptionChoice& c) {
        json o = json::object();
        o["value"] = c.value;
        serialize_text_entry(o, "name", c.name);
        return o;
    });
}

json link_to_json(const Link& link) {
    json o = json::object();
    serialize_text_entry(o, "title", link.title);
    o["url"] = link.url;
    return o;
}

json announcement_to_json(const Announcement& a) {
    json o = json::object();
    o["id"] = a.id;
    serialize_text_entry(o, "text", a.text);
    o["url"] = a.url;
    o["style"] = a.style;
    o["until"] = a.until;
    return o;
}

json news_item_to_json(const NewsItem& n) {
    json o = json::object();
    o["date"] = n.date;
    serialize_text_entry(o, "title", n.title);
    serialize_text_entry(o, "text", n.text);
    o["url"] = n.url;
    o["image"] = n.image;
    return o;
}

json launcher_update_to_json(const LauncherUpdate& u) {
    json o = json::object();
    o["version"] = u.version;
    serialize_text_entry(o, "text", u.text);
    o["urls"] = string_map_to_json(u.urls);
    return o;
}

// Members may be added in any order, since nlohmann::json keeps an object's keys sorted. The C++
// field is `default_` because `default` is a keyword; the JSON key has no underscore.
json option_to_json(const ComponentOption& opt) {
    json o = json::object();
    o["id"] = opt.id;
    serialize_text_entry(o, "name", opt.name);
    o["ini"] = opt.ini;
    o["section"] = opt.section;
    o["key"] = opt.key;
    serialize_bool_entry(o, "default", opt.default_);
    serialize_text_entry(o, "group", opt.group);
    o["on"] = opt.on;
    o["off"] = opt.off;
    serialize_choices_entry(o, opt.choices);
    o["default_value"] = opt.default_value;
    return o;
}

// Both option lists are written as they stand, including the one that effective_options would pass
// over, so nothing of the record is lost. component_status_to_json writes only the effective one.
json component_to_json(const Component& c) {
    json o = json::object();
    o["id"] = c.id;
    serialize_text_entry(o, "name", c.name);
    serialize_text_entry(o, "description", c.description);
    o["version"] = c.version;
    serialize_bool_entry(o, "default", c.default_);
    serialize_bool_entry(o, "home", c.home);
    o["category"] = c.category;
    o["inject"] = c.inject;
    serialize_option_list_entry(o, "options", c.options);
    serialize_option_list_entry(o, "settings", c.settings);
    serialize_string_list_entry(o, "conflicts", c.conflicts);
    return o;
}

json channel_to_json(const Channel& c) {
    json o = json::object();
    o["id"] = c.id;
    serialize_text_entry(o, "name", c.name);
    o["version"] = c.version;
    serialize_text_entry(o, "description", c.description);
    serialize_bool_entry(o, "default", c.default_);
    serialize_text_entry(o, "badge", c.badge);
    serialize_bool_entry(o, "archive", c.archive);
    o["exe"] = c.exe;
    serialize_string_list_entry(o, "args", c.args);
    return o;
}

json game_info_to_json(const GameInfo& g) {
    json o = json::object();
    serialize_u32_entry(o, "steam_appid", g.steam_appid);
    o["name"] = g.name;
    o["folder"] = g.folder;
    o["marker"] = g.marker;
    o["store_url"] = g.store_url;
    o["web_store_url"] = g.web_store_url;
    serialize_text_entry(o, "requirements", g.requirements);
    return o;
}

json launch_cmd_to_json(const LaunchCmd& cmd) {
    json o = json::object();
    o["program"] = cmd.program;
    serialize_string_list_entry(o, "args", cmd.args);
    serialize_text_entry(o, "hint", cmd.hint);
    return o;
}

json launch_to_json(const Launch& launch) {
    json o = json::object();
    serialize_launch_cmd_entry(o, "windows", launch.windows);
    serialize_launch_cmd_entry(o, "linux", launch.linux);
    serialize_launch_cmd_entry(o, "macos", launch.macos);
    return o;
}

// Every key is written, even for empty or absent values, so a reader of the output finds the full
// set of members.
json config_to_json(const LauncherConfig& c) {
    json o = json::object();
    serialize_u32_entry(o, "schema", c.schema);
    serialize_text_entry(o, "title", c.title);
    serialize_text_entry(o, "subtitle", c.subtitle);
    o["channels"] = array_of(c.channels, channel_to_json);
    serialize_text_entry(o, "update_text", c.update_text);
    o["news"] = array_of(c.news, news_item_to_json);
    // Both branches have to be of type json for the conditional to compile, hence the wrapped
    // nullptr. An absent link becomes null, which read_optional_link turns back into an empty
    // optional.
    o["news_more"] = c.news_more ? link_to_json(*c.news_more) : json(nullptr);
    o["announcements"] = array_of(c.announcements, announcement_to_json);
    // An absent list is written as null and an empty one as [], keeping the difference that
    // read_optional_events makes. The events themselves are copied through unchanged.
    o["events"] = c.events ? array_of(*c.events, [](const JsonValue& v) { return v; }) : json(nullptr);
    o["links"] = array_of(c.links, link_to_json);
    serialize_string_list_entry(o, "mirrors", c.mirrors);
    serialize_string_list_entry(o, "api_hosts", c.api_hosts);
    o["game"] = game_info_to_json(c.game);
    o["launch"] = launch_to_json(c.launch);
    o["launcher_update"] = c.launcher_update ? launcher_update_to_json(*c.launcher_update) : json(nullptr);
    o["components"] = array_of(c.components, component_to_json);
    return o;
}

// ---- The member-adding family ------------------------------------------------------------------

void serialize_string_list_entry(json& object, std::string_view name, const std::vector<std::string>& list) {
    // Like its siblings below, it replaces a member that already has this name. `object` must be
    // an object or null, which becomes an object; with any other kind of value nlohmann::json
    // throws.
    object[std::string(name)] = string_list_to_json(list);
}

void serialize_choices_entry(json& object, const std::vector<OptionChoice>& choices) {
    object["choices"] = choices_to_json(choices);
}

void serialize_option_list_entry(json& object, std::string_view name,
                                 const std::vector<ComponentOption>& options) {
    object[std::string(name)] = array_of(options, option_to_json);
}

void serialize_text_entry(json& object, std::string_view name, const Text& text) {
    object[std::string(name)] = text_to_json(text);
}

void serialize_launch_cmd_entry(json& object, std::string_view name, const LaunchCmd& cmd) {
    object[std::string(name)] = launch_cmd_to_json(cmd);
}

void serialize_bool_entry(json& object, std::string_view name, bool value) {
    object[std::string(name)] = value;
}

void serialize_u32_entry(json& object, std::string_view name, std::uint32_t value) {
    object[std::string(name)] = value;
}

void serialize_u64_entry(json& object, std::string_view name, std::uint64_t value) {
    object[std::string(name)] = value;
}

void serialize_count_entry(json& object, std::string_view name, std::uint64_t value) {
    object[std::string(name)] = value;
}

// ---- Status objects ----------------------------------------------------------------------------

json option_status_to_json(const Component& component, const ComponentOption& option,
                           const Settings& settings) {
    // Joins the option's description with its current state, which depends on the settings and on
    // the component that owns the option.
    json o = json::object();
    o["id"] = option.id;
    serialize_text_entry(o, "name", option.name);
    serialize_text_entry(o, "group", option.group);
    serialize_bool_entry(o, "on", option_on(settings, component, option));
    serialize_choices_entry(o, option.choices);
    // Only an option with choices has a value to report. For a plain on/off option the key is
    // still there, but holds an empty string, and its state is in "on".
    o["value"] = option.choices.empty() ? std::string() : option_value(settings, component, option);
    return o;
}

// "latest" is the version in the catalogue and "installed" the one the caller passes in; they are
// reported side by side and not compared. "conflicts" also comes from the caller, not from the
// component's own list.
json component_status_to_json(const Component& component, const Settings& settings,
                              const std::vector<std::string>& conflicts, std::string_view installed) {
    json o = json::object();
    o["id"] = component.id;
    serialize_text_entry(o, "name", component.name);
    serialize_text_entry(o, "description", component.description);
    o["latest"] = component.version;
    serialize_bool_entry(o, "home", component.home);
    o["category"] = component.category;
    serialize_bool_entry(o, "enabled", component_enabled(settings, component));
    serialize_string_list_entry(o, "conflicts", conflicts);
    o["installed"] = std::string(installed);
    json options = json::array();
    for (const auto& opt : effective_options(component))
        options.push_back(option_status_to_json(component, opt, settings));
    o["options"] = std::move(options);
    return o;
}

json launcher_update_status(const std::optional<LauncherUpdate>& update, std::string_view own_version) {
    // Null means there is nothing to offer: no update is given, or its version is not strictly
    // newer. With an own version of "1.4.0", an update "1.4" gives null because the shorter number
    // list counts as lower.
    if (!update || !is_newer_version(update->version, own_version)) return nullptr;
    json o = json::object();
    o["version"] = update->version;
    serialize_text_entry(o, "text", update->text);
    std::string url;
    // The "windows" address goes first, then the one under "all". With neither, the update is
    // still reported, with an empty "url", so the receiver has to handle a new version that has no
    // download address.
    if (auto it = update->urls.find("windows"); it != update->urls.end()) {
        url = it->second;
    } else if (auto all = update->urls.find("all"); all != update->urls.end()) {
        url = all->second;
    }
    o["url"] = url;
    return o;
}

} // namespace vorna
