#include "vorna/http.hpp"

#include "curl_api.hpp"
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t UNCAPPED = std::numeric_limits<std::uint64_t>::max();

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (iequals_ascii(k, name)) return v;
    }
    return std::nullopt;
}

// The answer's codings as a text names them: every Content-Encoding header, in order, bounded.
// `more`: libcurl refused a header before handing it over (one that stacks more codings than it
// decodes), so the list goes on past what is named.
std::optional<std::string> codings_text(const HttpHeaders& headers, bool more) {
    std::optional<std::string> all;
    for (const auto& [k, v] : headers) {
        if (!iequals_ascii(k, "Content-Encoding")) continue;
        all = all ? *all + ", " + v : v;
        if (all->size() > 256) break; // already past what is named
    }
    if (!all) return std::nullopt;
    return header_value_text(*all) + (more ? ", …" : "");
}

struct Transfer {
    const HttpRequest* request = nullptr;
    const HttpOptions* options = nullptr;
    CURL* handle = nullptr;
    HttpResponse response;
    HttpHeaders current_headers; // of the answer being received (reset at each status line)
    bool head_ended = false;     // its blank line came
    bool head_delivered = false;
    bool cancelled = false;
    bool read_timed_out = false;
    bool too_slow = false;
    Clock::time_point last_activity = Clock::now();
    // The window the floor speed is measured over: its start (none before the answer begins) and the
    // body bytes at that time.
    std::optional<Clock::time_point> window_start;
    curl_off_t window_base = 0;
    curl_off_t last_dl = 0;
    curl_off_t last_ul = 0;

    bool cancel_raised() const {
        return (options->cancel && options->cancel->load(std::memory_order_relaxed)) ||
               (request->stop && request->stop->load(std::memory_order_relaxed));
    }

    // Answers whether the body should be read.
    bool deliver_head() {
        head_delivered = true;
        long status = 0;
        curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        response.headers = current_headers;
        HttpHead head{status, current_headers};
        if (request->on_head && !request->on_head(head)) {
            response.stopped = true;
            return false;
        }
        // A capped body that is collected is reserved at its announced length rather than grown by
        // doubling, which takes up to three times the body while the last copy is made. (Without a
        // cap the announced length is not trusted with an allocation.)
        auto length = head.content_length();
        if (!request->on_data && length && request->max_body != UNCAPPED) {
            try {
                response.body.reserve(static_cast<std::size_t>(std::min(*length, request->max_body)));
            } catch (...) {
                // Growing as the bytes come still works.
            }
        }
        return true;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t total = size * count;
    if (t->cancel_raised()) {
        t->cancelled = true;
        return 0;
    }
    t->last_activity = Clock::now();
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
        t->current_headers.clear();
        t->head_ended = false;
        return total;
    }
    if (line == "\r\n" || line == "\n") t->head_ended = true;
    if ((line == "\r\n" || line == "\n") && t->request->head_at_once && !t->head_delivered) {
        long status = 0;
        curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        const long follow = t->request->max_redirects.value_or(t->options->max_redirects);
        const bool followed = status >= 300 && status < 400 && follow > 0;
        if (status >= 200 && !followed && !t->deliver_head()) return 0;
        return total;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string_view name = trim_ascii_ws(line.substr(0, colon));
    std::string_view value = trim_ascii_ws(line.substr(colon + 1));
    t->current_headers.emplace_back(std::string(name), std::string(value));
    return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t total = size * count;
    if (t->cancel_raised()) {
        t->cancelled = true;
        return 0;
    }
    t->last_activity = Clock::now();
    if (!t->head_delivered && !t->deliver_head()) return 0;
    const HttpRequest& req = *t->request;
    std::uint64_t room = req.max_body - t->response.body_bytes;
    size_t take = static_cast<size_t>(std::min<std::uint64_t>(total, room));
    if (take > 0) {
        std::string_view piece(data, take);
        t->response.body_bytes += take;
        if (req.on_data) {
            if (!req.on_data(piece)) {
                t->response.stopped = true;
                return 0;
            }
        } else {
            t->response.body.append(piece);
        }
    }
    if (take < total) {
        t->response.capped = true;
        return 0;
    }
    return total;
}

// Whether the answer has come slower than the floor over the last whole window.
bool below_floor(Transfer& t, Clock::time_point now, curl_off_t dlnow) {
    const HttpOptions& opt = *t.options;
    if (opt.floor_speed == 0 || opt.floor_window.count() <= 0) return false;
    if (!t.window_start) {
        if (!t.head_delivered && dlnow == 0) return false; // the silence limit covers the wait for the head
        t.window_start = now;
        t.window_base = dlnow;
        return false;
    }
    if (now - *t.window_start < opt.floor_window) return false;
    const auto got = static_cast<std::uint64_t>(dlnow - t.window_base);
    const auto window_ms = static_cast<std::uint64_t>(opt.floor_window.count());
    if (got * 1000 < opt.floor_speed * window_ms) {
        t.too_slow = true;
        return true;
    }
    t.window_start = now;
    t.window_base = dlnow;
    return false;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_raised()) {
        t->cancelled = true;
        return 1;
    }
    auto now = Clock::now();
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
    }
    auto limit = t->options->read_timeout;
    if (limit.count() > 0 && now - t->last_activity > limit) {
        t->read_timed_out = true;
        return 1;
    }
    return below_floor(*t, now, dlnow) ? 1 : 0;
}

