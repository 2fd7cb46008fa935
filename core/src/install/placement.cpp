#include "vorna/placement.hpp"

#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/launchconfig.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/sync/sync.hpp"
#include "vorna/temporaries.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace vorna {

namespace {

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
    return is_safe_relative_path(name) && name.find('/') == std::string_view::npos;
}

bool contains_icase(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& s : list) {
        if (iequals_ascii(s, item)) return true;
    }
    return false;
}

fs::path quarantine_dir(const fs::path& game, std::uint64_t secs) {
    return game / std::string(CACHE_DIR_NAME) / ("old-addons-" + std::to_string(secs));
}

bool any_dll_in(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (ascii_lower(it->path().filename().string()).ends_with(".dll")) return true;
    }
    return false;
}

bool any_dll(const std::vector<FolderEntry>& entries) {
    for (const auto& e : entries) {
        if (ascii_lower(e.name).ends_with(".dll")) return true;
    }
    return false;
}

std::string after_last_slash(std::string_view path) {
    size_t cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

} // namespace

std::optional<fs::path> backup_path(const fs::path& game, std::string_view id) {
    std::string safe = sanitize_name(id);
    if (safe.empty()) return std::nullopt;
    return game / std::string(STATE_DIR_NAME) / "backup" / safe;
}

namespace {

// Whether the add-on's backup folder is there, reached as the restore reaches it (through the held
// game folder while a job holds it, never through a link).
bool backup_present(const fs::path& game, std::string_view id) {
    const std::string safe = sanitize_name(id);
    if (safe.empty()) return false;
    GameDoor door(game);
    return door.folder(std::string(STATE_DIR_NAME) + "/backup/" + safe, NameMatch::exact).has_value();
}

// Removes an add-on's backup folder, entering no link on the way or inside.
void remove_backup(const fs::path& game, std::string_view id) {
    GameDoor door(game);
    auto at = door.place(std::string(STATE_DIR_NAME) + "/backup/" + sanitize_name(id), NameMatch::exact);
    if (at) (void)remove_tree_at(at->dir(), at->name);
}

} // namespace

std::vector<std::string> backup_ids(const fs::path& game) {
    std::vector<std::string> out;
    GameDoor door(game);
    auto folder = door.folder(std::string(STATE_DIR_NAME) + "/backup", NameMatch::exact);
    if (!folder) return out;
    for (FolderEntry& e : list_folder_at((*folder)->get()))
        if (folder_at((*folder)->get(), e.name) && !sanitize_name(e.name).empty())
            out.push_back(std::move(e.name));
    return out;
}

Status back_up_originals(const fs::path& game, std::string_view id,
                         const std::vector<std::string>& manifest_paths) {
    auto backup = backup_path(game, id);
    if (!backup) return {};
    // Only the game folder's own files are copied, never what a link there points to.
    GameDoor door(game);
    const std::string into = backup->lexically_relative(game).generic_string();
    // The copies of this call are taken back when one fails: the whole folder when this call made it.
    const auto folder_place = door.place(into, NameMatch::exact);
    const bool fresh = !folder_place || !entry_info(folder_place->dir(), folder_place->name);
    std::vector<DoorPlace> made;
    auto give_up = [&](std::string_view rel, std::string reason) -> Status {
        for (const DoorPlace& copy : made)
            (void)delete_regular_at(copy.dir(), copy.name);
        if (fresh)
            if (auto folder = door.place(into, NameMatch::exact))
                (void)remove_tree_at(folder->dir(), folder->name);
        return fail("could not back up " + std::string(rel) + ": " + reason);
    };
    // A copy that a killed run left half-made under its temporary name goes before the copy is made again.
    std::vector<std::string> copies;
    for (const auto& rel : manifest_paths)
        if (is_safe_relative_path(rel)) copies.push_back(into + "/" + rel);
    (void)sweep_temporaries_beside(door, copies,
                                   held_game_folder(game) ? std::chrono::seconds(0) : STALE_TEMP_AGE);
    for (const auto& rel : manifest_paths) {
        if (!is_safe_relative_path(rel)) continue;
        auto source = door.place(rel, NameMatch::ascii_case);
        if (!source) {
            // A missing folder holds no original; one that cannot be passed may hold one.
            if (door.last_error() == ENOENT) continue;
            return give_up(rel, source.error());
        }
        // A link, a folder or a special file there is no original of the game's to keep.
        if (!regular_file_at(source->dir(), source->name)) continue;
        auto target = door.place(into + "/" + rel, NameMatch::exact, true);
        if (!target) return give_up(rel, target.error());
        if (entry_info(target->dir(), target->name)) continue; // a backup copy is never overwritten
        if (auto copied =
                copy_regular_at(source->dir(), source->name, target->dir(), target->name, target->shown);
            !copied) {
            const std::string shown = target->shown + ": ";
            const std::string& e = copied.error();
            return give_up(rel, e.starts_with(shown) ? e.substr(shown.size()) : e);
        }
        made.push_back(std::move(*target));
    }
    return {};
}

