/*
 * Answers HTTP requests on the loopback address from a folder, bending single answers by per-path
 * rules. The constructor hands LoopbackHttpServer a callback, so each request arrives in answer(),
 * which records it, takes a copy of its rule and then works down a fixed order: early close,
 * redirect, fixed status, choice of content, encoding, ranges, and last the body with its faults.
 * The recorded requests and the rules are shared between connection threads and the test under
 * lock_, while the counters are atomics. The boolean passed back to the server tells whether the
 * connection can carry another request.
 */
#include "loopback_mirror.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace vorna::test {

namespace {

// Single range "bytes=a-b", "bytes=a-", "bytes=-n". Answers false when the header is not one of them
// (the whole file is then served, as a server may).
bool parse_range(std::string_view header, std::uint64_t size, std::uint64_t& start, std::uint64_t& len,
                 bool& satisfiable) {
    // A false result means the header is to be ignored, while true with satisfiable unset means
    // 416. For a size of 100, "bytes=90-200" gives start 90 and len 10, and "bytes=100-" is
    // unsatisfiable.
    header = trim_http_space(header);
    if (!header.starts_with("bytes=")) return false;
    header.remove_prefix(6);
    if (header.find(',') != std::string_view::npos) return false;
    auto dash = header.find('-');
    if (dash == std::string_view::npos) return false;
    auto num = [](std::string_view t, std::uint64_t& out) {
        // Nineteen digits always fit in 64 bits, since the largest such number is below 2^64
        // (about 1.8e19), so the multiplication below can't overflow.
        if (t.empty() || t.size() > 19) return false;
        out = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::string_view a = header.substr(0, dash), b = header.substr(dash + 1);
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {
        if (!num(b, y)) return false;
        // A suffix range counts from the end. With a size of 100, "-30" gives start 70 and len 30,
        // and "-500" is cut to the whole file. "-0" asks for nothing and is unsatisfiable.
        satisfiable = y > 0 && size > 0;
        start = size - std::min(y, size);
        len = size - start;
        return true;
    }
    if (!num(a, x)) return false;
    // A reversed range such as "9-3" is malformed rather than unsatisfiable, so it leads to the
    // whole file and not to a 416.
    if (!b.empty() && (!num(b, y) || y < x)) return false;
    satisfiable = x < size;
    // start and len stay unset here, so callers must look at satisfiable before using them.
    if (!satisfiable) return true;
    // x < size holds by now, so size is at least 1 and size - 1 can't wrap.
    std::uint64_t last = b.empty() ? size - 1 : std::min(y, size - 1);
    start = x;
    len = last - x + 1;
    return true;
}

// "bytes=a-b,c-d,...": every piece a satisfiable single range; empty when any piece is not.
std::vector<std::pair<std::uint64_t, std::uint64_t>> parse_range_list(std::string_view header, std::uint64_t size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    header = trim_http_space(header);
    if (!header.starts_with("bytes=")) return {};
    header.remove_prefix(6);
    while (!header.empty()) {
        auto comma = header.find(',');
        // Each piece gets the unit put back in front, because parse_range expects a full header
        // value: "bytes=0-1, 5-6" is parsed as "bytes=0-1" and then "bytes=5-6".
        std::string piece = "bytes=" + std::string(trim_http_space(header.substr(0, comma)));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        std::uint64_t start = 0, len = 0;
        bool ok = true;
        if (!parse_range(piece, size, start, len, ok) || !ok) return {};
        parts.emplace_back(start, len);
    }
    return parts;
}

// Sends exactly len bytes from start, or fails. sendfile advances off by itself and leaves the
// file's own position alone. The counter grows with each piece, so a transfer that breaks midway
// still counts what was handed to the socket.
bool send_file_part(int fd, int file, std::uint64_t start, std::uint64_t len, std::atomic<std::uint64_t>& counter) {
    off_t off = static_cast<off_t>(start);
    std::uint64_t sent = 0;
    while (sent < len) {
        ssize_t n = ::sendfile(fd, file, &off, static_cast<std::size_t>(std::min<std::uint64_t>(len - sent, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before len bytes were sent. The length has already been
        // announced, so the answer can't be completed.
        if (n <= 0) return false;
        sent += static_cast<std::uint64_t>(n);
        counter += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

// Both codings compress in one call into a buffer sized for the worst case, then shrink it to the
// real length. An unknown coding gives back a plain copy.
std::string encode_content(std::string_view coding, std::string_view data) {
    if (coding == "br") {
        std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
        // size goes in as the room available and comes back as the compressed length.
        std::size_t size = out.size();
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data())))
            throw std::runtime_error("brotli failed");
        out.resize(size);
        return out;
    }
    if (coding != "gzip" && coding != "deflate") return std::string(data);
    z_stream z{};
    // A window of 15 bits makes zlib write its own header and trailer, and adding 16 makes it
    // write the gzip ones instead. HTTP's "deflate" is the zlib form.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, coding == "gzip" ? 15 + 16 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib failed");
    // deflateBound depends on the stream's settings, so it has to follow deflateInit2. With this
    // much room a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked only after deflateEnd, so the stream's memory is released before the throw too.
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib failed");
    return out;
}

// All part heads are built before anything is sent, because Content-Length must cover them, the
// file bytes and the closing boundary. Every part must have a len of at least 1, which parse_range
// ensures for satisfiable ranges: start 0 and len 10 of 100 become "bytes 0-9/100". extra must
// hold complete header lines, each ending in CRLF.
bool LoopbackMirror::send_multipart(int fd, int file, std::uint64_t size,
                                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts,
                                    const std::string& extra, bool head_only) {
    const std::string boundary = "VORNA_TEST_BOUNDARY";
    std::vector<std::string> heads;
    std::uint64_t length = 0;
    for (const auto& [start, len] : parts) {
        heads.push_back("\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                        std::to_string(start) + "-" + std::to_string(start + len - 1) + "/" + std::to_string(size) +
                        "\r\n\r\n");
        length += heads.back().size() + len;
    }
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    length += tail.size();
    std::string out = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(length) +
                      "\r\nAccept-Ranges: bytes\r\nContent-Type: multipart/byteranges; boundary=" + boundary + "\r\n" +
                      extra + "\r\n";
    if (!send_all(fd, out.data(), out.size())) return false;
    // A HEAD answer carries the same length as the GET would, without the body.
    if (head_only) return true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!send_all(fd, heads[i].data(), heads[i].size())) return false;
        if (!send_file_part(fd, file, parts[i].first, parts[i].second, body_bytes_)) return false;
    }
    return send_all(fd, tail.data(), tail.size());
}

LoopbackMirror::LoopbackMirror(std::filesystem::path root) : root_(std::move(root)) {
    // The callback captures this and may run as soon as the server exists. server_ is the last
    // member, so the lock, rules and counters it uses are already built, and answer() doesn't need
    // port_, which is set afterwards.
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](LoopbackConnection& conn, const LoopbackRequest& req) { return answer(conn, req); });
    port_ = server_->port();
}

