#include "vorna/sync/range_fetch.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <utility>

namespace vorna {

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    auto num = [](std::string_view t, std::uint64_t& out) {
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

namespace {

using Clock = std::chrono::steady_clock;

bool write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset, int& err) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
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

} // namespace

std::string blob_path(const Digest& digest) {
    return "blobs/" + to_hex(digest);
}

RangeFetch fetch_range_into(Downloader& d, RangeBlocks& out, std::uint64_t position, std::string_view blob,
                            std::string_view what, std::uint64_t start, std::uint64_t end,
                            const RangeHook& arriving, const std::atomic<bool>* stop) {
    using Outcome = RangeFetch::Outcome;
    const std::size_t n = d.mirror_bases.size();
    if (n == 0) return {d.cancelled() ? Outcome::Cancelled : Outcome::Failed, "no mirrors configured"};
    // An empty range has nothing to ask for (an empty Range header is not sent at all).
    if (end <= start) return {Outcome::Done, {}};
    const std::uint64_t size = end - start;
    int write_err = 0;
    // What the range holds, over all its attempts: `accepted` bytes from its start, `flushed` of them
    // handed to `out`, `filled` waiting in the current block.
    std::uint64_t accepted = 0;
    std::uint64_t flushed = 0;
    std::size_t filled = 0;
    std::vector<std::string> served_by;
    auto flush_block = [&] {
        if (filled == 0) return true;
        if ((write_err = out.put(position + flushed, filled)) != 0) return false;
        flushed += filled;
        filled = 0;
        return true;
    };

    const MirrorRotation rotation = rotate_mirrors(
        d,
        [&](std::size_t k) {
            const std::string& base = d.mirror_bases[k];
            const std::uint64_t from = start + accepted; // the first byte not yet here
            const std::uint64_t expected = end - from;
            const std::uint64_t accepted_before = accepted;
            // The attempt's own state.
            long status = 0;
            std::optional<std::string> wrong_range, coding;
            std::uint64_t received = 0; // body bytes of this answer
            bool began = false;         // its head was the range asked for: its bytes are taken
            bool cancelled = false;
            // The last time the hook heard of this attempt's bytes.
            auto told = Clock::now();

            HttpRequest req;
            req.url = base + std::string(blob);
            req.range = ByteRange{from, end};
            // The stored bytes or nothing: a part of an encoded answer is no part of the file.
            req.coding = BodyCoding::identity;
            req.stop = stop;
            // One byte past the range is enough to tell an over-long body; it is never taken.
            req.max_body = expected + 1;
            req.on_head = [&](const HttpHead& head) {
                status = head.status;
                if (status != 206) return false; // an error page or a whole file: not worth reading
                if (auto given = head.header("Content-Encoding")) {
                    const std::string_view name = trim_ascii_ws(*given);
                    if (!name.empty() && !iequals_ascii(name, "identity")) {
                        coding = header_value_text(name);
                        return false;
                    }
                }
                // A part is taken only as the part it says it is, and only as the one asked for.
                const auto cr = head.header("Content-Range");
                const auto span = cr ? parse_content_range(*cr) : std::nullopt;
                if (!span || span->first != from || span->second != end - 1) {
                    wrong_range = cr ? header_value_text(*cr) : std::string("no Content-Range");
                    return false;
                }
                if (d.cancelled()) {
                    cancelled = true;
                    return false;
                }
                began = true;
                return true;
            };
            req.on_data = [&](std::string_view piece) {
                received += piece.size();
                d.downloaded->fetch_add(piece.size());
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - accepted));
                std::size_t done = 0;
                while (done < take) {
                    const std::size_t part = std::min(RANGE_READ_BLOCK - filled, take - done);
                    std::memcpy(out.get(position + flushed) + filled, piece.data() + done, part);
                    filled += part;
                    done += part;
                    accepted += part;
                    if (filled == RANGE_READ_BLOCK && !flush_block()) return false;
                }
                if (d.cancelled()) {
                    cancelled = true;
                    return false;
                }
                // The range's end is told by the caller once its bytes are in place, never twice.
                if (arriving && take > 0 && accepted < size) {
                    const auto now = Clock::now();
                    if (now - told >= RANGE_PROGRESS_INTERVAL) {
                        told = now;
                        arriving(start + accepted);
                    }
                }
                return true;
            };
            HttpResult answer = d.agent.perform(req);
            if (accepted > accepted_before) {
                std::string name = mirror_name(base);
                if (std::find(served_by.begin(), served_by.end(), name) == served_by.end())
                    served_by.push_back(std::move(name));
            }

            MirrorAttempt a;
            a.reached = accepted;
            if (answer) a.status = answer->status;
            const bool over_long = received > expected;
            if (cancelled || (!answer && answer.error().kind == HttpErrorKind::Cancelled)) {
                a.text = a.reason = "cancelled";
                a.keep_flag = true;
            } else if (write_err != 0) {
                // A write that failed is the disk's fault, whatever the mirror did: nothing more is
                // asked of any mirror, and none is blamed (no "fail" line, no flag).
                a.kind = MirrorAttempt::Kind::ended;
            } else if (!answer && !over_long && accepted == size && began) {
                // Every byte asked for came before the connection went: nothing is missing.
                a.kind = flush_block() && (write_err = out.settle(position)) == 0
                             ? MirrorAttempt::Kind::done
                             : MirrorAttempt::Kind::ended;
            } else if (!answer) {
                const HttpError& e = answer.error();
                began = began || e.status == 206;
                a.text = e.text;
                a.reason = transfer_failure_reason(e, accepted, size);
                a.broke = began && transfer_broke(e);
                a.unreached = !began && e.status == 0 && mirror_unreached(e);
            } else if (answer->status >= 400) {
                a.text = status_error_text(*answer);
                a.reason = status_failure_reason(answer->status);
                a.keep_flag = answer->status == 404;
                a.retry_after = answer->header("Retry-After");
            } else if (status != 206) {
                a.text = "no range support (HTTP " + std::to_string(answer->status) + ")";
                a.reason = "does not serve parts of files (HTTP " + std::to_string(answer->status) + ")";
            } else if (coding) {
                a.text = "encoded answer (Content-Encoding: " + *coding + ")";
                a.reason = "sent the part encoded as " + *coding + ", not as stored";
            } else if (wrong_range) {
                a.text = "wrong range (" + *wrong_range + ")";
                a.reason = wrong_range->starts_with("no ") ? "sent a part of the file without saying which"
                                                           : "sent another part of the file than was asked";
            } else if (over_long) {
                // More than was asked: nothing of the range is trusted, and it starts again.
                a.text = "short read " + std::to_string(received) + "/" + std::to_string(expected);
                a.reason = "sent more than was asked";
                accepted = flushed = 0;
                filled = 0;
                served_by.clear();
                a.reached = 0;
            } else if (!flush_block() || (write_err = out.settle(position)) != 0) {
                a.kind = MirrorAttempt::Kind::ended;
            } else if (accepted < size) {
                // The answer ended before the range did (a body of no announced length, closed early).
                a.text = "short read " + std::to_string(received) + "/" + std::to_string(expected);
                a.reason = "sent " + size_text(accepted) + " of " + size_text(size);
                a.broke = true;
            } else {
                a.kind = MirrorAttempt::Kind::done;
            }
            return a;
        },
        stop);

    switch (rotation.end) {
    case MirrorRotation::End::done:
        return {Outcome::Done, {}, {}, 0, size, std::move(served_by)};
    case MirrorRotation::End::ended:
        return {Outcome::WriteFailed, "write error: " + system_error_text(write_err), {}, write_err};
    case MirrorRotation::End::cancelled:
    case MirrorRotation::End::failed:
        break;
    }
    // What arrived goes to the output: the file keeps it for the next try.
    if (!flush_block())
        return {Outcome::WriteFailed, "write error: " + system_error_text(write_err), {}, write_err};
    if (rotation.end == MirrorRotation::End::cancelled)
        return {Outcome::Cancelled, {}, {}, 0, accepted, std::move(served_by)};
    return {Outcome::Failed,     no_mirror_text(what, rotation.failures), rotation.failures, 0, accepted,
            std::move(served_by)};
}

