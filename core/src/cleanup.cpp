#include "vorna/cleanup.hpp"

#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/gamefs.hpp"
#include "vorna/ini_file.hpp"
#include "vorna/keys.hpp"
#include "vorna/launchconfig.hpp"
#include "vorna/placement.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/sync/sync.hpp"
#include "vorna/temporaries.hpp"
#include "vorna/text.hpp"
#include "vorna/update_worker.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorna {

// ---- clean-up -----------------------------------------------------------------------------------

fs::path junk_folder(const fs::path& game_dir, std::int64_t unix_seconds) {
    return game_dir / ".vorna_cache" / ("junk-" + std::to_string(unix_seconds));
}

void add_to_keep_set(KeepSet& keep, const std::vector<std::string>& relative_paths) {
    for (const auto& p : relative_paths)
        keep.insert(ascii_lower(p));
}

namespace {

StateLocation state_location(const fs::path& game_dir, const std::string& component_id) {
    return component_id.empty() ? main_state_location(game_dir)
                                : component_state_location(game_dir.string(), component_id);
}

std::vector<std::string> listed_paths(const StateLocation& location) {
    std::vector<std::string> out;
    const auto state = load_state_shared(location);
    out.reserve(state->files.size());
    for (const auto& f : state->files)
        out.push_back(f.path);
    return out;
}

} // namespace

KeepSet build_keep_set(const fs::path& game_dir, const std::vector<std::string>& active_component_ids) {
    KeepSet keep;
    add_to_keep_set(keep, listed_paths(main_state_location(game_dir)));
    for (const auto& id : active_component_ids)
        if (!id.empty()) add_to_keep_set(keep, listed_paths(state_location(game_dir, id)));
    return keep;
}

InstalledList installed_list(const fs::path& game_dir, const std::string& component_id) {
    StateLocation location = state_location(game_dir, component_id);
    InstalledList out{component_id, state_file_path(location), {}, {}};
    const auto state = load_state_shared(location);
    out.paths.reserve(state->files.size());
    out.shas.reserve(state->files.size());
    for (const auto& f : state->files) {
        out.paths.push_back(f.path);
        // An unverified entry's digest names no content: only its recorded name is the launcher's.
        out.shas.push_back(f.unverified ? std::string() : f.sha);
    }
    return out;
}

namespace {

bool is_dir(const std::optional<fs::path>& p) {
    std::error_code ec;
    return p && fs::is_directory(*p, ec);
}

bool is_file(const std::optional<fs::path>& p) {
    std::error_code ec;
    return p && fs::is_regular_file(*p, ec);
}

bool is_junk_library_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    return lower.ends_with(".dll") || lower.ends_with(".off") || lower.find(".bak") != std::string::npos ||
           lower.find(".dll.") != std::string::npos;
}

// A single file name that may be looked up in a folder.
bool is_plain_name(std::string_view name) {
    return is_safe_relative_path(name) && name.find('/') == std::string_view::npos;
}

} // namespace

