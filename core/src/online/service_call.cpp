/*
 * Sends one service call to a list of hosts in turn until one gives a success status. For each
 * host call_service builds a fresh request, and perform_with_redirects carries it from hop to hop
 * under one shared deadline, checking each target before it goes there. A failure brings its text,
 * whether the transport was at fault and, where a head arrived, its status; from these
 * call_service decides whether to report the host as unavailable. When no host succeeds, the text
 * of the last failure is returned.
 */
#include "vorna/online/service_call.hpp"

#include "curl_api.hpp"
#include "vorna/fsutil.hpp"

#include <algorithm>
#include <memory>

namespace vorna {

namespace {

using Clock = std::chrono::steady_clock;

// Other 3xx codes, such as 304, count as final answers.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Without "://" the result is empty, which fails the comparison with "https" in the redirect loop.
std::string scheme_of(std::string_view url) {
    auto sep = url.find("://");
    return sep == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, sep));
}

// The transport flag is false and there is no status, so call_service does not report the host as
// unavailable for a refused redirect.
ServiceFailure refused(const std::string& from, const std::string& to, std::string_view why) {
    return ServiceFailure{from + ": redirect to " + to + " refused: " + std::string(why), false,
                          std::nullopt};
}

} // namespace

// The statuses of a gateway or server that cannot serve just now. A 500 is not among them:
// call_service still moves on to the next host but does not report this one.
bool is_unavailable_status(long status) {
    return status == 502 || status == 503 || status == 504;
}

