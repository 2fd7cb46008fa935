#pragma once
// A file mirror on 127.0.0.1 for tests and benchmarks: serves a folder over HTTP/1.1 on an ephemeral
// port, with keep-alive connections (one thread each), correct single byte ranges (206 +
// Content-Range, 416 when unsatisfiable), several ranges in one request as multipart/byteranges,
// and large files sent with sendfile. Every request is
// recorded. Per-path rules inject the faults a client must survive.
//
//   LoopbackMirror mirror(dir.path());           // serves dir, starts at once
//   mirror.set_rule("launcher.json", {.status = 503});
//   client.get(mirror.url("launcher.json"));
//   EXPECT_EQ(mirror.requests().size(), 1u);
//
// The mirror also answers proxy-style requests ("GET http://host:port/path HTTP/1.1"), serving the path
// from its own folder and recording `absolute_form`, so it can stand in for an HTTP proxy.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_http.hpp"

namespace vorna::test {

struct MirrorRequest {
    std::string method;
    std::string target;     // as sent on the request line
    std::string path;       // relative to the mirror's root: no leading '/', no query
    std::string query;      // after '?', without it
    std::string range;      // the Range header, "" when absent
    std::string user_agent; // the User-Agent header, "" when absent
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t connection = 0; // 1, 2, ... in accept order; equal ids = one kept-alive connection
    bool absolute_form = false;   // the target was a full URL (the client used us as its proxy)
};

// What to do with requests for one path. The default rule serves the file.
struct PathRule {
    int status = 0;          // answer this status (404, 500, 502, 503, 504...) with a small text body,
                             // or with `body` when set
    std::string redirect_to; // answer `redirect_status` with this Location (absolute URL or path)
    int redirect_status = 302;
    bool ignore_range = false;     // answer 200 with the whole file even when a Range was asked
    std::uint64_t short_by = 0;    // announce the full length, send this many bytes fewer, then close
    bool cut_halfway = false;      // announce the full length, send the first half, then close (a line
                                   // that drops: whatever the range, it breaks in its middle)
    bool no_content_range = false; // answer a range with 206 but without its Content-Range
    bool close_early = false;      // read the request, then close without any answer
    std::uint64_t extra_bytes = 0; // send (and announce) this many bytes more than the content asked
    std::chrono::milliseconds block_delay{0}; // slow body: wait this long before each block
    std::uint64_t bytes_per_second = 0;       // a slow line: the body at this rate (in blocks of
                                              // `block_size`), as a capped connection brings it
    std::size_t block_size = 64 * 1024;       // block size of a slow, short or over-long body
    std::optional<std::uint64_t> stall_after; // send this many body bytes, then stall until the
                                              // client leaves or the mirror stops
    std::chrono::milliseconds head_delay{0};  // wait this long before the answer's head
    std::function<void()> before_head;        // called before the answer's head, on the connection's
                                              // thread: a test holds the answer there as long as it needs
    std::optional<std::string> body;          // serve these bytes instead of the file
    bool no_length = false; // announce no Content-Length: the body ends when the connection closes
    // Serve the content in this coding ("gzip", "deflate" or "br") with its Content-Encoding, whatever
    // the request asked for, as an object store serves what it stores; a range is then a range of the
    // encoded bytes.
    std::string encoding;
    std::string content_type; // sent instead of the usual one (application/octet-stream, text/plain)
    std::vector<std::pair<std::string, std::string>> extra_headers;
    int times = -1; // the rule applies to this many more requests (-1: always), then is dropped
};

// `data` in a content coding: "gzip", "deflate" (zlib) or "br"; anything else is returned as it is.
std::string encode_content(std::string_view coding, std::string_view data);

class LoopbackMirror {
  public:
    // Serves `root`; starts listening at once. Throws std::runtime_error when it cannot bind.
    explicit LoopbackMirror(std::filesystem::path root);
    ~LoopbackMirror(); // stop()
    LoopbackMirror(const LoopbackMirror&) = delete;
    LoopbackMirror& operator=(const LoopbackMirror&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const;                 // "http://127.0.0.1:{port}/"
    std::string url(std::string_view path) const; // base_url() + path (leading '/' dropped)
    const std::filesystem::path& root() const { return root_; }

    // Writes a file under the root (parent folders created).
    void put(std::string_view path, std::string_view content) const;

    void set_rule(std::string path, PathRule rule);
    // Holds the first byte of every answer this long, as a line's round trip does (this machine's
    // kernel has no netem); 0: none.
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
    void clear_rule(const std::string& path);
    void clear_rules();

    std::vector<MirrorRequest> requests() const;
    std::size_t count(std::string_view path) const; // requests for one path
    void clear_requests();
    std::uint64_t connections() const;
    // Content bytes sent in answer bodies (file or rule bytes; not heads, error pages or multipart
    // framing), for benchmarks that compare how much each client fetched.
    std::uint64_t body_bytes_sent() const { return body_bytes_.load(); }
    // The most requests that were being answered at the same time (since the last reset).
    std::size_t most_at_once() const { return most_at_once_.load(); }
    void reset_most_at_once() { most_at_once_ = 0; }

    // Closes the listener and every connection, and joins all threads. Idempotent.
    void stop();

  private:
    bool answer(LoopbackConnection& conn, const LoopbackRequest& request);
    std::optional<PathRule> take_rule(const std::string& path);
    bool send_multipart(int fd, int file, std::uint64_t size,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& parts, const std::string& extra,
                        bool head_only);

    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> body_bytes_{0};
    std::atomic<std::int64_t> delay_ms_{0};
    std::atomic<std::size_t> at_once_{0}, most_at_once_{0};

    mutable std::mutex lock_; // guards everything below
    std::map<std::string, PathRule> rules_;
    std::vector<MirrorRequest> requests_;

    std::unique_ptr<LoopbackHttpServer> server_; // last: stopped and destroyed first
};

} // namespace vorna::test