std::string not_restored_text(const std::vector<std::string>& failures) {
    return "the game's own files could not be put back: " + joined_first(failures, 5);
}

std::vector<std::string> restore_backup(const fs::path& game, std::string_view id) {
    auto backup = backup_path(game, id);
    if (!backup || !backup_present(game, id)) return {};
    std::vector<std::string> failures = walk_relative_files(*backup, *backup, game);
    // The backup is the only copy of what could not be put back.
    if (failures.empty()) remove_backup(game, id);
    return failures;
}

TakeOut take_out_component(const fs::path& game, std::string_view id) {
    const StateLocation location = component_state_location(game.string(), id);
    const std::optional<fs::path> backup = backup_path(game, id);
    const bool has_backup = backup && backup_present(game, id);
    const auto records = records_folder(location, false);
    const bool has_state = records && entry_info((*records)->get(), location.file_name).has_value();
    const std::optional<SyncJournal> journal = load_sync_journal(location);
    TakeOut out;
    if (!has_state && !journal && !has_backup) return out;
    // A file the backup puts back is replaced by its original, not deleted first: should the copy
    // fail, the game keeps a file there.
    std::set<std::string> restored;
    if (has_backup)
        for (const std::string& rel : relative_files_below(*backup, game))
            restored.insert(ascii_lower(rel));
    const auto put_back = [&](std::string_view path) { return restored.contains(ascii_lower(path)); };
    out.removed = remove_state_files(location, put_back, &out.not_removed);
    std::vector<std::string> left_placed;
    if (journal)
        out.removed += clear_unfinished_sync(location, *journal, put_back, nullptr, nullptr, &left_placed);
    out.not_removed.insert(out.not_removed.end(), left_placed.begin(), left_placed.end());
    if (has_backup) out.not_restored = walk_relative_files(*backup, *backup, game);
    // The journal tells the next run of the placed files that stayed.
    if (left_placed.empty()) remove_sync_journal(location);
    // Only now: until here the state tells the next run what is still to be undone, and it stays
    // while a file of the backup is not back, or a file of the add-on is still there.
    if (!out.not_restored.empty() || !out.not_removed.empty()) return out;
    remove_state_file(location);
    if (has_backup) remove_backup(game, id);
    return out;
}

std::set<std::string> originals_returning(const fs::path& game, std::string_view id,
                                          const std::vector<std::string>& manifest_paths,
                                          const std::set<std::string>& covered) {
    std::set<std::string> out;
    const std::optional<fs::path> backup = backup_path(game, id);
    if (!backup || !backup_present(game, id)) return out;
    std::set<std::string> shipped;
    for (const std::string& path : manifest_paths)
        shipped.insert(ascii_lower(path));
    for (const std::string& rel : relative_files_below(*backup, game)) {
        std::string lower = ascii_lower(rel);
        if (!shipped.contains(lower) && !covered.contains(lower)) out.insert(std::move(lower));
    }
    return out;
}

std::vector<std::string> restore_returning(const fs::path& game, std::string_view id,
                                           const std::set<std::string>& paths) {
    const std::optional<fs::path> backup = backup_path(game, id);
    if (paths.empty() || !backup || !backup_present(game, id)) return {};
    const auto returning = [&](std::string_view rel) { return paths.contains(ascii_lower(rel)); };
    // What the add-on left there is kept in the cache: a switch back to its version fetches nothing.
    GameDoor door(game);
    for (const std::string& rel : relative_files_below(*backup, game)) {
        if (!returning(rel)) continue;
        if (auto at = door.place(rel, NameMatch::ascii_case); at && regular_file_at(at->dir(), at->name))
            (void)store_in_cache_at(game, at->dir(), at->name, at->shown, std::nullopt, false);
    }
    // Each original replaces the add-on's copy in one step: the game never lacks the file.
    std::vector<std::string> failures = walk_relative_files(*backup, *backup, game, returning);
    std::set<std::string> failed;
    for (const std::string& f : failures)
        failed.insert(ascii_lower(f.substr(0, f.find(": "))));
    const std::string into = backup->lexically_relative(game).generic_string();
    for (const std::string& rel : relative_files_below(*backup, game))
        if (returning(rel) && !failed.contains(ascii_lower(rel)))
            (void)delete_game_file(door, into + "/" + rel, NameMatch::exact);
    if (failures.empty() && relative_files_below(*backup, game).empty()) remove_backup(game, id);
    return failures;
}

