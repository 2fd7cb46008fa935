#include "vorna/sync/state.hpp"

#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/hash.hpp"
#include "vorna/json_reader.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace vorna {

namespace fs = std::filesystem;
using nlohmann::json;

// Every state the launcher writes stands for a manifest it accepted (see STATE_MAX_BYTES).
static_assert(STATE_MAX_BYTES >= 4 * MIRROR_BODY_CAP);

namespace {

// An add-on id reduced to ASCII letters, digits, '_' and '-', so it can name a file.
std::string state_name_part(std::string_view id) {
    std::string out;
    for (char c : id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            out.push_back(c);
        }
    }
    return out;
}

// The byte count and times that tell one state file from another: a replacement is another inode, an
// edit in place changes the size or the change time (which no program can set back).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, unix_nanoseconds(st.st_mtim), unix_nanoseconds(st.st_ctim)};
}

// Two writes within one tick of the file system's clock (a jiffy; two seconds on FAT) can leave the same
// size and times: a file is kept only once its last change is further back than that.
constexpr std::int64_t SETTLED_NS = 2000000000;

bool settled(const FileIdentity& id) {
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
    return id.changed_ns < now - SETTLED_NS;
}

// The states read or written by this process, by file path. A handful in practice (the mod's and one
// per add-on); dropped whole when a run over many game folders fills it.
class StateCache {
  public:
    static constexpr std::size_t MAX_ENTRIES = 128;

    std::shared_ptr<const State> find(const std::string& path, const FileIdentity& id) {
        std::lock_guard g(lock_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !(it->second.id == id)) return nullptr;
        return it->second.state;
    }
    void keep(const std::string& path, const FileIdentity& id, std::shared_ptr<const State> state) {
        std::lock_guard g(lock_);
        if (entries_.size() >= MAX_ENTRIES && !entries_.contains(path)) entries_.clear();
        entries_[path] = Entry{id, std::move(state)};
    }
    void forget(const std::string& path) {
        std::lock_guard g(lock_);
        entries_.erase(path);
    }

  private:
    struct Entry {
        FileIdentity id;
        std::shared_ptr<const State> state;
    };
    std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

StateCache& state_cache() {
    static StateCache cache;
    return cache;
}

const std::shared_ptr<const State>& empty_state() {
    static const std::shared_ptr<const State> empty = std::make_shared<const State>();
    return empty;
}

// Paths from a state file are used to hash and delete files: one that could leave the game folder (or
// name the folder itself) is dropped.
void drop_unsafe_paths(State& state) {
    std::erase_if(state.files, [](const StateFile& f) { return !is_safe_manifest_path(f.path); });
}

// The whole of an open file, when it holds at most `max_bytes`. Read into one buffer of the file's
// size (one byte more, to see it grow), never filled with zeros first: a large state's buffer is fresh
// memory, and every page touched twice costs.
std::optional<std::string> read_bounded(int fd, std::size_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
    std::string out;
    std::size_t used = 0;
    bool failed = false;
    std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    for (;;) {
        out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
            while (room > 0) {
                const ssize_t n = ::read(fd, data + used, room);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = n < 0;
                    break;
                }
                used += static_cast<std::size_t>(n);
                room -= static_cast<std::size_t>(n);
            }
            return used;
        });
        if (failed || used > max_bytes) return std::nullopt;
        if (room > 0) return out; // the end of the file
        // It grew while it was read.
        room = std::max<std::size_t>(used, 65536);
    }
}

// JSON text of a string as the state is written: escaped as the JSON library writes it, non-ASCII
// characters as UTF-8 (invalid bytes as U+FFFD).
void append_json_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

StateLocation main_state_location(fs::path game_dir) {
    return StateLocation{std::move(game_dir), "state.json"};
}

StateLocation main_state_location_str(std::string_view game_dir) {
    return StateLocation{fs::path(std::string(game_dir)), "state.json"};
}

StateLocation component_state_location(std::string_view game_dir, std::string_view component_id) {
    return StateLocation{fs::path(std::string(game_dir)),
                         "component-" + state_name_part(component_id) + ".json"};
}

fs::path state_file_path(const StateLocation& location) {
    return location.root / std::string(STATE_DIR_NAME) / location.file_name;
}

Result<FolderHandle> records_folder(const StateLocation& location, bool create) {
    GameDoor door(location.root);
    return door.folder(STATE_DIR_NAME, NameMatch::exact, create);
}

fs::path join_relative_path(const StateLocation& location, std::string_view relative) {
    return join_relative(location.root, relative);
}

