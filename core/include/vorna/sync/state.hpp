#pragma once
// The installed state of the mod ("state.json") or of one add-on ("component-<id>.json"), kept in the
// game folder's ".vorna_launcher": what the launcher put there, of which version, and each file's size,
// time and digest, so that the next sync can trust untouched files without reading them.
#include "vorna/core_error.hpp"
#include "vorna/game_door.hpp"
#include "vorna/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorna {

inline constexpr std::string_view STATE_DIR_NAME = ".vorna_launcher";

struct StateLocation {
    std::filesystem::path root; // the game folder
    std::string file_name;      // "state.json" or "component-<sanitised id>.json"
    bool operator==(const StateLocation&) const = default;
};

// A text that almost every entry of a large state leaves empty: one pointer while empty.
class SparseText {
  public:
    SparseText() = default;
    SparseText(std::string text)
        : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
    SparseText(const SparseText& other)
        : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    SparseText(SparseText&&) noexcept = default;
    SparseText& operator=(const SparseText& other) {
        if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
        return *this;
    }
    SparseText& operator=(SparseText&&) noexcept = default;
    bool empty() const { return !text_; }
    const std::string& str() const {
        static const std::string none;
        return text_ ? *text_ : none;
    }
    bool operator==(const SparseText& other) const { return str() == other.str(); }

  private:
    std::unique_ptr<std::string> text_;
};

struct StateFile {
    std::string path; // manifest path, '/' between folders
    std::uint64_t size = 0;
    std::uint64_t mtime = 0; // nanoseconds since 1970-01-01 UTC, a multiple of 100
    std::string sha;         // 64 lowercase hex digits
    // The file's bytes were never hashed to `sha`: it names the manifest file the entry stands for,
    // not the content (an install adopted on its size, a launch configuration the launcher edited).
    // Such an entry vouches for nothing: the next sync hashes the file, and its digest never names
    // content (cache, LAN). Written as "unverified": true only when set, so that older runs read the
    // file as before, and absent in their files.
    bool unverified = false;
    // For a shipped file the launcher edited after placing it (a launch configuration's library list,
    // an add-on's ini file that an option writes): the digest of the bytes the edit left, 64 lowercase
    // hex digits; `sha` stays the shipped content's and the entry is unverified. While the file still
    // holds exactly these bytes and the manifest still ships `sha`, the file is the launcher's own and
    // current: nothing is fetched for it, and the launcher's edit is made again over it. Written as
    // "edited" only when set; older runs skip the key and read the entry as unverified.
    SparseText edited;
    bool operator==(const StateFile&) const = default;
};

// An empty version means nothing is installed.
struct State {
    std::string version;
    std::string channel;
    std::vector<StateFile> files;
    bool operator==(const State&) const = default;
};

StateLocation main_state_location(std::filesystem::path game_dir);
StateLocation main_state_location_str(std::string_view game_dir);
StateLocation component_state_location(std::string_view game_dir, std::string_view component_id);

std::filesystem::path state_file_path(const StateLocation& location);
// The records folder (".vorna_launcher") of the location's game folder, reached without passing a
// link (made when `create` says so): one that leads elsewhere gives none, so no record is written
// or removed behind it.
Result<FolderHandle> records_folder(const StateLocation& location, bool create);
// The game folder joined with each '/'-separated piece of `relative` in turn.
std::filesystem::path join_relative_path(const StateLocation& location, std::string_view relative);

// A state file longer than this, or nested deeper, is unreadable like a damaged one. The bound is the
// largest state a manifest the launcher accepts can give: a manifest comes whole in one answer of at
// most 64 MiB (MIRROR_BODY_CAP), every entry stands for one of its file records (at least 46 bytes
// and the path), and an entry's written form is at most four times that (184 bytes of keys, digest
// and numbers, and the path, at most twice its length when escaped). 100,000 files with paths of 60
// bytes make about 25 MB.
inline constexpr std::size_t STATE_MAX_BYTES = (4u << 26) + (1u << 20);
inline constexpr int STATE_MAX_DEPTH = 128;

