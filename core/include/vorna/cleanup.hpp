#pragma once
// Tidying the game folder outside the update cycle: the clean-up of stray add-on files, the lobby
// join request for the in-game room-join add-on, and the removal of the mod.
#include "vorna/clock.hpp"
#include "vorna/game_door.hpp"
#include "vorna/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// ---- clean-up -----------------------------------------------------------------------------------

// game/.vorna_cache/junk-<seconds>.
fs::path junk_folder(const fs::path& game_dir, std::int64_t unix_seconds);

// Lower-cased relative paths of files the mod or an active add-on installed: never moved.
using KeepSet = std::set<std::string>;
void add_to_keep_set(KeepSet& keep, const std::vector<std::string>& relative_paths);
// The keep set from the installed states: the mod's "state.json" and the "component-{}.json" of each
// add-on that is active (the caller decides which are).
KeepSet build_keep_set(const fs::path& game_dir, const std::vector<std::string>& active_component_ids);

// The relative paths clean-up looks at, in order: "tarsel-patches" and "Pikendrell" (folders),
// "winmm.dll" (file), then the stray libraries and backups in Vorna_DLLs.
std::vector<std::string> junk_candidates(const fs::path& game_dir);

// Moves game/<relative> to junk/<relative> unless it is missing or kept; never replaces anything
// there (a numbered sibling takes the name). Appends where it landed, relative to the junk folder
// ('/'-separated: <relative>, or the numbered sibling's path). Answers whether it moved; an entry it
// meant to move and could not goes to `not_moved` ("{relative}: {reason}"), when given.
bool collect_junk_entry(const fs::path& game_dir, const KeepSet& keep, const fs::path& junk_dir,
                        std::vector<std::string>& moved, std::string_view relative,
                        std::vector<std::string>* not_moved = nullptr);

// The library names of every "InjectedFiles=" line of Vorna.launchconfig whose file is missing from
// Vorna_DLLs, in line and list order (a name listed twice comes twice).
std::vector<std::string> missing_injected_libraries(const fs::path& game_dir);

struct JunkReport {
    fs::path backup;
    std::vector<std::string> moved;
    std::vector<std::string> uninjected;
    std::vector<std::string> not_moved; // what stays, and why ("{relative}: {reason}")
    nlohmann::json to_json() const;     // {"backup", "moved", "uninjected"}
};

// The clean-up after the caller's guards: moves the candidates into the dated junk folder (created
// only when something moves), then hands each missing library to `uninject`, which takes it out of
// the launch configurations.
JunkReport clean_junk(const fs::path& game_dir, const KeepSet& keep, std::int64_t unix_seconds,
                      const std::function<void(const std::string&)>& uninject);

// ---- lobby join request -------------------------------------------------------------------------

inline constexpr std::size_t JOIN_NAME_MAX_CHARS = 64;
inline constexpr std::string_view JOIN_REQUEST_FILE = "Fazzelik.txt"; // in Vorna_DLLs

// Control characters dropped (below 32 and 127 to 159), then cut after 64 code points.
std::string clean_join_name(std::string_view name);

// Writes Vorna_DLLs/Fazzelik.txt ("{id}\n{name}\n") after deleting the add-on's old answer
// Fazzelik_result.txt. Answers the cleaned name; "no Vorna_DLLs folder" or the system's text.
Result<std::string> write_join_request(const fs::path& game_dir, std::uint64_t room_id,
                                       std::string_view name);

// The community log line of a request.
std::string join_request_log_line(std::uint64_t room_id, std::string_view clean_name);

// ---- what killed writes left ---------------------------------------------------------------------

struct Component;

// The files the launcher writes in the game folder outside a sync, each through a temporary sibling:
// the launch configurations, the add-ons' option files (of every add-on of `components`), and
// Vorna_DLLs' Pikendrell.ini and join request. Deletes the temporaries that killed writes of them left
// (`sweep_temporaries_beside`): at once while this process holds the game folder, else once they
// are STALE_TEMP_AGE old. Answers how many went.
std::size_t sweep_written_file_temporaries(const fs::path& game_dir,
                                           const std::vector<Component>& components);

