#include "vorna/sync/rebuild.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/chunker.hpp"
#include "vorna/sync/fetch_ahead.hpp"
#include "vorna/sync/stream_hasher.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

namespace {

// Reads exactly `size` bytes at `offset`; an early end of file is an error.
Status read_exact_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        if (n == 0) return fail("unexpected end of the old file");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A rebuilt file that is to replace an existing one is sent to the disk while it is being written.
// Renaming a file over another makes the file system (ext4, btrfs) write the new file's data out
// before the rename is committed; the next flush to disk (the installed state's) would otherwise
// wait for all of it at the end of the sync.
struct WriteBehind {
    static constexpr std::uint64_t STEP = 8 * 1024 * 1024;
    int fd;
    bool on;
    std::uint64_t sent = 0; // bytes handed to the disk so far

    void written(std::uint64_t end, std::uint64_t step = STEP) {
        if (on && end >= sent + step && end > sent) {
            start_writeback(fd, sent, end - sent);
            sent = end;
        }
    }
};

// The temporary file's writer: fills the hasher's buffers and hands each one over with the offset it
// goes to; the hasher's writing helper writes them in that order, so the file's position is always
// known without asking the system.
struct TempWriter {
    StreamHasher& hasher;
    std::uint64_t offset = 0; // where the buffer's first byte goes
    char* buffer = nullptr;
    std::size_t used = 0;

    // 0, or the error number of a write that failed.
    int flush() {
        if (const auto fault = hasher.write_fault(); fault.error != 0) return fault.error;
        if (used > 0) {
            hasher.submit(offset, used);
            offset += used;
            used = 0;
        }
        buffer = nullptr;
        return 0;
    }
    // Room in the buffer: at least one byte, at most `want`; or the error number of a failed write.
    std::expected<std::size_t, int> room(std::size_t want) {
        if (buffer && used == hasher.buffer_size()) {
            if (const int err = flush(); err != 0) return std::unexpected(err);
        }
        if (!buffer) buffer = hasher.buffer();
        return std::min(want, hasher.buffer_size() - used);
    }
};

// A range streamed into the rebuild's file: its blocks are the hasher's buffers, written by its helper
// in the file's order. A failed write of blocks before the range (the old file's copies) is the
// rebuild's to report.
struct HashedBlocks {
    StreamHasher& hasher;
    char* block = nullptr;
    RangeBlocks blocks() {
        RangeBlocks out;
        out.get = [this](std::uint64_t) { return block ? block : (block = hasher.buffer()); };
        out.put = [this](std::uint64_t offset, std::size_t size) {
            hasher.submit(offset, size);
            block = nullptr;
            return in_range(hasher.write_fault(), offset);
        };
        out.settle = [this](std::uint64_t position) { return in_range(hasher.drain(), position); };
        return out;
    }
    static int in_range(StreamHasher::WriteFault fault, std::uint64_t position) {
        return fault.error != 0 && fault.offset >= position ? fault.error : 0;
    }
};

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

} // namespace

RebuildWorkspace::RebuildWorkspace() = default;
RebuildWorkspace::~RebuildWorkspace() = default;

FetchAhead& RebuildWorkspace::ahead(Downloader& d) {
    if (!ahead_ || &ahead_->downloader() != &d) {
        ahead_.reset();
        ahead_ = std::make_unique<FetchAhead>(d);
    }
    return *ahead_;
}

StreamHasher& RebuildWorkspace::hasher_for(std::uint64_t size) {
    const bool helpers = size > REBUILD_INLINE_MAX;
    if (!hasher_) {
        // The writer's buffer split into blocks of a range's size: the same memory keeps sixteen
        // blocks in flight between receiving, writing and hashing.
        hasher_ = std::make_unique<StreamHasher>(RANGE_READ_BLOCK, helpers,
                                                 WRITE_BUFFER * StreamHasher::RING / RANGE_READ_BLOCK);
    } else {
        hasher_->restart(helpers);
    }
    return *hasher_;
}

