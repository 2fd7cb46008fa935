#pragma once
// The sync engine: brings the game folder's copies of one manifest's files (the mod's, or one add-on's)
// to exactly that manifest. Three passes: check every listed file (trusting the installed state where
// it vouches for a file, hashing otherwise), fetch what is missing or different (content cache, then
// LAN peers, then the mirrors with reuse of unchanged chunks), then remove what the manifest dropped,
// write the new installed state and trim the cache. A target is only ever replaced by the rename of a
// verified temporary file, so no file is left half-written.
#include "vorna/clock.hpp"
#include "vorna/core_error.hpp"
#include "vorna/hash.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/lan.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/sync/sources.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/temporaries.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorna {

// Hashing reports at most once per this many bytes of one file.
inline constexpr std::uint64_t PROGRESS_STEP = 32ull * 1024 * 1024;
// Adoption trusts a file of at least this size on its size alone.
inline constexpr std::uint64_t ADOPT_SIZE_ONLY = 8ull * 1024 * 1024;

// Where one sync's time went, in seconds of wall time on the syncing thread. The rebuild's parts are
// summed over the files rebuilt from the mirrors (`RebuildTimings`: they overlap).
struct SyncTimings {
    double checking = 0;
    double chunking = 0;  // old files chunked and indexed
    double fetching = 0;  // range requests
    double copying = 0;   // old files' pieces read and handed to the writer
    double writing = 0;   // new files written, on a helper thread
    double hashing = 0;   // new files hashed, on a helper thread
    double hash_wait = 0; // the syncing thread waiting for that helper
    double verifying = 0; // rebuilt files read again (only when their digest did not come along)
    double replacing = 0; // new files put in place, their old content into the cache
    double removing = 0;
    double state_write = 0;
    double trimming = 0;
};

struct SyncOptions {
    std::string channel;           // written as the channel of the new installed state
    std::uint64_t cache_limit = 0; // bytes the content cache may keep after the sync
    bool repair = false;           // hash every file, trust nothing from the state, skip adoption
    // Whether an installation made without the launcher may be adopted first (the mod's). An add-on's
    // paths hold the game's own files, which must never pass for the add-on's on their size.
    bool adopt = true;
    // Where LAN peers come from; empty = discovery on the local network (the launcher's own case).
    LanPeerSource lan_peers;
    // The LAN use shared by the syncs of one update (its failed peers and lost time carry over);
    // none: this sync has one of its own, with `lan_peers`.
    LanSession* lan = nullptr;
    // Filled in when set: where the sync's time went.
    SyncTimings* timings = nullptr;
    // The caller has kept a copy of every file of others that this sync may replace (an add-on's
    // backup of the game's files). Otherwise a file that no installed state or unfinished sync of this
    // location placed is replaced only once its content is in the content cache.
    bool originals_kept = false;
    // Files the new version drops that stay where they are (the caller puts the game's own back over
    // them): neither moved nor removed, and no longer listed.
    std::function<bool(std::string_view path)> keep_dropped;
    // Every content on this machine, shared by the syncs of one update (a file or chunk fetched for
    // one is not fetched again for the next); none: this sync has its own.
    ContentSources* sources = nullptr;
};

// One progress report; fields in the order the "progress" event carries them.
struct SyncProgress {
    std::string phase; // "checking", "downloading" or "done"
    std::string file;  // manifest path of the file in hand
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t downloaded = 0; // bytes received from the mirrors since the sync started
    std::uint64_t reused = 0;     // bytes copied from old files
    std::uint64_t from_cache = 0; // bytes of files taken from the content cache
    std::string mirror;           // host of the preferred mirror
    bool operator==(const SyncProgress&) const = default;
};

// Called on the syncing thread at each report; forwarding (and throttling) is the caller's business.
using ProgressCallback = std::function<void(const SyncProgress&)>;