// ---- removal of the mod -------------------------------------------------------------------------

// The check before removal: the game's own executable is there.
Status check_game_folder(const fs::path& game_dir);

// Deletes the listed files of an installed state: only what the launcher placed there, i.e. the
// entry of the recorded name (whatever it is, unless a folder), or else a regular file whose name
// differs from it in letter case only and whose bytes are the recorded ones (`shas[i]`, 64 hex
// digits, for `relative_paths[i]`; none given: the recorded name only). A path is touched only when
// it passes the safe-path rule and stays inside the game folder (no folder on the way is a symbolic
// link). What could not be deleted goes to `not_removed` ("{path}: {reason}"). Answers the number of
// files deleted.
std::size_t remove_listed_files(const fs::path& game_dir, const std::vector<std::string>& relative_paths,
                                const std::vector<std::string>& shas = {},
                                std::vector<std::string>* not_removed = nullptr);

// Removes the mod's folders (MOD_FOLDERS) whole, but the records folder while `keep_records` (it
// holds backups of the game's files that are not back yet); answers the names removed, and tells
// what could not be removed in `not_removed` ("{path}: {reason}").
std::vector<std::string> remove_mod_folders(const fs::path& game_dir, bool keep_records = false,
                                            std::vector<std::string>* not_removed = nullptr);

// Deletes the mod's files at the top of the game folder ("vorna*" with the mod's endings, and a
// "winmm.dll" that belongs to the patch pack); answers their names, and tells what could not be
// deleted in `not_removed`.
std::vector<std::string> remove_mod_files(const fs::path& game_dir,
                                          std::vector<std::string>* not_removed = nullptr);

// One installed state: its file, the relative paths it lists and their recorded digests (in the same
// order; may be empty).
struct InstalledList {
    std::string component_id; // empty for the mod itself
    fs::path state_file;
    std::vector<std::string> paths;
    std::vector<std::string> shas;
};

// The list of an installed state file ("state.json" when `component_id` is empty).
InstalledList installed_list(const fs::path& game_dir, const std::string& component_id);

struct UninstallReport {
    std::size_t files = 0;
    std::vector<std::string> removed;
    // What stays, and why ("{path}: {reason}"): the launcher's files and folders it could not remove,
    // and the game's own files an add-on's backup could not give back.
    std::vector<std::string> not_removed;
    std::vector<std::string> not_restored;
    nlohmann::json to_json() const; // {"files", "not_removed", "not_restored", "removed"}
};

// The status line's text of what a removal could not do: "Vorna was removed except: {first five of
// not_removed}" and the not-restored text of the add-on backups (`not_restored_text`).
std::string uninstall_problems_text(const UninstallReport& report);

// Puts an add-on's backup back; answers what could not be put back ("{path}: {reason}"), and keeps
// the backup then.
using RestoreBackup = std::function<std::vector<std::string>(const std::string& id)>;

// The removal after the caller's guards and check_game_folder: each add-on's files (but those its
// backup puts back), then `restore_backup` of its id and, once everything of it is back, its state
// file; the mod's files and state file, the mod's folders and files. An add-on whose backup is not
// all back keeps its state and the records folder stays with its backup: the next removal (or
// switch-off) tries again.
UninstallReport uninstall_mod_files(const fs::path& game_dir, const std::vector<InstalledList>& components,
                                    const InstalledList& mod, const RestoreBackup& restore_backup);
// The same, reading the state files of the catalogue's add-ons (in catalogue order), then of every
// other add-on that left a state, a journal or a backup in the records folder, and of the mod.
UninstallReport uninstall_mod_files(const fs::path& game_dir, const std::vector<std::string>& component_ids,
                                    const RestoreBackup& restore_backup);

} // namespace vorna