RangeFetch fetch_range(Downloader& d, int temp_fd, std::uint64_t position, std::string_view blob,
                       std::uint64_t start, std::uint64_t end, const RangeHook& arriving) {
    std::vector<char> block(RANGE_READ_BLOCK);
    RangeBlocks out;
    out.get = [&block](std::uint64_t) { return block.data(); };
    out.put = [&block, temp_fd](std::uint64_t offset, std::size_t size) {
        int err = 0;
        return write_all_at(temp_fd, block.data(), size, offset, err) ? 0 : err;
    };
    out.settle = [](std::uint64_t) { return 0; };
    return fetch_range_into(d, out, position, blob, blob, start, end, arriving);
}

RangeFetch fetch_range_to_memory(Downloader& d, std::string& bytes, std::string_view blob,
                                 std::string_view what, std::uint64_t start, std::uint64_t end,
                                 const RangeHook& arriving, const std::atomic<bool>* stop) {
    // Held in memory, sized to the range: the block is the range's own bytes at that offset.
    RangeBlocks out;
    out.get = [&bytes, start](std::uint64_t offset) { return bytes.data() + (offset - start); };
    out.put = [](std::uint64_t, std::size_t) { return 0; };
    out.settle = [](std::uint64_t) { return 0; };
    return fetch_range_into(d, out, start, blob, what, start, end, arriving, stop);
}

} // namespace vorna
