#include "vorna/sync/sync.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/chunker.hpp"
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
    // Whether a file of the download list has begun to take its target's place (a failed rename may
    // leave its temporary behind).
    bool placing = false;
    // The folders of the files being placed, each opened from its parent without following a link.
    GameDoor door{location.root};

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

    CoreResult<std::vector<DownloadItem>> check_installed_files(const State& state) {
        std::unordered_map<std::string_view, const StateFile*> by_path;
        by_path.reserve(state.files.size());
        for (const StateFile& f : state.files)
            by_path.try_emplace(f.path, &f);
        // What the unfinished sync put at each path: a file there with that content is the launcher's.
        std::unordered_multimap<std::string_view, std::string_view> placed_before;
        if (unfinished)
            for (const JournalFile& f : unfinished->files)
                placed_before.emplace(f.path, f.sha);
        auto placed_here = [&](const ManifestFile& file, const Digest& digest) {
            const std::string hex = to_hex(digest);
            const auto [from, to] = placed_before.equal_range(file.path);
            return std::any_of(from, to, [&](const auto& entry) { return entry.second == hex; });
        };
        measured.assign(manifest.files.size(), std::nullopt);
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
                // A file, a link or a closed folder where a folder must be: placing could not pass.
                return std::unexpected(CoreError::disk(target.error()));
            }
            std::optional<std::pair<std::uint64_t, std::uint64_t>> now;
            bool present = false;
            if (target) {
                const auto entry = entry_info(target->dir(), target->name);
                // A folder is never moved aside for a file: the player's replays, or a maker's mistake.
                if (entry && S_ISDIR(entry->st_mode))
                    return std::unexpected(
                        CoreError::disk(file.path + ": a folder stands where this file must go"));
                present = entry.has_value();
                now = file_size_mtime_at(target->dir(), target->name);
            }
            const bool listed = present && by_path.contains(file.path);
            // The state vouches for the file when its size and time are still the recorded ones and
            // the recorded digest is in its written form (64 lowercase hex digits) and was computed
            // from the file's bytes: an unverified entry (adopted on its size, edited by the
            // launcher) names the file, not its content, so the file is hashed.
            std::optional<Digest> vouched;
            if (!options.repair && now) {
                auto it = by_path.find(file.path);
                Digest recorded{};
                if (it != by_path.end() && !it->second->unverified && it->second->size == now->first &&
                    it->second->mtime == now->second && is_lower_hex(it->second->sha) &&
                    parse_hex_digest(it->second->sha, recorded))
                    vouched = recorded;
            }
            bool current = false;
            if (vouched) {
                // Current, or known to hold an older content: either way nothing needs reading.
                current = *vouched == file.digest && now->first == file.size;
                if (!current) list.push_back({&file, vouched, listed});
            } else {
                CoreResult<std::optional<FileHash>> hashed = std::optional<FileHash>{};
                if (target) hashed = hash_target(*target, file);
                if (!hashed) return std::unexpected(hashed.error());
                if (!*hashed) {
                    list.push_back({&file, std::nullopt, listed});
                } else if ((*hashed)->digest != file.digest || (*hashed)->count != file.size) {
                    list.push_back(
                        {&file, (*hashed)->digest, listed || placed_here(file, (*hashed)->digest)});
                } else {
                    current = true;
                }
            }
            if (current) measured[i] = now;
            report.files_done += 1;
            report.bytes_done += file.size;
        }
        return list;
    }

    // The plain form (after the cache or the LAN): a failed rename keeps the temporary file.
    // The rename replaces the entry itself, whatever it is: a link there is never written through.
    CoreResult<void> replace_plain(const DownloadItem& item, const DoorPlace& target,
                                   const std::string& temp) {
        if (auto kept = keep_old_content(item, target, temp); !kept) return kept;
        if (::renameat(target.dir(), temp.c_str(), target.dir(), target.name.c_str()) != 0)
            return std::unexpected(disk_error(errno));
        return {};
    }

    // From the mirrors: when the target cannot be renamed over (held by another program), it is moved
    // aside to the old copy's name and the new file takes its place.
    CoreResult<void> replace_from_mirrors(const DownloadItem& item, const DoorPlace& target,
                                          const std::string& temp) {
        if (auto kept = keep_old_content(item, target, temp); !kept) return kept;
        const int dir = target.dir();
        const char* name = target.name.c_str();
        const std::string old_copy = sibling_stem(target.name) + std::string(OLD_SUFFIX);
        remove_quietly(dir, old_copy);
        if (::renameat(dir, temp.c_str(), dir, name) == 0) return {};
        const int err = errno;
        auto busy = [&] {
            remove_quietly(dir, temp);
            return std::unexpected(
                CoreError::disk(item.file->path + ": " + system_error_text(err) + running_game_hint(err)));
        };
        // Only a file is moved aside: a folder that came into the target's place is never renamed.
        if (!regular_file_at(dir, target.name)) return busy();
        if (::renameat(dir, name, dir, old_copy.c_str()) != 0) return busy();
        if (::renameat(dir, temp.c_str(), dir, name) == 0) return {};
        // The new file could not take the place: put the old one back rather than leave it missing.
        (void)::renameat(dir, old_copy.c_str(), dir, name);
        return busy();
    }

    // The target's content goes into the cache before it is replaced, under the digest of its bytes:
    // the one the check computed or a verified entry recorded, else the file is hashed now. Only a
    // regular file reached without a link is kept: a link, a FIFO or a device there is just replaced.
    // A file of others is the player's or the game's: when no copy of it exists (the cache could not
    // take it, and the caller kept none), it is not replaced and the sync ends.
    CoreResult<void> keep_old_content(const DownloadItem& item, const DoorPlace& target,
                                      const std::string& temp) {
        const bool kept =
            store_in_cache_at(location.root, target.dir(), target.name, target.shown, item.old_digest, true);
        if (kept || item.ours || options.originals_kept || !regular_file_at(target.dir(), target.name))
            return {};
        remove_quietly(target.dir(), temp);
        return std::unexpected(CoreError::disk(
            item.file->path + ": no copy of the file there could be kept, so it was not replaced"));
    }

    static bool verify_download(const DoorPlace& target, const std::string& temp, const ManifestFile& file) {
        auto hashed = hash_at(target.dir(), temp, target.shown);
        return hashed && hashed->digest == file.digest && hashed->count == file.size;
    }

    CoreResult<void> download(const std::vector<DownloadItem>& list) {
        report.phase = "downloading";
        report.files_done = 0;
        report.files_total = list.size();
        report.bytes_done = 0;
        report.bytes_total = 0;
        for (const DownloadItem& item : list)
            report.bytes_total += item.file->size;

        for (const DownloadItem& item : list) {
            const ManifestFile& file = *item.file;
            report.file = file.path;
            emit(report);
            // The target's folder, made when missing; a link in a folder's place ends the walk.
            auto place = door.place(file.path, NameMatch::exact, true);
            if (!place) return std::unexpected(CoreError::disk(place.error()));
            const DoorPlace& target = *place;
            const std::string temp = sibling_stem(target.name) + std::string(TEMP_SUFFIX);
            const std::string temp_shown = target.shown + std::string(TEMP_SUFFIX);

            if (take_from_cache_at(location.root, file, target.dir(), temp, temp_shown)) {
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
                const std::uint64_t before = report.bytes_done;
                std::optional<FileHash> written;
                RebuildTimings spent;
                auto rebuilt = rebuild_from_mirrors_at(
                    d, target.dir(), target.name, temp, temp_shown, file,
                    [&](std::uint64_t end) { emit(now_report(before + end)); }, reused, &written, &spent,
                    &workspace);
                add(timings, spent);
                if (!rebuilt) {
                    remove_quietly(target.dir(), temp);
                    return std::unexpected(rebuilt.error());
                }
                // The file was hashed as it was written; only when that digest does not match (or did
                // not come) is it read again.
                const bool passed = written && written->digest == file.digest && written->count == file.size;
                auto t0 = Clock::now();
                if (!passed && !verify_download(target, temp, file)) {
                    remove_quietly(target.dir(), temp);
                    return std::unexpected(
                        CoreError::other(file.path + ": checksum mismatch after download"));
                }
                timings.verifying += seconds_since(t0);
                t0 = Clock::now();
                placing = true;
                if (auto r = replace_from_mirrors(item, target, temp); !r) return r;
                timings.replacing += seconds_since(t0);
                emit(now_report(report.bytes_done + file.size));
            }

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

    std::uint64_t remove_dropped(const State& state) {
        std::unordered_set<std::string_view> listed;
        listed.reserve(manifest.files.size());
        for (const ManifestFile& f : manifest.files)
            listed.insert(f.path);
        std::uint64_t removed = 0;
        // Reached from the game folder without passing a link: what lies behind one is not ours.
        GameDoor door(location.root);
        for (const StateFile& f : state.files) {
            if (listed.contains(f.path) || !is_safe_manifest_path(f.path)) continue;
            auto at = door.place(f.path, NameMatch::exact);
            if (!at) continue;
            const auto st = entry_info(at->dir(), at->name);
            if (!st || S_ISDIR(st->st_mode)) continue;
            (void)store_in_cache_at(location.root, at->dir(), at->name, at->shown, std::nullopt, false);
            if (::unlinkat(at->dir(), at->name.c_str(), 0) == 0) ++removed;
        }
        return removed;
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
            s.files.push_back(StateFile{f.path, m ? m->first : 0, m ? m->second : 0, to_hex(f.digest)});
        }
        return s;
    }
};

} // namespace