LoopbackMirror::~LoopbackMirror() {
    // Connection threads run answer() on this object, so they must have ended before its members
    // go away.
    stop();
}

std::uint64_t LoopbackMirror::connections() const {
    return server_->connections();
}

std::string LoopbackMirror::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string LoopbackMirror::url(std::string_view path) const {
    // base_url() already ends in a slash, so "a.json" and "//a.json" give the same URL.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return base_url() + std::string(path);
}

void LoopbackMirror::put(std::string_view path, std::string_view content) const {
    auto target = root_ / std::filesystem::path(std::string(path));
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The path must have the form of MirrorRequest::path, without a leading slash or query, or it
// matches no request. A second rule for a path replaces the first, together with its remaining
// count.
void LoopbackMirror::set_rule(std::string path, PathRule rule) {
    std::lock_guard g(lock_);
    rules_[std::move(path)] = std::move(rule);
}

// A request that has already taken its copy of the rule finishes under it.
void LoopbackMirror::clear_rule(const std::string& path) {
    std::lock_guard g(lock_);
    rules_.erase(path);
}

void LoopbackMirror::clear_rules() {
    std::lock_guard g(lock_);
    rules_.clear();
}

// The copy lets a test walk the list while connection threads go on appending.
std::vector<MirrorRequest> LoopbackMirror::requests() const {
    std::lock_guard g(lock_);
    return requests_;
}

// Requests are recorded before their rule is applied, so those closed without an answer count as
// well.
std::size_t LoopbackMirror::count(std::string_view path) const {
    std::lock_guard g(lock_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const MirrorRequest& r) { return r.path == path; }));
}