// The installed state, shared: read once and kept while the file stays the same one (device, inode,
// size, modification and change times), so that the many readers of one operation and the status
// snapshot read a large state once. Never fails: a missing, unreadable or malformed file is the empty
// state. Entries whose path could leave the game folder are dropped.
//
// A file is kept only once it is settled (changed more than two seconds before it was read), so that
// a later change within the file system's time resolution cannot look like the same file; a state the
// launcher wrote itself is kept at once.
std::shared_ptr<const State> load_state_shared(const StateLocation& location);
// The same as a copy of its own, for a caller that changes it.
State load_state_file(const StateLocation& location);
// Reads a state file's text by the lenient rules, in one pass; nothing when it breaks them or the
// limits above.
std::optional<State> parse_state(std::string_view text);
// The written form: pretty JSON with a two-space indent and no final line end.
std::string serialize_state(const State& state);
std::expected<void, CoreError> write_state_file(const StateLocation& location, State state);

// After the launcher has edited a file that a state lists: records its new size and time and the
// digest of its bytes as edited, keeping the shipped digest, and marks the entry unverified (that
// digest is no longer the content's). Every error is swallowed.
void refresh_state_entry(const StateLocation& location, std::string_view relative);
// The same in every installed state of the game folder (the mod's and each add-on's) that lists the
// file, its path compared ignoring ASCII letter case as the game's file system does.
void record_launcher_edit(const std::filesystem::path& game_dir, std::string_view relative);
// Deletes every regular file the state lists (and the folders they leave empty), then the state
// file; answers how many files went.
std::uint64_t remove_installed_files(const StateLocation& location);
// The same in two steps, for a caller that has more to do before the state may go: the files only
// (but those `keep` names), then the state file.
// What could not be deleted goes to `not_removed` ("{path}: {reason}"), when given.
std::uint64_t remove_state_files(const StateLocation& location,
                                 const std::function<bool(std::string_view path)>& keep = {},
                                 std::vector<std::string>* not_removed = nullptr);
void remove_state_file(const StateLocation& location);
// Ids of the add-ons that have a state file, in listing order.
std::vector<std::string> list_component_states(const std::filesystem::path& game_dir);

// ---- the sync journal ------------------------------------------------------------------------------
//
// What a running sync places, written beside the state before the first file lands ("state.journal",
// "component-<id>.journal") and deleted once the new state is written. A journal that is still there
// belongs to a sync that failed or was killed: the files it names may hold a version that no state
// records. The next sync of that state takes it over; the files that no installed state lists then
// go, and their temporaries with them (`clear_unfinished_sync`, `sweep_stale_temporaries`).

// One file a sync places: its manifest path and the digest of the content it puts there.
struct JournalFile {
    std::string path;
    std::string sha; // 64 lowercase hex digits
    bool operator==(const JournalFile&) const = default;
};

struct SyncJournal {
    int pid = 0; // the process of the sync that wrote it
    std::vector<JournalFile> files;
    bool operator==(const SyncJournal&) const = default;
};

std::filesystem::path journal_file_path(const StateLocation& location);
// None when there is no journal file. One that does not read (damaged, too large) is a journal that
// names no file: its sync still happened.
std::optional<SyncJournal> load_sync_journal(const StateLocation& location);
// Reads a journal's text; nothing when it is not one.
std::optional<SyncJournal> parse_sync_journal(std::string_view text);
std::string serialize_sync_journal(const SyncJournal& journal);
// Replaced whole like the state (temporary sibling and rename, not flushed: a kill leaves the page
// cache as it is, and a journal lost to a power cut only leaves files behind as before).
CoreResult<void> write_sync_journal(const StateLocation& location, const SyncJournal& journal);
void remove_sync_journal(const StateLocation& location);
// The ids of the add-ons that have a journal, in listing order.
std::vector<std::string> list_component_journals(const std::filesystem::path& game_dir);

// Size and last-write time (ns since 1970, truncated to 100 ns) of a regular file; none for a missing
// file, one dated before 1970, or anything else in its place (a link is not followed). The `_at` form
// takes the entry `name` of a folder handle.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_mtime(const std::filesystem::path& path);
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_mtime_at(int dir, const std::string& name);
std::string hex_lower(const std::uint8_t* data, std::size_t size);

} // namespace vorna