std::vector<std::string> paths_to_back_up(const fs::path& game, std::string_view id,
                                          const std::vector<std::string>& manifest_paths) {
    const StateLocation location = component_state_location(game.string(), id);
    const std::optional<SyncJournal> journal = load_sync_journal(location);
    std::set<std::string> placed;
    if (journal)
        for (const JournalFile& f : journal->files)
            placed.insert(ascii_lower(f.path));
    const auto state = load_state_shared(location);
    for (const StateFile& f : state->files)
        placed.insert(ascii_lower(f.path));
    std::vector<std::string> out;
    for (const std::string& path : manifest_paths)
        if (!placed.contains(ascii_lower(path))) out.push_back(path);
    return out;
}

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

bool component_active(const fs::path& game, const Component& component,
                      const std::map<std::string, bool>& switches) {
    auto it = switches.find(component.id);
    bool on = it != switches.end() ? it->second : component.default_;
    return on && conflicting_copies_on_disk(game, component).empty();
}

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

std::set<std::string> installed_file_set(const fs::path& game) {
    std::set<std::string> out;
    const auto state = load_state_shared(main_state_location(game));
    for (const auto& f : state->files)
        out.insert(ascii_lower(f.path));
    return out;
}

std::vector<std::string> quarantine_foreign_addons(const fs::path& game,
                                                   const std::vector<Component>& components,
                                                   std::vector<std::string>* not_moved) {
    return quarantine_foreign_addons_at(game, components, static_cast<std::uint64_t>(unix_seconds_now()),
                                        not_moved);
}

std::vector<std::string> quarantine_foreign_addons_at(const fs::path& game,
                                                      const std::vector<Component>& components,
                                                      std::uint64_t unix_seconds,
                                                      std::vector<std::string>* not_moved) {
    const fs::path q = quarantine_dir(game, unix_seconds);
    std::vector<std::string> moved;

    for (const auto& path : old_copies_on_disk(game, components)) {
        quarantine_entry(game, q, moved, path, not_moved);
        size_t dot = path.rfind('.');
        if (dot != std::string::npos)
            quarantine_entry(game, q, moved, path.substr(0, dot) + ".ini", not_moved);
    }

    // The patch pack's loader and read-me files, once the pack holds no library any more. Folders
    // are looked into only where they are the game folder's own, never through a link.
    GameDoor door(game);
    // Whether the pack still holds a library only decides: a link there is looked through.
    auto pack_path = find_child_icase(game, PATCH_PACK_DIR);
    if (!(pack_path && is_dir(*pack_path) && any_dll_in(*pack_path))) {
        auto pack_dir = door.folder(PATCH_PACK_DIR, NameMatch::ascii_case);
        const std::string needle(PATCH_PACK_DIR);
        const std::string needle16 = utf16_units(needle);
        for (const char* name : {"winmm.dll", "README_EN.txt", "README_RU.txt"}) {
            auto file = door.place(name, NameMatch::ascii_case);
            if (!file || !regular_file_at(file->dir(), file->name)) continue;
            auto data = read_regular_at(file->dir(), file->name, file->shown, LOADER_FILE_MAX);
            if (!data) continue;
            if (data->find(needle) != std::string::npos || data->find(needle16) != std::string::npos)
                quarantine_entry(game, q, moved, file->name, not_moved);
        }
        if (pack_dir && list_folder_at((*pack_dir)->get()).empty()) {
            if (auto pack = door.place(PATCH_PACK_DIR, NameMatch::ascii_case))
                (void)::unlinkat(pack->dir(), pack->name.c_str(), AT_REMOVEDIR);
        }
    }

    // The hand-installed lobby-statistics folder, once it holds no library.
    auto stats_dir = door.folder(STATS_ADDON_DIR, NameMatch::ascii_case);
    auto stats_place = door.place(STATS_ADDON_DIR, NameMatch::ascii_case);
    if (stats_dir && stats_place) {
        const int dir = (*stats_dir)->get();
        auto entries = list_folder_at(dir);
        if (!any_dll(entries)) {
            for (const auto& e : entries) {
                if (!regular_file_at(dir, e.name)) continue;
                quarantine_entry(game, q, moved, stats_place->name + "/" + e.name, not_moved);
            }
            // fails, harmlessly, while something is left in it
            (void)::unlinkat(stats_place->dir(), stats_place->name.c_str(), AT_REMOVEDIR);
        }
    }
    return moved;
}

std::vector<std::string> clear_dll_leftovers(const fs::path& game, const std::vector<Component>& components,
                                             std::vector<std::string>* not_moved) {
    return clear_dll_leftovers_at(game, components, static_cast<std::uint64_t>(unix_seconds_now()),
                                  not_moved);
}