void LoopbackMirror::clear_requests() {
    std::lock_guard g(lock_);
    requests_.clear();
}

// Finds the rule and uses up one of its turns under a single lock, so two connections can't both
// take the last one. With times at 2, the first request leaves 1, the second brings it to 0 and
// erases the rule, and the third gets none. A negative count is never lowered.
std::optional<PathRule> LoopbackMirror::take_rule(const std::string& path) {
    std::lock_guard g(lock_);
    auto it = rules_.find(path);
    if (it == rules_.end()) return std::nullopt;
    // Copied before the erase below, which would destroy the rule that a reference pointed to.
    PathRule rule = it->second;
    if (it->second.times > 0 && --it->second.times == 0) rules_.erase(it);
    return rule;
}

void LoopbackMirror::stop() {
    server_->stop();
}

bool LoopbackMirror::answer(LoopbackConnection& conn, const LoopbackRequest& in) {
    // Counts this request as in progress until answer() returns, whichever of its many exits it
    // takes, and raises the recorded peak when needed.
    struct Answering {
        std::atomic<std::size_t>& now;
        explicit Answering(std::atomic<std::size_t>& n, std::atomic<std::size_t>& most) : now(n) {
            const std::size_t count = ++now;
            std::size_t seen = most.load();
            // A failed exchange reloads seen, so the loop ends once this count is stored or
            // another thread has stored one at least as high. With a count of 3, finding 4 there
            // ends it.
            while (count > seen && !most.compare_exchange_weak(seen, count)) {
            }
        }
        ~Answering() { --now; }
    } answering(at_once_, most_at_once_);
    const int fd = conn.fd();
    std::vector<char> buf(4096);
    auto wait = [&conn](std::chrono::milliseconds d) { conn.wait(d); };
    const bool keep_alive = in.keep_alive();
    MirrorRequest req;
    req.connection = in.connection;
    req.method = in.method;
    req.target = in.target;
    req.headers = in.headers;
    req.range = in.header("Range").value_or("");
    req.user_agent = in.header("User-Agent").value_or("");
    {
        std::string_view target = req.target;
        if (target.starts_with("http://") || target.starts_with("https://")) {
            req.absolute_form = true;
            target.remove_prefix(target.find("://") + 3);
            auto slash = target.find('/');
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
        auto q = target.find('?');
        if (q != std::string_view::npos) {
            req.query = std::string(target.substr(q + 1));
            target = target.substr(0, q);
        }
        while (target.starts_with('/'))
            target.remove_prefix(1);
        req.path = std::string(target);
        {
            // Recorded before any wait or hook, so a test can see the request while its answer is
            // still held back. The lock must be released before take_rule, which locks the same
            // non-recursive mutex.
            std::lock_guard g(lock_);
            requests_.push_back(req);
        }

        PathRule rule = take_rule(req.path).value_or(PathRule{});
        // The two delays add up: 50 ms for the mirror and 200 ms for the rule hold the head for
        // 250 ms.
        if (const auto delay = delay_ms_.load(); delay > 0) wait(std::chrono::milliseconds(delay));
        if (rule.head_delay.count() > 0) wait(rule.head_delay);
        // Runs without lock_ held, so the hook may itself call set_rule() or requests().
        if (rule.before_head) rule.before_head();
        // Tested after the waits, since a stop may have come during them. An early close is
        // therefore delayed like any other answer.
        if (conn.stopping() || rule.close_early) return false;

        // These header lines go into every kind of answer below.
        std::string extra;
        for (const auto& [k, v] : rule.extra_headers)
            extra += k + ": " + v + "\r\n";
        if (!keep_alive) extra += "Connection: close\r\n";
        auto simple = [&](int status, const std::string& headers, const std::string& body) {
            std::string out = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n" + headers +
                              extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            // Content-Length still tells the size of the body that a GET would get.
            if (req.method != "HEAD") out += body;
            return send_all(fd, out.data(), out.size());
        };

        // A redirect wins over a status or body set in the same rule.
        if (!rule.redirect_to.empty()) {
            if (!simple(rule.redirect_status, "Location: " + rule.redirect_to + "\r\n", "")) return false;
            return keep_alive;
        }
        // Any nonzero status ends here, even 200, so the ranges, encoding and body faults below
        // don't apply to it.
        if (rule.status) {
            std::string page = rule.body ? *rule.body : "status " + std::to_string(rule.status) + "\n";
            const std::string type = rule.content_type.empty() ? "text/plain" : rule.content_type;
            if (!simple(rule.status, "Content-Type: " + type + "\r\n", page)) return false;
            return keep_alive;
        }

        // The content: the rule's bytes or a regular file inside the root.
        int file = -1;
        // From here on, file >= 0 means the bytes come from disk, and -1 means they are in
        // rule.body.
        std::uint64_t size = 0;
        if (rule.body) {
            size = rule.body->size();
        } else {
            bool safe = !req.path.empty() && req.path.find("..") == std::string::npos &&
                        req.path.find('\\') == std::string::npos;
            if (safe) {
                file = ::open((root_ / req.path).c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                // Opening a folder for reading succeeds, so the type has to be checked on the
                // descriptor. Folders and other special files then share the 404 of a missing
                // file.
                if (file >= 0 && (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) {
                    ::close(file);
                    file = -1;
                }
                if (file >= 0) size = static_cast<std::uint64_t>(st.st_size);
            }
            if (file < 0) {
                if (!simple(404, "Content-Type: text/plain\r\n", "not found\n")) return false;
                return keep_alive;
            }
        }
        // Holds its own copy of the descriptor, so the file is still closed after the encoding
        // step sets file to -1.
        struct FileCloser {
            int fd;
            ~FileCloser() {
                if (fd >= 0) ::close(fd);
            }
        } closer{file};
        if (!rule.encoding.empty()) {
            // The stored object is the encoded content: it is served, whole or in ranges, as it is.
            std::string content;
            if (rule.body) {
                content = *rule.body;
            } else {
                content.resize(static_cast<std::size_t>(size));
                if (::pread(file, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
                    return false;
            }
            rule.body = encode_content(rule.encoding, content);
            // Lengths and ranges from here on refer to the encoded bytes, and setting file to -1
            // below makes the senders read them from rule.body.
            size = rule.body->size();
            file = -1;
            extra += "Content-Encoding: " + rule.encoding + "\r\n";
        }

        // Several ranges in one request (as zsync asks): one multipart/byteranges answer.
        if (req.range.find(',') != std::string::npos && !rule.ignore_range && file >= 0 &&
            rule.short_by == 0 && !rule.cut_halfway && rule.extra_bytes == 0 && rule.block_delay.count() == 0 &&
            rule.bytes_per_second == 0 && !rule.stall_after) {
            // The list is empty when any piece is malformed or unsatisfiable. The request then
            // drops to the code below, where parse_range refuses the comma and the whole file goes
            // out with 200.
            auto parts = parse_range_list(req.range, size);
            if (!parts.empty()) {
                if (!send_multipart(fd, file, size, parts, extra, req.method == "HEAD")) return false;
                return keep_alive;
            }
        }

        std::uint64_t start = 0, len = size;
        int status = 200;
        if (!req.range.empty() && !rule.ignore_range) {
            std::uint64_t s = 0, l = 0;
            bool ok = true;
            if (parse_range(req.range, size, s, l, ok)) {
                if (!ok) {
                    if (!simple(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n", "")) return false;
                    return keep_alive;
                }
                status = 206;
                start = s;
                len = l;
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
        // Without a length only the close marks the end of the body, which is why the last return
        // below gives up the connection.
        if (rule.no_length) out += "Connection: close\r\n";
        else out += "Content-Length: " + std::to_string(len + rule.extra_bytes) + "\r\n";
        out += "Accept-Ranges: bytes\r\nContent-Type: " +
               (rule.content_type.empty() ? std::string("application/octet-stream") : rule.content_type) + "\r\n";
        // A 206 has a len of at least 1, so the last position can't wrap: start 90 and len 10 of
        // 100 give "bytes 90-99/100".
        if (status == 206 && !rule.no_content_range)
            out += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(start + len - 1) +
                   "/" + std::to_string(size) + "\r\n";
        out += extra + "\r\n";
        if (!send_all(fd, out.data(), out.size())) return false;
        if (req.method == "HEAD") {
            return keep_alive;
        }

        // Both faults work on the range's length, not the file's. For a len of 1000, cut_halfway
        // sends 500 and a short_by of 300 sends 700. A short_by above len sends nothing instead of
        // wrapping, and cut_halfway wins when both are set.
        const std::uint64_t to_send = rule.cut_halfway ? len / 2 : len - std::min(rule.short_by, len);
        const bool plain = rule.block_delay.count() == 0 && rule.bytes_per_second == 0 && !rule.stall_after;
        std::uint64_t sent = 0;
        if (plain && file >= 0) {
            off_t off = static_cast<off_t>(start);
            while (sent < to_send) {
                ssize_t n =
                    ::sendfile(fd, file, &off,
                               static_cast<std::size_t>(std::min<std::uint64_t>(to_send - sent, 1u << 30)));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                sent += static_cast<std::uint64_t>(n);
                body_bytes_ += static_cast<std::uint64_t>(n);
            }
        } else if (plain) {
            if (!send_all(fd, rule.body->data() + start, static_cast<std::size_t>(to_send))) return false;
            sent = to_send;
            body_bytes_ += to_send;
        } else {
            // A block of zero bytes would never move sent forward, hence the minimum of 1.
            std::vector<char> block(std::max<std::size_t>(rule.block_size, 1));
            const auto began = std::chrono::steady_clock::now();
            while (sent < to_send) {
                // This test keeps the subtraction below from wrapping. With blocks of 65536 and a
                // stall after 100000, the loop sends 65536, then 34464, and then stops.
                if (rule.stall_after && sent >= *rule.stall_after) break;
                std::uint64_t want = std::min<std::uint64_t>(block.size(), to_send - sent);
                if (rule.stall_after) want = std::min<std::uint64_t>(want, *rule.stall_after - sent);
                if (rule.block_delay.count() > 0) wait(rule.block_delay);
                // Due times count from the start of the body, so late wake-ups don't add up. At
                // 1,000,000 bytes per second and blocks of 65536, the first leaves at once, the
                // second after 65.536 ms and the third after 131.072 ms.
                if (rule.bytes_per_second > 0) {
                    // Each block leaves once the line would have carried the bytes before it.
                    const auto due =
                        began + std::chrono::microseconds(sent * 1'000'000 / rule.bytes_per_second);
                    const auto now = std::chrono::steady_clock::now();
                    // Rounded up, because a wait cut to whole milliseconds would let the block
                    // leave early.
                    if (due > now) wait(std::chrono::ceil<std::chrono::milliseconds>(due - now));
                }
                if (conn.stopping()) return false;
                if (file >= 0) {
                    ssize_t n = ::pread(file, block.data(), static_cast<std::size_t>(want),
                                        static_cast<off_t>(start + sent));
                    if (n <= 0) return false;
                    // A read may bring less than asked, and sent must advance only by what was
                    // really read.
                    want = static_cast<std::uint64_t>(n);
                } else {
                    std::memcpy(block.data(), rule.body->data() + start + sent,
                                static_cast<std::size_t>(want));
                }
                if (!send_all(fd, block.data(), static_cast<std::size_t>(want))) return false;
                sent += want;
                body_bytes_ += want;
            }
            // A body shorter than stall_after never stalls: it ends as usual. One of exactly that
            // length stalls after its last byte.
            if (rule.stall_after && sent >= *rule.stall_after) {
                // Hold the connection open, sending nothing, until the client gives up.
                while (!conn.stopping()) {
                    pollfd p{fd, POLLIN | POLLRDHUP, 0};
                    // The short timeout lets the loop notice a stop within about 20 ms although
                    // the client stays silent.
                    int r = ::poll(&p, 1, 20);
                    if (r < 0 && errno != EINTR) return false;
                    if (r > 0) {
                        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
                        // Input from the client is read and dropped. Left in the socket, it would
                        // make every poll return at once and the loop spin.
                        if (::recv(fd, buf.data(), buf.size(), 0) <= 0) return false;
                    }
                }
                return false;
            }
        }
        // The padding is part of the announced length but isn't counted in body_bytes_.
        if (rule.extra_bytes > 0) {
            std::string pad(static_cast<std::size_t>(rule.extra_bytes), 'X');
            if (!send_all(fd, pad.data(), pad.size())) return false;
        }
        // After a short body the client still waits for the missing bytes and would take the next
        // answer for them, so the connection can't be reused.
        return rule.short_by == 0 && !rule.cut_halfway && !rule.no_length && keep_alive;
    }
}

} // namespace vorna::test
