#pragma once
// The launcher's one HTTP layer (libcurl underneath). Every network user of the launcher goes through
// an `HttpClient`: the mirror client and the reachability probes, ranged blob fetches, the catalogue,
// news, and the online service.
//
// What every request gets, whatever the caller asks for:
// - only "http" and "https", also for redirect targets (a file:// URL never counts as served);
// - an explicit proxy: the client's `proxy` text or a direct connection, never one that libcurl would
//   otherwise pick up from the environment (http_proxy, NO_PROXY...);
// - no status check: a 4xx/5xx answer is a normal `HttpResponse`; callers judge `status` themselves
//   (`status_error_text` gives the usual wording);
// - bodies as the server stored them unless the request asks otherwise (`coding`): a byte range or a
//   file checked against its digest must see the stored bytes; a whole document may take the codings a
//   host sends whatever it is asked (object stores do), decoded here and capped after decoding.
//
// A client keeps its connections open between requests (keep-alive), so a client that is reused for
// a run talks to each host over one connection (over as many as it has requests in flight at once). `perform`
// may be called from several threads at once: each concurrent request takes its own libcurl handle from the
// client's pool, and a single-threaded user always gets the same handle back (and thus the same connection).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Settings of one client, fixed at construction.
struct HttpOptions {
    // Longest wait for the TCP (and TLS) connection.
    std::chrono::milliseconds connect_timeout{10'000};
    // Longest silence while waiting for the answer or for more of its body; 0 = no limit.
    std::chrono::milliseconds read_timeout{0};
    // Limit on a whole request, connection to last body byte; 0 = no limit. A request may set its own.
    std::chrono::milliseconds total_timeout{0};
    // Slowest answer accepted: once the answer has begun, fewer than `floor_speed` bytes a second over
    // any `floor_window` fail the request as timed out, so a server that sends a byte just before each
    // silence limit cannot hold it for ever; 0 = no floor.
    std::uint64_t floor_speed = 0;
    std::chrono::milliseconds floor_window{60'000};
    // Sent as the User-Agent header; empty = no User-Agent header at all.
    std::string user_agent;
    // Proxy URL ("http://host:port", "socks5://user:pass@host:port", ...); empty = direct.
    std::string proxy;
    // Redirects followed (3xx with Location); 0 = answer the redirect itself.
    long max_redirects = 5;
    // Idle connections kept per handle for reuse.
    long max_idle_connections = 100;
    // Handles (each with its open connections) kept for reuse once a burst of concurrent requests is
    // over; the others are closed, so that a client's descriptors shrink back to a few. A client that
    // keeps several requests in flight all the time keeps as many, or would open a connection anew for
    // most of them.
    std::size_t idle_handles = 4;
    // Raised from another thread to stop the client's requests: one not yet started fails at once,
    // one under way is aborted at its next progress or body callback. Both give `HttpErrorKind::Cancelled`.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Byte range [start, end) of the resource; sent as "Range: bytes=start-(end-1)".
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The head of the final answer (after redirects).
struct HttpHead {
    long status = 0;
    HttpHeaders headers; // in arrival order, names as sent
    // First value of a header, names compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::uint64_t> content_length() const;
};

// How a request treats content codings (gzip, br, deflate).
enum class BodyCoding {
    // No Accept-Encoding header and no decoding: the body as sent.
    as_sent,
    // "Accept-Encoding: identity" and no decoding: for byte ranges and streamed files, whose bytes must
    // be the stored ones; the caller refuses an answer that is encoded all the same (`Content-Encoding`).
    identity,
    // "Accept-Encoding: gzip, deflate, br" (br where the library decodes it), and whatever coding the
    // answer names is decoded: `max_body`, `on_data` and the body see the decoded bytes, so a
    // document's cap holds for what it decodes to. A coding that cannot be decoded fails the request
    // as `BadHeader` naming it.
    decoded,
};

struct HttpRequest {
    std::string method = "GET"; // "GET", "HEAD", "POST", "PUT", "DELETE", ...
    std::string url;
    HttpHeaders headers;             // extra request headers
    std::optional<ByteRange> range;  // adds the Range header (an empty range is not sent)
    std::optional<std::string> body; // request body (POST/PUT); none = no body
    // Body cap: bytes past it are not read; the request still succeeds with `capped` set. With
    // `on_data` the sink receives exactly up to this many bytes, so a ranged fetch can stop exactly
    // at its byte count even when the server sends more.
    std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
    // Called once with the final answer's head, before the first body byte (or after the exchange when
    // the body is empty). Answer false to skip the body: the transfer ends and the response comes back
    // with `stopped` set (the connection is then closed rather than reused).
    std::function<bool(const HttpHead&)> on_head;
    // Hands the head to `on_head` as soon as its last line has arrived, rather than with the first body
    // byte: for answers that may stay silent a long while after their head (an event stream). A
    // redirect that the client follows is not handed over.
    bool head_at_once = false;
    // Streams the body here instead of collecting it in `HttpResponse::body`. Answer false to stop:
    // the response comes back with `stopped` set.
    std::function<bool(std::string_view)> on_data;
    // Overrides the client's `total_timeout` for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Overrides the client's `max_redirects` for this request (0: answer a redirect itself, its
    // target in `HttpResponse::redirect_url`, so the caller can judge it before following).
    std::optional<long> max_redirects;
    BodyCoding coding = BodyCoding::as_sent;
    // Raised from another thread to end this request alone (the client's `cancel` ends them all):
    // seen where the client's flag is, with the same outcome (`HttpErrorKind::Cancelled`).
    const std::atomic<bool>* stop = nullptr;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;          // of the final answer
    std::string requested_url;    // as asked
    std::string url;              // that answered (after redirects)
    long redirects = 0;           // redirects followed
    std::string redirect_url;     // absolute target of a redirect answer that was not followed
    std::string body;             // collected body (empty when `on_data` took it)
    std::uint64_t body_bytes = 0; // body bytes delivered (collected or streamed)
    bool capped = false;          // the body went past `max_body` and was cut there
    bool stopped = false;         // `on_head` or `on_data` ended the transfer early

    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
    Cancelled,     // the client's cancel flag was raised
    Timeout,       // connect, read or total time limit
    BadUrl,        // the URL could not be parsed
    UnknownScheme, // not http or https (also for redirect targets)
    Dns,           // the host name could not be resolved
    Connect,       // the connection was refused or could not be made
    Proxy,         // the proxy could not be reached, refused us or wanted other credentials
    TooManyRedirects,
    BadStatus,        // the answer was not valid HTTP
    BadHeader,        // a header could not be understood
    Tls,              // TLS handshake or certificate check failed
    Network,          // the connection broke (also a body that ended before its announced length)
    UnsendableHeader, // a request header held a line break or a NUL byte; nothing was sent
};

// Whether the request never left this computer: libcurl refused its address (malformed, or not http
// or https) or one of its headers could not be sent as given. A fault of the caller's request, not
// of the server it was meant for.
bool is_local_error(HttpErrorKind kind);

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Network;
    // "{url}: {kind text}: {details}", e.g. "http://127.0.0.1:1/x: Connection Failed: Failed to
    // connect ...". For `Cancelled` it is just "cancelled".
    std::string text;
    // The status of the answer whose transfer broke, when its status line had come; 0 otherwise.
    long status = 0;
    // A `Timeout` for the read limit: no byte came for that long (the line dropped), not a slow answer.
    bool silent = false;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Whether a transport error is a transfer that broke (the connection closed or reset, a body shorter
// than announced, no byte for the read timeout), which the same host may well finish when asked again;
// not one slower than the floor, nor any refusal.
bool transfer_broke(const HttpError& error);

class HttpClient {
  public:
    HttpClient();
    explicit HttpClient(HttpOptions options);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and answers the final response (any status) or a transport error.
    HttpResult perform(const HttpRequest& request) const;
    HttpResult get(std::string url) const;

    const HttpOptions& options() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a status says the request was accepted (2xx). A redirect that was not followed (a 300 or
// 304, one without a target, one the caller refused) is no success.
bool is_success_status(long status);

// "{url}: status code {status}", followed by " (redirected from {requested url})" when the answer came
// after redirects.
std::string status_error_text(const HttpResponse& response);

// A header's value as a text names it (a coding, a Content-Range): UTF-8, at most 64 code points, so
// that a host's odd header never swells a line a player reads.
std::string header_value_text(std::string_view value);

// An HTTP date (IMF-fixdate, or the two obsolete forms), as in Retry-After; none when it is not one.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// The proxy to use for the maker's mirrors and servers: the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY and http_proxy that is set and holds a valid proxy address (http, socks4,
// socks4a or socks5, optionally with user name and password; no scheme means http); "" for none.
// NO_PROXY plays no part.
std::string proxy_from_environment();

// Whether a text is a proxy address that `proxy_from_environment` accepts.
bool is_valid_proxy_address(std::string_view text);

} // namespace vorna
