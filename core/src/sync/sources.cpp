/*
 * Keeps a catalogue of where wanted bytes already lie on this machine, so that a rebuild can copy
 * chunks instead of fetching them. Contents (a digest, a size, a chunk list) and sources (a game
 * file or a cache entry holding one content) are numbered by their position in contents_ and
 * sources_; nothing is taken out of either, a lost source is only marked gone, so the ids held in
 * the indexes stay valid. Findings are added first; prepare then builds the chunk index once, and
 * later additions index themselves as they arrive. A planner asks find for a chunk and gets an
 * offset and a source id, which fd turns into an open file after checking it. The path index must
 * follow the disk, so left, moved and placed are to be called as files change.
 */
#include "vorna/sync/sources.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/signature.hpp"
#include "vorna/sync/cache.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <set>
#include <unistd.h>

namespace vorna {

namespace fs = std::filesystem;

namespace {

// Sources kept open at once; more are closed and opened again when next read.
constexpr std::size_t OPEN_MAX = 128;
// Dropped files of the same name that one rebuild chunks at most, when no manifest knows their chunks.
constexpr int SAME_NAME_MAX = 2;

// The part after the last slash: in "data/maps/a.pak" the slash is at 9 and "a.pak" is returned. A
// path without a slash is its own name.
std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads exactly `size` bytes at `offset`.
bool read_exact(int fd, char* data, std::size_t size, std::uint64_t offset) {
    // pread may return less than was asked, so the loop goes on from where it stopped. A size of
    // zero succeeds without reading.
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, which counts as a failure just as an error does.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

// The digest's 64 hex digits come first, so part_kept can get the digest back from the name by
// parsing its first 64 characters.
std::string partial_name(const Digest& digest) {
    return to_hex(digest) + std::string(PARTIAL_SUFFIX);
}

// door_ is built from the member, not from the parameter, which has been moved from by then; game_
// must therefore be declared before door_ in the class.
ContentSources::ContentSources(fs::path game_dir) : game_(std::move(game_dir)), door_(game_) {}
ContentSources::~ContentSources() = default;

// One content per digest: a second call returns the first id and keeps the size given first. It
// may grow contents_, so a reference into contents_ should not be held across the call.
std::uint32_t ContentSources::content_of(const Digest& digest, std::uint64_t size) {
    if (auto it = by_digest_.find(digest); it != by_digest_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(contents_.size());
    Content c;
    c.digest = digest;
    c.size = size;
    if (auto known = known_chunks_.find(digest); known != known_chunks_.end()) c.chunks = known->second;
    // Queued for learn_cached_chunks, which looks for the chunk list in the cached manifests at
    // the next prepare.
    if (!c.chunks) unlearned_.push_back(id);
    contents_.push_back(std::move(c));
    by_digest_.emplace(digest, id);
    // Before prepare has run, indexing is left to its pass over all contents; after it, a new
    // content has to index itself or find would never see it.
    if (index_built_) index(id);
    return id;
}

// The content must exist already, since its source list gets the new id. Only game files are
// entered by path; a cache source is reached through its content alone.
std::uint32_t ContentSources::add_source(Source s) {
    const auto id = static_cast<std::uint32_t>(sources_.size());
    contents_[s.content].sources.push_back(id);
    if (s.kind == Kind::game) by_path_[s.name].push_back(id);
    // Names are folded to lower case here and in the lookups, so a dropped file is matched
    // whatever the case of its letters.
    if (s.movable) by_name_.emplace(ascii_lower(file_name_of(s.name)), id);
    sources_.push_back(std::move(s));
    return id;
}

// The first chunk list stays: index_ may already hold entries made from it, and a second list
// would not replace them.
void ContentSources::attach_chunks(std::uint32_t content,
                                   std::shared_ptr<const std::vector<ChunkRef>> chunks) {
    Content& c = contents_[content];
    if (c.chunks || !chunks) return;
    c.chunks = std::move(chunks);
    if (index_built_) index(content);
}

// Offsets are the running sum of the lengths: chunks of 100, 50 and 70 bytes are entered at 0, 100
// and 150. The indexed flag keeps a content from being entered twice, since index_ accepts the
// same hash many times.
void ContentSources::index(std::uint32_t content) {
    Content& c = contents_[content];
    if (c.indexed || !c.chunks) return;
    c.indexed = true;
    std::uint64_t offset = 0;
    for (const ChunkRef& chunk : *c.chunks) {
        index_.emplace(chunk.hash, ChunkAt{content, offset, chunk.length});
        offset += chunk.length;
    }
}

void ContentSources::add_game_file(std::string path, const Digest& digest, std::uint64_t size, bool read,
                                   bool movable, const struct stat& seen) {
    // One source per path: a later finding replaces an earlier one.
    if (auto it = by_path_.find(path); it != by_path_.end()) {
        // Several ids can share a path, because chunk_source adds a second source for the same
        // file; all of them end together.
        for (std::uint32_t id : it->second)
            sources_[id].gone = true;
        by_path_.erase(it);
    }
    Source s;
    s.kind = Kind::game;
    s.name = std::move(path);
    // Resolved before add_source, which writes the new id into this content's list.
    s.content = content_of(digest, size);
    s.read = read;
    s.movable = movable;
    // Device and inode are what still_there compares later, to tell this very file from another
    // one put at the same path.
    s.device = seen.st_dev;
    s.inode = seen.st_ino;
    (void)add_source(std::move(s));
}

// The first list given for a digest is kept and shared by pointer with the content, if one is
// here. Lists of contents not yet seen wait in known_chunks_, where content_of picks them up.
void ContentSources::learn(const std::vector<ManifestFile>& files) {
    for (const ManifestFile& f : files) {
        auto [at, fresh] = known_chunks_.try_emplace(f.digest);
        if (!fresh) continue;
        at->second = std::make_shared<const std::vector<ChunkRef>>(f.chunks);
        if (auto c = by_digest_.find(f.digest); c != by_digest_.end()) attach_chunks(c->second, at->second);
    }
}

// Adds the files that other installed states record. The caller's own state is marked done first
// and so passed over, and a state read once is not read again by a later call.
void ContentSources::add_installed_states(const StateLocation& self) {
    states_done_.insert(self.file_name);
    std::vector<StateLocation> states{main_state_location(game_)};
    for (const std::string& id : list_component_states(game_))
        states.push_back(StateLocation{game_, "component-" + id + ".json"});
    for (const StateLocation& location : states) {
        if (!states_done_.insert(location.file_name).second) continue;
        const auto state = load_state_shared(location);
        for (const StateFile& f : state->files) {
            Digest digest{};
            // A sync of this update knows the file better; an unverified entry names no content.
            if (f.unverified || by_path_.contains(f.path) || !is_lower_hex(f.sha) ||
                !parse_hex_digest(f.sha, digest))
                continue;
            auto at = door_.place(f.path, NameMatch::exact);
            if (!at) continue;
            const auto seen = entry_info(at->dir(), at->name);
            const auto measured = file_size_mtime_at(at->dir(), at->name);
            // Nothing is hashed here: the recorded digest is accepted only while size and
            // modification time both equal what the state noted. That is why the file is added as
            // not read, which keeps it out of read-only lookups.
            if (!seen || !measured || measured->first != f.size || measured->second != f.mtime) continue;
            add_game_file(f.path, digest, f.size, false, false, *seen);
        }
    }
}

// To be called when the file at a path has gone, either into the cache or altogether. Ids handed
// out before stay usable in the first case.
void ContentSources::left(std::string_view path, bool cached) {
    auto it = by_path_.find(std::string(path));
    if (it == by_path_.end()) return;
    for (std::uint32_t id : it->second) {
        Source& s = sources_[id];
        const Content& c = contents_[s.content];
        if (s.gone) continue;
        // A source known by its chunks alone has no digest, hence no name to be found under in the
        // cache, and is given up.
        if (cached && c.digest) {
            // The same bytes, now under the digest's name in the cache (a blob is never written in
            // place): taken on the word of its name, as every blob.
            s.kind = Kind::cache;
            s.name = to_hex(*c.digest);
            s.movable = false;
            s.read = false;
        } else {
            s.gone = true;
        }
        // Closes the descriptor held under the old path; the next fd call opens the cache entry by
        // its new name.
        open_.erase(id);
    }
    // Without this a new file at the same path would mark the sources now living in the cache as
    // gone.
    by_path_.erase(it);
}

// Follows a rename within the game folder. Device and inode are left as they were, since a rename
// keeps them and still_there goes on matching; descriptors already open stay good too.
void ContentSources::moved(std::string_view from, std::string_view to) {
    auto it = by_path_.find(std::string(from));
    if (it == by_path_.end()) return;
    // The ids are taken out before anything else touches by_path_, because erasing an entry ends
    // the iterator to it.
    std::vector<std::uint32_t> ids = std::move(it->second);
    by_path_.erase(it);
    if (auto there = by_path_.find(std::string(to)); there != by_path_.end()) {
        // What lay at the target was replaced by the rename, so its sources can no longer be read
        // there.
        for (std::uint32_t id : there->second)
            sources_[id].gone = true;
        by_path_.erase(there);
    }
    for (std::uint32_t id : ids) {
        sources_[id].name = std::string(to);
        // The entry in by_name_ stays, but for_rebuild and lookahead skip sources that are not
        // movable.
        sources_[id].movable = false;
    }
    by_path_[std::string(to)] = std::move(ids);
}

// Records a file just put in place, so that later rebuilds in the same update can copy from it.
void ContentSources::placed(const ManifestFile& file, bool read, const struct stat& seen) {
    // Asked before content_of, which would create the entry and make the answer always true.
    const bool known = by_digest_.contains(file.digest);
    learn({file});
    if (auto it = by_path_.find(file.path); it != by_path_.end()) {
        for (std::uint32_t id : it->second)
            sources_[id].gone = true;
        by_path_.erase(it);
    }
    // learn has run by now, so a content created here finds its chunk list at once and does not
    // join the unlearned ones.
    const std::uint32_t content = content_of(file.digest, file.size);
    // Its chunks came from the mirrors unless the content was here before: none is fetched again.
    if (!known) contents_[content].bridgeable = false;
    Source s;
    s.kind = Kind::game;
    s.name = file.path;
    s.content = content;
    s.read = read;
    s.device = seen.st_dev;
    s.inode = seen.st_ino;
    (void)add_source(std::move(s));
}

void ContentSources::folders_changed() {
    door_.forget();
}

// Lists the game files holding the entire content. Cache blobs are left out, and a size that
// differs from the recorded one gives an empty list.
std::vector<ContentSources::Whole> ContentSources::whole(const Digest& digest, std::uint64_t size) const {
    std::vector<Whole> out;
    auto it = by_digest_.find(digest);
    if (it == by_digest_.end() || contents_[it->second].size != size) return out;
    for (std::uint32_t id : contents_[it->second].sources) {
        const Source& s = sources_[id];
        if (s.gone || s.kind != Kind::game) continue;
        out.push_back(Whole{id, s.name, s.movable, s.read});
    }
    // Moved first (nothing copied), then what was read, then what a state vouches for.
    std::stable_sort(out.begin(), out.end(), [](const Whole& a, const Whole& b) {
        // Pairs compare by their first member, then the second, and the order is descending:
        // (true, false) comes before (false, true), which comes before (false, false). Equal pairs
        // keep the order in which they were added.
        return std::pair(a.movable, a.read) > std::pair(b.movable, b.read);
    });
    return out;
}

// The size is compared only when the content has a digest; one known by its chunks alone carries
// no size to compare with.
bool ContentSources::still_there(std::uint32_t source, int dir, const std::string& name) const {
    const Source& s = sources_[source];
    const auto st = entry_info(dir, name);
    const Content& c = contents_[s.content];
    return !s.gone && st && S_ISREG(st->st_mode) && st->st_dev == s.device && st->st_ino == s.inode &&
           (!c.digest || static_cast<std::uint64_t>(st->st_size) == c.size);
}

// The descriptor stays owned by open_, and a later call for another source may close it. Use it
// before asking for the next one, and do not close it.
int ContentSources::fd(std::uint32_t source) {
    if (auto it = open_.find(source); it != open_.end()) return it->second.get();
    Source& s = sources_[source];
    if (s.gone) return -1;
    // All are dropped at once rather than the oldest; each is opened and checked again when next
    // asked for.
    if (open_.size() >= OPEN_MAX) open_.clear();
    UniqueFd fd;
    if (s.kind == Kind::game) {
        // The entry is checked by device and inode before it is opened, so a different file now at
        // this path is refused.
        auto at = door_.place(s.name, NameMatch::exact);
        if (at && still_there(source, at->dir(), at->name)) {
            if (auto opened = open_regular_at(at->dir(), at->name, at->shown)) fd = std::move(*opened);
        }
    } else if (auto cache = open_cache_folder(game_, false)) {
        const std::string shown = (cache_dir(game_) / s.name).native();
        if (auto opened = open_regular_at((*cache)->get(), s.name, shown)) fd = std::move(*opened);
    }
    // Only a file of the size its content has: anything else is not that content.
    struct stat st {};
    const Content& c = contents_[s.content];
    const bool sized =
        fd && ::fstat(fd.get(), &st) == 0 && (!c.digest || static_cast<std::uint64_t>(st.st_size) == c.size);
    if (!sized) {
        // Permanent: find skips the source from now on, and a chunk it held is looked for
        // elsewhere.
        s.gone = true;
        return -1;
    }
    const int raw = fd.get();
    open_.emplace(source, std::move(fd));
    return raw;
}

// Tells whether a cached manifest lists a file somewhere below this folder. The manifests are read
// at the first call only, and the answers rest on that reading.
bool ContentSources::ever_listed_below(std::string_view relative) {
    if (!folders_read_) {
        folders_read_ = true;
        for_cached_manifests([&](const ComponentManifest& manifest) {
            for (const ManifestFile& f : manifest.files) {
                // Walks up the path: for "a/b/c.txt" it enters "a/b", then "a". The test for slash
                // > 0 keeps slash - 1 from wrapping round on a path with a leading slash.
                for (std::size_t slash = f.path.rfind('/'); slash != std::string::npos && slash > 0;
                     slash = f.path.rfind('/', slash - 1)) {
                    // A folder already entered had its parents entered with it, so the rest of the
                    // walk is spared.
                    if (!cached_folders_.insert(f.path.substr(0, slash)).second) break;
                }
            }
        });
    }
    return cached_folders_.contains(std::string(relative));
}

// Calls use for each cached manifest that passes its signature check and parses, newest first. A
// missing folder or a bad entry is passed over in silence, so callers cannot tell an empty cache
// from an unreadable one.
void ContentSources::for_cached_manifests(const std::function<void(const ComponentManifest&)>& use) {
    auto folder = door_.folder(MANIFEST_CACHE_RELATIVE, NameMatch::exact);
    if (!folder) return;
    const int dir = (*folder)->get();
    // The newest first: the installed versions' are among them.
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (const FolderEntry& e : list_folder_at(dir)) {
        if (!e.name.ends_with(".manifest")) continue;
        const auto st = entry_info(dir, e.name);
        if (st && S_ISREG(st->st_mode)) found.emplace_back(st->st_mtim.tv_sec, e.name);
    }
    // Newest first, then by name (a date is not negated: the earliest one has no negative).
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Cut before any body is read, which bounds the reading and checking however full the cache
    // is.
    if (found.size() > SOURCE_MANIFESTS_MAX) found.resize(SOURCE_MANIFESTS_MAX);
    const fs::path shown = manifest_cache_dir(game_);
    for (const auto& [age, name] : found) {
        auto body = read_regular_at(dir, name, (shown / name).native(), MIRROR_BODY_CAP);
        // The signature lies beside the manifest under the same name with ".sig" added; it is read
        // only when the body could be.
        auto sig =
            body ? read_regular_at(dir, name + ".sig", (shown / (name + ".sig")).native(), MIRROR_BODY_CAP)
                 : Result<std::string>(fail(""));
        // Only what the maker signed: a list that is wrong would only cost a check that fails.
        if (!body || !sig || !utf8_valid(*sig) || !verify_with_builtin_key(*body, *sig)) continue;
        if (auto manifest = parse_component_manifest(*body)) use(*manifest);
    }
}

void ContentSources::learn_cached_chunks() {
    // Only the contents here that no manifest told of yet: memory follows what this machine holds, not
    // every version in the cache.
    std::set<Digest> wanted;
    for (std::uint32_t content : unlearned_)
        if (!contents_[content].chunks && contents_[content].digest)
            wanted.insert(*contents_[content].digest);
    // Each content gets one search. Those not found stay without chunks unless learn brings them
    // later or chunk_source reads the file.
    unlearned_.clear();
    if (wanted.empty()) return;
    for_cached_manifests([&](const ComponentManifest& manifest) {
        // The first match wins, and since manifests come newest first, that is the newest one's
        // list.
        for (const ManifestFile& f : manifest.files)
            if (wanted.contains(f.digest) && !known_chunks_.contains(f.digest)) learn({f});
    });
}

// Reads a whole file to find its chunks and adds them as a second source for the same file. A
// failure or a cancel leaves the catalogue as it was, apart from a source that fd marked gone.
void ContentSources::chunk_source(std::uint32_t source, const std::function<bool()>& cancelled) {
    const int in = fd(source);
    if (in < 0) return;
    ChunkFileOptions how;
    how.cancelled = cancelled;
    auto chunks = chunk_open_file(in, how);
    if (!chunks) return;
    // Known by its chunks alone, which were read from its bytes whatever its recorded digest says.
    const auto content = static_cast<std::uint32_t>(contents_.size());
    Content c;
    c.chunks = std::make_shared<const std::vector<ChunkRef>>(std::move(*chunks));
    contents_.push_back(std::move(c));
    // A copy, not a reference: add_source appends to sources_, and the original entry keeps its
    // own content.
    Source s = sources_[source];
    s.content = content;
    s.read = true;
    s.movable = false;
    const std::uint32_t id = add_source(std::move(s));
    // The same open file serves both.
    if (auto it = open_.find(source); it != open_.end()) {
        // Each entry of open_ owns its own descriptor, so dropping one source does not close the
        // file under the other.
        UniqueFd again(::dup(it->second.get()));
        if (again) open_.emplace(id, std::move(again));
    }
    index(content);
}

// Turns the kept part of this file into a source, if some of its leading chunks are right. The
// result is remembered in partials_ until forget_partial, so the bytes are hashed once.
std::optional<std::uint32_t> ContentSources::load_partial(const ManifestFile& file,
                                                          const std::function<bool()>& cancelled) {
    if (!part_kept(file.digest)) return std::nullopt;
    // The empty entry is made before the work, so every early return below is remembered as "no
    // part" and not tried again.
    auto [at, fresh] = partials_.try_emplace(file.digest);
    if (!fresh) return at->second;
    auto cache = open_cache_folder(game_, false);
    if (!cache) return std::nullopt;
    const std::string name = partial_name(file.digest);
    auto opened = open_regular_at((*cache)->get(), name, (cache_dir(game_) / name).native());
    if (!opened) return std::nullopt;
    // Checked chunk by chunk against the manifest: only the whole chunks at its start that are right.
    std::vector<char> buffer;
    std::vector<ChunkRef> good;
    std::uint64_t offset = 0;
    for (const ChunkRef& c : file.chunks) {
        if (cancelled && cancelled()) break;
        buffer.resize(c.length);
        // Stops at the first short or wrong chunk, as offsets are sums of the lengths before them.
        // With chunks of 100, 200 and 300 bytes and a fault in the second, only the first 100
        // bytes are used.
        if (!read_exact(opened->get(), buffer.data(), c.length, offset)) break;
        if (chunk_id(sha256(buffer.data(), c.length)) != c.hash) break;
        good.push_back(c);
        offset += c.length;
    }
    if (good.empty()) {
        (void)delete_regular_at((*cache)->get(), name);
        return std::nullopt;
    }
    const auto content = static_cast<std::uint32_t>(contents_.size());
    // No digest is set: this is only the beginning of the file, and under the file's digest it
    // would pass for the whole.
    Content c;
    c.chunks = std::make_shared<const std::vector<ChunkRef>>(std::move(good));
    contents_.push_back(std::move(c));
    Source s;
    s.kind = Kind::cache;
    s.name = name;
    s.content = content;
    // Its bytes were hashed just now, so even a read-only lookup may use it.
    s.read = true;
    const std::uint32_t id = add_source(std::move(s));
    open_.emplace(id, std::move(*opened));
    index(content);
    at->second = id;
    return id;
}

// Returns the first place that can be opened right now. With read_only set, sources believed on a
// state's or a name's word are passed over.
std::optional<ChunkSpan> ContentSources::find(const ChunkRef& chunk, bool read_only) {
    const auto [from, to] = index_.equal_range(chunk.hash);
    for (auto it = from; it != to; ++it) {
        const ChunkAt& at = it->second;
        if (at.length != chunk.length) continue;
        const Content& c = contents_[at.content];
        for (std::uint32_t id : c.sources) {
            const Source& s = sources_[id];
            if (s.gone || (read_only && !s.read)) continue;
            // Opening here means a plan names only files that passed fd's checks; a failure marks
            // the source gone and the next holder of the content is tried.
            if (fd(id) < 0) continue;
            return ChunkSpan{at.offset, at.length, id, c.bridgeable};
        }
    }
    return std::nullopt;
}

// Must run before any find. The cache scan and the full indexing happen once; the learning steps
// run for each file, as new contents may have come since.
void ContentSources::prepare(const ManifestFile& file) {
    if (!index_built_) {
        index_built_ = true;
        // The blobs of the cache, each under the content its name gives.
        if (auto cache = open_cache_folder(game_, false)) {
            const int cdir = (*cache)->get();
            for (const FolderEntry& e : list_folder_at(cdir)) {
                Digest d{};
                // Exactly 64 lower-case hex digits: kept parts and other entries in the cache
                // folder are not blobs.
                if (e.name.size() != 64 || !is_lower_hex(e.name) || !parse_hex_digest(e.name, d)) continue;
                const auto st = entry_info(cdir, e.name);
                if (!st || !S_ISREG(st->st_mode)) continue;
                Source s;
                s.kind = Kind::cache;
                s.name = e.name;
                s.content = content_of(d, static_cast<std::uint64_t>(st->st_size));
                (void)add_source(std::move(s));
            }
        }
        // Covers the contents added before the index existed; those already indexed during the
        // scan above are skipped by their flag.
        for (std::uint32_t c = 0; c < contents_.size(); ++c)
            index(c);
    }
    learn_cached_chunks();
    learn({file});
}

// Gives a lookup only when for_rebuild would have nothing more to read or chunk for this file;
// otherwise nothing, as the answers could still change. The lookup refers to this object and must
// not outlive it.
std::optional<ChunkLookup> ContentSources::lookahead(const ManifestFile& file) {
    prepare(file);
    if (auto it = by_digest_.find(file.digest); it != by_digest_.end()) {
        for (std::uint32_t id : contents_[it->second].sources)
            if (!sources_[id].gone) return std::nullopt;
    }
    if (part_kept(file.digest)) return std::nullopt;
    // A source still here whose chunks are not known: for_rebuild might chunk it and so find more
    // than the index shows now.
    auto unknown = [&](std::uint32_t id) {
        return !sources_[id].gone && !contents_[sources_[id].content].chunks;
    };
    if (auto it = by_path_.find(file.path); it != by_path_.end())
        if (std::any_of(it->second.begin(), it->second.end(), unknown)) return std::nullopt;
    const auto [from, to] = by_name_.equal_range(ascii_lower(file_name_of(file.path)));
    for (auto it = from; it != to; ++it)
        if (sources_[it->second].movable && unknown(it->second)) return std::nullopt;
    return ChunkLookup([this](const ChunkRef& c) { return find(c, false); });
}

// Gathers sources from the cheapest to the dearest: the index, the kept part, then files that must
// be read through. The functions returned refer to this object, which has to outlive the rebuild.
RebuildSources ContentSources::for_rebuild(const ManifestFile& file, bool read_only,
                                           const std::function<bool()>& cancelled) {
    prepare(file);
    partial_bytes_ = 0;
    if (auto part = load_partial(file, cancelled)) {
        for (const ChunkRef& c : *contents_[sources_[*part].content].chunks)
            partial_bytes_ += c.length;
    }
    // Files whose chunks no manifest knows are read only when the known ones leave chunks missing:
    // the old file at this path, then dropped files of the same name.
    auto missing = [&] {
        // Asked anew before each file is chunked, since the one before may have supplied the last
        // missing chunk.
        return std::any_of(file.chunks.begin(), file.chunks.end(),
                           [&](const ChunkRef& c) { return !find(c, read_only); });
    };
    bool replaces = false;
    if (auto it = by_path_.find(file.path); it != by_path_.end()) {
        // A copy of the list, because chunk_source adds another id under the same path while the
        // loop runs.
        const std::vector<std::uint32_t> ids = it->second;
        for (std::uint32_t id : ids) {
            if (sources_[id].gone) continue;
            replaces = true;
            if (!contents_[sources_[id].content].chunks && missing()) chunk_source(id, cancelled);
        }
    }
    int same_name = 0;
    const auto [from, to] = by_name_.equal_range(ascii_lower(file_name_of(file.path)));
    std::vector<std::uint32_t> named;
    for (auto it = from; it != to; ++it)
        named.push_back(it->second);
    for (std::uint32_t id : named) {
        const Source& s = sources_[id];
        // Counts only files that were chunked; those skipped for being gone, not movable or
        // already known do not use up the limit.
        if (same_name == SAME_NAME_MAX) break;
        if (s.gone || !s.movable || contents_[s.content].chunks) continue;
        if (!missing()) break;
        ++same_name;
        chunk_source(id, cancelled);
    }
    RebuildSources out;
    out.find = [this, read_only](const ChunkRef& c) { return find(c, read_only); };
    out.fd = [this](std::uint32_t source) { return fd(source); };
    out.replaces_file = replaces;
    return out;
}

// Moves an unfinished temporary file into the cache for the next try, or deletes it. Either way
// nothing is left under the temporary name unless the deletion itself fails.
void ContentSources::keep_partial(int dir, const std::string& temp, const ManifestFile& file) {
    const auto st = entry_info(dir, temp);
    std::uint64_t cut = 0;
    if (st && S_ISREG(st->st_mode)) {
        // Cuts back to a chunk border: with chunks of 100, 200 and 300 bytes and 450 bytes
        // written, cut becomes 300. The contents are not checked here; load_partial does that when
        // the part is next used.
        for (const ChunkRef& c : file.chunks) {
            if (cut + c.length > static_cast<std::uint64_t>(st->st_size)) break;
            cut += c.length;
        }
    }
    auto cache = cut > 0 ? open_cache_folder(game_, true) : Result<FolderHandle>(fail(""));
    bool kept = false;
    if (cache) {
        const int cdir = (*cache)->get();
        const std::string name = partial_name(file.digest);
        const auto there = entry_info(cdir, name);
        // A part of the same length or longer is not replaced, so a try that ended sooner cannot
        // lose earlier progress.
        const bool longer_kept =
            there && S_ISREG(there->st_mode) && static_cast<std::uint64_t>(there->st_size) >= cut;
        UniqueFd out(
            longer_kept ? -1 : ::openat(dir, temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        // The file is cut before the rename, so it never appears in the cache with a torn last
        // chunk. If the rename fails, as it does between file systems, the file is deleted below.
        kept = out && ::ftruncate(out.get(), static_cast<off_t>(cut)) == 0 &&
               ::renameat(dir, temp.c_str(), cdir, name.c_str()) == 0;
        // The next look at this part reads it afresh.
        if (kept) {
            forget_partial(file.digest);
            // If the cache was not listed yet, the first listing will find this part by itself.
            if (parts_) parts_->insert(file.digest);
        }
    }
    if (!kept) (void)::unlinkat(dir, temp.c_str(), 0);
}

// part_kept has filled parts_ by the time it returns, so the erase below has a set to work on.
void ContentSources::drop_partial(const Digest& digest) {
    if (!part_kept(digest)) return;
    if (auto cache = open_cache_folder(game_, false))
        (void)delete_regular_at((*cache)->get(), partial_name(digest));
    forget_partial(digest);
    parts_->erase(digest);
}

// Answers from a set listed at the first call; keep_partial and drop_partial have to keep it in
// step with the folder after that.
bool ContentSources::part_kept(const Digest& digest) {
    if (!parts_) {
        // One look at the cache's parts per update, not one per file.
        parts_.emplace();
        if (auto cache = open_cache_folder(game_, false)) {
            for (const FolderEntry& e : list_folder_at((*cache)->get())) {
                Digest d{};
                if (e.name.size() == 64 + PARTIAL_SUFFIX.size() && e.name.ends_with(PARTIAL_SUFFIX) &&
                    parse_hex_digest(std::string_view(e.name).substr(0, 64), d))
                    parts_->insert(d);
            }
        }
    }
    return parts_->contains(digest);
}

// The source is marked gone, not removed, since index_ still points to its content. Erasing the
// entry lets load_partial read the part again.
void ContentSources::forget_partial(const Digest& digest) {
    auto it = partials_.find(digest);
    if (it == partials_.end()) return;
    if (it->second) {
        sources_[*it->second].gone = true;
        open_.erase(*it->second);
    }
    partials_.erase(it);
}

} // namespace vorna