const char* kind_text(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::Cancelled:
        return "Cancelled";
    case HttpErrorKind::BadUrl:
        return "Bad URL";
    case HttpErrorKind::UnknownScheme:
        return "Unknown Scheme";
    case HttpErrorKind::Dns:
        return "Dns Failed";
    case HttpErrorKind::Connect:
        return "Connection Failed";
    case HttpErrorKind::Tls:
        return "Connection Failed";
    case HttpErrorKind::Proxy:
        return "Proxy failed to connect";
    case HttpErrorKind::TooManyRedirects:
        return "Too Many Redirects";
    case HttpErrorKind::BadStatus:
        return "Bad Status";
    case HttpErrorKind::BadHeader:
        return "Bad Header";
    case HttpErrorKind::Timeout:
        return "Network Error";
    case HttpErrorKind::Network:
        return "Network Error";
    case HttpErrorKind::UnsendableHeader:
        return "Unsendable Header";
    }
    return "Network Error";
}

HttpErrorKind classify(CURLcode rc, bool via_proxy) {
    switch (rc) {
    case CURLE_URL_MALFORMAT:
        return HttpErrorKind::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HttpErrorKind::UnknownScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
        return via_proxy ? HttpErrorKind::Proxy : HttpErrorKind::Dns;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HttpErrorKind::Proxy;
    case CURLE_COULDNT_CONNECT:
        return via_proxy ? HttpErrorKind::Proxy : HttpErrorKind::Connect;
    case CURLE_PROXY:
        return HttpErrorKind::Proxy;
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpErrorKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
        return HttpErrorKind::BadStatus;
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpErrorKind::BadHeader;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpErrorKind::Tls;
    default:
        return HttpErrorKind::Network;
    }
}

// libcurl writes header lines as it is given them: a line break would end the header early and
// begin another one of the text's choosing.
bool is_sendable_header_text(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The codings a whole document is taken in: gzip and deflate always (libcurl decodes them with zlib),
// br where this libcurl was built with Brotli.
const char* accepted_codings() {
    static const char* const list = [] {
        const curl_version_info_data* info = curl().version_info(CURLVERSION_NOW);
        return info && (info->features & CURL_VERSION_BROTLI) ? "gzip, deflate, br" : "gzip, deflate";
    }();
    return list;
}

// libcurl answers a SOCKS authentication refusal with CURLE_PROXY and a detail code.
bool proxy_credentials_refused(CURL* h) {
    long code = 0;
    if (curl().easy_getinfo(h, CURLINFO_PROXY_ERROR, &code) != CURLE_OK) return false;
    return code == CURLPX_USER_REJECTED || code == CURLPX_NO_AUTH;
}

} // namespace

bool is_local_error(HttpErrorKind kind) {
    return kind == HttpErrorKind::BadUrl || kind == HttpErrorKind::UnknownScheme ||
           kind == HttpErrorKind::UnsendableHeader;
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
    return find_header(headers, name);
}

std::optional<std::uint64_t> HttpHead::content_length() const {
    auto v = header("Content-Length");
    if (!v || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    return find_header(headers, name);
}

struct HttpClient::Impl {
    HttpOptions options;
    mutable std::mutex lock;
    mutable std::vector<CURL*> idle; // handles with their open connections, ready for reuse

    ~Impl() {
        for (CURL* h : idle)
            curl().easy_cleanup(h);
    }
    CURL* acquire() const {
        {
            std::lock_guard g(lock);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                curl().easy_reset(h); // keeps the handle's connection cache
                return h;
            }
        }
        return curl().easy_init();
    }
    void release(CURL* h) const {
        {
            std::lock_guard g(lock);
            // A burst of concurrent requests takes a handle each; once it is over, only
            // `idle_handles` stay (each with its connections).
            if (idle.size() < options.idle_handles) {
                idle.push_back(h);
                return;
            }
        }
        curl().easy_cleanup(h); // closes its connections; outside the lock
    }
};

