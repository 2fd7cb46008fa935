#include "vorna/sync/sync.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/fetch_ahead.hpp"
#include "vorna/sync/rebuild.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

std::string sync_progress_json(const SyncProgress& p) {
    nlohmann::ordered_json j;
    j["phase"] = p.phase;
    j["file"] = p.file;
    j["files_done"] = p.files_done;
    j["files_total"] = p.files_total;
    j["bytes_done"] = p.bytes_done;
    j["bytes_total"] = p.bytes_total;
    j["downloaded"] = p.downloaded;
    j["reused"] = p.reused;
    j["from_cache"] = p.from_cache;
    j["mirror"] = p.mirror;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sync_summary_json(const SyncSummary& s) {
    nlohmann::ordered_json j;
    j["updated"] = s.updated;
    j["removed"] = s.removed;
    j["downloaded"] = s.downloaded;
    j["reused"] = s.reused;
    j["from_cache"] = s.from_cache;
    j["from_lan"] = s.from_lan;
    return j.dump();
}

namespace {

void remove_quietly(int dir, const std::string& name) {
    (void)::unlinkat(dir, name.c_str(), 0);
}

// The hint for a failure that the game holding its files can cause; none for any other (a missing
// folder, a full disk, a permission).
std::string running_game_hint(int err) {
    return err == EBUSY || err == ETXTBSY ? " (is the game running?)" : "";
}

using Clock = std::chrono::steady_clock;

// Deletes the entry `name` of `dir` (the path `path` of the game folder): answers whether it went by
// this call. One that stays is noted in `not_removed` (when given) with why; one already gone is no
// failure.
bool unlink_noting(int dir, const std::string& name, std::string_view path,
                   std::vector<std::string>* not_removed) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
    if (errno != ENOENT && not_removed)
        not_removed->push_back(std::string(path) + ": " + system_error_text(errno));
    return false;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void add(SyncTimings& to, const RebuildTimings& more) {
    to.chunking += more.chunking;
    to.fetching += more.fetching;
    to.copying += more.copying;
    to.writing += more.writing;
    to.hashing += more.hashing;
    to.hash_wait += more.hash_wait;
}

// The engine's state for one sync.
struct Sync {
    const StateLocation& location;
    Downloader& d;
    const ComponentManifest& manifest;
    const SyncOptions& options;
    const ProgressCallback& progress;
    LanSession& lan;
    // What an earlier sync of this state that did not finish placed: its files are the launcher's.
    const std::optional<SyncJournal>& unfinished;
    // Every content on this machine, shared by the syncs of one update.
    ContentSources& sources;

    SyncProgress report;      // the running report
    std::uint64_t base = 0;   // the downloaded-byte counter when the sync started
    std::uint64_t reused = 0; // running totals
    std::uint64_t from_cache = 0;
    std::uint64_t from_lan = 0;
    std::vector<std::uint8_t> buffer;
    SyncTimings timings;
    // The ring and helper threads that every file rebuilt from the mirrors uses in turn.
    RebuildWorkspace workspace;
    // Size and time of each manifest file as the check found it current, or as it was put in place:
    // what the new state records. A file changed after it was measured then no longer matches its
    // entry, so the next sync reads it again instead of trusting it.
    std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> measured;
    // For each manifest file that is current as the launcher edited it: the digest of the edit's bytes.
    std::unordered_map<std::size_t, std::string> edits;
    // Whether a file of the download list has begun to take its target's place (a failed rename may
    // leave its temporary behind).
    bool placing = false;
    // The folders of the files being placed, each opened from its parent without following a link.
    GameDoor door{location.root};

    // The old state's entries by path, and the content the unfinished sync put at each path.
    std::unordered_map<std::string_view, const StateFile*> old_paths;
    std::unordered_multimap<std::string_view, std::string_view> placed_before;
    // The manifest's paths (from the end of the check on; the old state's by path is needed before
    // that, and only then, so that a large install holds one of them at a time).
    std::unordered_set<std::string_view> listed;

    void checked() {
        if (!unfinished) old_paths = {};
        listed.reserve(manifest.files.size());
        for (const ManifestFile& f : manifest.files)
            listed.insert(f.path);
    }
    // The launcher's own files and folders where the new version has a folder or a file: they go
    // (files into the cache) before anything is placed. Folders deepest first, the obstacle's own
    // last when it is a folder.
    struct Obstacle {
        std::string path;
        std::vector<std::string> files;
        std::vector<std::string> folders;
    };
    std::vector<Obstacle> obstacles;
    std::unordered_set<std::string> obstacle_paths;
    // Dropped files whose content the old state vouches for: stored in the cache under that digest.
    std::unordered_map<std::string, Digest> dropped_digests;
    // What the check learnt of each manifest file's content (a source once the sync has work to do):
    // nothing, vouched for by the state, or read; and the content when it is not the manifest's.
    enum class Known : std::uint8_t { nothing, vouched, read };
    std::vector<Known> known;
    std::vector<std::uint32_t> known_other; // index into known_content, or UINT32_MAX
    std::vector<Digest> known_content;
    std::uint64_t obstacles_removed = 0;
    // The launcher's files that should have gone and stayed ("{path}: {reason}"): the sync fails
    // naming them before its new state, so the next run tries again.
    std::vector<std::string> not_removed;

    void emit(const SyncProgress& p) const {
        if (progress) progress(p);
    }
    std::uint64_t downloaded_now() const { return d.downloaded->load() - base; }

    // A report of the file in hand during downloading, with its own bytes_done.
    SyncProgress now_report(std::uint64_t bytes_done) const {
        SyncProgress p = report;
        p.bytes_done = bytes_done;
        p.downloaded = downloaded_now();
        p.mirror = current_mirror_host(d);
        return p;
    }

    // Hashes the target for the check. None: it could not be read (fetch it without an old digest).
    CoreResult<std::optional<FileHash>> hash_target(const DoorPlace& target, const ManifestFile& file) {
        // Only a regular file reached without a link is read, and the open never blocks: a FIFO or a
        // device in the file's place is a wrong file, never waited on.
        auto opened = open_regular_at(target.dir(), target.name, target.shown);
        if (!opened) return std::optional<FileHash>{};
        const int fd = opened->get();
        if (buffer.empty()) buffer.resize(READ_BLOCK);
        Sha256 sha;
        std::uint64_t count = 0, reported = 0;
        const std::uint64_t before = report.bytes_done;
        for (;;) {
            if (d.cancelled()) return std::unexpected(CoreError::cancelled());
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::optional<FileHash>{};
            }
            if (n == 0) break;
            sha.update(buffer.data(), static_cast<std::size_t>(n));
            count += static_cast<std::uint64_t>(n);
            if (d.cancelled()) return std::unexpected(CoreError::cancelled());
            if (count - reported >= PROGRESS_STEP) {
                reported = count;
                SyncProgress p = report;
                p.bytes_done = before + std::min(file.size, count);
                emit(p);
            }
        }
        return std::optional<FileHash>{FileHash{sha.finish(), count}};
    }

    // Whether the unfinished sync put exactly this content at the path.
    bool placed_here(std::string_view path, const Digest& digest) const {
        const std::string hex = to_hex(digest);
        const auto [from, to] = placed_before.equal_range(path);
        return std::any_of(from, to, [&](const auto& entry) { return entry.second == hex; });
    }

    // Whether the regular file at `path` is the launcher's own for this state: the old state lists
    // it, or the unfinished sync put the very content there that it holds.
    bool ours(const std::string& path, const DoorPlace& at) const {
        if (old_paths.contains(path)) return true;
        if (!placed_before.contains(path)) return false;
        const auto hashed = hash_at(at.dir(), at.name, at.shown);
        return hashed && placed_here(path, hashed->digest);
    }

    // Something other than a folder lies on the way to `path`: the first such entry is found. The
    // launcher's own file there (the new version, which has a folder in its place, dropped it) goes
    // before anything is placed; anything else fails the sync, naming it.
    CoreResult<void> clear_way(const std::string& path, const std::string& error) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string prefix = path.substr(0, slash);
            if (obstacle_paths.contains(prefix)) return {};
            auto at = door.place(prefix, NameMatch::exact);
            if (!at) break;
            const auto st = entry_info(at->dir(), at->name);
            if (!st) break;
            if (S_ISDIR(st->st_mode)) continue;
            if (!S_ISREG(st->st_mode)) break; // a link, a FIFO, a device: left alone
            if (!ours(prefix, *at))
                return std::unexpected(CoreError::disk(prefix + ": a file stands where a folder must go"));
            obstacle_paths.insert(prefix);
            obstacles.push_back(Obstacle{prefix, {prefix}, {}});
            return {};
        }
        return std::unexpected(CoreError::disk(error));
    }

    // Collects what the folder at `relative` holds: the launcher's own files and folders only;
    // false at anything else (or too deep, too many).
    bool collect_folder(const std::string& relative, int depth, Obstacle& into, std::size_t& entries) {
        constexpr int DEPTH_MAX = 64;
        constexpr std::size_t ENTRIES_MAX = 100000;
        if (depth > DEPTH_MAX) return false;
        auto folder = door.folder(relative, NameMatch::exact);
        if (!folder) return false;
        const int dir = (*folder)->get();
        for (const FolderEntry& e : list_folder_at(dir)) {
            if (++entries > ENTRIES_MAX) return false;
            const std::string child = relative + "/" + e.name;
            const auto st = entry_info(dir, e.name);
            if (!st) continue;
            if (S_ISDIR(st->st_mode)) {
                if (!collect_folder(child, depth + 1, into, entries)) return false;
            } else if (S_ISREG(st->st_mode) &&
                       ours(child, DoorPlace{*folder, e.name, location.root.native() + "/" + child})) {
                into.files.push_back(child);
            } else {
                return false;
            }
        }
        into.folders.push_back(relative);
        return true;
    }

    // Whether the launcher ever placed a file below the folder at `relative`: the old state, the
    // unfinished sync or a version in the manifest cache lists one.
    bool launchers_folder(const std::string& relative) {
        const std::string below = relative + "/";
        for (const auto& [p, entry] : old_paths)
            if (p.starts_with(below)) return true;
        for (const auto& [p, sha] : placed_before)
            if (p.starts_with(below)) return true;
        return sources.ever_listed_below(relative);
    }

    // A folder stands where a file of the new version must go. When it holds nothing but the
    // launcher's own files and folders (a version that had files in it), it goes before anything is
    // placed, its files into the cache; anything of the player's there fails the sync, naming it.
    CoreResult<void> clear_folder(const std::string& path) {
        if (obstacle_paths.contains(path)) return {};
        Obstacle o{path, {}, {}};
        std::size_t entries = 0;
        if (!collect_folder(path, 0, o, entries) || (o.files.empty() && !launchers_folder(path)))
            return std::unexpected(CoreError::disk(path + ": a folder stands where this file must go"));
        obstacle_paths.insert(path);
        obstacles.push_back(std::move(o));
        return {};
    }

    CoreResult<std::vector<DownloadItem>> check_installed_files(const State& state) {
        auto& by_path = old_paths;
        by_path.reserve(state.files.size());
        for (const StateFile& f : state.files)
            by_path.try_emplace(f.path, &f);
        if (unfinished)
            for (const JournalFile& f : unfinished->files)
                placed_before.emplace(f.path, f.sha);
        measured.assign(manifest.files.size(), std::nullopt);
        edits.clear();
        known.assign(manifest.files.size(), Known::nothing);
        known_other.assign(manifest.files.size(), UINT32_MAX);
        std::vector<DownloadItem> list;
        for (std::size_t i = 0; i < manifest.files.size(); ++i) {
            const ManifestFile& file = manifest.files[i];
            if (d.cancelled()) return std::unexpected(CoreError::cancelled());
            report.file = file.path;
            emit(report);
            // Reached as placing reaches it, through the folders' handles: a path longer than the
            // system takes whole is checked too, and nothing behind a link is taken for the file.
            auto target = door.place(file.path, NameMatch::exact);
            if (!target && door.last_error() != ENOENT) {
                // A file, a link or a closed folder where a folder must be: only the launcher's own
                // file there goes, and the file is then fetched into the folder made in its place.
                if (auto cleared = clear_way(file.path, target.error()); !cleared)
                    return std::unexpected(cleared.error());
                list.push_back({&file, std::nullopt, false});
                report.files_done += 1;
                report.bytes_done += file.size;
                continue;
            }
            std::optional<std::pair<std::uint64_t, std::uint64_t>> now;
            std::optional<struct stat> entry;
            if (target) {
                entry = entry_info(target->dir(), target->name);
                // A folder is never moved aside for a file: the player's replays, or a maker's
                // mistake. Only a folder of the launcher's own goes (a version that had files there).
                if (entry && S_ISDIR(entry->st_mode)) {
                    if (auto cleared = clear_folder(file.path); !cleared)
                        return std::unexpected(cleared.error());
                    list.push_back({&file, std::nullopt, false});
                    report.files_done += 1;
                    report.bytes_done += file.size;
                    continue;
                }
                now = file_size_mtime_at(target->dir(), target->name);
            }
            const bool present = entry.has_value();
            const auto it = by_path.find(file.path);
            const StateFile* recorded_entry = it == by_path.end() ? nullptr : it->second;
            const bool listed_before = present && recorded_entry;
            // A shipped file the launcher edited: the entry names the edit's bytes, while the
            // manifest still ships what the entry was recorded for.
            std::optional<Digest> edit;
            Digest parsed{};
            if (recorded_entry && recorded_entry->unverified && is_lower_hex(recorded_entry->edited.str()) &&
                parse_hex_digest(recorded_entry->edited.str(), parsed) &&
                recorded_entry->sha == to_hex(file.digest))
                edit = parsed;
            // The state vouches for the file when its size and time are still the recorded ones and
            // the recorded digest is in its written form (64 lowercase hex digits) and was computed
            // from the file's bytes: an unverified entry (adopted on its size) names the file, not its
            // content, so the file is hashed; an edited one names the edit's bytes.
            std::optional<Digest> vouched;
            if (!options.repair && now && recorded_entry && recorded_entry->size == now->first &&
                recorded_entry->mtime == now->second) {
                Digest recorded{};
                if (!recorded_entry->unverified && is_lower_hex(recorded_entry->sha) &&
                    parse_hex_digest(recorded_entry->sha, recorded))
                    vouched = recorded;
                else if (edit)
                    vouched = edit;
            }
            bool current = false, edited = false;
            std::optional<Digest> content; // what the file holds, when known
            bool read = false;
            if (vouched) {
                // Current, or known to hold an older content: either way nothing needs reading.
                content = vouched;
                current = *vouched == file.digest && now->first == file.size;
                edited = !current && edit && *vouched == *edit;
                if (!current && !edited) list.push_back({&file, vouched, listed_before});
            } else {
                CoreResult<std::optional<FileHash>> hashed = std::optional<FileHash>{};
                if (target) hashed = hash_target(*target, file);
                if (!hashed) return std::unexpected(hashed.error());
                if (!*hashed) {
                    list.push_back({&file, std::nullopt, listed_before});
                } else {
                    content = (*hashed)->digest;
                    read = true;
                    if ((*hashed)->digest == file.digest && (*hashed)->count == file.size) {
                        current = true;
                    } else if (edit && (*hashed)->digest == *edit) {
                        edited = true;
                    } else {
                        list.push_back({&file, (*hashed)->digest,
                                        listed_before || placed_here(file.path, (*hashed)->digest)});
                    }
                }
            }
            if (current || edited) measured[i] = now;
            if (edited) edits[i] = recorded_entry->edited.str();
            if (content && now) {
                known[i] = read ? Known::read : Known::vouched;
                if (*content != file.digest) {
                    known_other[i] = static_cast<std::uint32_t>(known_content.size());
                    known_content.push_back(*content);
                }
            }
            report.files_done += 1;
            report.bytes_done += file.size;
        }
        return list;
    }

    // Once the sync has work to do: every manifest file whose content the check learnt is a source,
    // and so is every file the other installed states vouch for. (A sync with nothing to fetch spends
    // nothing on them.)
    void note_sources() {
        // The chunks of the new version's files: a file placed is a source of them.
        sources.learn(manifest.files);
        for (std::size_t i = 0; i < manifest.files.size(); ++i) {
            if (known[i] == Known::nothing) continue;
            const ManifestFile& file = manifest.files[i];
            auto at = door.place(file.path, NameMatch::exact);
            const auto entry = at ? entry_info(at->dir(), at->name) : std::nullopt;
            if (!entry || !S_ISREG(entry->st_mode)) continue;
            const Digest& content =
                known_other[i] == UINT32_MAX ? file.digest : known_content[known_other[i]];
            sources.add_game_file(file.path, content, static_cast<std::uint64_t>(entry->st_size),
                                  known[i] == Known::read, false, *entry);
        }
        sources.add_installed_states(location);
    }

    // The files the old state lists that the new version drops, and those the unfinished sync placed
    // at paths no state lists: sources (their content may be wanted elsewhere, where they are moved),
    // and removed at the end.
    void note_leftovers(const State& state) {
        for (const StateFile& f : state.files) {
            if (listed.contains(f.path) || !is_safe_manifest_path(f.path)) continue;
            auto at = door.place(f.path, NameMatch::exact);
            if (!at) continue;
            const auto entry = entry_info(at->dir(), at->name);
            const auto now = file_size_mtime_at(at->dir(), at->name);
            if (!entry || !now || f.size != now->first || f.mtime != now->second) continue;
            Digest recorded{};
            const std::string& sha = f.unverified ? f.edited.str() : f.sha;
            if (!is_lower_hex(sha) || !parse_hex_digest(sha, recorded)) continue;
            dropped_digests.emplace(f.path, recorded);
            // A file the caller keeps (it puts the game's own back over it) stays where it is.
            const bool kept = options.keep_dropped && options.keep_dropped(f.path);
            sources.add_game_file(f.path, recorded, f.size, false, !kept && !obstacle_paths.contains(f.path),
                                  *entry);
        }
        if (!unfinished) return;
        std::unordered_set<std::string_view> seen;
        // Through a door of their own: their folders may go once they are taken away, which is no
        // folder of this sync's moving.
        GameDoor leftovers(location.root);
        for (const JournalFile& f : unfinished->files) {
            if (d.cancelled()) return;
            if (listed.contains(f.path) || old_paths.contains(f.path) || !seen.insert(f.path).second)
                continue;
            auto at = leftovers.place(f.path, NameMatch::exact);
            if (!at) continue;
            const auto entry = entry_info(at->dir(), at->name);
            if (!entry || !S_ISREG(entry->st_mode)) continue;
            const auto hashed = hash_at(at->dir(), at->name, at->shown);
            if (hashed && placed_here(f.path, hashed->digest))
                sources.add_game_file(f.path, hashed->digest, hashed->count, true, true, *entry);
        }
    }

    // Before anything is placed: the launcher's own files and folders where the new version has a
    // folder or a file go, each file into the cache first (by a link: nothing is copied).
    void clear_obstacles() {
        for (const Obstacle& o : obstacles) {
            const std::size_t failed_before = not_removed.size();
            for (const std::string& f : o.files) {
                auto at = door.place(f, NameMatch::exact);
                if (!at || !regular_file_at(at->dir(), at->name)) continue;
                std::optional<Digest> known;
                if (auto it = dropped_digests.find(f); it != dropped_digests.end()) known = it->second;
                const bool stored =
                    store_in_cache_at(location.root, at->dir(), at->name, at->shown, known, true);
                if (!unlink_noting(at->dir(), at->name, f, &not_removed)) continue;
                ++obstacles_removed;
                sources.left(f, stored);
            }
            // A file of it that stayed is named already: its folders, not empty then, are not.
            const bool files_gone = not_removed.size() == failed_before;
            for (const std::string& folder : o.folders) {
                if (auto at = door.place(folder, NameMatch::exact);
                    at && ::unlinkat(at->dir(), at->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
                    files_gone)
                    not_removed.push_back(folder + ": " + system_error_text(errno));
                door.removed(folder);
            }
            // The parent of a file that went is reached afresh.
            door.removed(o.path);
        }
        if (!obstacles.empty()) sources.folders_changed();
    }

    // The plain form (after the cache or the LAN): a failed rename keeps the temporary file.
    // The rename replaces the entry itself, whatever it is: a link there is never written through.
    CoreResult<void> replace_plain(const DownloadItem& item, const DoorPlace& target,
                                   const std::string& temp) {
        auto kept = keep_old_content(item, target, temp);
        if (!kept) return std::unexpected(kept.error());
        if (::renameat(target.dir(), temp.c_str(), target.dir(), target.name.c_str()) != 0)
            return std::unexpected(disk_error(errno));
        sources.left(item.file->path, *kept);
        return {};
    }

    // From the mirrors: when the target cannot be renamed over (held by another program), it is moved
    // aside to the old copy's name and the new file takes its place.
    CoreResult<void> replace_from_mirrors(const DownloadItem& item, const DoorPlace& target,
                                          const std::string& temp) {
        auto kept = keep_old_content(item, target, temp);
        if (!kept) return std::unexpected(kept.error());
        const int dir = target.dir();
        const char* name = target.name.c_str();
        const std::string old_copy = sibling_stem(target.name) + std::string(OLD_SUFFIX);
        remove_quietly(dir, old_copy);
        if (::renameat(dir, temp.c_str(), dir, name) == 0) {
            sources.left(item.file->path, *kept);
            return {};
        }
        const int err = errno;
        auto busy = [&] {
            remove_quietly(dir, temp);
            return std::unexpected(
                CoreError::disk(item.file->path + ": " + system_error_text(err) + running_game_hint(err)));
        };
        // Only a file is moved aside: a folder that came into the target's place is never renamed.
        if (!regular_file_at(dir, target.name)) return busy();
        if (::renameat(dir, name, dir, old_copy.c_str()) != 0) return busy();
        if (::renameat(dir, temp.c_str(), dir, name) == 0) {
            sources.left(item.file->path, *kept);
            return {};
        }
        // The new file could not take the place: put the old one back rather than leave it missing.
        (void)::renameat(dir, old_copy.c_str(), dir, name);
        return busy();
    }

    // The target's content goes into the cache before it is replaced, under the digest of its bytes:
    // the one the check computed or a verified entry recorded, else the file is hashed now. Only a
    // regular file reached without a link is kept: a link, a FIFO or a device there is just replaced.
    // A file of others is the player's or the game's: when no copy of it exists (the cache could not
    // take it, and the caller kept none), it is not replaced and the sync ends. Answers whether the
    // content is in the cache.
    CoreResult<bool> keep_old_content(const DownloadItem& item, const DoorPlace& target,
                                      const std::string& temp) {
        const bool kept =
            store_in_cache_at(location.root, target.dir(), target.name, target.shown, item.old_digest, true);
        if (kept || item.ours || options.originals_kept || !regular_file_at(target.dir(), target.name))
            return kept;
        remove_quietly(target.dir(), temp);
        return std::unexpected(CoreError::disk(
            item.file->path + ": no copy of the file there could be kept, so it was not replaced"));
    }

    static bool verify_download(const DoorPlace& target, const std::string& temp, const ManifestFile& file) {
        auto hashed = hash_at(target.dir(), temp, target.shown);
        return hashed && hashed->digest == file.digest && hashed->count == file.size;
    }

    // The file's content is on this machine whole (a file of the old version at another path, one
    // placed earlier in this update): a file of the launcher's that no state will list is moved into
    // place, any other copied and checked. Answers whether the file is in place, and whether it moved.
    CoreResult<std::optional<bool>> from_sources(const DownloadItem& item, const DoorPlace& target,
                                                 const std::string& temp, const std::string& temp_shown) {
        const ManifestFile& file = *item.file;
        for (const ContentSources::Whole& w : sources.whole(file.digest, file.size)) {
            if (d.cancelled()) return std::unexpected(CoreError::cancelled());
            if (w.path == file.path) continue;
            auto from = door.place(w.path, NameMatch::exact);
            if (!from || !sources.still_there(w.source, from->dir(), from->name)) continue;
            if (w.movable) {
                placing = true;
                auto kept = keep_old_content(item, target, temp);
                if (!kept) return std::unexpected(kept.error());
                if (::renameat(from->dir(), from->name.c_str(), target.dir(), target.name.c_str()) == 0) {
                    sources.left(file.path, *kept);
                    sources.moved(w.path, file.path);
                    return std::optional<bool>(true);
                }
            }
            const int in = sources.fd(w.source);
            if (in < 0 || ::lseek(in, 0, SEEK_SET) != 0) continue;
            auto out = create_temporary_at(target.dir(), temp, temp_shown);
            if (!out) return std::unexpected(CoreError::disk(out.error()));
            bool copied = copy_file_contents(in, out->get(), temp_shown).has_value();
            copied = ::close(out->release()) == 0 && copied;
            if (!copied || !verify_download(target, temp, file)) {
                remove_quietly(target.dir(), temp);
                continue;
            }
            placing = true;
            if (auto r = replace_plain(item, target, temp); !r) return std::unexpected(r.error());
            return std::optional<bool>(false);
        }
        return std::optional<bool>{};
    }

    // From the mirrors, with every chunk found on this machine copied. A file that fails its check
    // after a rebuild that copied chunks nobody read (taken on the word of the installed state or the
    // cache) is rebuilt once more from read files only. What a failure or a cancel leaves of the file
    // is kept for the next try.
    CoreResult<void> rebuild(const DownloadItem& item, const DoorPlace& target, const std::string& temp,
                             const std::string& temp_shown) {
        const ManifestFile& file = *item.file;
        const std::uint64_t before = report.bytes_done, reused_before = reused;
        std::vector<std::string> served_by; // the mirrors whose bytes went into the file
        for (int attempt = 0;; ++attempt) {
            const bool read_only = attempt > 0;
            reused = reused_before;
            std::optional<FileHash> written;
            RebuildTimings spent;
            // Finding the chunks here (reading files that no manifest describes) counts as chunking.
            const auto found_at = Clock::now();
            const RebuildSources here =
                sources.for_rebuild(file, read_only, [this] { return d.cancelled(); });
            timings.chunking += seconds_since(found_at);
            auto rebuilt = rebuild_from_sources_at(
                d, target.dir(), temp, temp_shown, file, here,
                [&](std::uint64_t end) { emit(now_report(before + end)); }, reused, &written, &spent,
                &workspace, &served_by);
            add(timings, spent);
            if (!rebuilt) {
                sources.keep_partial(target.dir(), temp, file);
                return std::unexpected(rebuilt.error());
            }
            // The file was hashed as it was written; only when that digest does not match (or did
            // not come) is it read again.
            const bool passed = written && written->digest == file.digest && written->count == file.size;
            auto t0 = Clock::now();
            const bool verified = passed || verify_download(target, temp, file);
            timings.verifying += seconds_since(t0);
            if (verified) break;
            remove_quietly(target.dir(), temp);
            if (read_only) {
                // Named with the mirrors the bytes came from: a mirror that serves wrong bytes is found.
                std::string text = file.path + ": checksum mismatch after download";
                for (std::size_t i = 0; i < served_by.size(); ++i)
                    text += (i == 0 ? " from " : ", ") + served_by[i];
                return std::unexpected(CoreError::other(text));
            }
        }
        auto t0 = Clock::now();
        placing = true;
        if (auto r = replace_from_mirrors(item, target, temp); !r) return r;
        timings.replacing += seconds_since(t0);
        return {};
    }

    // The files after the one in hand whose content will surely come from the mirrors, and exactly how,
    // have their ranges asked for early (fetch_ahead.hpp), so that their round trips pass while the
    // files before them are placed. Only a prediction that cannot go wrong is asked: no whole copy of
    // the file's content is here, no file before it still to be placed shares a chunk with it (that
    // chunk would be copied from there), the LAN is not going to be asked for it, and its rebuild's
    // plan is known without reading anything. A range asked and not taken after all goes with its file.
    static constexpr std::size_t AHEAD_FILES = AHEAD_RANGES / 2;
    static constexpr std::size_t AHEAD_CHUNKS = 65536; // chunk ids counted at once, at most
    std::size_t counted = 0; // files of the list whose chunks were counted (those from the one in hand on
                             // are still to be placed)
    std::unordered_map<std::uint64_t, std::uint32_t> unplaced;

    void count_chunks(const ManifestFile& f, bool placed_now) {
        for (const ChunkRef& c : f.chunks) {
            if (!placed_now) {
                ++unplaced[c.hash];
            } else if (auto it = unplaced.find(c.hash); it != unplaced.end() && --it->second == 0) {
                unplaced.erase(it);
            }
        }
    }

    void look_ahead(const std::vector<DownloadItem>& list, std::size_t current) {
        while (counted <= current)
            count_chunks(*list[counted++].file, false);
        FetchAhead& ahead = workspace.ahead(d);
        while (counted < list.size() && counted - current <= AHEAD_FILES && !d.cancelled()) {
            const ManifestFile& f = *list[counted].file;
            if (unplaced.size() + f.chunks.size() > AHEAD_CHUNKS) return;
            const bool shares = std::any_of(f.chunks.begin(), f.chunks.end(),
                                            [&](const ChunkRef& c) { return unplaced.contains(c.hash); });
            std::optional<ChunkLookup> lookup;
            if (f.size > 0 && !shares && !lan_step_may_run(lan, f.size)) lookup = sources.lookahead(f);
            if (lookup) {
                const std::string blob = blob_path(f.digest);
                bool first = true;
                for (const RangeStep& step : plan_rebuild_with(f.chunks, *lookup)) {
                    const auto* fetch = std::get_if<FetchStep>(&step);
                    if (!fetch) continue;
                    if (ahead.ask(blob, f.path, fetch->start, fetch->end, false) == FetchAhead::Asked::full) {
                        if (first) return; // no room yet: this file is looked at again after the next
                        break;             // the rest is asked by its own rebuild
                    }
                    first = false;
                }
            }
            count_chunks(f, false);
            ++counted;
        }
    }

    CoreResult<void> download(const std::vector<DownloadItem>& list) {
        report.phase = "downloading";
        report.files_done = 0;
        report.files_total = list.size();
        report.bytes_done = 0;
        report.bytes_total = 0;
        for (const DownloadItem& item : list)
            report.bytes_total += item.file->size;

        for (std::size_t index = 0; index < list.size(); ++index) {
            const DownloadItem& item = list[index];
            const ManifestFile& file = *item.file;
            report.file = file.path;
            emit(report);
            look_ahead(list, index);
            // The target's folder, made when missing; a link in a folder's place ends the walk.
            auto place = door.place(file.path, NameMatch::exact, true);
            if (!place) return std::unexpected(CoreError::disk(place.error()));
            const DoorPlace& target = *place;
            const std::string temp = sibling_stem(target.name) + std::string(TEMP_SUFFIX);
            const std::string temp_shown = target.shown + std::string(TEMP_SUFFIX);

            bool read = true;
            auto whole = from_sources(item, target, temp, temp_shown);
            if (!whole) return std::unexpected(whole.error());
            if (*whole) {
                // Moved (nothing read) or copied and checked.
                read = !**whole;
                reused += file.size;
                emit(now_report(report.bytes_done + file.size));
            } else if (take_from_cache_at(location.root, file, target.dir(), temp, temp_shown)) {
                placing = true;
                if (auto r = replace_plain(item, target, temp); !r) return r;
                from_cache += file.size;
                emit(now_report(report.bytes_done + file.size));
            } else if (const LanStep from_peers = lan_download_step_at(
                           target.dir(), temp, file.digest, file.size, *d.cancel, lan,
                           [&](std::uint64_t got) { emit(now_report(report.bytes_done + got)); });
                       from_peers || from_peers.write_error != 0) {
                // A write that failed ends the sync: the disk is full or broken, whoever sends the bytes.
                if (!from_peers)
                    return std::unexpected(disk_write_error(file.path, from_peers.write_error, file.size));
                // The LAN step checked the bytes against the digest and the size as they arrived.
                placing = true;
                if (auto r = replace_plain(item, target, temp); !r) return r;
                from_lan += file.size;
                emit(now_report(report.bytes_done + file.size));
            } else {
                if (auto r = rebuild(item, target, temp, temp_shown); !r) return r;
                emit(now_report(report.bytes_done + file.size));
            }

            if (const auto seen = entry_info(target.dir(), target.name)) sources.placed(file, read, *seen);
            sources.drop_partial(file.digest);
            count_chunks(file, true);
            workspace.ahead(d).forget(blob_path(file.digest));
            measured[static_cast<std::size_t>(item.file - manifest.files.data())] =
                file_size_mtime_at(target.dir(), target.name);

            report.files_done += 1;
            report.bytes_done += file.size;
            report.downloaded = downloaded_now();
            report.reused = reused;
            report.from_cache = from_cache;
        }
        return {};
    }

    // The files the new version drops go, each into the cache first, and the folders they leave empty
    // with them. A file the caller keeps stays, and so does a name that leads to a file of the new
    // version (a file system that ignores letter case).
    std::uint64_t remove_dropped(const State& state) {
        std::uint64_t removed = 0;
        // A path another installed state lists (the mod's, another add-on's) is that one's file now.
        std::optional<std::unordered_set<std::string>> others;
        auto another_owns = [&](const std::string& path) {
            if (!others) others = paths_of_other_states();
            return others->contains(ascii_lower(path));
        };
        // Reached from the game folder without passing a link: what lies behind one is not ours.
        for (const StateFile& f : state.files) {
            if (listed.contains(f.path) || !is_safe_manifest_path(f.path)) continue;
            if (options.keep_dropped && options.keep_dropped(f.path)) continue;
            if (another_owns(f.path)) continue;
            auto at = door.place(f.path, NameMatch::exact);
            if (!at) {
                // Its folder is gone already (a run that was cut short): nothing more to do.
                continue;
            }
            const auto st = entry_info(at->dir(), at->name);
            if (st && S_ISDIR(st->st_mode)) continue;
            if (st && leads_to_a_new_file(f.path, *st)) continue;
            if (st) {
                std::optional<Digest> known;
                if (auto it = dropped_digests.find(f.path); it != dropped_digests.end()) known = it->second;
                const bool stored =
                    S_ISREG(st->st_mode) &&
                    store_in_cache_at(location.root, at->dir(), at->name, at->shown, known, true);
                if (!unlink_noting(at->dir(), at->name, f.path, &not_removed)) continue;
                ++removed;
                sources.left(f.path, stored);
            }
            // Gone by this sync or an earlier one that was cut short: the folders it leaves empty go.
            if (remove_emptied_folders(door, f.path) > 0) sources.folders_changed();
        }
        return removed;
    }

    // Whether the dropped name `path` leads to a file of the new version that the manifest names in
    // another letter case (a file system that ignores letter case): then it is no file to remove.
    std::optional<std::unordered_map<std::string, const ManifestFile*>> by_lower;
    bool leads_to_a_new_file(const std::string& path, const struct stat& st) {
        if (!by_lower) {
            by_lower.emplace();
            for (const ManifestFile& f : manifest.files)
                by_lower->emplace(ascii_lower(f.path), &f);
        }
        auto it = by_lower->find(ascii_lower(path));
        if (it == by_lower->end()) return false;
        auto there = door.place(it->second->path, NameMatch::exact);
        const auto other = there ? entry_info(there->dir(), there->name) : std::nullopt;
        return other && other->st_dev == st.st_dev && other->st_ino == st.st_ino;
    }

    // The ASCII-lower-cased paths that the game folder's other installed states list.
    std::unordered_set<std::string> paths_of_other_states() const {
        std::unordered_set<std::string> out;
        std::vector<StateLocation> states{main_state_location(location.root)};
        for (const std::string& id : list_component_states(location.root))
            states.push_back(StateLocation{location.root, "component-" + id + ".json"});
        for (const StateLocation& other : states) {
            if (other.file_name == location.file_name) continue;
            const auto state = load_state_shared(other);
            for (const StateFile& f : state->files)
                out.insert(ascii_lower(f.path));
        }
        return out;
    }

    // The journal of this sync: the files of the download list with the content each one receives,
    // and what an unfinished sync of the same state placed.
    SyncJournal journal(const std::vector<DownloadItem>& list,
                        const std::optional<SyncJournal>& earlier) const {
        SyncJournal j;
        j.pid = current_process_id();
        j.files.reserve(list.size() + (earlier ? earlier->files.size() : 0));
        for (const DownloadItem& item : list)
            j.files.push_back(JournalFile{item.file->path, to_hex(item.file->digest)});
        if (earlier && !earlier->files.empty()) {
            std::unordered_set<std::string> known;
            for (const JournalFile& f : j.files)
                known.insert(f.path + '\n' + f.sha);
            for (const JournalFile& f : earlier->files)
                if (known.insert(f.path + '\n' + f.sha).second) j.files.push_back(f);
        }
        return j;
    }

    State new_state() const {
        State s;
        s.version = manifest.version;
        s.channel = options.channel;
        s.files.reserve(manifest.files.size());
        for (std::size_t i = 0; i < manifest.files.size(); ++i) {
            const ManifestFile& f = manifest.files[i];
            const auto& m = measured[i];
            StateFile entry{f.path, m ? m->first : 0, m ? m->second : 0, to_hex(f.digest)};
            if (auto edit = edits.find(i); edit != edits.end()) {
                entry.unverified = true;
                entry.edited = edit->second;
            }
            s.files.push_back(std::move(entry));
        }
        return s;
    }
};

