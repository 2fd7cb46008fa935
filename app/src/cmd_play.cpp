// play: puts the game folder in order for the add-ons the player chose, then starts the game's
// starter in the game folder. Answers {"loader", "off", "problems"}: whether a stand-alone loader of a
// foreign patch pack lies in the game folder, what was taken out before the start, in order, and what
// could not be written on the way (each text names its file); "not_restored" when the game's own
// files that an add-on taken out should give back could not come back ("{path}: {reason}"; their
// backups stay for the next try); and "not_done" when a file it meant to put aside or delete stays
// ("could not remove {path}: {reason}", "could not put aside {path}: {reason}").
#include "game_access.hpp"
#include "game_commands.hpp"
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_start.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/placement.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/text.hpp"

#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace vorna {

namespace {

namespace fs = std::filesystem;

std::string dll_entry(std::string_view inject) {
    return std::string(DLL_DIR_NAME) + "/" + std::string(inject);
}

// An add-on's library name from the catalogue is looked up in Vorna_DLLs only when it is one plain
// file name, so nothing derived from it leaves that folder.
bool plain_library_name(std::string_view inject) {
    return !inject.empty() && is_safe_relative_path(inject) && inject.find('/') == std::string_view::npos;
}

bool library_present(const fs::path& game, std::string_view inject) {
    std::error_code ec;
    return plain_library_name(inject) && fs::is_regular_file(resolve_icase(game, dll_entry(inject)), ec);
}

bool ends_with_icase(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && iequals_ascii(text.substr(text.size() - tail.size()), tail);
}

} // namespace

Result<nlohmann::json> cmd_play(AppHandle& h, const CommandArgs&) {
    App& app = h.app;
    if (app.busy.load()) return fail(std::string(UPDATE_RUNNING_TEXT));
    // The game watcher's flag: play does not look at the process list itself.
    if (app.game_running.load()) return fail("the game is already running");
    const auto found = app_game_dir(app);
    if (!found) return fail("game folder not found");
    const fs::path game = *found;
    const StateLocation main_state = main_state_location(game);
    // The chores below write the game folder: held from here until the game is started, and the game
    // is started only from the folder they put in order.
    auto hold = hold_game_folder(app, game);
    if (!hold) return fail(hold.error());

    const LauncherConfig config = config_or_defaults(app);
    const auto& components = config.components;

    // What could not be written on the way (launch configurations, the key file): the game starts
    // all the same, and the answer names each file.
    std::vector<std::string> problems;

    // Foreign add-ons and leftover library copies are put aside first.
    std::vector<std::string> not_moved, not_removed;
    std::vector<std::string> off = quarantine_foreign_addons(game, components, &not_moved);
    std::vector<std::string> not_restored;
    auto take_out = [&](const std::string& id) {
        TakeOut out = take_out_component(game, id);
        not_restored.insert(not_restored.end(), out.not_restored.begin(), out.not_restored.end());
        not_removed.insert(not_removed.end(), out.not_removed.begin(), out.not_removed.end());
    };
    for (auto& name : clear_dll_leftovers(game, components, &not_moved))
        off.push_back(std::move(name));

    // Switched-off add-ons lose their files and their library.
    app.user_settings.with([&](Settings& s) {
        const std::set<std::string> listed = installed_file_set(game);
        std::set<std::string> enabled;
        for (const auto& c : components)
            if (!c.inject.empty() && component_enabled(s, c)) enabled.insert(ascii_lower(c.inject));
        const auto seconds = static_cast<std::uint64_t>(unix_seconds_now());
        for (const auto& c : components) {
            if (c.inject.empty() || component_enabled(s, c)) continue;
            const bool present = library_present(game, c.inject);
            // Its files go and the game files it replaced come back (also what an earlier run that
            // was cut short left to do).
            take_out(c.id);
            if (library_present(game, c.inject) && !enabled.contains(ascii_lower(c.inject)) &&
                !listed.contains(ascii_lower(dll_entry(c.inject)))) {
                // No installed state owns this copy: it is put aside with the other foreign
                // add-ons rather than deleted, through the game folder's door like them.
                std::vector<std::string> moved;
                quarantine_entry(game, game / CACHE_DIR_NAME / ("old-addons-" + std::to_string(seconds)),
                                 moved, dll_entry(c.inject), &not_moved);
            }
            if (present && !library_present(game, c.inject)) off.push_back(dll_entry(c.inject));
        }
    });

    for (auto& name : retire_removed_components(game, components, &not_restored, &problems))
        off.push_back(std::move(name));

    // Add-ons with a hand-installed copy on disk give way to it.
    for (const auto& c : components) {
        if (conflicting_copies_on_disk(game, c).empty()) continue;
        take_out(c.id);
        if (!c.inject.empty()) edit_launch_configs(game, main_state, c.inject, false, problems);
    }

    // Every launch configuration lists exactly the active add-ons whose library is there.
    app.user_settings.with([&](Settings& s) {
        std::vector<std::string> left_out;
        for (const auto& c : components) {
            if (c.inject.empty()) continue;
            const bool injected = component_active(game, c, s.components) && library_present(game, c.inject);
            std::vector<std::string> changed;
            edit_launch_configs(game, main_state, c.inject, injected, problems, &changed);
            if (!injected && !changed.empty()) left_out.push_back(c.inject);
        }
        for (const auto& name : left_out) {
            bool named = false;
            for (const auto& entry : off)
                named = named || ends_with_icase(entry, name);
            if (!named) off.push_back(name);
        }
    });

    nlohmann::json report = nlohmann::json::object();
    report["loader"] = standalone_loader_present(game);
    report["off"] = page_texts(off);
    if (!not_restored.empty()) report["not_restored"] = page_texts(not_restored);
    // What stays that play meant to take out: the game then starts with it, and the player is told.
    std::vector<std::string> not_done;
    if (!not_removed.empty()) not_done.push_back(not_removed_text(not_removed));
    if (!not_moved.empty()) not_done.push_back(not_moved_text(not_moved));
    if (!not_done.empty()) report["not_done"] = page_texts(not_done);

    // The player's key choices go back into a key file that a game patch made older than the
    // game's own defaults. A failure does not stop the start.
    app.user_settings.with([&](Settings& s) {
        auto settings_dir = game_settings_dir_of(game);
        if (!settings_dir) return;
        if (auto rebuilt = rebuild_keys_if_stale(*settings_dir, s.hotkeys); !rebuilt)
            problems.push_back(std::move(rebuilt.error()));
    });
    report["problems"] = page_texts(problems);

    const auto installed = load_state_shared(main_state);
    if (auto there = hold->still_there(); !there) return fail(there.error());
    const StartCommand command = choose_start_command(
        start_command_of(config.launch.windows), config.channels, installed->channel, installed->version);
    if (auto started = start_game(build_start_request(command, game)); !started)
        return fail(utf8_sanitize(started.error()));
    return report;
}

} // namespace vorna
