#pragma once
// Every content this machine holds, as the syncs of one update see it: before anything is fetched,
// each file an installed state vouches for (those the release drops or renames too), each file whose
// bytes a sync hashed, the content cache, what an earlier try left of a file (a verified part), and
// each file placed earlier in the same update is a source. A file whose content is here whole is
// moved (a file of the launcher's that no state will list any more) or copied, never fetched; a file
// rebuilt from the mirrors copies every chunk found in any source and fetches only the rest, so that
// no file and no chunk is fetched twice in one update.
//
// Chunk lists come from the manifests: the one being installed, and the signed manifests in the
// manifest cache (the installed versions' among them), so a source's chunks are known without reading
// it. A file whose chunks no manifest knows (an old file at the path being rebuilt, a dropped file of
// the same name) is chunked when a rebuild needs it. Sources that were not read are taken on the word
// of the installed state or of the cache's file name: every file is verified against its digest before
// it is put in place, and a rebuild that fails that check is done again from read sources only.
//
// One object serves all syncs of an update (one thread at a time); files it opens stay open while it
// lives (a bounded number), so a source that moves or is replaced is still read as it was.
#include "vorna/game_door.hpp"
#include "vorna/hash.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/manifest.hpp"
#include "vorna/sync/rebuild.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorna {

// What an earlier try left of a file it was fetching, kept in the content cache beside the blobs:
// "{64 hex digits}.partial", its first chunks (checked chunk by chunk when it is used).
inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";
std::string partial_name(const Digest& digest);

// At most this many cached manifests are read for their chunk lists (the newest), each at most
// MIRROR_BODY_CAP bytes.
inline constexpr std::size_t SOURCE_MANIFESTS_MAX = 32;

class ContentSources {
  public:
    explicit ContentSources(std::filesystem::path game_dir);
    ~ContentSources();
    ContentSources(const ContentSources&) = delete;
    ContentSources& operator=(const ContentSources&) = delete;

    const std::filesystem::path& game() const { return game_; }

    // A file of the game folder whose content is `digest`: `read` when its bytes were hashed to it,
    // else an installed state vouches for it; `movable` when it is the launcher's and no state will
    // list it after this sync (it may be moved where its content is wanted). `seen` is the entry as
    // the sync found it: a file at that path that is another (replaced since) is no source.
    void add_game_file(std::string path, const Digest& digest, std::uint64_t size, bool read, bool movable,
                       const struct stat& seen);
    // The chunk lists of these files' contents (a manifest's).
    void learn(const std::vector<ManifestFile>& files);
    // The files that the game folder's installed states vouch for (size and time as recorded), but
    // `self`'s, whose sync registers its own: each state once for the whole update.
    void add_installed_states(const StateLocation& self);

    // The game file at `path` was replaced or removed; its content went into the cache when `cached`.
    void left(std::string_view path, bool cached);
    // The game file at `from` was moved to `to`.
    void moved(std::string_view from, std::string_view to);
    // Whether the game source is still the file it was found as (the entry `name` of `dir`).
    bool still_there(std::uint32_t source, int dir, const std::string& name) const;
    // A new file now lies at its path (a source for the rest of the update; the chunks it was fetched
    // with are never fetched again); `read` when it was checked against its digest as it came; `seen`
    // is its entry there.
    void placed(const ManifestFile& file, bool read, const struct stat& seen);
    // Whether a signed version in the manifest cache lists a file below the folder `relative`.
    bool ever_listed_below(std::string_view relative);
    // A sync removed folders: files are reached afresh.
    void folders_changed();

    // A whole copy of a content on this machine, best first: a file of the launcher's that may be moved,
    // then a read file, then one an installed state vouches for. (The content cache is the sync's own
    // step.) Answers the source's path in the game folder.
    struct Whole {
        std::uint32_t source = 0;
        std::string path;
        bool movable = false;
        bool read = false;
    };
    std::vector<Whole> whole(const Digest& digest, std::uint64_t size) const;
    // The open file of a source (kept open; -1 when it cannot be read), positioned nowhere in particular.
    int fd(std::uint32_t source);