std::vector<std::string> clear_dll_leftovers_at(const fs::path& game,
                                                const std::vector<Component>& components,
                                                std::uint64_t unix_seconds,
                                                std::vector<std::string>* not_moved) {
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
    std::erase_if(owned,
                  [&](const std::string& name) { return installed.contains(dll_dir_lower + "/" + name); });

    std::vector<std::string> out;
    // The library folder is listed only where it is one of the game folder's own, not through a link.
    GameDoor door(game);
    auto dll_place = door.place(DLL_DIR_NAME, NameMatch::ascii_case);
    if (!dll_place) return out;
    auto dll_dir = door.folder(DLL_DIR_NAME, NameMatch::ascii_case);
    if (!dll_dir) return out;
    const fs::path q = quarantine_dir(game, unix_seconds);
    for (const FolderEntry& e : list_folder_at((*dll_dir)->get())) {
        if (!regular_file_at((*dll_dir)->get(), e.name)) continue;
        const std::string& name = e.name;
        std::string lower = ascii_lower(name);
        size_t at = lower.find(".dll.");
        if (at == std::string::npos) continue;
        if (!owned.contains(lower.substr(0, at + 4)) || lower.size() <= at + 5) continue;
        // A copy somebody made is put aside, not deleted.
        std::vector<std::string> moved;
        quarantine_entry(game, q, moved, dll_place->name + "/" + name, not_moved);
        if (!moved.empty()) out.push_back(std::string(DLL_DIR_NAME) + "/" + name);
    }
    return out;
}

std::optional<std::string> visit_mod_dll_entry(const std::set<std::string>& keep, const fs::path& game,
                                               const StateLocation& main_state, std::string_view file_name) {
    if (keep.contains(ascii_lower(file_name))) return std::nullopt;
    auto changed = set_injected_file(game, file_name, false);
    if (!changed) return changed.error();
    for (const auto& name : *changed)
        refresh_state_entry(main_state, name);
    return std::nullopt;
}

std::vector<std::string> retire_removed_components(const fs::path& game,
                                                   const std::vector<Component>& components,
                                                   std::vector<std::string>* not_restored,
                                                   std::vector<std::string>* unwritten) {
    // A launch configuration that still lists a retired library is told once.
    auto tell = [&](std::optional<std::string> problem) {
        if (problem && unwritten &&
            std::find(unwritten->begin(), unwritten->end(), *problem) == unwritten->end())
            unwritten->push_back(std::move(*problem));
    };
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
    GameDoor door(game);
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
            // What lies behind a link is not the game's: left alone, and it keeps the backup.
            std::string why;
            const FileRemoval removal = delete_game_file(door, f.path, NameMatch::exact, &why);
            if (removal == FileRemoval::deleted) {
                deleted.push_back(f.path);
            } else if (removal == FileRemoval::left) {
                kept = true;
                tell(not_removed_text({f.path + ": " + why}));
            }
            if (removal != FileRemoval::left) (void)remove_emptied_folders(door, f.path);
        }
        // What its unfinished sync placed goes too; a file that stays keeps the journal for the next run.
        std::vector<std::string> left_placed;
        if (auto journal = load_sync_journal(loc))
            (void)clear_unfinished_sync(loc, *journal, {}, nullptr, nullptr, &left_placed);
        if (!left_placed.empty()) {
            kept = true;
            tell(not_removed_text(left_placed));
        }
        const std::optional<fs::path> backup = backup_path(game, id);
        const bool restore = !kept && backup && backup_present(game, id);
        std::vector<std::string> failed;
        if (restore) failed = walk_relative_files(*backup, *backup, game);
        door.forget();
        if (left_placed.empty()) remove_sync_journal(loc);
        // The state goes once the originals are back, the backup folder after it; while one is not
        // back both stay, and the next run tries again.
        if (failed.empty()) {
            remove_state_file(loc);
            if (restore) remove_backup(game, id);
        } else if (not_restored) {
            not_restored->insert(not_restored->end(), failed.begin(), failed.end());
        }
        for (const auto& path : deleted) {
            std::string name = after_last_slash(path);
            if (ascii_lower(name).ends_with(".dll"))
                tell(visit_mod_dll_entry(injected, game, main_loc, name));
            report.push_back(id + ": " + path);
        }
    }

    if (injected.contains(ascii_lower(RETIRED_LIBRARY))) return report;
    const std::string retired_library = std::string(DLL_DIR_NAME) + "/" + std::string(RETIRED_LIBRARY);
    std::string why;
    const FileRemoval retired_removal = delete_game_file(door, retired_library, NameMatch::ascii_case, &why);
    if (retired_removal == FileRemoval::deleted) report.push_back("retired: " + retired_library);
    if (retired_removal == FileRemoval::left) tell(not_removed_text({retired_library + ": " + why}));
    tell(visit_mod_dll_entry(injected, game, main_loc, RETIRED_LIBRARY));
    return report;
}

} // namespace vorna