std::optional<State> parse_state(std::string_view text) {
    // The state file never has a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (text.size() > STATE_MAX_BYTES) return std::nullopt;
    static_assert(JsonReader::MAX_DEPTH == STATE_MAX_DEPTH - 1);
    static constexpr std::array<std::string_view, 3> STATE_KEYS{"version", "channel", "files"};
    static constexpr std::array<std::string_view, 6> FILE_KEYS{"path", "size",       "mtime",
                                                               "sha",  "unverified", "edited"};
    // One pass straight into the records; a key given twice anywhere makes the file unreadable.
    JsonReader in(text);
    in.refuse_repeated_keys();
    State state;
    // A written entry takes about 190 bytes and the path: room for all of them at once, so that the
    // list is not copied as it grows (capacity beyond the entries read is never touched).
    state.files.reserve(text.size() / 128);
    auto read_file_entry = [&] {
        StateFile f;
        unsigned seen = 0;
        const bool read = in.read_record("struct StateFile", FILE_KEYS, [&](std::size_t key) {
            seen |= 1u << key;
            switch (key) {
            case 0:
                return in.read_string(f.path);
            case 1:
                return in.read_u64(f.size);
            case 2:
                return in.read_u64(f.mtime);
            case 3:
                return in.read_string(f.sha);
            case 4:
                return in.read_bool(f.unverified);
            default: {
                std::string edited;
                if (!in.read_string(edited)) return false;
                f.edited = std::move(edited);
                return true;
            }
            }
        });
        if (!read) return false;
        // The first four keys are required, in either form; "unverified" is absent in older files.
        if ((seen & 0xf) != 0xf) return in.fail_pending("missing field");
        state.files.push_back(std::move(f));
        return true;
    };
    const bool read = in.read_record("struct State", STATE_KEYS, [&](std::size_t key) {
        switch (key) {
        case 0:
            return in.read_string(state.version);
        case 1:
            return in.read_string(state.channel);
        default:
            return in.read_list(read_file_entry);
        }
    });
    if (!read || !in.finish()) return std::nullopt;
    return state;
}