    // Where the chunks of `file` lie on this machine, for its rebuild: every source with a known chunk
    // list (the manifest cache read at the first call), the verified part an earlier try left, the old
    // file at the same path and dropped files of the same name (chunked now when no manifest knows
    // them). With `read_only`, only sources whose bytes were read. The reading stops when `cancelled`
    // says so (the rebuild then sees the cancel). The result is valid until the next call.
    RebuildSources for_rebuild(const ManifestFile& file, bool read_only,
                               const std::function<bool()>& cancelled);
    // For a file ahead of the one in hand: the lookup its rebuild will plan with, when that is known
    // now without reading anything. None when the file may not come from the mirrors at all (a whole
    // copy of its content is here: a file, a cache blob) or when its rebuild reads something first (a
    // part an earlier try left, an old file or a dropped file of the same name whose chunks no
    // manifest tells). Valid until the next call of this or `for_rebuild`.
    std::optional<ChunkLookup> lookahead(const ManifestFile& file);
    // Bytes of `file` that the last `for_rebuild` found in a part an earlier try left.
    std::uint64_t partial_bytes() const { return partial_bytes_; }

    // Keeps what a failed or cancelled rebuild of `file` wrote (its temporary `temp` in the folder
    // `dir`): the whole chunks at its start become the file's part in the cache, unless a longer part
    // is kept already. The temporary is gone afterwards either way.
    void keep_partial(int dir, const std::string& temp, const ManifestFile& file);
    // The part of a file now in place is of no more use.
    void drop_partial(const Digest& digest);

  private:
    struct Content {
        std::optional<Digest> digest; // none: known only by its chunks
        std::uint64_t size = 0;
        std::shared_ptr<const std::vector<ChunkRef>> chunks;
        bool bridgeable = true;
        bool indexed = false;
        std::vector<std::uint32_t> sources;
    };
    enum class Kind { game, cache };
    struct Source {
        Kind kind = Kind::game;
        std::string name; // the manifest path, or the file name in the cache
        std::uint32_t content = 0;
        bool read = false;
        bool movable = false;
        bool gone = false;
        dev_t device = 0; // a game file's identity, as it was found
        ino_t inode = 0;
    };
    struct ChunkAt {
        std::uint32_t content;
        std::uint64_t offset;
        std::uint32_t length;
    };

    std::uint32_t content_of(const Digest& digest, std::uint64_t size);
    std::uint32_t add_source(Source s);
    void attach_chunks(std::uint32_t content, std::shared_ptr<const std::vector<ChunkRef>> chunks);
    void index(std::uint32_t content);
    void for_cached_manifests(const std::function<void(const ComponentManifest&)>& use);
    void learn_cached_chunks();
    void prepare(const ManifestFile& file); // the index built, every chunk list known for `file`
    void chunk_source(std::uint32_t source, const std::function<bool()>& cancelled);
    std::optional<std::uint32_t> load_partial(const ManifestFile& file,
                                              const std::function<bool()>& cancelled);
    void forget_partial(const Digest& digest);
    bool part_kept(const Digest& digest);
    std::optional<ChunkSpan> find(const ChunkRef& chunk, bool read_only);

    std::filesystem::path game_;
    GameDoor door_;
    std::vector<Content> contents_;
    std::vector<Source> sources_;
    std::map<Digest, std::uint32_t> by_digest_;
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_path_; // live game sources by path
    std::unordered_multimap<std::string, std::uint32_t> by_name_; // movable sources by lower-cased name
    std::map<Digest, std::shared_ptr<const std::vector<ChunkRef>>> known_chunks_;
    std::unordered_multimap<std::uint64_t, ChunkAt> index_;
    bool index_built_ = false;
    bool folders_read_ = false;
    std::set<std::string> states_done_;     // installed states whose files are registered
    std::vector<std::uint32_t> unlearned_;  // contents whose chunks the cached manifests are still to tell
    std::optional<std::set<Digest>> parts_; // the contents with a part in the cache (looked at once)
    std::unordered_set<std::string> cached_folders_; // every folder a cached manifest has a file below
    std::unordered_map<std::uint32_t, UniqueFd> open_;
    std::uint64_t partial_bytes_ = 0;
    std::map<Digest, std::optional<std::uint32_t>> partials_; // the parts looked at, and what they gave
};

} // namespace vorna
