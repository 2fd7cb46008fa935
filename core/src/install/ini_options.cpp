#include "vorna/ini_options.hpp"

#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/settings.hpp"
#include "vorna/sync/state.hpp"

#include <algorithm>

namespace vorna {

std::string resolve_option_value(const ComponentOption& option, bool on,
                                 const std::optional<std::string>& pick) {
    if (!option.choices.empty()) {
        auto offered = [&](std::string_view v) {
            for (const auto& c : option.choices) {
                if (c.value == v) return true;
            }
            return false;
        };
        if (pick && offered(*pick)) return *pick;
        if (offered(option.default_value)) return option.default_value;
        return option.choices.front().value;
    }
    const std::string& v = on ? option.on : option.off;
    if (!v.empty()) return v;
    return on ? "1" : "0";
}

std::vector<std::string> write_ini_options(const fs::path& game, const std::vector<Component>& components,
                                           const Settings& settings) {
    std::vector<std::string> problems;
    std::vector<std::string> edited;
    GameDoor door(game);
    for (const auto& component : components) {
        if (load_state_shared(component_state_location(game.string(), component.id))->version.empty())
            continue;
        const auto& options = component.settings.empty() ? component.options : component.settings;
        for (const auto& option : options) {
            auto rel = checked_ini_path(option.ini);
            if (!rel) continue;
            const std::string key = component.id + "." + option.id;
            auto sw = settings.comp_options.find(key);
            bool on = sw != settings.comp_options.end() ? sw->second : option.default_;
            std::optional<std::string> pick;
            if (auto pv = settings.comp_values.find(key); pv != settings.comp_values.end()) pick = pv->second;
            const std::string value = resolve_option_value(option, on, pick);
            // Names are found ignoring letter case, as on the game's own file system; missing folders
            // are made, but never behind a link.
            auto file = door.place(*rel, NameMatch::ascii_case, true);
            if (!file) {
                problems.push_back(file.error());
                continue;
            }
            auto written =
                write_ini_value_at(file->dir(), file->name, file->shown, option.section, option.key, value);
            if (!written) {
                problems.push_back(written.error());
            } else if (std::find(edited.begin(), edited.end(), *rel) == edited.end()) {
                edited.push_back(*rel);
            }
        }
    }
    // A shipped ini file the options wrote into is the launcher's edit of it: recorded as such, so
    // that no update or repair fetches it again while nothing new is shipped.
    for (const std::string& rel : edited)
        record_launcher_edit(game, rel);
    return problems;
}

} // namespace vorna
