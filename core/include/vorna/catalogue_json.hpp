#pragma once
// The JSON forms in which the web page receives the catalogue. Objects are nlohmann::json, whose
// members come out in ascending byte order of their names whatever order they were added in; every
// member is always present (an empty text is "", an empty list [], a `Text` none and an absent
// optional record null).
#include "vorna/catalogue.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct Settings;

nlohmann::json text_to_json(const Text& text);
nlohmann::json string_list_to_json(const std::vector<std::string>& list);
nlohmann::json string_map_to_json(const StringMap& map);
nlohmann::json choices_to_json(const std::vector<OptionChoice>& choices);
nlohmann::json link_to_json(const Link& link);
nlohmann::json announcement_to_json(const Announcement& announcement);
nlohmann::json news_item_to_json(const NewsItem& item);
nlohmann::json launcher_update_to_json(const LauncherUpdate& update);
nlohmann::json option_to_json(const ComponentOption& option);
nlohmann::json component_to_json(const Component& component);
nlohmann::json channel_to_json(const Channel& channel);
nlohmann::json game_info_to_json(const GameInfo& game);
nlohmann::json launch_cmd_to_json(const LaunchCmd& cmd);
nlohmann::json launch_to_json(const Launch& launch);
nlohmann::json config_to_json(const LauncherConfig& config);

// The member-adding family: each converts a value to its form and adds it to `object` under `name`.
void serialize_string_list_entry(nlohmann::json& object, std::string_view name,
                                 const std::vector<std::string>& list);
void serialize_choices_entry(nlohmann::json& object, const std::vector<OptionChoice>& choices); // "choices"
void serialize_option_list_entry(nlohmann::json& object, std::string_view name,
                                 const std::vector<ComponentOption>& options);
void serialize_text_entry(nlohmann::json& object, std::string_view name, const Text& text);
void serialize_launch_cmd_entry(nlohmann::json& object, std::string_view name, const LaunchCmd& cmd);
void serialize_bool_entry(nlohmann::json& object, std::string_view name, bool value);
void serialize_u32_entry(nlohmann::json& object, std::string_view name, std::uint32_t value);
void serialize_u64_entry(nlohmann::json& object, std::string_view name, std::uint64_t value);
void serialize_count_entry(nlohmann::json& object, std::string_view name, std::uint64_t value);

// The status snapshot's object for one add-on ("category", "conflicts", "description", "enabled",
// "home", "id", "installed", "latest", "name", "options"), given the settings, the conflicting
// copies found in the game folder and the installed version ("" when none).
nlohmann::json component_status_to_json(const Component& component, const Settings& settings,
                                        const std::vector<std::string>& conflicts,
                                        std::string_view installed);
// One option's status object ("choices", "group", "id", "name", "on", "value").
nlohmann::json option_status_to_json(const Component& component, const ComponentOption& option,
                                     const Settings& settings);

// The status key "launcher_update": null unless the catalogue offers a version newer than
// `own_version`; else {"text", "url", "version"} with url the "windows" page, else "all", else "".
nlohmann::json launcher_update_status(const std::optional<LauncherUpdate>& update,
                                      std::string_view own_version);

} // namespace vorna