CoreResult<void> rebuild_from_mirrors_at(Downloader& d, int dir, const std::string& old_name,
                                         const std::string& temp_name, std::string_view shown,
                                         const ManifestFile& file, const RangeHook& on_range,
                                         std::uint64_t& reused, std::optional<FileHash>* digest,
                                         RebuildTimings* timings, RebuildWorkspace* workspace) {
    if (digest) digest->reset();
    // 1-3: the old file's chunks, when there is a regular file to read (a link, a FIFO or a device in
    // its place is not read, nor waited on).
    auto t0 = Clock::now();
    Fd old(-1);
    if (auto opened = open_regular_at(dir, old_name, shown)) old.fd = opened->release();
    ChunkIndex index;
    if (old.fd >= 0) {
        (void)::posix_fadvise(old.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        ChunkFileOptions how;
        how.cancelled = [&d] { return d.cancelled(); };
        auto chunks = chunk_open_file(old.fd, how);
        if (!chunks) {
            if (timings) *timings = RebuildTimings{.chunking = seconds_since(t0)};
            return std::unexpected(chunks.error());
        }
        index = build_chunk_index(*chunks);
    }
    const double chunking = seconds_since(t0);
    RebuildSources sources;
    sources.find = [&index](const ChunkRef& c) -> std::optional<ChunkSpan> {
        auto it = index.find(c.hash);
        if (it == index.end() || it->second.length != c.length) return std::nullopt;
        return it->second;
    };
    sources.fd = [&old](std::uint32_t) { return old.fd; };
    sources.replaces_file = old.fd >= 0;
    auto done = rebuild_from_sources_at(d, dir, temp_name, shown, file, sources, on_range, reused, digest,
                                        timings, workspace);
    if (timings) timings->chunking += chunking;
    return done;
}

CoreResult<void> rebuild_from_sources_at(Downloader& d, int dir, const std::string& temp_name,
                                         std::string_view shown, const ManifestFile& file,
                                         const RebuildSources& sources, const RangeHook& on_range,
                                         std::uint64_t& reused, std::optional<FileHash>* digest,
                                         RebuildTimings* timings, RebuildWorkspace* workspace,
                                         std::vector<std::string>* served_by) {
    if (digest) digest->reset();
    RebuildTimings spent;
    struct Report {
        RebuildTimings& spent;
        RebuildTimings* to;
        ~Report() {
            if (to) *to = spent;
        }
    } report{spent, timings};

    // Whatever fails to be written, the file is named with the space it needs.
    auto write_fault = [&file](int err) {
        return std::unexpected(disk_write_error(file.path, err, file.size));
    };

    // 4: the temporary file, created afresh; readable, for chunks that come twice in the file.
    auto created = create_temporary_at(dir, temp_name, shown, content_file_mode(), true);
    if (!created) return std::unexpected(CoreError::disk(created.error()));
    Fd temp(created->release());
    std::optional<RebuildWorkspace> own;
    if (!workspace) workspace = &own.emplace();
    StreamHasher& hasher = workspace->hasher_for(file.size);
    // However the rebuild ends, nothing of this file is left queued once the file is closed.
    struct Abandon {
        StreamHasher& hasher;
        ~Abandon() { hasher.abandon(); }
    } abandon_on_exit{hasher};
    WriteBehind behind{temp.fd, sources.replaces_file};
    hasher.write_to(temp.fd, [&behind](std::uint64_t end) { behind.written(end); });
    TempWriter writer{hasher};

    // What came before a cancel or a failure is written out before the file is left: the caller may
    // keep its whole chunks for the next try.
    auto written_out = [&](CoreError error) {
        if (writer.flush() == 0) (void)hasher.drain();
        return std::unexpected(std::move(error));
    };

    // 5-6: plan and execute.
    auto t0 = Clock::now();
    const std::vector<RangeStep> plan = plan_rebuild_with(file.chunks, sources.find);
    spent.chunking = seconds_since(t0);
    const std::string blob = blob_path(file.digest);
    // The fetched ranges are asked for ahead of their turn, in the plan's order, as far as there is
    // room: their round trips pass together while the file is written in order. One the plan begins
    // with is fetched at once, in the caller's own turn.
    FetchAhead& ahead = workspace->ahead(d);
    std::vector<const FetchStep*> fetches;
    for (const RangeStep& step : plan)
        if (const auto* f = std::get_if<FetchStep>(&step)) fetches.push_back(f);
    std::size_t asked = !plan.empty() && std::holds_alternative<FetchStep>(plan.front()) ? 1 : 0;
    auto ask_more = [&] {
        for (; asked < fetches.size(); ++asked) {
            const FetchStep& f = *fetches[asked];
            if (ahead.ask(blob, file.path, f.start, f.end, true) == FetchAhead::Asked::full) break;
        }
    };
    ask_more();
    for (std::size_t i = 0; i < plan.size();) {
        if (d.cancelled()) return written_out(CoreError::cancelled());
        if (const auto* copy = std::get_if<CopyStep>(&plan[i])) {
            // Copies of neighbouring pieces of one file are read together.
            const std::uint32_t source = copy->source;
            std::uint64_t from = copy->offset, length = copy->length;
            for (++i; i < plan.size(); ++i) {
                const auto* next = std::get_if<CopyStep>(&plan[i]);
                if (!next || next->source != source || next->offset != from + length) break;
                length += next->length;
            }
            t0 = Clock::now();
            int in = -1;
            if (source == SELF_SOURCE) {
                // The earlier bytes of this file: on the disk before they are read back.
                if (const int err = writer.flush(); err != 0) return write_fault(err);
                if (const auto fault = hasher.drain(); fault.error != 0) return write_fault(fault.error);
                in = temp.fd;
            } else {
                in = sources.fd(source);
            }
            if (in < 0) return std::unexpected(CoreError::disk(std::string(shown) + ": a source went away"));
            while (length > 0) {
                if (d.cancelled()) return written_out(CoreError::cancelled());
                auto room =
                    writer.room(static_cast<std::size_t>(std::min<std::uint64_t>(length, WRITE_BUFFER)));
                if (!room) return write_fault(room.error());
                if (auto r = read_exact_at(in, writer.buffer + writer.used, *room, from); !r)
                    return std::unexpected(CoreError::disk(r.error()));
                writer.used += *room;
                reused += *room;
                from += *room;
                length -= *room;
            }
            spent.copying += seconds_since(t0);
            continue;
        }
        const auto& fetch = std::get<FetchStep>(plan[i++]);
        t0 = Clock::now();
        RangeFetch got;
        if (auto early = ahead.take(blob, fetch.start, fetch.end, on_range)) {
            got = std::move(early->fetch);
            spent.fetching += seconds_since(t0);
            t0 = Clock::now();
            // Written and hashed in the file's order, as a copy is; of a range that failed or was
            // cancelled, the bytes that arrived, as a streamed range leaves them.
            const std::size_t arrived = static_cast<std::size_t>(std::min<std::uint64_t>(
                got.outcome == RangeFetch::Outcome::Done ? early->bytes.size() : got.arrived,
                early->bytes.size()));
            for (std::size_t at = 0; at < arrived;) {
                auto room = writer.room(arrived - at);
                if (!room) return write_fault(room.error());
                std::memcpy(writer.buffer + writer.used, early->bytes.data() + at, *room);
                writer.used += *room;
                at += *room;
            }
            spent.copying += seconds_since(t0);
        } else {
            if (const int err = writer.flush(); err != 0) return write_fault(err);
            spent.copying += seconds_since(t0);
            const std::uint64_t p = writer.offset;
            hasher.mark(p);
            t0 = Clock::now();
            HashedBlocks hashed{hasher};
            RangeBlocks out = hashed.blocks();
            const FetchAhead::Turn turn = ahead.turn();
            got = fetch_range_into(d, out, p, blob, file.path, fetch.start, fetch.end, on_range);
            spent.fetching += seconds_since(t0);
            if (got.outcome == RangeFetch::Outcome::Done) writer.offset = p + (fetch.end - fetch.start);
        }
        if (served_by) {
            for (std::string& name : got.served_by)
                if (std::find(served_by->begin(), served_by->end(), name) == served_by->end())
                    served_by->push_back(std::move(name));
        }
        switch (got.outcome) {
        case RangeFetch::Outcome::Done:
            break;
        case RangeFetch::Outcome::Cancelled:
            return written_out(CoreError::cancelled());
        case RangeFetch::Outcome::Failed:
            return written_out(CoreError::network(got.error));
        case RangeFetch::Outcome::WriteFailed:
            return write_fault(got.write_error);
        }
        if (on_range) on_range(fetch.end);
        ask_more();
    }

    // 7: flush and close; the file ends exactly at the planned length.
    t0 = Clock::now();
    if (const int err = writer.flush(); err != 0) return write_fault(err);
    if (const auto fault = hasher.drain(); fault.error != 0) return write_fault(fault.error);
    behind.written(writer.offset, 0);
    if (::ftruncate(temp.fd, static_cast<off_t>(writer.offset)) != 0) return write_fault(errno);
    if (::close(temp.release()) != 0) return write_fault(errno);
    spent.copying += seconds_since(t0);
    std::optional<FileHash> hashed = hasher.finish(writer.offset);
    spent.writing = hasher.writing();
    spent.hashing = hasher.hashing();
    spent.hash_wait = hasher.waited();
    if (digest) *digest = hashed;
    return {};
}

CoreResult<void> rebuild_from_mirrors(Downloader& d, const fs::path& old_path, const fs::path& temp_path,
                                      const ManifestFile& file, const RangeHook& on_range,
                                      std::uint64_t& reused, std::optional<FileHash>* digest,
                                      RebuildTimings* timings, RebuildWorkspace* workspace) {
    return rebuild_from_mirrors_at(d, AT_FDCWD, old_path.native(), temp_path.native(), temp_path.native(),
                                   file, on_range, reused, digest, timings, workspace);
}

} // namespace vorna