std::optional<std::string> http_url_host(std::string_view url) {
    const CurlApi& lib = curl();
    std::unique_ptr<CURLU, decltype(lib.url_cleanup)> u(lib.url(), lib.url_cleanup);
    if (!u) return std::nullopt;
    const std::string text(url);
    // With no flags set libcurl does not guess a missing scheme, so "example/path" is refused
    // here.
    if (lib.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    if (lib.url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    // libcurl allocates the returned text and leaves it to the caller: it is copied first and then
    // released with libcurl's own free. Lower case makes hosts comparable with a plain ==.
    const std::string s = ascii_lower(scheme);
    lib.free(scheme);
    if (s != "http" && s != "https") return std::nullopt;
    char* host = nullptr;
    if (lib.url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
    std::string h = ascii_lower(host);
    lib.free(host);
    return h;
}

ServiceResult perform_with_redirects(const HttpClient& client, HttpRequest request, SecretPlace secret) {
    // The request's own limit goes before the client's. Zero or less means no limit for the whole
    // chain.
    const auto limit = request.total_timeout.value_or(client.options().total_timeout);
    const auto deadline = limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
    const std::string first_url = request.url;

    // A redirect's own body is never handed on; the caller's head check sees only the final answer.
    auto final_status = std::make_shared<long>(0);
    auto caller_head = std::move(request.on_head);
    request.on_head = [caller_head, final_status](const HttpHead& head) {
        // A redirect status without a Location leads nowhere, so it passes on to the caller's
        // check as a final answer.
        if (is_redirect_status(head.status) && head.header("Location")) return false;
        *final_status = head.status;
        return caller_head ? caller_head(head) : true;
    };
    // The client must not follow redirects by itself, or the checks below would be skipped.
    request.max_redirects = 0;

    for (long hops = 0;; ++hops) {
        if (limit.count() > 0) {
            // Each hop gets what the earlier ones left: with a limit of 10 s and 4 s used, the
            // next has 6 s. Rounding up keeps a last fraction of a millisecond from becoming 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::unexpected(
                    ServiceFailure{request.url + ": Network Error: the time limit ran out", true, {}});
            request.total_timeout = left;
        }
        *final_status = 0;
        auto got = client.perform(request);
        if (!got) {
            ServiceFailure f{got.error().text, !is_local_error(got.error().kind), std::nullopt};
            // The value is zeroed before each hop, so a positive one comes from this hop's final
            // head and not from an earlier redirect.
            if (*final_status > 0) {
                f.status = *final_status;
            } else if (got.error().status > 0 && !is_redirect_status(got.error().status)) {
                f.status = got.error().status; // the head came, its body broke off before a byte of it
            }
            return std::unexpected(std::move(f));
        }
        // The loop's one way to succeed. The answer keeps the address first asked for, however
        // many hops it took.
        if (!is_redirect_status(got->status) || got->redirect_url.empty()) {
            got->requested_url = first_url;
            got->redirects = hops;
            return std::move(*got);
        }
        // At this point hops redirects have been followed and another has arrived, so exactly
        // SERVICE_MAX_REDIRECTS may be followed.
        if (hops == SERVICE_MAX_REDIRECTS)
            return std::unexpected(ServiceFailure{first_url + ": Too Many Redirects: more than " +
                                                      std::to_string(SERVICE_MAX_REDIRECTS) + " redirects",
                                                  true, std::nullopt});

        const std::string target = got->redirect_url;
        const auto from_host = http_url_host(request.url);
        const auto to_host = http_url_host(target);
        if (!to_host) return std::unexpected(refused(request.url, target, "not an http or https address"));

        // A 301/302/303 would be followed with a GET without the body: whatever answers that GET says
        // nothing of what was sent, so such a hop fails this server instead.
        const bool keeps_method = got->status == 307 || got->status == 308;
        // A POST answered by 302 stops here, while one answered by 307 is sent again whole. GET
        // and HEAD have no such loss and go on after either.
        if (!keeps_method && request.method != "GET" && request.method != "HEAD")
            return std::unexpected(refused(request.url, target, "it would drop the request's body"));
        // Each hop is compared with the one before it, and as none may change host, the whole
        // chain stays on the first.
        if (secret != SecretPlace::None) {
            if (scheme_of(target) != "https")
                return std::unexpected(refused(request.url, target, "the request carries the session token"));
            if (!from_host || *from_host != *to_host)
                return std::unexpected(refused(request.url, target, "the session token stays with its host"));
        }
        request.url = target;
    }
}

Result<ServiceAnswer> call_service(const HttpClient& client, const ServiceHosts& hosts,
                                   const ServiceCall& call, std::string_view not_configured) {
    // This text is what the caller gets when the host list is empty.
    std::string last_error(not_configured);
    for (const std::string& host : hosts.hosts) {
        HttpRequest req;
        req.method = call.method;
        req.url = host + call.path;
        req.headers = call.headers;
        if (call.json_body) {
            req.body = *call.json_body;
            req.headers.emplace_back("Content-Type", "application/json");
        } else if (call.text_body) {
            req.body = *call.text_body;
            req.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        }
        if (call.limit.count() > 0) req.total_timeout = call.limit;
        req.max_body = call.max_body;
        if (!call.read_body) req.on_head = [](const HttpHead&) { return false; };

        // The reported time covers the redirects too, not just the last hop.
        const auto started = Clock::now();
        auto got = perform_with_redirects(client, std::move(req), call.secret);
        const auto answered = [&] {
            if (hosts.report_success)
                hosts.report_success(
                    host, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
        };
        std::string failure;
        bool unavailable = false;
        if (got && is_success_status(got->status)) {
            answered();
            ServiceAnswer answer{host, got->url, got->status, std::move(got->body), ""};
            // A body cut at the limit is dropped, so that a part is not taken for the whole; the
            // call still counts as a success.
            if (got->capped) {
                answer.body.clear();
                answer.body_error =
                    got->url + ": the answer is larger than " + std::to_string(call.max_body) + " bytes";
            }
            return answer;
        }
        // Moving on to the next host here would repeat a call that this one has already accepted.
        if (!got && got.error().status && is_success_status(*got.error().status)) {
            // The answer came but its body broke off: the answer still ends the call, without a body.
            answered();
            return ServiceAnswer{host, host + call.path, *got.error().status, "", got.error().text};
        }
        if (got) {
            failure = status_error_text(*got);
            unavailable = is_unavailable_status(got->status);
        } else if (got.error().status) {
            // The answer's head came before its body broke off: the server did answer.
            failure = got.error().text;
            unavailable = is_unavailable_status(*got.error().status);
        } else {
            failure = got.error().text;
            unavailable = got.error().transport;
        }
        // A 404 moves on to the next host without a report; a 503 or a transport failure is
        // reported if the call asks for it.
        if (unavailable && call.report_failures && hosts.report_failure) hosts.report_failure(host);
        if (call.on_failure) call.on_failure(host, failure);
        // Moved last, because on_failure still reads the text.
        last_error = std::move(failure);
    }
    return fail(std::move(last_error));
}

} // namespace vorna