struct SyncSummary {
    std::uint64_t updated = 0;    // files fetched and put in place
    std::uint64_t removed = 0;    // files deleted because the manifest dropped them
    std::uint64_t downloaded = 0; // bytes received from the mirrors (failed attempts included)
    std::uint64_t reused = 0;     // bytes copied from old files
    std::uint64_t from_cache = 0; // sizes of the files taken from the content cache
    std::uint64_t from_lan = 0;   // sizes of the files taken from launchers on the network
    // An update's add-on phase: the add-ons it put in place that were not there, and those it took out
    // whole (ids, catalogue order); the counts above include their files.
    std::vector<std::string> addons_on, addons_off;
    bool operator==(const SyncSummary&) const = default;
};

// One file to fetch: the manifest's record and, when the check read the installed file to its end,
// that file's digest (so replacing it need not hash it again for the cache).
struct DownloadItem {
    const ManifestFile* file = nullptr;
    std::optional<Digest> old_digest;
    // The file at the target is the launcher's own: the old state lists it, or an unfinished sync of
    // this state placed it.
    bool ours = false;
};

// The JSON texts of a report (the "progress" event) and of a summary (the "summary" member of
// "update_done"), keys in field order.
std::string sync_progress_json(const SyncProgress& progress);
std::string sync_summary_json(const SyncSummary& summary);

// Brings the files of `manifest` in `location`'s game folder to that manifest and records the result
// as the installed state. The downloader brings the mirrors, the cancel flag (raised from any thread),
// the downloaded-byte counter and the log callback.
CoreResult<SyncSummary> sync_component(const StateLocation& location, Downloader& downloader,
                                       const ComponentManifest& manifest, const SyncOptions& options,
                                       const ProgressCallback& progress);

// Deletes the temporaries that killed launchers left in the game folder's own folders: blobs being
// stored (".vorna_cache", "{digest}.part-{pid}") and records being replaced (".vorna_launcher",
// ".vorna_cache" and its "manifests", "{name}.tmp-{pid}-{hex}"). One is stale when its writer has
// ended (`TemporaryWriters`), and when nothing has written it for STALE_TEMP_AGE, so that a live writer
// whose id this process cannot see (another process-id namespace) keeps its file.
//
// And the game folder's own temporaries ("{target}.vornaupd") of every sync that did not finish: the
// files its journal names. A journal's writer counts as ended also when it is this process: the
// callers (the start of a sync, the clean-up, which refuses during an update) make sure that no sync
// of this process runs. Answers how many went. Every sync starts with it; one that holds the game
// folder (no other launcher writes there meanwhile) with no minimum age.
std::size_t sweep_stale_temporaries(const std::filesystem::path& game_dir,
                                    std::chrono::seconds min_age = STALE_TEMP_AGE);

// For an installation the launcher did not make: when no installed state lists a file yet, records the
// manifest's files that are already in place (small ones by digest, large ones by size) so that they
// are not fetched again. True when it wrote an installed state. A large file is taken on its size
// only while no journal says that a sync of this state placed files here (its size tells nothing of
// its version), and is recorded unverified: the sync hashes it before it vouches for it.
bool adopt_existing_install(const StateLocation& location, const ComponentManifest& manifest,
                            std::string_view channel);

// What an unfinished sync of `location` left (its journal): the temporaries beside the files it names
// (what they hold of a file's first chunks is kept as that file's part in the cache), and the files it
// placed that no installed state of the game folder lists, nor `keep` (the manifest being installed):
// each one that still holds a content the journal names goes into the content cache and is deleted;
// any other content is not the launcher's and stays. The folders left empty on their way go too.
// Answers how many placed files went. `sources` hears of each; `door` (a running sync's) is the one
// the files are reached through; `not_removed` takes each of the launcher's files that could not be
// deleted ("{path}: {reason}"). The caller makes sure that sync is over.
std::uint64_t clear_unfinished_sync(const StateLocation& location, const SyncJournal& journal,
                                    const std::function<bool(std::string_view path)>& keep = {},
                                    ContentSources* sources = nullptr, GameDoor* door = nullptr,
                                    std::vector<std::string>* not_removed = nullptr);

// For the clean-up outside any update (the caller makes sure none runs): `sweep_stale_temporaries`,
// then the files that an unfinished sync of the mod placed and that no installed state lists. An
// add-on's are left to its next update, which puts its backup back with them. Answers how many files
// went (temporaries and placed files).
std::size_t clear_unfinished_syncs(const std::filesystem::path& game_dir);

} // namespace vorna