namespace {

// A record file of the records folder, opened for reading through the game folder's door (the held
// folder while a job holds it), never through a link and never blocking. -1 with errno set when it
// cannot be.
int open_record(const StateLocation& location, const std::string& name) {
    auto folder = records_folder(location, false);
    if (!folder) {
        errno = ENOENT;
        return -1;
    }
    return ::openat((*folder)->get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
}

} // namespace

std::shared_ptr<const State> load_state_shared(const StateLocation& location) {
    const fs::path path = state_file_path(location);
    StateCache& cache = state_cache();
    const int fd = open_record(location, location.file_name);
    if (fd < 0) {
        cache.forget(path.native());
        return empty_state();
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        cache.forget(path.native());
        return empty_state();
    }
    const FileIdentity id = identity_of(st);
    if (auto known = cache.find(path.native(), id)) return known;

    std::shared_ptr<const State> state = empty_state();
    if (auto bytes = read_bounded(fd, STATE_MAX_BYTES)) {
        if (auto parsed = parse_state(*bytes)) {
            drop_unsafe_paths(*parsed);
            state = std::make_shared<const State>(std::move(*parsed));
        }
    }
    // Kept only when the file did not change while it was read and has settled.
    struct stat after {};
    if (::fstat(fd, &after) == 0 && identity_of(after) == id && settled(id)) {
        cache.keep(path.native(), id, state);
    } else {
        cache.forget(path.native());
    }
    return state;
}

State load_state_file(const StateLocation& location) {
    return *load_state_shared(location);
}

std::string serialize_state(const State& state) {
    std::string out;
    std::size_t size = 64 + state.version.size() + state.channel.size();
    for (const StateFile& f : state.files)
        size += 192 + f.path.size() + f.sha.size();
    out.reserve(size);
    out += "{\n  \"version\": ";
    append_json_string(out, state.version);
    out += ",\n  \"channel\": ";
    append_json_string(out, state.channel);
    out += ",\n  \"files\": ";
    if (state.files.empty()) {
        out += "[]\n}";
        return out;
    }
    out += '[';
    bool first = true;
    for (const StateFile& f : state.files) {
        out += first ? "\n    {\n      \"path\": " : ",\n    {\n      \"path\": ";
        first = false;
        append_json_string(out, f.path);
        out += ",\n      \"size\": ";
        out += std::to_string(f.size);
        out += ",\n      \"mtime\": ";
        out += std::to_string(f.mtime);
        out += ",\n      \"sha\": ";
        append_json_string(out, f.sha);
        if (f.unverified) out += ",\n      \"unverified\": true";
        if (!f.edited.empty()) {
            out += ",\n      \"edited\": ";
            append_json_string(out, f.edited.str());
        }
        out += "\n    }";
    }
    out += "\n  ]\n}";
    return out;
}

std::expected<void, CoreError> write_state_file(const StateLocation& location, State state) {
    // A job that holds the game folder records nothing once its path leads elsewhere: the state would
    // describe a folder the player no longer has there.
    if (auto there = held_folder_still_there(location.root); !there)
        return std::unexpected(CoreError::other(there.error()));
    auto folder = records_folder(location, true);
    if (!folder) return std::unexpected(CoreError::disk(folder.error()));
    const int at = (*folder)->get();
    const fs::path path = state_file_path(location);
    // The state being replaced is of no more use (and may be large).
    state_cache().forget(path.native());
    // Not flushed: the next sync measures every file it vouches for, so a state lost to a crash costs
    // a re-check, while a flush here would wait for the disk to take the whole update.
    if (auto written = write_file_at(at, location.file_name, path.native(), serialize_state(state),
                                     content_file_mode(), false);
        !written)
        return std::unexpected(disk_error(written.error()));
    // The launcher's own write is known as it is: the next reader need not parse it again.
    struct stat st {};
    if (::fstatat(at, location.file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        drop_unsafe_paths(state);
        state_cache().keep(path.native(), identity_of(st), std::make_shared<const State>(std::move(state)));
    }
    return {};
}

namespace {

// Records the launcher's edit of each entry that `matches` names: the file's new size, time and the
// digest of its bytes. Nothing is written when no entry matches or no file could be read.
void record_edit(const StateLocation& location, const std::function<bool(const StateFile&)>& matches) {
    const auto before = load_state_shared(location);
    if (std::none_of(before->files.begin(), before->files.end(), matches)) return;
    State state = *before;
    GameDoor door(location.root);
    bool changed = false;
    for (StateFile& f : state.files) {
        if (!matches(f)) continue;
        auto at = door.place(f.path, NameMatch::exact);
        if (!at) continue;
        const auto measured = file_size_mtime_at(at->dir(), at->name);
        // The files the launcher edits are a few kilobytes: read whole, as the edit read them.
        const auto bytes = measured ? read_regular_at(at->dir(), at->name, at->shown, GAME_TEXT_FILE_MAX)
                                    : Result<std::string>(fail(""));
        if (!bytes) continue;
        // Measured again: a change while it was read leaves the entry for the next sync to hash.
        if (file_size_mtime_at(at->dir(), at->name) != measured) continue;
        std::string digest = to_hex(sha256(*bytes));
        if (f.unverified && f.size == measured->first && f.mtime == measured->second &&
            f.edited.str() == digest)
            continue; // recorded as it is already
        f.size = measured->first;
        f.mtime = measured->second;
        f.unverified = true;
        f.edited = std::move(digest);
        changed = true;
    }
    if (changed) (void)write_state_file(location, std::move(state));
}

} // namespace

void refresh_state_entry(const StateLocation& location, std::string_view relative) {
    record_edit(location, [&](const StateFile& f) { return f.path == relative; });
}

void record_launcher_edit(const fs::path& game_dir, std::string_view relative) {
    std::vector<StateLocation> states{main_state_location(game_dir)};
    for (const std::string& id : list_component_states(game_dir))
        states.push_back(StateLocation{game_dir, "component-" + id + ".json"});
    for (const StateLocation& location : states)
        record_edit(location, [&](const StateFile& f) { return iequals_ascii(f.path, relative); });
}

std::uint64_t remove_installed_files(const StateLocation& location) {
    const std::uint64_t removed = remove_state_files(location);
    remove_state_file(location);
    return removed;
}

std::uint64_t remove_state_files(const StateLocation& location,
                                 const std::function<bool(std::string_view path)>& keep,
                                 std::vector<std::string>* not_removed) {
    const auto state = load_state_shared(location);
    std::uint64_t removed = 0;
    // Files reached through a link are not the game folder's: they stay, uncounted.
    GameDoor door(location.root);
    for (const StateFile& f : state->files) {
        if (!is_safe_manifest_path(f.path) || (keep && keep(f.path))) continue;
        std::string why;
        const FileRemoval removal = delete_game_file(door, f.path, NameMatch::exact, &why);
        if (removal == FileRemoval::deleted) ++removed;
        // The folders it leaves empty go with it.
        if (removal != FileRemoval::left) (void)remove_emptied_folders(door, f.path);
        if (removal == FileRemoval::left && not_removed) not_removed->push_back(f.path + ": " + why);
    }
    return removed;
}

void remove_state_file(const StateLocation& location) {
    state_cache().forget(state_file_path(location).native());
    if (auto folder = records_folder(location, false))
        (void)::unlinkat((*folder)->get(), location.file_name.c_str(), 0);
}

// ---- the sync journal ------------------------------------------------------------------------------

namespace {

constexpr std::string_view JOURNAL_EXTENSION = ".journal";
constexpr std::string_view COMPONENT_PREFIX = "component-";

// The ids of the add-ons with a file "component-{id}{suffix}" in the records folder.
std::vector<std::string> component_ids_with(const fs::path& game_dir, std::string_view suffix) {
    std::vector<std::string> ids;
    auto folder = records_folder(main_state_location(game_dir), false);
    if (!folder) return ids;
    for (const FolderEntry& entry : list_folder_at((*folder)->get())) {
        const std::string name = utf8_sanitize(entry.name);
        if (name.size() > COMPONENT_PREFIX.size() + suffix.size() && name.starts_with(COMPONENT_PREFIX) &&
            name.ends_with(suffix)) {
            ids.push_back(
                name.substr(COMPONENT_PREFIX.size(), name.size() - COMPONENT_PREFIX.size() - suffix.size()));
        }
    }
    return ids;
}

} // namespace

fs::path journal_file_path(const StateLocation& location) {
    fs::path path = state_file_path(location);
    path.replace_extension(std::string(JOURNAL_EXTENSION));
    return path;
}

std::optional<SyncJournal> parse_sync_journal(std::string_view text) {
    if (text.size() > STATE_MAX_BYTES) return std::nullopt;
    static constexpr std::array<std::string_view, 2> JOURNAL_KEYS{"pid", "files"};
    static constexpr std::array<std::string_view, 2> FILE_KEYS{"path", "sha"};
    JsonReader in(text);
    in.refuse_repeated_keys();
    SyncJournal journal;
    std::uint64_t pid = 0;
    auto read_file_entry = [&] {
        JournalFile f;
        unsigned seen = 0;
        const bool read = in.read_record("struct JournalFile", FILE_KEYS, [&](std::size_t key) {
            seen |= 1u << key;
            return in.read_string(key == 0 ? f.path : f.sha);
        });
        if (!read) return false;
        if (seen != 0x3) return in.fail_pending("missing field");
        journal.files.push_back(std::move(f));
        return true;
    };
    const bool read = in.read_record("struct SyncJournal", JOURNAL_KEYS, [&](std::size_t key) {
        return key == 0 ? in.read_u64(pid) : in.read_list(read_file_entry);
    });
    if (!read || !in.finish() || pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    journal.pid = static_cast<int>(pid);
    // Its paths are hashed and deleted: none may leave the game folder.
    std::erase_if(journal.files, [](const JournalFile& f) { return !is_safe_manifest_path(f.path); });
    return journal;
}

std::string serialize_sync_journal(const SyncJournal& journal) {
    // Put together as text, like the state: a fresh install's journal names every file it fetches.
    std::string out = "{\"pid\": " + std::to_string(journal.pid) + ", \"files\": [";
    out.reserve(out.size() + journal.files.size() * 112);
    for (std::size_t i = 0; i < journal.files.size(); ++i) {
        out += i == 0 ? "\n  {\"path\": " : ",\n  {\"path\": ";
        append_json_string(out, journal.files[i].path);
        out += ", \"sha\": ";
        append_json_string(out, journal.files[i].sha);
        out += '}';
    }
    out += "\n]}";
    return out;
}

std::optional<SyncJournal> load_sync_journal(const StateLocation& location) {
    const fs::path path = journal_file_path(location);
    const int fd = open_record(location, path.filename().native());
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return SyncJournal{}; // there, but not readable
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SyncJournal{};
    auto bytes = read_bounded(fd, STATE_MAX_BYTES);
    if (!bytes) return SyncJournal{};
    auto parsed = parse_sync_journal(*bytes);
    return parsed ? std::move(*parsed) : SyncJournal{};
}

CoreResult<void> write_sync_journal(const StateLocation& location, const SyncJournal& journal) {
    auto folder = records_folder(location, true);
    if (!folder) return std::unexpected(CoreError::disk(folder.error()));
    const fs::path path = journal_file_path(location);
    if (auto written = write_file_at((*folder)->get(), path.filename().native(), path.native(),
                                     serialize_sync_journal(journal), content_file_mode(), false);
        !written)
        return std::unexpected(CoreError::disk(written.error()));
    return {};
}

void remove_sync_journal(const StateLocation& location) {
    if (auto folder = records_folder(location, false))
        (void)::unlinkat((*folder)->get(), journal_file_path(location).filename().c_str(), 0);
}

std::vector<std::string> list_component_states(const fs::path& game_dir) {
    return component_ids_with(game_dir, ".json");
}

std::vector<std::string> list_component_journals(const fs::path& game_dir) {
    return component_ids_with(game_dir, JOURNAL_EXTENSION);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_mtime_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    const auto sec = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (sec > UINT64_MAX / 1000000000ULL - 1) return std::nullopt;
    // Kept at 100-ns resolution, the finest the game's file systems record.
    const std::uint64_t mtime =
        sec * 1000000000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100 * 100;
    return std::pair{static_cast<std::uint64_t>(st.st_size), mtime};
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    return to_hex(data, size);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_mtime(const fs::path& path) {
    return file_size_mtime_at(AT_FDCWD, path.native());
}

} // namespace vorna
