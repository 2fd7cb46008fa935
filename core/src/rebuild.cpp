/*
 * Builds a new version of a file in a temporary file, reusing chunks of an old copy on disk and
 * fetching the rest as byte ranges from HTTP mirrors. The old file is chunked and indexed first,
 * then a plan of copy and fetch steps runs strictly in order, each step adding its bytes at the
 * writer's offset. Copied bytes go through the writer's buffer while fetched ones are written
 * straight to the descriptor, so the buffer has to be empty before a fetch starts. On request, a
 * second thread reads the temporary file back and hashes it while it grows. Cancellation is polled
 * between steps and during transfers.
 */
#include "vorna/rebuild.hpp"

#include "vorna/chunker.hpp"
#include "vorna/fsutil.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

namespace {

// Loops because pwrite may store only part of the data: each pass moves on by what was written.
// The descriptor's own position is neither used nor moved. `err` is set only when the answer is
// false.
bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, int& err) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        // Zero bytes written leaves no errno to report and would repeat forever, so it counts as
        // an I/O error.
        if (n == 0) {
            err = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes at `offset`; an early end of file is an error.
Status read_exact_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        // `size` is still above zero here, so the file is shorter than the range asked for, for
        // instance because it shrank after it was indexed.
        if (n == 0) return fail("unexpected end of the old file");
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// "bytes a-b/total" (or "bytes a-b/*"): the first and last byte.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    auto num = [](std::string_view t, std::uint64_t& out) {
        // Nineteen digits fit in 64 bits whatever they are; a twentieth could overflow the sum
        // below.
        if (t.empty() || t.size() > 19) return false;
        out = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    auto dash = v.find('-');
    auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    std::uint64_t a = 0, b = 0;
    if (!num(v.substr(0, dash), a) || !num(v.substr(dash + 1, slash - dash - 1), b)) return std::nullopt;
    return std::pair{a, b};
}

// The temporary file's writer: appends through a 1 MiB buffer at an explicit offset, so the file's
// position is always known without asking the system.
struct TempWriter {
    int fd = -1;
    std::uint64_t offset = 0; // where the buffer's first byte goes
    std::vector<char> buffer;
    std::size_t used = 0;

    explicit TempWriter(int f) : fd(f), buffer(WRITE_BUFFER) {}

    // On failure `offset` and `used` stay as they were. On success `offset` is the end of
    // everything written so far, which the fetch steps rely on.
    Status flush() {
        int err = 0;
        if (used > 0 && !write_all_at(fd, buffer.data(), used, offset, err))
            return fail(system_error_text(err));
        offset += used;
        used = 0;
        return {};
    }
    // Room for `size` more bytes in the buffer (flushing first when needed).
    Result<char*> reserve(std::size_t size) {
        // The pointer holds only until the next flush or resize, and the caller must add to `used`
        // what it filled in. The buffer grows only right after a flush, for a single request
        // larger than the whole buffer.
        if (buffer.size() - used < size) {
            if (auto f = flush(); !f) return fail(f.error());
            if (buffer.size() < size) buffer.resize(size);
        }
        return buffer.data() + used;
    }
};

