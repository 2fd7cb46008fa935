#pragma once
// One road for every call of the mod's online service: the servers are tried one after another in
// the order given (the caller takes them in reachability order, anew for each call), and the first
// answer with a success status (2xx) ends the call, whatever its body holds. Every other answer moves
// on to the next server: one of 400 and above, and a 3xx that was not followed (a 300 or 304, a
// redirect without a target), which accepted nothing the launcher could act on. Transport failures on
// the way to an answer and 502, 503 and 504 are reported back (through the caller's callback) so that
// the ranking changes; other statuses are not. An answer whose body breaks off is judged by its status
// alone (the server did answer), and a request that never left (libcurl refused its address or a
// header) is no server's failure. When every server failed, the call fails with the last failure's
// description; with no server at all, with the call's own "not configured" text.
//
// Redirects are followed here, one hop at a time, rather than inside libcurl, so that each target can
// be judged first: at most five, http and https only. A 307/308 keeps the method and body. A
// 301/302/303 would turn a POST into a GET without its body (as browsers do), so that whatever answers
// it says nothing of what was sent: for any method but GET and HEAD it is refused instead. A hop that
// would carry the session token (a token in a header or in a body) is followed only to https and only
// on the same host, so the token never travels in the clear or to another host because a server said
// so. A refused redirect is a failure of that server, not a transport failure, so it is not reported
// to reachability.
//
// Answer bodies are read up to 16 MiB; a longer body is not kept (`body_error` says why).
#include "vorna/http.hpp"
#include "vorna/result.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// No answer of the service is nearly this large; anything larger is not read.
inline constexpr std::uint64_t SERVICE_MAX_BODY = 16ull << 20;
// Redirect hops followed per request.
inline constexpr long SERVICE_MAX_REDIRECTS = 5;

enum class SecretPlace { None, Body, Headers };

// One call of the service, the same for every server it is sent to.
struct ServiceCall {
    std::string method = "GET";
    // Appended to the server's base URL exactly as it is (no slash added or removed).
    std::string path;
    // The body of a POST: compact JSON text, sent with "Content-Type: application/json".
    std::optional<std::string> json_body;
    // Or a plain text body, sent with "Content-Type: text/plain; charset=utf-8" (the log report).
    std::optional<std::string> text_body;
    HttpHeaders headers;
    // Overall limit of the request to one server, redirects included; 0 = the client's.
    std::chrono::milliseconds limit{0};
    // Where the session token travels, if anywhere: the stricter redirect rules apply to it.
    SecretPlace secret = SecretPlace::None;
    // False for the calls whose failures must not move the ranking (usage ping, logout notice).
    bool report_failures = true;
    std::uint64_t max_body = SERVICE_MAX_BODY;
    // False when only the status matters: the transfer ends with the final answer's head, and its
    // body is never read (the logout notice).
    bool read_body = true;
    // Told about every server that failed, with the failure's description (for per-attempt logs).
    std::function<void(const std::string& host, const std::string& error)> on_failure;
};

// The answer that ended a call.
struct ServiceAnswer {
    std::string host; // the server's base URL as listed
    std::string url;  // the address that answered (after redirects)
    long status = 0;
    std::string body;       // empty when it could not be read
    std::string body_error; // why the body could not be read (too large, broken off); "" when read
};

// The servers of one call, in the order to try them, and where their unavailability is reported, and
// the server whose answer ended the call, with how long that answer took (so that a server marked
// failed is shown as answering again).
struct ServiceHosts {
    std::vector<std::string> hosts;
    std::function<void(const std::string& host)> report_failure; // may be empty
    std::function<void(const std::string& host, std::chrono::milliseconds took)>
        report_success; // may be empty
};

// Why one request failed; `transport` is true when no usable answer came (connection, time-out,
// broken transfer, too many redirects), false for a redirect that was refused and for a request that
// never left (`is_local_error`). `status` is set when the final answer's head had arrived before the
// transfer broke.
struct ServiceFailure {
    std::string text;
    bool transport = true;
    std::optional<long> status;
};

using ServiceResult = std::expected<HttpResponse, ServiceFailure>;

// Runs the call over the servers (see the top of this file).
Result<ServiceAnswer> call_service(const HttpClient& client, const ServiceHosts& hosts,
                                   const ServiceCall& call, std::string_view not_configured);

// One request with redirects followed by the rules above (the client's own following is switched
// off for it). The request's `total_timeout` covers every hop together. `status_error_text` of the
// final response names the first address when redirects were followed.
ServiceResult perform_with_redirects(const HttpClient& client, HttpRequest request, SecretPlace secret);

// Whether a failed answer or request makes a server unavailable for the ranking.
bool is_unavailable_status(long status); // 502, 503, 504

// The host of an absolute http or https URL, lower-cased; none when it is not such a URL.
std::optional<std::string> http_url_host(std::string_view url);

} // namespace vorna