HttpClient::HttpClient() : HttpClient(HttpOptions{}) {}

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = std::move(options);
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpOptions& HttpClient::options() const {
    return impl_->options;
}

HttpResult HttpClient::get(std::string url) const {
    HttpRequest req;
    req.url = std::move(url);
    return perform(req);
}

HttpResult HttpClient::perform(const HttpRequest& request) const {
    const CurlApi& lib = curl();
    const HttpOptions& opt = impl_->options;
    if ((opt.cancel && opt.cancel->load()) || (request.stop && request.stop->load()))
        return std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"});
    for (const auto& [name, value] : request.headers) {
        if (!is_sendable_header_text(name) || !is_sendable_header_text(value))
            return std::unexpected(HttpError{HttpErrorKind::UnsendableHeader,
                                             request.url + ": Unsendable Header: a header of the request "
                                                           "holds a line break or a NUL byte"});
    }

    CURL* h = impl_->acquire();
    if (!h)
        return std::unexpected(
            HttpError{HttpErrorKind::Network, request.url + ": Network Error: out of memory"});

    Transfer t;
    t.request = &request;
    t.options = &opt;
    t.handle = h;
    t.response.requested_url = request.url;
    char errbuf[CURL_ERROR_SIZE] = {0};

    lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl would otherwise take a proxy from http_proxy/ALL_PROXY and honour NO_PROXY by itself.
    lib.easy_setopt(h, CURLOPT_PROXY, opt.proxy.c_str());
    lib.easy_setopt(h, CURLOPT_NOPROXY, "");
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    auto total = request.total_timeout.value_or(opt.total_timeout);
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    const long max_redirects = request.max_redirects.value_or(opt.max_redirects);
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, max_redirects > 0 ? 1L : 0L);
    lib.easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    lib.easy_setopt(h, CURLOPT_MAXCONNECTS, opt.max_idle_connections);
    if (!opt.user_agent.empty()) lib.easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // A streamed body (a range of a large file) is read in large pieces: far fewer system calls
    // and callbacks per byte than with the default 16 KiB.
    lib.easy_setopt(h, CURLOPT_BUFFERSIZE,
                    request.on_data ? 512L * 1024 : static_cast<long>(CURL_MAX_WRITE_SIZE));

    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers)
        headers = lib.slist_append(headers, (k + ": " + v).c_str());
    if (request.coding == BodyCoding::identity)
        headers = lib.slist_append(headers, "Accept-Encoding: identity");
    // libcurl decodes every coding it knows once this is set, whatever it asked for.
    if (request.coding == BodyCoding::decoded)
        lib.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, accepted_codings());
    if (request.range && request.range->end > request.range->start) {
        std::string value = "Range: bytes=" + std::to_string(request.range->start) + "-" +
                            std::to_string(request.range->end - 1);
        headers = lib.slist_append(headers, value.c_str());
    }
    if (request.method == "HEAD") {
        lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.body) {
        lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body || request.method == "POST") {
            // libcurl reads the body from the request itself during the transfer (no copy).
            const char* data = request.body ? request.body->data() : "";
            std::size_t size = request.body ? request.body->size() : 0;
            lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            lib.easy_setopt(h, CURLOPT_POSTFIELDS, data);
            headers = lib.slist_append(headers, "Expect:"); // no 100-continue round trip
        }
    }
    if (headers) lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = lib.easy_perform(h);

    long status = 0;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status) t.response.status = status;
    char* effective = nullptr;
    if (lib.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
        t.response.url = effective;
    } else {
        t.response.url = request.url;
    }
    long redirects = 0;
    lib.easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    t.response.redirects = redirects;
    char* redirect_target = nullptr;
    if (lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect_target) == CURLE_OK && redirect_target)
        t.response.redirect_url = redirect_target;
    bool credentials_refused = rc == CURLE_PROXY && proxy_credentials_refused(h);

    lib.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    lib.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    lib.slist_free_all(headers);
    impl_->release(h);

    if (t.cancelled ||
        (rc != CURLE_OK && ((opt.cancel && opt.cancel->load()) || (request.stop && request.stop->load()))))
        return std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"});
    if (rc == CURLE_OK) {
        if (!t.head_delivered) {
            t.response.headers = t.current_headers;
            if (request.on_head) {
                HttpHead head{t.response.status, t.current_headers};
                if (!request.on_head(head)) t.response.stopped = true;
            }
        }
        return std::move(t.response);
    }
    if (rc == CURLE_WRITE_ERROR && (t.response.capped || t.response.stopped)) return std::move(t.response);

    const std::string& url = t.response.url.empty() ? request.url : t.response.url;
    if (t.too_slow) {
        return std::unexpected(HttpError{HttpErrorKind::Timeout,
                                         url + ": Network Error: slower than " +
                                             std::to_string(opt.floor_speed) + " bytes a second for " +
                                             std::to_string(opt.floor_window.count()) + " ms",
                                         t.response.status});
    }
    if (t.read_timed_out) {
        return std::unexpected(HttpError{HttpErrorKind::Timeout,
                                         url + ": Network Error: no data for " +
                                             std::to_string(opt.read_timeout.count()) + " ms",
                                         t.response.status, true});
    }
    // Our callbacks took every byte they were given (a refusal, a cap and a stop were answered above),
    // so a write that failed in a decoded answer is libcurl's decoder refusing bytes after the end of
    // the encoded data (its text blames the writing): a coding that cannot be decoded, not a
    // connection that broke.
    const auto codings = codings_text(t.current_headers, rc == CURLE_BAD_CONTENT_ENCODING && !t.head_ended);
    const bool trailing = rc == CURLE_WRITE_ERROR && request.coding == BodyCoding::decoded && codings;
    const bool undecodable = rc == CURLE_BAD_CONTENT_ENCODING || trailing;
    HttpErrorKind kind = undecodable ? HttpErrorKind::BadHeader : classify(rc, !opt.proxy.empty());
    std::string details = trailing    ? std::string("bytes follow the end of the encoded data")
                          : errbuf[0] ? std::string(errbuf)
                                      : std::string(lib.easy_strerror(rc));
    if (undecodable) {
        // Named by the codings the answer gave, which is what a reader needs to know.
        details = "cannot decode the answer" +
                  (codings ? " (Content-Encoding: " + *codings + ")" : std::string()) + ": " + details;
    }
    std::string label = credentials_refused ? "Provided proxy credentials are incorrect" : kind_text(kind);
    return std::unexpected(
        HttpError{kind, url + ": " + label + ": " + utf8_sanitize(details), t.response.status});
}

