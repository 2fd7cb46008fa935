/*
 * Finds old copies of add-on libraries in a game folder and moves them to a quarantine folder, and
 * undoes components that are taken out or have left the catalogue. Originals are copied to a
 * backup folder per component and later copied back over the game folder. What was installed is
 * read from the state files and journals, so undoing deletes or restores files first and drops
 * those records afterwards; an interrupted run can then be repeated. Paths are compared in ASCII
 * lower case, because the spelling on disk may differ from the catalogue's.
 */
#include "vorna/placement.hpp"

#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/launchconfig.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/sync/sync.hpp"

#include <algorithm>
#include <chrono>

namespace vorna {

namespace {

// Follows links, so a link to a regular file counts. An error such as a missing path gives false,
// not an exception.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A library name from the catalogue is a bare file name.
bool is_plain_file_name(std::string_view name) {
    // The slash test narrows a relative path to a bare name: "sub/a.dll" is refused here even
    // where it is acceptable as a path.
    return is_safe_relative_path(name) && name.find('/') == std::string_view::npos;
}

bool contains_icase(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& s : list) {
        if (iequals_ascii(s, item)) return true;
    }
    return false;
}

// The seconds are part of the folder name, so everything moved with one time value lands together:
// 1700000000 gives "old-addons-1700000000".
fs::path quarantine_dir(const fs::path& game, std::uint64_t secs) {
    return game / std::string(CACHE_DIR_NAME) / ("old-addons-" + std::to_string(secs));
}

// Lists a folder's entries (names as on disk); empty when it cannot be listed.
std::optional<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // No value is kept apart from an empty list, because callers delete a folder only when a
    // listing succeeded and came back empty.
    if (ec) return std::nullopt;
    std::vector<fs::directory_entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

// Only names are looked at, in lower case, so "A.DLL" counts, and so would a folder with such a
// name.
bool any_dll(const std::vector<fs::directory_entry>& entries) {
    for (const auto& e : entries) {
        if (ascii_lower(e.path().filename().string()).ends_with(".dll")) return true;
    }
    return false;
}

std::string after_last_slash(std::string_view path) {
    size_t cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace

// The id is reduced to ASCII letters, digits, "_" and "-" before it becomes a folder name, so
// "../a b" gives "ab". An id with nothing left gives no path; otherwise the result would be the
// folder that holds all the backups, and callers delete the result recursively.
std::optional<fs::path> backup_path(const fs::path& game, std::string_view id) {
    std::string safe = sanitize_name(id);
    if (safe.empty()) return std::nullopt;
    return game / std::string(STATE_DIR_NAME) / "backup" / safe;
}

// Saves what lies at the manifest's paths now. The source is looked up without regard to case,
// while the copy takes the manifest's spelling. A path with no regular file behind it gets no
// copy, so a later restore has nothing to put there.
void back_up_originals(const fs::path& game, std::string_view id,
                       const std::vector<std::string>& manifest_paths) {
    auto backup = backup_path(game, id);
    if (!backup) return;
    for (const auto& rel : manifest_paths) {
        if (!is_safe_relative_path(rel)) continue;
        fs::path source = resolve_icase(game, rel);
        if (!is_file(source)) continue;
        fs::path target = join_relative(*backup, rel);
        std::error_code ec;
        // On a repeated call the game folder may already hold the component's file, which would
        // then replace the saved original. The link itself is examined, so a dangling link at the
        // target also counts as present.
        if (fs::exists(fs::symlink_status(target, ec))) continue; // a backup copy is never overwritten
        fs::create_directories(target.parent_path(), ec);
        auto data = read_file(source);
        if (!data) continue;
        (void)write_file_atomic(target, *data);
    }
}

void restore_backup(const fs::path& game, std::string_view id) {
    auto backup = backup_path(game, id);
    if (!backup || !is_dir(*backup)) return;
    // Base and source are the same folder, so a file's path below the backup is its path in the
    // game: "data/a.ini" in the backup goes to "data/a.ini" there.
    walk_relative_files(*backup, *backup, game);
    std::error_code ec;
    fs::remove_all(*backup, ec);
}

// Undoes one component from any of three traces: its state file, its journal or its backup folder.
// With none of them it returns 0 and touches nothing. The result adds up what removing the state's
// files and clearing the unfinished sync report; restored originals are not counted.
std::uint64_t take_out_component(const fs::path& game, std::string_view id) {
    const StateLocation location = component_state_location(game.string(), id);
    const std::optional<fs::path> backup = backup_path(game, id);
    const bool has_backup = backup && is_dir(*backup);
    std::error_code ec;
    // Only the presence of the state file is asked, not whether it can be parsed.
    const bool has_state = fs::exists(fs::symlink_status(state_file_path(location), ec));
    const std::optional<SyncJournal> journal = load_sync_journal(location);
    if (!has_state && !journal && !has_backup) return 0;
    std::uint64_t removed = remove_state_files(location);
    if (journal) removed += clear_unfinished_sync(location, *journal);
    if (has_backup) walk_relative_files(*backup, *backup, game);
    // Only now: until here the state (or the journal) tells the next run what is still to be undone.
    remove_state_file(location);
    remove_sync_journal(location);
    // The backup goes last. If the run stops just before this, the backup folder alone gets the
    // next call past the early return, and the originals are copied back again.
    if (has_backup) fs::remove_all(*backup, ec);
    return removed;
}

// Leaves out the paths that an unfinished sync's journal lists, since the file there may already
// be the component's own and must not be saved as an original. With "a.dll" in the journal, a
// manifest of "A.dll" and "b.ini" gives only "b.ini". Without a journal the whole manifest is
// returned.
std::vector<std::string> paths_to_back_up(const fs::path& game, std::string_view id,
                                          const std::vector<std::string>& manifest_paths) {
    const std::optional<SyncJournal> journal = load_sync_journal(component_state_location(game.string(), id));
    if (!journal) return manifest_paths;
    std::set<std::string> placed;
    for (const JournalFile& f : journal->files)
        placed.insert(ascii_lower(f.path));
    std::vector<std::string> out;
    for (const std::string& path : manifest_paths)
        if (!placed.contains(ascii_lower(path))) out.push_back(path);
    return out;
}

// Tests the component's listed conflicts and, when it injects a plainly named library, the copy of
// that library in the patch pack folder. Results keep the catalogue's spelling, not the one on
// disk.
std::vector<std::string> conflicting_copies_on_disk(const fs::path& game, const Component& component) {
    std::vector<std::string> candidates = component.conflicts;
    if (!component.inject.empty() && is_plain_file_name(component.inject)) {
        std::string pack = std::string(PATCH_PACK_DIR) + "/" + component.inject;
        if (!contains_icase(candidates, pack)) candidates.push_back(pack);
    }
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        // Catalogue paths never lead out of the game folder.
        if (!is_safe_relative_path(c)) continue;
        if (is_file(resolve_icase(game, c))) out.push_back(c);
    }
    return out;
}

// A stored switch wins over the component's default. Even when switched on, the component is
// inactive as long as one conflicting copy is on disk.
bool component_active(const fs::path& game, const Component& component,
                      const std::map<std::string, bool>& switches) {
    auto it = switches.find(component.id);
    bool on = it != switches.end() ? it->second : component.default_;
    return on && conflicting_copies_on_disk(game, component).empty();
}

// Several components can name the same copy; the first spelling found is kept, and the others are
// dropped without regard to case. The statistics add-on's own library is checked as well, whether
// or not a component lists it.
std::vector<std::string> old_copies_on_disk(const fs::path& game, const std::vector<Component>& components) {
    std::vector<std::string> out;
    for (const auto& c : components) {
        for (auto& p : conflicting_copies_on_disk(game, c)) {
            if (!contains_icase(out, p)) out.push_back(std::move(p));
        }
    }
    std::string stray = std::string(STATS_ADDON_DIR) + "/" + std::string(STATS_ADDON_DIR) + ".dll";
    if (is_file(resolve_icase(game, stray)) && !contains_icase(out, stray)) out.push_back(stray);
    return out;
}

// Covers the main state only, not the components' states. Entries are in lower case, so a lookup
// must be lowered first.
std::set<std::string> installed_file_set(const fs::path& game) {
    std::set<std::string> out;
    const auto state = load_state_shared(main_state_location(game));
    for (const auto& f : state->files)
        out.insert(ascii_lower(f.path));
    return out;
}

std::vector<std::string> quarantine_foreign_addons(const fs::path& game,
                                                   const std::vector<Component>& components) {
    return quarantine_foreign_addons_at(game, components, static_cast<std::uint64_t>(unix_seconds_now()));
}

// The order matters: libraries are moved first, because the later steps ask whether the pack
// folder and the statistics folder still hold one. Returns the relative paths that were really
// moved.
std::vector<std::string> quarantine_foreign_addons_at(const fs::path& game,
                                                      const std::vector<Component>& components,
                                                      std::uint64_t unix_seconds) {
    const fs::path q = quarantine_dir(game, unix_seconds);
    std::vector<std::string> moved;

    for (const auto& path : old_copies_on_disk(game, components)) {
        quarantine_entry(game, q, moved, path);
        // The settings file beside a library goes with it: "x/a.dll" also tries "x/a.ini".
        size_t dot = path.rfind('.');
        if (dot != std::string::npos) quarantine_entry(game, q, moved, path.substr(0, dot) + ".ini");
    }

    // The patch pack's loader and read-me files, once the pack holds no library any more.
    auto pack_dir = find_child_icase(game, PATCH_PACK_DIR);
    std::optional<std::vector<fs::directory_entry>> pack_entries;
    if (pack_dir && is_dir(*pack_dir)) pack_entries = list_dir(*pack_dir);
    // This also runs when there is no pack folder, since the loader and read-me files lie in the
    // game folder itself and can outlive it.
    if (!(pack_entries && any_dll(*pack_entries))) {
        const std::string needle(PATCH_PACK_DIR);
        const std::string needle16 = utf16_units(needle);
        for (const char* name : {"winmm.dll", "README_EN.txt", "README_RU.txt"}) {
            auto file = find_child_icase(game, name);
            if (!file || !is_file(*file)) continue;
            auto data = read_file(*file);
            if (!data) continue;
            // Other software can use these file names too, so a file is moved only if its content
            // mentions the pack folder's name, either as plain bytes or in the form utf16_units
            // gives.
            if (data->find(needle) != std::string::npos || data->find(needle16) != std::string::npos)
                quarantine_entry(game, q, moved, file->filename().string());
        }
        if (pack_dir && is_dir(*pack_dir)) {
            // Listed afresh, because the moves above may have emptied the folder since the first
            // listing.
            auto left = list_dir(*pack_dir);
            std::error_code ec;
            if (left && left->empty()) fs::remove(*pack_dir, ec);
        }
    }

    // The hand-installed lobby-statistics folder, once it holds no library.
    auto stats_dir = find_child_icase(game, STATS_ADDON_DIR);
    if (stats_dir && is_dir(*stats_dir)) {
        auto entries = list_dir(*stats_dir);
        if (entries && !any_dll(*entries)) {
            for (const auto& e : *entries) {
                std::error_code ec;
                if (!e.is_regular_file(ec)) continue;
                quarantine_entry(game, q, moved,
                                 stats_dir->filename().string() + "/" + e.path().filename().string());
            }
            std::error_code ec;
            fs::remove(*stats_dir, ec); // fails, harmlessly, while something is left in it
        }
    }
    return moved;
}

std::vector<std::string> clear_dll_leftovers(const fs::path& game, const std::vector<Component>& components) {
    return clear_dll_leftovers_at(game, components, static_cast<std::uint64_t>(unix_seconds_now()));
}

// Puts aside renamed copies such as "a.dll.bak" in the library folder. A name qualifies if it
// belongs to a catalogue component, to a component with a state on disk, or to the retired
// library. Returns the paths that were moved.
std::vector<std::string> clear_dll_leftovers_at(const fs::path& game,
                                                const std::vector<Component>& components,
                                                std::uint64_t unix_seconds) {
    std::set<std::string> owned;
    for (const auto& c : components) {
        if (!c.inject.empty()) owned.insert(ascii_lower(c.inject));
    }
    owned.insert(ascii_lower(RETIRED_LIBRARY));
    for (const auto& id : list_component_states(game)) {
        StateLocation loc{game, "component-" + id + ".json"};
        const auto state = load_state_shared(loc);
        for (const auto& f : state->files) {
            std::string lower = ascii_lower(f.path);
            if (lower.ends_with(".dll")) owned.insert(after_last_slash(lower));
        }
    }
    const auto installed = installed_file_set(game);
    const std::string dll_dir_lower = ascii_lower(DLL_DIR_NAME);
    // A library that the main state lists in this folder is not an add-on's, so copies of it are
    // left alone.
    std::erase_if(owned,
                  [&](const std::string& name) { return installed.contains(dll_dir_lower + "/" + name); });

    std::vector<std::string> out;
    auto dll_dir = find_child_icase(game, DLL_DIR_NAME);
    if (!dll_dir) return out;
    auto entries = list_dir(*dll_dir);
    if (!entries) return out;
    const fs::path q = quarantine_dir(game, unix_seconds);
    for (const auto& e : *entries) {
        std::error_code ec;
        if (!e.is_regular_file(ec)) continue;
        std::string name = e.path().filename().string();
        std::string lower = ascii_lower(name);
        size_t at = lower.find(".dll.");
        if (at == std::string::npos) continue;
        // For "a.dll.bak" the match is at 1, so the first 5 characters, "a.dll", are looked up.
        // Something must follow the last dot: "a.dll." has 6 characters, which is not more than 1
        // + 5, and is skipped.
        if (!owned.contains(lower.substr(0, at + 4)) || lower.size() <= at + 5) continue;
        // A copy somebody made is put aside, not deleted.
        std::vector<std::string> moved;
        // The list is new for each file, so its being empty tells whether this very file was
        // moved.
        quarantine_entry(game, q, moved, dll_dir->filename().string() + "/" + name);
        if (!moved.empty()) out.push_back(std::string(DLL_DIR_NAME) + "/" + name);
    }
    return out;
}

// Takes a library out of the game's injection lists unless `keep`, which holds lower-case names,
// still needs it. Each list file rewritten this way gets its entry in the main state refreshed, as
// its content has changed. If the lists cannot be edited, no entry is refreshed.
void visit_mod_dll_entry(const std::set<std::string>& keep, const fs::path& game,
                         const StateLocation& main_state, std::string_view file_name) {
    if (keep.contains(ascii_lower(file_name))) return;
    auto changed = set_injected_file(game, file_name, false);
    if (!changed) return;
    for (const auto& name : *changed)
        refresh_state_entry(main_state, name);
}

// Uninstalls components that left traces in the game folder but are no longer in the catalogue.
// First it gathers what the main state and the catalogue's components own, so that shared files
// survive; then it handles each leftover id; last comes the retired library. Returns one line for
// each file deleted through a state, plus one for the retired library.
std::vector<std::string> retire_removed_components(const fs::path& game,
                                                   const std::vector<Component>& components) {
    std::set<std::string> catalogue_ids;
    std::set<std::string> owned_paths;
    std::set<std::string> injected;
    const StateLocation main_loc = main_state_location(game);
    const auto main_state = load_state_shared(main_loc);
    for (const auto& f : main_state->files)
        owned_paths.insert(ascii_lower(f.path));
    for (const auto& c : components) {
        catalogue_ids.insert(sanitize_name(c.id));
        const auto state = load_state_shared(component_state_location(game.string(), c.id));
        for (const auto& f : state->files)
            owned_paths.insert(ascii_lower(f.path));
        if (!c.inject.empty()) injected.insert(ascii_lower(c.inject));
    }

    // The add-ons with a state, and those whose only trace is an unfinished install (a journal).
    std::vector<std::string> retired = list_component_states(game);
    for (auto& id : list_component_journals(game))
        if (std::find(retired.begin(), retired.end(), id) == retired.end()) retired.push_back(std::move(id));

    std::vector<std::string> report;
    for (const auto& id : retired) {
        if (catalogue_ids.contains(id)) continue;
        StateLocation loc{game, "component-" + id + ".json"};
        const auto state = load_state_shared(loc);
        std::vector<std::string> deleted;
        // A listed file that stays (another state owns it, or it could not be deleted) keeps the
        // backup where it is. One already gone does not: a run killed before it finished left it so.
        bool kept = false;
        for (const auto& f : state->files) {
            if (owned_paths.contains(ascii_lower(f.path))) { // another installed state owns it
                kept = true;
                continue;
            }
            if (!is_safe_relative_path(f.path)) continue;
            fs::path p = join_relative_path(loc, f.path);
            std::error_code ec;
            // Whatever is still there afterwards, including a folder or a dangling link in the
            // file's place, counts as kept.
            if (is_file(p) && fs::remove(p, ec)) {
                deleted.push_back(f.path);
            } else if (fs::exists(fs::symlink_status(p, ec))) {
                kept = true;
            }
        }
        if (auto journal = load_sync_journal(loc)) (void)clear_unfinished_sync(loc, *journal);
        const std::optional<fs::path> backup = backup_path(game, id);
        // Copying the backup back could overwrite a file that another state owns, so one kept file
        // holds back the whole restore, and the backup folder then stays.
        const bool restore = !kept && backup && is_dir(*backup);
        if (restore) walk_relative_files(*backup, *backup, game);
        // The state goes once the originals are back, the backup folder after it.
        remove_state_file(loc);
        remove_sync_journal(loc);
        std::error_code ec;
        if (restore) fs::remove_all(*backup, ec);
        for (const auto& path : deleted) {
            std::string name = after_last_slash(path);
            // A deleted library must also leave the injection lists, unless a catalogue component
            // injects one of the same name.
            if (ascii_lower(name).ends_with(".dll")) visit_mod_dll_entry(injected, game, main_loc, name);
            report.push_back(id + ": " + path);
        }
    }

    // A catalogue that injects this library again makes it a current one, so neither the file nor
    // its list entry is touched.
    if (injected.contains(ascii_lower(RETIRED_LIBRARY))) return report;
    if (auto dll_dir = find_child_icase(game, DLL_DIR_NAME)) {
        if (auto lib = find_child_icase(*dll_dir, RETIRED_LIBRARY); lib && is_file(*lib)) {
            std::error_code ec;
            if (fs::remove(*lib, ec))
                report.push_back("retired: " + std::string(DLL_DIR_NAME) + "/" +
                                 std::string(RETIRED_LIBRARY));
        }
    }
    // Runs even when no file was found above, so a list entry that outlived its library is removed
    // too.
    visit_mod_dll_entry(injected, game, main_loc, RETIRED_LIBRARY);
    return report;
}

} // namespace vorna