// Reads the temporary file back behind its writer and hashes it. The writer says how far the file
// is written (`advance`); the helper never reads past that.
class TrailingHasher {
  public:
    // A file that cannot be opened or a thread that cannot start is no error: running() is then
    // false and finish() answers none.
    explicit TrailingHasher(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        try {
            // Started in the constructor's body, when the mutex, the condition variable and the
            // counters declared below `thread_` already exist.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TrailingHasher() { stop(); }
    TrailingHasher(const TrailingHasher&) = delete;
    TrailingHasher& operator=(const TrailingHasher&) = delete;

    bool running() const { return thread_.joinable(); }

    // `written_` only grows, so reporting a smaller offset than before has no effect.
    void advance(std::uint64_t to) {
        std::lock_guard g(lock_);
        if (to > written_) written_ = to;
        wake_.notify_one();
    }

    // Waits for the helper to hash the first `length` bytes; none when it could not.
    std::optional<FileHash> finish(std::uint64_t length) {
        if (!running()) return std::nullopt;
        {
            std::lock_guard g(lock_);
            written_ = std::max(written_, length);
            // With the final length set, stop() lets the helper hash up to it and then joins.
            // Without it, as in the destructor on an early return, stop() tells the helper to
            // quit.
            final_ = length;
            wake_.notify_one();
        }
        stop();
        // A failed read leaves `hashed_` at 0 and sets `failed_`. The flag matters for a length of
        // 0, where the lengths alone would agree.
        if (failed_ || hashed_ != length) return std::nullopt;
        return FileHash{digest_, hashed_};
    }

  private:
    void run() {
        std::vector<std::uint8_t> buffer(READ_BLOCK);
        Sha256 sha;
        std::uint64_t pos = 0;
        for (;;) {
            std::uint64_t upto = 0;
            {
                std::unique_lock g(lock_);
                // Three reasons to wake: told to quit, new bytes to read, or the final length
                // already hashed. An empty file ends here at once, with `pos` and the final length
                // both 0.
                wake_.wait(g, [&] { return quit_ || written_ > pos || (final_ && *final_ <= pos); });
                if (quit_ || (final_ && *final_ <= pos)) break;
                upto = final_ ? std::min(written_, *final_) : written_;
            }
            // Reads and hashes without the lock, so advance() never waits for the disk. `upto` is
            // a snapshot; later progress is picked up on the next pass.
            while (pos < upto) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), upto - pos));
                ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(pos));
                if (n < 0 && errno == EINTR) continue;
                // An early end of file counts as a failure too, since these bytes were reported as
                // written.
                if (n <= 0) {
                    failed_ = true;
                    return;
                }
                sha.update(buffer.data(), static_cast<std::size_t>(n));
                pos += static_cast<std::uint64_t>(n);
            }
        }
        hashed_ = pos;
        digest_ = sha.finish();
    }

    // May run twice, from finish() and again from the destructor: the second time there is no
    // thread to join and no descriptor to close.
    void stop() {
        if (thread_.joinable()) {
            {
                std::lock_guard g(lock_);
                if (!final_) quit_ = true;
                wake_.notify_one();
            }
            thread_.join();
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t written_ = 0;
    std::optional<std::uint64_t> final_;
    bool quit_ = false;
    // Written by the helper, read after it is joined.
    bool failed_ = false;
    std::uint64_t hashed_ = 0;
    Digest digest_{};
};

// Closes its descriptor on every way out of a scope. release() hands it over unclosed, so a caller
// can check the result of close() without a second close following.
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

std::string blob_path(const Digest& digest) {
    return "blobs/" + to_hex(digest);
}

// Writes the blob's bytes from `start` up to but not including `end` into the file at `position`,
// trying the mirrors in turn. Done means that exactly that many bytes arrived and were written.
// Each attempt starts again at `position`, over whatever a failed one left there.
RangeFetch fetch_range(Downloader& d, int temp_fd, std::uint64_t position, std::string_view blob,
                       std::uint64_t start, std::uint64_t end,
                       const std::function<void(std::uint64_t)>& on_written) {
    using Outcome = RangeFetch::Outcome;
    const std::size_t n = d.mirror_bases.size();
    if (n == 0) return {d.cancelled() ? Outcome::Cancelled : Outcome::Failed, "no mirrors configured"};
    // An empty range has nothing to ask for (an empty Range header is not sent at all).
    if (end <= start) return {Outcome::Done, {}};
    if (d.failed.size() != n) d.failed.resize(n, false);
    const std::uint64_t expected = end - start;
    const std::size_t first = d.preferred % n;
    std::string last_error;
    std::vector<char> block;
    block.reserve(RANGE_READ_BLOCK);

    for (std::size_t i = 0; i < n; ++i) {
        if (d.cancelled()) return {Outcome::Cancelled, {}};
        // Starts at the mirror that last succeeded and wraps around: with three mirrors and 2
        // preferred, the order is 2, 0, 1.
        const std::size_t k = (i + first) % n;
        // Mirrors marked as failed are passed over, except the last in the order, so at least one
        // is asked even when all are marked.
        if (d.failed[k] && i < n - 1) continue;
        const std::string& base = d.mirror_bases[k];
        const std::string host = url_host(base);
        d.emit("try\t" + host + "\t" + std::to_string(i + 1) + "\t" + std::to_string(n));

        // The attempt's own state.
        long status = 0;
        std::optional<std::string> wrong_range;
        std::uint64_t received = 0; // body bytes that arrived
        std::uint64_t accepted = 0; // of those, the ones that belong to the range
        std::uint64_t flushed = 0;  // of those, the ones written to the file
        int write_err = 0;
        bool cancelled = false;
        block.clear();
        // Writes the collected block behind the attempt's earlier ones and reports the new end. On
        // failure it answers false with the reason in `write_err`.
        auto flush_block = [&] {
            if (block.empty()) return true;
            if (!write_all_at(temp_fd, block.data(), block.size(), position + flushed, write_err))
                return false;
            flushed += block.size();
            block.clear();
            if (on_written) on_written(position + flushed);
            return true;
        };

        HttpRequest req;
        // The two are joined as they are, so the base has to bring its own trailing slash.
        req.url = base + std::string(blob);
        req.range = ByteRange{start, end};
        // One byte past the range is enough to tell an over-long body; it is never written.
        req.max_body = expected + 1;
        req.on_head = [&](const HttpHead& head) {
            status = head.status;
            if (status != 206) return false; // an error page or a whole file: not worth reading
            if (auto cr = head.header("Content-Range")) {
                auto span = parse_content_range(*cr);
                // Content-Range names the last byte itself, whereas `end` is one past it: start
                // 100 and end 200 must come back as 100-199. A 206 without the header is accepted.
                if (!span || span->first != start || span->second != end - 1) {
                    wrong_range = *cr;
                    return false;
                }
            }
            if (d.cancelled()) {
                cancelled = true;
                return false;
            }
            return true;
        };
        req.on_data = [&](std::string_view piece) {
            received += piece.size();
            d.downloaded->fetch_add(piece.size());
            // Only bytes inside the range are kept, but all are counted. With 100 expected and 95
            // accepted, a piece of 6 adds 5 to the file and brings `received` to 101, which fails
            // the length check below.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), expected - accepted));
            std::size_t done = 0;
            while (done < take) {
                const std::size_t room = RANGE_READ_BLOCK - block.size();
                const std::size_t part = std::min(room, take - done);
                block.insert(block.end(), piece.data() + done, piece.data() + done + part);
                done += part;
                if (block.size() == RANGE_READ_BLOCK && !flush_block()) return false;
            }
            accepted += take;
            if (d.cancelled()) {
                cancelled = true;
                return false;
            }
            return true;
        };
        HttpResult answer = d.agent.perform(req);

        // `keep_flag` leaves the mirror's mark untouched when the mirror as a whole is not to
        // blame: a cancel, a local write error, or a 404, which concerns this blob only.
        std::string text;
        bool keep_flag = false;
        if (cancelled || (!answer && answer.error().kind == HttpErrorKind::Cancelled)) {
            text = "cancelled";
            keep_flag = true;
        } else if (!answer) {
            text = answer.error().text;
        } else if (write_err != 0) {
            text = "write error: " + system_error_text(write_err);
            keep_flag = true;
        } else if (answer->status >= 400) {
            text = status_error_text(*answer);
            keep_flag = answer->status == 404;
        } else if (status != 206) {
            text = "no range support (HTTP " + std::to_string(answer->status) + ")";
        } else if (wrong_range) {
            // The last block is usually not full, so on_data has not written it yet; it must reach
            // the file before the attempt can count as done.
            text = "wrong range (" + *wrong_range + ")";
        } else if (!flush_block()) {
            text = "write error: " + system_error_text(write_err);
            keep_flag = true;
        } else if (received != expected) {
            text = "short read " + std::to_string(received) + "/" + std::to_string(expected);
        } else {
            d.preferred = k;
            d.failed[k] = false;
            return {Outcome::Done, {}};
        }
        last_error = host + ": " + text;
        d.emit("fail\t" + host + "\t" + text);
        if (!keep_flag) d.failed[k] = true;
    }
    // A cancel during the last attempt leaves the loop like any failure, so it is asked for again
    // before reporting one.
    if (d.cancelled()) return {Outcome::Cancelled, {}};
    return {Outcome::Failed, last_error};
}

// Leaves the new content in `temp_path`, closed, when it succeeds. `reused` is added to, not
// reset. `read_back`, when given, receives the hash of the file as read back, or none if the
// helper could not provide it.
CoreResult<void> rebuild_from_mirrors(Downloader& d, const fs::path& old_path, const fs::path& temp_path,
                                      const ManifestFile& file, const RangeHook& on_range,
                                      std::uint64_t& reused, std::optional<FileHash>* read_back) {
    if (read_back) read_back->reset();
    // 1-3: the old file's chunks, when there is a regular file to read.
    Fd old(::open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (old.fd >= 0) {
        struct stat st {};
        if (::fstat(old.fd, &st) != 0 || !S_ISREG(st.st_mode)) ::close(old.release());
    }
    ChunkIndex index;
    if (old.fd >= 0) {
        (void)::posix_fadvise(old.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        std::vector<std::uint8_t> buffer(READ_BLOCK);
        Chunker chunker;
        for (;;) {
            // A large old file takes a while to chunk: cancel stays prompt.
            if (d.cancelled()) return std::unexpected(CoreError::cancelled());
            ssize_t got = ::read(old.fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(disk_error(errno));
            }
            if (got == 0) break;
            chunker_feed(chunker, std::span(buffer.data(), static_cast<std::size_t>(got)));
        }
        index = build_chunk_index(chunker_finish(chunker));
    }

    // 4: the temporary file, truncated.
    Fd temp(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (temp.fd < 0)
        return std::unexpected(CoreError::disk(temp_path.string() + ": " + system_error_text(errno)));
    TempWriter writer(temp.fd);
    std::optional<TrailingHasher> hasher;
    // Comes after the temporary file is opened, because the hasher opens the same path and needs
    // it to exist. Declared after `temp`, it is also joined first on an early return.
    if (read_back) hasher.emplace(temp_path);
    // Flushes that reserve() makes on its own skip this report, so the hasher learns of them at
    // the next one or in finish().
    auto flush = [&]() -> Status {
        auto f = writer.flush();
        if (f && hasher) hasher->advance(writer.offset);
        return f;
    };
    const std::function<void(std::uint64_t)> on_written = [&](std::uint64_t to) {
        if (hasher) hasher->advance(to);
    };

    // 5-6: plan and execute.
    const std::vector<RangeStep> plan = plan_rebuild(file.chunks, index);
    const std::string blob = blob_path(file.digest);
    for (const RangeStep& step : plan) {
        if (d.cancelled()) return std::unexpected(CoreError::cancelled());
        if (const auto* copy = std::get_if<CopyStep>(&step)) {
            auto room = writer.reserve(copy->length);
            if (!room) return std::unexpected(CoreError::disk(room.error()));
            // Reads by explicit offset, so it does not matter that chunking left the old file's
            // position at its end.
            if (auto r = read_exact_at(old.fd, *room, copy->length, copy->offset); !r)
                return std::unexpected(CoreError::disk(r.error()));
            writer.used += copy->length;
            reused += copy->length;
            continue;
        }
        const auto& fetch = std::get<FetchStep>(step);
        // The fetch writes at `writer.offset`, bypassing the buffer. Bytes still held there would
        // belong at the same place.
        if (auto f = flush(); !f) return std::unexpected(CoreError::disk(f.error()));
        const std::uint64_t p = writer.offset;
        RangeFetch got = fetch_range(d, temp.fd, p, blob, fetch.start, fetch.end, on_written);
        switch (got.outcome) {
        case RangeFetch::Outcome::Done:
            break;
        case RangeFetch::Outcome::Cancelled:
            return std::unexpected(CoreError::cancelled());
        case RangeFetch::Outcome::Failed:
            return std::unexpected(CoreError::network(got.error));
        }
        // Moves the writer past what the fetch wrote: from 1200, a range of 500 to 900 puts the
        // next byte at 1600.
        writer.offset = p + (fetch.end - fetch.start);
        if (on_range) on_range(fetch.end);
    }

    // 7: flush and close; the file ends exactly at the planned length.
    if (auto f = flush(); !f) return std::unexpected(CoreError::disk(f.error()));
    if (::ftruncate(temp.fd, static_cast<off_t>(writer.offset)) != 0)
        return std::unexpected(disk_error(errno));
    // Closed by hand because close() can report a late write error. The hasher reads through its
    // own descriptor and can still finish afterwards.
    if (::close(temp.release()) != 0) return std::unexpected(disk_error(errno));
    if (hasher) *read_back = hasher->finish(writer.offset);
    return {};
}

} // namespace vorna
