#pragma once
// Add-on placement in the game folder: backups of the game files an add-on replaces, when an
// add-on counts as active, hand-installed copies and putting them aside, leftover library copies,
// and retiring add-ons that the catalogue no longer offers. The tidying ones do not fail: a
// file-system error skips that item, and only what was done is listed. The game's own files are
// kept whatever fails: a file that cannot be backed up is not replaced (the add-on is not
// installed), and a backup goes only once every file of it is back; what could not be put back is
// told, with its backup and the add-on's record kept for the next attempt.
#include "vorna/clock.hpp"
#include "vorna/result.hpp"
#include "vorna/sync/cache.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

struct Component;

inline constexpr std::string_view DLL_DIR_NAME = "Vorna_DLLs";
inline constexpr std::string_view RETIRED_LIBRARY = "Trandelmoquist.dll";
inline constexpr std::string_view PATCH_PACK_DIR = "tarsel-patches";
inline constexpr std::string_view STATS_ADDON_DIR = "Pikendrell";

// The add-on's backup folder: .vorna_launcher/backup/<sanitised id>; none for an id that keeps no
// character (it would name the backup root itself).
std::optional<fs::path> backup_path(const fs::path& game, std::string_view id);

// The names of the add-on backup folders there are (sanitised ids), reached without passing a link.
std::vector<std::string> backup_ids(const fs::path& game);

// Before an add-on's install: copies each game file that the add-on's files will replace into its
// backup folder, never overwriting a copy already there. Paths that are not safe relative paths are
// skipped. A regular file there that cannot be copied (or reached) fails the whole, naming it
// ("could not back up {path}: {reason}"), and the copies this call made go again: the caller then
// places nothing of the add-on.
Status back_up_originals(const fs::path& game, std::string_view id,
                         const std::vector<std::string>& manifest_paths);

// Copies the backup back over the game folder and, once every file of it is back, deletes the
// backup folder. Answers what could not be put back ("{path}: {reason}"); the backup then stays.
std::vector<std::string> restore_backup(const fs::path& game, std::string_view id);

// The text of a failure to put the game's own files back from add-on backups: the first five
// "{path}: {reason}" entries, and how many more there are.
std::string not_restored_text(const std::vector<std::string>& failures);

// What taking an add-on out did: the files deleted, the add-on's files that could not be deleted and
// the game's files that could not be put back (each "{path}: {reason}").
struct TakeOut {
    std::uint64_t removed = 0;
    std::vector<std::string> not_removed;
    std::vector<std::string> not_restored;
};

// Takes a switched-off add-on out of the game folder: deletes the files its installed state lists
// (but those its backup puts back: they are replaced, never left missing) and those that an
// unfinished sync of it placed, copies its backup back, deletes its state and journal, and last its
// backup folder. The state goes only once the originals are back: a kill at any moment leaves enough
// behind for the next run to finish the job (a partly restored backup is restored again; one partly
// deleted holds only originals that are back already), and so does a restore that failed, which keeps
// the state and the backup, or a file of the add-on that could not be deleted, which keeps the state
// (the add-on is still there, and the next run tries again). Does nothing without a state, a journal or
// a backup.
TakeOut take_out_component(const fs::path& game, std::string_view id);

// The game's own files that the add-on's backup holds and that the version being installed no longer
// replaces (`manifest_paths`), unless `covered` (the ASCII-lower-cased paths of the files other enabled
// add-ons installed) has them: they come back in the same update. ASCII-lower-cased relative paths.
std::set<std::string> originals_returning(const fs::path& game, std::string_view id,
                                          const std::vector<std::string>& manifest_paths,
                                          const std::set<std::string>& covered);

// Puts those files back from the add-on's backup over what the add-on left there (its copy goes into
// the content cache first), deletes each backup copy once its file is back, and the backup folder
// once it holds none. Answers what could not be put back ("{path}: {reason}"); its backup copy stays,
// and the next update tries again.
std::vector<std::string> restore_returning(const fs::path& game, std::string_view id,
                                           const std::set<std::string>& paths);

// The manifest paths whose current file may be backed up before an add-on's install: those that
// neither its installed state lists nor an unfinished sync of it placed (the files there are the
// add-on's; the originals were backed up before they came).
std::vector<std::string> paths_to_back_up(const fs::path& game, std::string_view id,
                                          const std::vector<std::string>& manifest_paths);

// The hand-installed copies of an add-on that exist as files under the game folder.
std::vector<std::string> conflicting_copies_on_disk(const fs::path& game, const Component& component);

// Switched on (the settings' map, else the add-on's default) and no hand-installed copy present.
bool component_active(const fs::path& game, const Component& component,
                      const std::map<std::string, bool>& switches);

// Every add-on's hand-installed copies (duplicates dropped ignoring ASCII case), then the stray
// lobby-statistics library when it exists.
std::vector<std::string> old_copies_on_disk(const fs::path& game, const std::vector<Component>& components);

// The lower-cased paths that the mod's installed state lists.
std::set<std::string> installed_file_set(const fs::path& game);

// Puts hand-installed add-ons aside into .vorna_cache/old-addons-<Unix seconds>. Nothing is
// replaced there: a name already taken gets a numbered sibling. Answers the paths moved; a file that
// could not be moved goes to `not_moved` ("{path}: {reason}"), when given.
std::vector<std::string> quarantine_foreign_addons(const fs::path& game,
                                                   const std::vector<Component>& components,
                                                   std::vector<std::string>* not_moved = nullptr);
std::vector<std::string> quarantine_foreign_addons_at(const fs::path& game,
                                                      const std::vector<Component>& components,
                                                      std::uint64_t unix_seconds,
                                                      std::vector<std::string>* not_moved = nullptr);

// Takes leftover copies of owned add-on libraries ("<library>.dll.<anything>") out of Vorna_DLLs
// and puts them aside like foreign add-ons. Answers "Vorna_DLLs/<name>" for each; what could not be
// moved goes to `not_moved`, when given.
std::vector<std::string> clear_dll_leftovers(const fs::path& game, const std::vector<Component>& components,
                                             std::vector<std::string>* not_moved = nullptr);
std::vector<std::string> clear_dll_leftovers_at(const fs::path& game,
                                                const std::vector<Component>& components,
                                                std::uint64_t unix_seconds,
                                                std::vector<std::string>* not_moved = nullptr);

// Removes the files, state and launch-configuration entries of add-ons that have an installed
// state but are no longer in the catalogue, restores their backups, and deletes the retired
// library. Answers one report text per thing removed; what could not be put back goes to
// `not_restored` ("{path}: {reason}"), and that add-on keeps its state and backup; a launch
// configuration that could not be edited, and a file of a retired add-on that could not be deleted,
// go to `unwritten` (each text names the file).
std::vector<std::string> retire_removed_components(const fs::path& game,
                                                   const std::vector<Component>& components,
                                                   std::vector<std::string>* not_restored = nullptr,
                                                   std::vector<std::string>* unwritten = nullptr);

} // namespace vorna