bool transfer_broke(const HttpError& error) {
    // Of the time-outs, only the silence limit: the others are a slow answer or no connection at all.
    return error.kind == HttpErrorKind::Network || (error.kind == HttpErrorKind::Timeout && error.silent);
}

bool is_success_status(long status) {
    return status >= 200 && status < 300;
}

std::string status_error_text(const HttpResponse& response) {
    std::string text = response.url + ": status code " + std::to_string(response.status);
    if (response.redirects > 0) text += " (redirected from " + response.requested_url + ")";
    return text;
}

std::string header_value_text(std::string_view value) {
    return utf8_truncate(utf8_sanitize(trim_ascii_ws(value)), 64);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    text = trim_ascii_ws(text);
    if (text.empty() || text.size() > 64) return std::nullopt;
    const std::string owned(text);
    const time_t t = curl().getdate(owned.c_str(), nullptr);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    // A year past what the clock holds is as far ahead as may be, never a wrapped date.
    return wall_time_from_unix(t);
}

bool is_valid_proxy_address(std::string_view text) {
    text = trim_ascii_ws(text);
    if (text.empty()) return false;
    auto sep = text.find("://");
    if (sep != std::string_view::npos) {
        std::string scheme = ascii_lower(text.substr(0, sep));
        if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5") return false;
        text.remove_prefix(sep + 3);
    }
    while (text.ends_with('/'))
        text.remove_suffix(1);
    auto at = text.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = text.substr(0, at);
        if (user.empty() || user.starts_with(':')) return false;
        text.remove_prefix(at + 1);
    }
    if (text.empty() || text.find_first_of("/?#@ \t") != std::string_view::npos) return false;
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) return false;
            port = rest.substr(1);
            if (port.empty()) return false;
        }
    } else {
        auto colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (host.empty()) return false;
    if (!port.empty()) {
        if (port.size() > 5) return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return false;
    }
    return true;
}

std::string proxy_from_environment() {
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
        const char* value = std::getenv(name);
        if (value && is_valid_proxy_address(value)) return std::string(trim_ascii_ws(value));
    }
    return "";
}

} // namespace vorna