bool TemporaryWriters::ended(int pid, std::chrono::system_clock::time_point written) {
    auto [at, first] = seen_.try_emplace(pid);
    if (first) at->second = process_start(pid);
    const ProcessStart& writer = at->second;
    // A start known only to about a second: two seconds later is surely later.
    const bool reused = writer.started && *writer.started > written + std::chrono::seconds(2);
    return !writer.running || reused;
}

namespace {

using SystemClock = std::chrono::system_clock;

SystemClock::time_point modified_at(const struct stat& st) {
    return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

} // namespace

bool TemporaryWriters::stale(int pid, const fs::path& path, std::chrono::seconds min_age) {
    return stale_at(pid, AT_FDCWD, path.native(), min_age);
}

bool TemporaryWriters::stale_at(int pid, int dir, const std::string& name, std::chrono::seconds min_age) {
    const auto info = entry_info(dir, name);
    if (!info || !S_ISREG(info->st_mode)) return false;
    const struct stat& st = *info;
    const SystemClock::time_point written = modified_at(st);
    // A date ahead of the clock was set while the clock ran ahead: the file counts as written now, and
    // its date is set to now so that it ages from here (a writer this process cannot see keeps it).
    if (written > now_) {
        (void)set_modified_at(dir, name, now_);
        return false;
    }
    return now_ - written >= min_age && ended(pid, written);
}

namespace {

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

// Deletes the temporaries beside the files a journal names, each reached from the game folder without
// passing a link; answers how many went.
std::size_t sweep_journal_temporaries(const fs::path& game_dir, const SyncJournal& journal) {
    std::size_t swept = 0;
    std::unordered_set<std::string_view> seen;
    GameDoor door(game_dir);
    for (const JournalFile& f : journal.files) {
        if (!seen.insert(f.path).second) continue;
        auto at = door.place(f.path, NameMatch::exact);
        if (at && delete_regular_at(at->dir(), sibling_stem(at->name) + std::string(TEMP_SUFFIX))) ++swept;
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
                                    const std::function<bool(std::string_view)>& keep) {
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
    GameDoor door(game);
    for (const auto& [path, digests] : placed) {
        if ((keep && keep(path)) || listed.contains(ascii_lower(path))) continue;
        auto at = door.place(path, NameMatch::exact);
        if (!at || !regular_file_at(at->dir(), at->name)) continue;
        const auto hashed = hash_at(at->dir(), at->name, at->shown);
        if (!hashed || std::find(digests.begin(), digests.end(), hashed->digest) == digests.end()) continue;
        // By a hard link where it can: the removal below leaves the blob as the content's only name.
        (void)store_in_cache_at(game, at->dir(), at->name, at->shown, hashed->digest, true);
        if (::unlinkat(at->dir(), at->name.c_str(), 0) == 0) ++removed;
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
    (void)sweep_stale_temporaries(location.root);
    // What an earlier sync of this state that did not finish placed: this sync takes it over.
    const std::optional<SyncJournal> unfinished = load_sync_journal(location);
    if (!options.repair && options.adopt) (void)adopt_existing_install(location, manifest, options.channel);
    std::shared_ptr<const State> installed = load_state_shared(location);

    LanSession own_lan;
    own_lan.peers = options.lan_peers;
    LanSession& lan = options.lan ? *options.lan : own_lan;
    Sync s{location, downloader, manifest, options, progress, lan, unfinished, {}, 0, 0, 0, 0, {}, {}};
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

    auto t0 = Clock::now();
    auto list = s.check_installed_files(*installed);
    s.timings.checking = seconds_since(t0);
    if (!list) return std::unexpected(list.error());
    s.buffer.clear();
    s.buffer.shrink_to_fit();
    // Before the first file lands, the journal names every file this sync may place, beside those of
    // the unfinished one, so that a failure or a kill from here on leaves nothing unaccounted for.
    const bool journalled = !list->empty();
    if (journalled) {
        if (auto w = write_sync_journal(location, s.journal(*list, unfinished)); !w)
            return std::unexpected(w.error());
    }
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

    SyncSummary summary;
    t0 = Clock::now();
    summary.removed = s.remove_dropped(*installed);
    if (unfinished) {
        std::unordered_set<std::string_view> listed;
        for (const ManifestFile& f : manifest.files)
            listed.insert(f.path);
        summary.removed += clear_unfinished_sync(
            location, *unfinished, [&](std::string_view path) { return listed.contains(path); });
    }
    s.timings.removing = seconds_since(t0);
    // Done with: a large old state leaves memory before the new one is built.
    installed.reset();
    t0 = Clock::now();
    // The files went where the door led: the state is written only while the game folder and every
    // folder the sync placed files in are still where they were.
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