std::vector<std::string> junk_candidates(const fs::path& game_dir) {
    std::vector<std::string> out;
    if (is_dir(find_child_icase(game_dir, "tarsel-patches"))) out.emplace_back("tarsel-patches");
    if (is_dir(find_child_icase(game_dir, "Pikendrell"))) out.emplace_back("Pikendrell");
    if (is_file(find_child_icase(game_dir, "winmm.dll"))) out.emplace_back("winmm.dll");
    auto dlls = find_child_icase(game_dir, "Vorna_DLLs");
    if (!is_dir(dlls)) return out;
    std::error_code ec;
    for (fs::directory_iterator it(*dlls, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code fec;
        if (it->is_regular_file(fec) && is_plain_name(name) && is_junk_library_name(name))
            out.push_back("Vorna_DLLs/" + name);
    }
    return out;
}

bool collect_junk_entry(const fs::path& game_dir, const KeepSet& keep, const fs::path& junk_dir,
                        std::vector<std::string>& moved, std::string_view relative,
                        std::vector<std::string>* not_moved) {
    if (!is_safe_relative_path(relative)) return false;
    // Reached from the game folder without passing a link; the entry itself is moved whatever it is.
    GameDoor door(game_dir);
    auto source = door.place(relative, NameMatch::ascii_case);
    if (!source || !entry_info(source->dir(), source->name)) return false;
    if (keep.contains(ascii_lower(relative))) return false;
    const auto stays = [&](const std::string& why) {
        if (not_moved) not_moved->push_back(std::string(relative) + ": " + why);
        return false;
    };
    // The backup folder lies in the game folder's cache: reached the same way, so a cache folder that
    // is a link carries nothing out of the game folder.
    const fs::path junk_relative = junk_dir.lexically_relative(game_dir);
    if (junk_relative.empty() || *junk_relative.begin() == "..")
        return stays("the junk folder is outside the game folder");
    auto target =
        door.place(junk_relative.generic_string() + "/" + std::string(relative), NameMatch::exact, true);
    if (!target) return stays(target.error());
    auto landed = move_noreplace_at(source->dir(), source->name, target->dir(), target->name, source->shown);
    if (!landed) return stays(bare_reason(landed.error(), source->shown));
    // A name already taken in the backup folder sends the entry to a numbered sibling: the report
    // names the place where the player will find it.
    const std::size_t slash = relative.rfind('/');
    moved.push_back(slash == std::string_view::npos ? *landed
                                                    : std::string(relative.substr(0, slash + 1)) + *landed);
    return true;
}

std::vector<std::string> missing_injected_libraries(const fs::path& game_dir) {
    std::vector<std::string> out;
    GameDoor door(game_dir);
    auto bytes = read_game_file(door, "Vorna.launchconfig", NameMatch::ascii_case, GAME_TEXT_FILE_MAX);
    if (!bytes || !utf8_valid(*bytes)) return out;
    auto dlls = find_child_icase(game_dir, "Vorna_DLLs");
    for (const auto& line : split_file_lines(*bytes)) {
        if (line.size() < 14 || !line.starts_with("InjectedFiles=")) continue;
        std::string_view rest = std::string_view(line).substr(14);
        size_t start = 0;
        while (start <= rest.size()) {
            size_t comma = rest.find(',', start);
            if (comma == std::string_view::npos) comma = rest.size();
            std::string_view name = trim_unicode_ws(rest.substr(start, comma - start));
            start = comma + 1;
            if (name.empty()) continue;
            // A name that is no plain file name cannot be a library there: it counts as missing.
            bool present = is_plain_name(name) && dlls && is_file(find_child_icase(*dlls, name));
            if (!present) out.emplace_back(name);
        }
    }
    return out;
}

nlohmann::json JunkReport::to_json() const {
    return nlohmann::json{{"backup", backup.string()}, {"moved", moved}, {"uninjected", uninjected}};
}

JunkReport clean_junk(const fs::path& game_dir, const KeepSet& keep, std::int64_t unix_seconds,
                      const std::function<void(const std::string&)>& uninject) {
    // The launcher's own leftovers first: temporaries of killed runs, files of an unfinished switch.
    (void)clear_unfinished_syncs(game_dir);
    JunkReport report;
    report.backup = junk_folder(game_dir, unix_seconds);
    for (const auto& candidate : junk_candidates(game_dir))
        collect_junk_entry(game_dir, keep, report.backup, report.moved, candidate, &report.not_moved);
    for (auto& name : missing_injected_libraries(game_dir)) {
        if (uninject) uninject(name);
        report.uninjected.push_back(std::move(name));
    }
    return report;
}

// ---- lobby join request -------------------------------------------------------------------------

std::string clean_join_name(std::string_view name) {
    std::string clean = utf8_sanitize(name);
    std::string kept;
    kept.reserve(clean.size());
    for (size_t i = 0; i < clean.size(); ++i) {
        auto c = static_cast<unsigned char>(clean[i]);
        if (c < 32 || c == 127) continue;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        kept.push_back(clean[i]);
    }
    return utf8_truncate(kept, JOIN_NAME_MAX_CHARS);
}

Result<std::string> write_join_request(const fs::path& game_dir, std::uint64_t room_id,
                                       std::string_view name) {
    // The request goes into the game folder's own library folder, never through a link.
    GameDoor door(game_dir);
    auto dlls = door.folder("Vorna_DLLs", NameMatch::ascii_case);
    if (!dlls) return fail("no Vorna_DLLs folder");
    (void)delete_game_file(door, "Vorna_DLLs/Fazzelik_result.txt", NameMatch::ascii_case);
    std::string clean = clean_join_name(name);
    auto dlls_place = door.place("Vorna_DLLs", NameMatch::ascii_case);
    if (!dlls_place) return fail("no Vorna_DLLs folder");
    const fs::path file = game_dir / dlls_place->name / JOIN_REQUEST_FILE;
    auto written = write_file_at((*dlls)->get(), std::string(JOIN_REQUEST_FILE), file.native(),
                                 std::to_string(room_id) + "\n" + clean + "\n", content_file_mode());
    if (!written) return fail(bare_reason(written.error(), file.native()));
    return clean;
}

std::string join_request_log_line(std::uint64_t room_id, std::string_view clean_name) {
    return "rooms: join request for room " + std::to_string(room_id) + " (" + std::string(clean_name) + ")";
}

// ---- what killed writes left ---------------------------------------------------------------------

std::size_t sweep_written_file_temporaries(const fs::path& game_dir,
                                           const std::vector<Component>& components) {
    GameDoor door(game_dir);
    std::vector<std::string> files;
    if (auto root = door.folder("", NameMatch::exact))
        for (FolderEntry& e : list_folder_at((*root)->get()))
            if (is_launchconfig_name(e.name)) files.push_back(std::move(e.name));
    for (const Component& component : components)
        for (const auto* options : {&component.options, &component.settings})
            for (const auto& option : *options)
                if (auto rel = checked_ini_path(option.ini)) files.push_back(std::move(*rel));
    files.push_back(std::string(DLL_DIR_NAME) + "/" + std::string(PIKENDRELL_INI));
    files.push_back(std::string(DLL_DIR_NAME) + "/" + std::string(JOIN_REQUEST_FILE));
    const auto min_age = held_game_folder(game_dir) ? std::chrono::seconds(0) : STALE_TEMP_AGE;
    return sweep_temporaries_beside(door, files, min_age);
}

// ---- removal of the mod -------------------------------------------------------------------------

Status check_game_folder(const fs::path& game_dir) {
    if (!is_file(find_child_icase(game_dir, "DOW2.exe"))) return fail("this is not the game folder");
    return {};
}

namespace {

// An error text about a file of the game folder, with the path relative to the game folder.
std::string told(const GameDoor& door, const std::string& error) {
    const std::string prefix = door.shown("") + "/";
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

// Each text once, in the order first told.
void drop_repeats(std::vector<std::string>& texts) {
    std::set<std::string> seen;
    std::erase_if(texts, [&](const std::string& t) { return !seen.insert(t).second; });
}

} // namespace

std::size_t remove_listed_files(const fs::path& game_dir, const std::vector<std::string>& relative_paths,
                                const std::vector<std::string>& shas, std::vector<std::string>* not_removed) {
    std::size_t count = 0;
    GameDoor door(game_dir);
    auto tell = [&](std::string text) {
        if (not_removed) not_removed->push_back(std::move(text));
    };
    // Deletes the i-th file; answers whether the recorded name is free now (deleted, or gone before).
    auto remove_one = [&](std::size_t i) {
        const std::string& rel = relative_paths[i];
        // Reached without passing a link; the entry itself goes, whatever it is, unless a folder.
        auto at = door.place(rel, NameMatch::exact);
        std::optional<struct stat> st;
        if (at) st = entry_info(at->dir(), at->name);
        if (!st) {
            // The recorded name is gone. A name that differs in letter case only is the launcher's
            // copy only when it holds the recorded bytes: the player's "DATA/mine.txt" is never the
            // mod's "data/mine.txt".
            Digest recorded{};
            if (i >= shas.size() || !is_lower_hex(shas[i]) || !parse_hex_digest(shas[i], recorded))
                return true;
            at = door.place(rel, NameMatch::ascii_case);
            if (!at || !regular_file_at(at->dir(), at->name)) return true;
            const auto hashed = hash_at(at->dir(), at->name, at->shown);
            if (!hashed || hashed->digest != recorded) return true;
            st = entry_info(at->dir(), at->name);
            if (!st) return true;
        }
        if (S_ISDIR(st->st_mode)) return false;
        if (::unlinkat(at->dir(), at->name.c_str(), 0) != 0) {
            tell(rel + ": " + system_error_text(errno));
            return false;
        }
        ++count;
        return true;
    };
    for (std::size_t i = 0; i < relative_paths.size(); ++i) {
        if (!is_safe_relative_path(relative_paths[i])) continue;
        // The folders the file leaves empty (now, or by an earlier removal cut short) go with it: they
        // held the launcher's files.
        if (remove_one(i)) (void)remove_emptied_folders(door, relative_paths[i]);
    }
    return count;
}

std::vector<std::string> remove_mod_folders(const fs::path& game_dir, bool keep_records,
                                            std::vector<std::string>* not_removed) {
    std::vector<std::string> removed;
    GameDoor door(game_dir);
    auto game = door.folder("", NameMatch::exact);
    if (!game) return removed;
    for (auto name : MOD_FOLDERS) {
        if (keep_records && name == STATE_DIR_NAME) {
            if (not_removed)
                not_removed->push_back(std::string(name) +
                                       ": kept, it holds the backups of the game's files that are not back");
            continue;
        }
        auto found = find_name_icase_at((*game)->get(), name);
        // A link in a folder's place is not entered, nor is any link inside.
        if (!found || !folder_at((*game)->get(), *found)) continue;
        if (auto gone = remove_tree_at((*game)->get(), *found, door.shown(*found)); gone) {
            removed.emplace_back(name);
        } else if (not_removed) {
            not_removed->push_back(told(door, gone.error()));
        }
    }
    return removed;
}

namespace {

bool is_mod_file_name(std::string_view lower) {
    if (!lower.starts_with("vorna")) return false;
    if (lower.find(".launchconfig") != std::string_view::npos) return true;
    for (std::string_view ending :
         {".exe", ".module", ".config", ".lua", ".shells", ".cullsphere", ".bmp", ".ico"})
        if (lower.ends_with(ending)) return true;
    return false;
}

} // namespace

std::vector<std::string> remove_mod_files(const fs::path& game_dir, std::vector<std::string>* not_removed) {
    std::vector<std::string> removed;
    GameDoor door(game_dir);
    auto game = door.folder("", NameMatch::exact);
    if (!game) return removed;
    const int dir = (*game)->get();
    for (FolderEntry& e : list_folder_at(dir)) {
        std::string& name = e.name;
        if (utf8_length(name) < 5) continue;
        std::string lower = ascii_lower(name);
        if (!regular_file_at(dir, name)) continue;
        bool candidate = is_mod_file_name(lower);
        if (!candidate && lower == "winmm.dll") {
            // Read without blocking and capped: a loader is far smaller than the cap.
            auto bytes = read_regular_at(dir, name, door.shown(name), LOADER_FILE_MAX);
            candidate = bytes && bytes->find("tarsel-patches") != std::string::npos;
        }
        if (!candidate) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
            removed.push_back(std::move(name));
        } else if (not_removed) {
            not_removed->push_back(name + ": " + system_error_text(errno));
        }
    }
    return removed;
}

namespace {

// The mod's folders (MOD_FOLDERS) that are folders of the game folder now, in that order.
std::vector<std::string_view> mod_folders_present(const fs::path& game_dir) {
    std::vector<std::string_view> out;
    GameDoor door(game_dir);
    auto game = door.folder("", NameMatch::exact);
    if (!game) return out;
    for (std::string_view name : MOD_FOLDERS) {
        auto found = find_name_icase_at((*game)->get(), name);
        if (found && folder_at((*game)->get(), *found)) out.push_back(name);
    }
    return out;
}

} // namespace

nlohmann::json UninstallReport::to_json() const {
    return nlohmann::json{
        {"files", files}, {"not_removed", not_removed}, {"not_restored", not_restored}, {"removed", removed}};
}

std::string uninstall_problems_text(const UninstallReport& report) {
    constexpr std::size_t NAMED = 5;
    std::string out;
    if (!report.not_removed.empty())
        out = "Vorna was removed except: " + joined_first(report.not_removed, NAMED);
    if (!report.not_restored.empty()) {
        if (!out.empty()) out += ". ";
        out += not_restored_text(report.not_restored);
    }
    return out;
}

namespace {

// `present`: the mod's folders there before the removal began. One that the removal of its files left
// empty went with them, and is told as removed like the others.
UninstallReport uninstall_files(const fs::path& game_dir, const std::vector<InstalledList>& components,
                                const InstalledList& mod, const RestoreBackup& restore_backup,
                                const std::vector<std::string_view>& present) {
    UninstallReport report;
    bool backups_left = false;
    for (const auto& component : components) {
        // A file the backup puts back is replaced by its original, never left missing first.
        std::set<std::string> put_back;
        if (auto backup = backup_path(game_dir, component.component_id))
            for (const std::string& rel : relative_files_below(*backup, game_dir))
                put_back.insert(ascii_lower(rel));
        InstalledList own;
        for (std::size_t i = 0; i < component.paths.size(); ++i) {
            if (put_back.contains(ascii_lower(component.paths[i]))) continue;
            own.paths.push_back(component.paths[i]);
            own.shas.push_back(i < component.shas.size() ? component.shas[i] : std::string());
        }
        report.files += remove_listed_files(game_dir, own.paths, own.shas, &report.not_removed);
        std::vector<std::string> failed;
        if (restore_backup) failed = restore_backup(component.component_id);
        if (!failed.empty()) {
            // The add-on's record and backup stay until every original is back.
            backups_left = true;
            report.not_restored.insert(report.not_restored.end(), failed.begin(), failed.end());
            continue;
        }
        remove_state_file(state_location(game_dir, component.component_id));
    }
    report.files += remove_listed_files(game_dir, mod.paths, mod.shas, &report.not_removed);
    remove_state_file(main_state_location(game_dir));
    const std::vector<std::string> folders = remove_mod_folders(game_dir, backups_left, &report.not_removed);
    const std::vector<std::string_view> left = mod_folders_present(game_dir);
    for (std::string_view name : present)
        if (std::find(folders.begin(), folders.end(), name) != folders.end() ||
            std::find(left.begin(), left.end(), name) == left.end())
            report.removed.emplace_back(name);
    for (auto& name : remove_mod_files(game_dir, &report.not_removed))
        report.removed.push_back(std::move(name));
    drop_repeats(report.not_removed);
    return report;
}

} // namespace

UninstallReport uninstall_mod_files(const fs::path& game_dir, const std::vector<InstalledList>& components,
                                    const InstalledList& mod, const RestoreBackup& restore_backup) {
    return uninstall_files(game_dir, components, mod, restore_backup, mod_folders_present(game_dir));
}

UninstallReport uninstall_mod_files(const fs::path& game_dir, const std::vector<std::string>& component_ids,
                                    const RestoreBackup& restore_backup) {
    const std::vector<std::string_view> present = mod_folders_present(game_dir);
    // The catalogue's add-ons, then every other one that left something in the records folder: its
    // backup holds the game's own files, which go back before that folder goes.
    std::vector<std::string> ids;
    std::set<std::string> seen;
    auto visit = [&](const std::string& id) {
        if (!id.empty() && !sanitize_name(id).empty() && seen.insert(sanitize_name(id)).second)
            ids.push_back(id);
    };
    for (const auto& id : component_ids)
        visit(id);
    for (const auto& id : list_component_states(game_dir))
        visit(id);
    for (const auto& id : list_component_journals(game_dir))
        visit(id);
    for (const auto& id : backup_ids(game_dir))
        visit(id);
    std::vector<InstalledList> components;
    for (const auto& id : ids)
        components.push_back(installed_list(game_dir, id));
    // What unfinished syncs placed (while every state still tells what is listed): their journals go
    // with the records folder.
    std::vector<std::string> owners = ids;
    owners.emplace_back(); // the mod
    std::size_t placed = 0;
    std::vector<std::string> left_placed;
    for (const auto& id : owners) {
        const StateLocation location = state_location(game_dir, id);
        if (auto journal = load_sync_journal(location)) {
            placed += static_cast<std::size_t>(
                clear_unfinished_sync(location, *journal, {}, nullptr, nullptr, &left_placed));
            remove_sync_journal(location);
        }
    }
    UninstallReport report =
        uninstall_files(game_dir, components, installed_list(game_dir, ""), restore_backup, present);
    report.files += placed;
    report.not_removed.insert(report.not_removed.end(), left_placed.begin(), left_placed.end());
    drop_repeats(report.not_removed);
    return report;
}

} // namespace vorna