// The installed states that may have a journal: the mod's and every add-on's with a state or a journal.
std::vector<StateLocation> journal_locations(const fs::path& game_dir) {
    std::vector<StateLocation> out{main_state_location(game_dir)};
    for (const std::string& id : list_component_journals(game_dir))
        out.push_back(StateLocation{game_dir, "component-" + id + ".json"});
    return out;
}

// The journal of a sync that has ended (failed, or killed), and what it names.
std::optional<SyncJournal> ended_sync_journal(const StateLocation& location, TemporaryWriters& writers) {
    struct stat st {};
    if (::lstat(journal_file_path(location).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::optional<SyncJournal> journal = load_sync_journal(location);
    if (!journal) return std::nullopt;
    if (journal->pid != current_process_id() && journal->pid > 0 &&
        !writers.ended(journal->pid, modified_at(st)))
        return std::nullopt;
    return journal;
}

// Takes away the temporaries beside the files a journal names, each reached from the game folder
// without passing a link; answers how many went. What one holds is the start of the content the
// journal names for its file (fetched, copied from the cache or a peer): when the journal names one
// content there, it becomes that content's part in the cache, checked chunk by chunk when it is used.
std::size_t sweep_journal_temporaries(const fs::path& game_dir, const SyncJournal& journal) {
    std::size_t swept = 0;
    std::unordered_map<std::string_view, std::vector<std::string_view>> contents;
    for (const JournalFile& f : journal.files) {
        auto& shas = contents[f.path];
        if (std::find(shas.begin(), shas.end(), f.sha) == shas.end()) shas.push_back(f.sha);
    }
    GameDoor door(game_dir);
    std::optional<Result<FolderHandle>> cache;
    for (const auto& [path, shas] : contents) {
        auto at = door.place(path, NameMatch::exact);
        if (!at) continue;
        const std::string temp = sibling_stem(at->name) + std::string(TEMP_SUFFIX);
        const auto st = entry_info(at->dir(), temp);
        if (!st || !S_ISREG(st->st_mode)) continue;
        Digest digest{};
        if (st->st_size > 0 && shas.size() == 1 && is_lower_hex(shas[0]) &&
            parse_hex_digest(shas[0], digest)) {
            if (!cache) cache = open_cache_folder(game_dir, true);
            if (*cache) {
                const int cdir = (**cache)->get();
                const std::string part = partial_name(digest);
                const auto kept = entry_info(cdir, part);
                if ((!kept || kept->st_size < st->st_size) &&
                    ::renameat(at->dir(), temp.c_str(), cdir, part.c_str()) == 0) {
                    ++swept;
                    continue;
                }
            }
        }
        if (delete_regular_at(at->dir(), temp)) ++swept;
    }
    return swept;
}

} // namespace

std::size_t sweep_stale_temporaries(const fs::path& game_dir, std::chrono::seconds min_age) {
    TemporaryWriters writers;
    std::size_t swept = 0;
    // The launcher's folders are reached from the game folder without passing a link: one that leads
    // elsewhere is not swept.
    GameDoor door(game_dir);
    auto sweep = [&](std::string_view relative, auto owner_of) {
        auto folder = door.folder(relative, NameMatch::exact);
        if (!folder) return;
        const int dir = (*folder)->get();
        for (const FolderEntry& entry : list_folder_at(dir)) {
            const std::optional<int> pid = owner_of(entry.name);
            if (!pid || !writers.stale_at(*pid, dir, entry.name, min_age)) continue;
            if (::unlinkat(dir, entry.name.c_str(), 0) == 0) ++swept;
        }
    };
    sweep(STATE_DIR_NAME, replace_temp_owner);
    sweep(CACHE_DIR_NAME, [](std::string_view name) {
        const std::optional<int> part = cache_part_owner(name);
        return part ? part : replace_temp_owner(name);
    });
    sweep(MANIFEST_CACHE_RELATIVE, replace_temp_owner);
    // The game folder's own: the temporaries of the targets that unfinished syncs were fetching.
    for (const StateLocation& location : journal_locations(game_dir)) {
        if (auto journal = ended_sync_journal(location, writers))
            swept += sweep_journal_temporaries(game_dir, *journal);
    }
    return swept;
}

std::uint64_t clear_unfinished_sync(const StateLocation& location, const SyncJournal& journal,
                                    const std::function<bool(std::string_view)>& keep,
                                    ContentSources* sources, GameDoor* through,
                                    std::vector<std::string>* not_removed) {
    if (journal.files.empty()) return 0;
    const fs::path& game = location.root;
    (void)sweep_journal_temporaries(game, journal);
    // Every path an installed state lists, letter case folded as the game's file system does.
    std::unordered_set<std::string> listed;
    auto add_listed = [&](const StateLocation& state_location) {
        const auto state = load_state_shared(state_location);
        for (const StateFile& f : state->files)
            listed.insert(ascii_lower(f.path));
    };
    add_listed(main_state_location(game));
    for (const std::string& id : list_component_states(game))
        add_listed(StateLocation{game, "component-" + id + ".json"});
    // The contents the journal says were put at each path.
    std::unordered_map<std::string_view, std::vector<Digest>> placed;
    for (const JournalFile& f : journal.files) {
        Digest d{};
        if (is_lower_hex(f.sha) && parse_hex_digest(f.sha, d)) placed[f.path].push_back(d);
    }
    std::uint64_t removed = 0;
    std::optional<GameDoor> own;
    GameDoor& door = through ? *through : own.emplace(game);
    for (const auto& [path, digests] : placed) {
        if (keep && keep(path)) continue;
        auto at = door.place(path, NameMatch::exact);
        const bool there = at && entry_info(at->dir(), at->name);
        if (there && listed.contains(ascii_lower(path))) continue;
        if (there && regular_file_at(at->dir(), at->name)) {
            const auto hashed = hash_at(at->dir(), at->name, at->shown);
            if (!hashed || std::find(digests.begin(), digests.end(), hashed->digest) == digests.end())
                continue;
            // By a hard link where it can: the removal below leaves the blob as the content's only name.
            const bool stored = store_in_cache_at(game, at->dir(), at->name, at->shown, hashed->digest, true);
            if (!unlink_noting(at->dir(), at->name, path, not_removed)) continue;
            ++removed;
            if (sources) sources->left(path, stored);
        } else if (there) {
            continue; // something else is there: not the launcher's, and its folder stays
        }
        // The folders made for it (the sync may have been cut short before the file came) go when empty.
        if (remove_emptied_folders(door, path) > 0 && sources) sources->folders_changed();
    }
    return removed;
}

std::size_t clear_unfinished_syncs(const fs::path& game_dir) {
    std::size_t cleared = sweep_stale_temporaries(game_dir);
    TemporaryWriters writers;
    const StateLocation mod = main_state_location(game_dir);
    if (auto journal = ended_sync_journal(mod, writers))
        cleared += static_cast<std::size_t>(clear_unfinished_sync(mod, *journal));
    return cleared;
}

CoreResult<SyncSummary> sync_component(const StateLocation& location, Downloader& downloader,
                                       const ComponentManifest& manifest, const SyncOptions& options,
                                       const ProgressCallback& progress) {
    // A manifest is checked when it is read; one built any other way gets the same check here, before
    // any of its paths touches the disk.
    for (const ManifestFile& f : manifest.files) {
        if (!is_safe_manifest_path(f.path))
            return std::unexpected(CoreError::other("unsafe path in manifest: " + f.path));
    }
    if (auto clash = check_manifest_paths(manifest.files); !clash)
        return std::unexpected(CoreError::other(clash.error()));
    // While this process holds the game folder no other launcher writes there: a temporary whose writer
    // has ended goes at once, not only once it has lain there for STALE_TEMP_AGE.
    (void)sweep_stale_temporaries(location.root,
                                  held_game_folder(location.root) ? std::chrono::seconds(0) : STALE_TEMP_AGE);
    // What an earlier sync of this state that did not finish placed: this sync takes it over.
    const std::optional<SyncJournal> unfinished = load_sync_journal(location);
    if (!options.repair && options.adopt) (void)adopt_existing_install(location, manifest, options.channel);
    std::shared_ptr<const State> installed = load_state_shared(location);

    LanSession own_lan;
    own_lan.peers = options.lan_peers;
    LanSession& lan = options.lan ? *options.lan : own_lan;
    std::optional<ContentSources> own_sources;
    ContentSources& sources = options.sources ? *options.sources : own_sources.emplace(location.root);
    Sync s{location, downloader, manifest, options, progress, lan, unfinished, sources,
           {},       0,          0,        0,       0,        {},  {}};
    // Where the time went, handed out however the sync ends.
    struct Report {
        const SyncTimings& spent;
        SyncTimings* to;
        ~Report() {
            if (to) *to = spent;
        }
    } hand_out{s.timings, options.timings};
    s.base = downloader.downloaded->load();
    s.report.phase = "checking";
    s.report.mirror = current_mirror_host(downloader);
    s.report.files_total = manifest.files.size();
    for (const ManifestFile& f : manifest.files)
        s.report.bytes_total += f.size;

    // 1. The check: which files are current, which are to be fetched, and what of the launcher's own
    //    stands where the new version has a folder or a file (anything else there fails the sync,
    //    with nothing changed). Every file whose content is known becomes a source.
    auto t0 = Clock::now();
    auto list = s.check_installed_files(*installed);
    if (list) s.checked();
    if (list && !list->empty()) {
        s.note_sources();
        s.note_leftovers(*installed);
    }
    s.timings.checking = seconds_since(t0);
    if (!list) return std::unexpected(list.error());
    s.buffer.clear();
    s.buffer.shrink_to_fit();
    // 2. Before the first file lands, the journal names every file this sync may place, beside those
    //    of the unfinished one, so that a failure or a kill from here on leaves nothing unaccounted
    //    for.
    const bool journalled = !list->empty();
    if (journalled) {
        if (auto w = write_sync_journal(location, s.journal(*list, unfinished)); !w)
            return std::unexpected(w.error());
    }
    // 3. Out of the way: the launcher's own files and folders where the new version has a folder or a
    //    file, their files into the cache.
    s.clear_obstacles();
    if (!s.not_removed.empty()) return std::unexpected(CoreError::disk(not_removed_text(s.not_removed)));
    // 4. Placing: each file from a whole copy on this machine (moved or copied), the cache, the LAN, or
    //    rebuilt from every chunk on this machine and the mirrors.
    if (auto done = s.download(*list); !done) {
        // Ended before any file of its own landed: the journal goes back to what it was.
        if (journalled && !s.placing) {
            if (unfinished)
                (void)write_sync_journal(location, *unfinished);
            else
                remove_sync_journal(location);
        }
        return std::unexpected(done.error());
    }

    // 5. What the new version dropped goes (into the cache), with the folders it leaves empty; so do
    //    the files of the unfinished sync that no state lists.
    SyncSummary summary;
    t0 = Clock::now();
    summary.removed = s.obstacles_removed + s.remove_dropped(*installed);
    if (unfinished) {
        summary.removed += clear_unfinished_sync(
            location, *unfinished, [&](std::string_view path) { return s.listed.contains(path); }, &sources,
            &s.door, &s.not_removed);
    }
    // A file that stayed keeps the old state and the journal: the next run removes it.
    if (!s.not_removed.empty()) return std::unexpected(CoreError::disk(not_removed_text(s.not_removed)));
    s.timings.removing = seconds_since(t0);
    // Done with: a large old state, and what was looked up in it, leave memory before the new one is
    // built.
    s.old_paths = {};
    s.listed = {};
    s.by_lower.reset();
    installed.reset();
    t0 = Clock::now();
    // 6. The new state. The files went where the door led: the state is written only while the game
    //    folder and every folder the sync placed files in are still where they were.
    if (auto same = s.door.same_folders(); !same) return std::unexpected(CoreError::other(same.error()));
    if (auto w = write_state_file(location, s.new_state()); !w) return std::unexpected(w.error());
    // The new state accounts for every file now.
    if (journalled || unfinished) remove_sync_journal(location);
    s.timings.state_write = seconds_since(t0);
    t0 = Clock::now();
    trim_cache(location.root, options.cache_limit);
    s.timings.trimming = seconds_since(t0);

    s.report.phase = "done";
    s.report.bytes_done = s.report.bytes_total;
    s.report.downloaded = s.downloaded_now();
    s.report.reused = s.reused;
    s.report.from_cache = s.from_cache;
    s.emit(s.report);

    summary.updated = list->size();
    summary.downloaded = s.downloaded_now();
    summary.reused = s.reused;
    summary.from_cache = s.from_cache;
    summary.from_lan = s.from_lan;
    return summary;
}

bool adopt_existing_install(const StateLocation& location, const ComponentManifest& manifest,
                            std::string_view channel) {
    if (!load_state_shared(location)->files.empty()) return false;
    if (manifest.files.empty()) return false;
    // A sync of this state placed files here and did not finish: a file's size says nothing of which
    // version it holds, so every one is read.
    const bool placed_here = load_sync_journal(location).has_value();
    std::vector<StateFile> accepted;
    // Files reached as the sync reaches them, never behind a link.
    GameDoor door(location.root);
    for (const ManifestFile& f : manifest.files) {
        if (!is_safe_manifest_path(f.path)) return false;
        auto target = door.place(f.path, NameMatch::exact);
        const auto measured = target ? file_size_mtime_at(target->dir(), target->name)
                                     : std::optional<std::pair<std::uint64_t, std::uint64_t>>{};
        if (!measured || measured->first != f.size) {
            if (f.size < ADOPT_SIZE_ONLY) continue;
            return false;
        }
        const bool by_size = f.size >= ADOPT_SIZE_ONLY && !placed_here;
        if (!by_size) {
            auto hashed = hash_at(target->dir(), target->name, target->shown);
            if (!hashed || hashed->digest != f.digest || hashed->count != f.size) continue;
        }
        accepted.push_back(StateFile{f.path, f.size, measured->second, to_hex(f.digest), by_size});
    }
    if (accepted.empty()) return false;
    State s;
    s.version = manifest.version;
    s.channel = std::string(channel);
    s.files = std::move(accepted);
    return write_state_file(location, std::move(s)).has_value();
}

} // namespace vorna
