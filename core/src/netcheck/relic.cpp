/*
 * Measures how well the Relic game servers can be reached and turns the result into a JSON
 * verdict. run_relic_probe first times a connection to each relay, then fetches one URL repeatedly
 * as a stream test, and writes both sets of figures into one JSON object. decide_relic_problem
 * reads that object back, so the figures must be stored before it runs, and adds the verdict and
 * its reason. Connecting, logging, time and limits come in through RelicEnv, which
 * relic_env_from_builtins fills for normal use.
 */
#include "vorna/netcheck/relic.hpp"

#include "vorna/builtins.hpp"
#include "vorna/community_log.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/http.hpp"
#include "vorna/socket.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <charconv>

namespace vorna {

namespace {

std::string join_ms(const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(v[i]);
    }
    return s + "]";
}

std::string tenths_text(std::int64_t tenths) {
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The host of an http(s) address, without user, port, path or query.
std::string url_host(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons itself, so it ends at ']' and keeps its brackets.
    // Without a closing bracket the result is empty.
    if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
    return std::string(url.substr(0, url.find(':')));
}

} // namespace

nlohmann::json relic_skip_answer() { return {{"problem", false}, {"skipped", "game"}}; }

// Each line is compared whole, after trimming and without regard to ASCII case, so "mode=BRIDGE"
// with a carriage return matches but a longer line containing it does not. The last line needs no
// newline.
bool zelgo_mode_is_bridge(std::string_view text) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (iequals_ascii(trim_unicode_ws(line), "Mode=bridge")) return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return false;
}

// Takes "address:port" with an IPv4 address. Malformed text gives false just like a refused
// connection, so the probe counts such a relay as closed.
bool connect_endpoint(const std::string& endpoint, std::chrono::milliseconds limit) {
    auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return false;
    std::string_view port_text = std::string_view(endpoint).substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port must be digits to the very end and lie in 1 to 65535. The range is checked before
    // the cast to 16 bits, where 65536 would wrap to 0.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return false;
    auto ep = parse_ipv4(endpoint.substr(0, colon), static_cast<std::uint16_t>(port));
    if (!ep) return false;
    return connect_tcp(*ep, limit).has_value();
}

RelicEnv relic_env_from_builtins(const NetTimings& timings) {
    RelicEnv env;
    env.relays = builtins().publisher_game_servers;
    env.stream_url = builtins().publisher_stream_url;
    env.timings = timings;
    env.connect = connect_endpoint;
    env.log = [](std::string_view line) { community_log(line); };
    return env;
}

// Rounds half up to whole tenths: 1.25 s is 1,250,000,000 ns, plus 50,000,000 and divided by
// 100,000,000 gives 13. Negative durations count as 0.
std::int64_t tenths_of_second(std::chrono::nanoseconds d) {
    const std::int64_t ns = std::max<std::int64_t>(0, d.count());
    return (ns + 50'000'000) / 100'000'000;
}

// The first matching reason wins: closed ports, then a broken stream, then slow answers, then the
// old bridge setting. A broken stream gives the same text whether or not the relays are slow. An
// empty reason means no problem.
void decide_relic_problem(nlohmann::json& r, const RelicStream& stream, bool old_bridge) {
    const std::int64_t closed = r.value("closed", 0);
    const std::int64_t median = r.value("median_ms", -1);
    const std::string stream_why = "the stream to Relic stopped after " + std::to_string(stream.bytes / 1024) +
                                   " KB (" + stream.failure + ")";
    std::string why;
    if (closed > 0) {
        why = std::to_string(closed) + " of " + std::to_string(r["relays"].size()) +
              " Relic game server ports do not answer";
    } else if (median > RELIC_SLOW_MS && !stream.ok) {
        why = stream_why;
    } else if (median > RELIC_SLOW_MS) {
        why = "Relic answers in " + std::to_string(median) + " ms";
    } else if (!stream.ok) {
        why = stream_why;
    } else if (old_bridge) {
        why = "your earlier setting sent every game through our server";
    }
    r["problem"] = !why.empty();
    r["why"] = why;
}

nlohmann::json run_relic_probe(bool old_bridge, const RelicEnv& env) {
    const MonoClock clock = env.clock ? env.clock : steady_mono_clock();
    nlohmann::json r;
    std::vector<std::int64_t> times;
    std::int64_t closed = 0;
    for (const auto& ep : env.relays) {
        const auto start = clock();
        const bool ok = env.connect && env.connect(ep, env.timings.relic_connect);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count();
        // -1 marks a relay that did not answer, which keeps the times in step with the relay list.
        // A clock that steps back gives 0, not a false -1.
        times.push_back(ok ? std::max<std::int64_t>(0, ms) : -1);
        if (!ok) ++closed;
    }
    std::vector<std::int64_t> answered;
    std::copy_if(times.begin(), times.end(), std::back_inserter(answered), [](auto v) { return v >= 0; });
    std::sort(answered.begin(), answered.end());
    // With an even count this takes the upper of the two middle values: 10, 20, 30, 40 gives 30.
    // If no relay answered, the median is -1.
    const std::int64_t median = answered.empty() ? -1 : answered[answered.size() / 2];

    // Its own client: an overall limit per request, no user agent of the launcher's, no proxy.
    HttpOptions opts;
    opts.total_timeout = env.timings.relic_request;
    opts.user_agent = "";
    opts.proxy = "";
    HttpClient client(opts);
    RelicStream stream;
    const auto stream_start = clock();
    for (;;) {
        if (stream.got == RELIC_STREAM_REQUESTS) {
            stream.ok = true;
            break;
        }
        HttpRequest req;
        req.url = env.stream_url;
        std::uint64_t body = 0;
        // The body is only counted, not kept, so the size of the download does not cost memory
        // here.
        req.on_data = [&body](std::string_view piece) {
            body += piece.size();
            return true;
        };
        auto res = client.perform(req);
        if (!res) {
            stream.failure = res.error().text;
            break;
        }
        if (res->status >= 400) {
            stream.failure = status_error_text(*res);
            break;
        }
        // Bytes are added only after the status check, so a failed request or an error page does
        // not raise the total.
        stream.bytes += body;
        ++stream.got;
        // The time limit is looked at between requests, so the last one may run past it. If that
        // one completes the required number, the stream still counts as good.
        if (clock() - stream_start > env.timings.relic_stream) {
            stream.ok = stream.got == RELIC_STREAM_REQUESTS;
            if (!stream.ok) stream.failure = "too slow";
            break;
        }
    }
    const std::int64_t tenths = tenths_of_second(clock() - stream_start);

    r["closed"] = closed;
    r["median_ms"] = median;
    r["old_bridge"] = old_bridge;
    r["relays"] = env.relays;
    r["relays_ms"] = times;
    r["stream_got"] = stream.got;
    r["stream_host"] = url_host(env.stream_url);
    r["stream_kb"] = stream.bytes / 1024;
    r["stream_ok"] = stream.ok;
    r["stream_s"] = static_cast<double>(tenths) / 10.0;
    // Needs closed, median_ms and relays already in the object, because it reads them from there.
    decide_relic_problem(r, stream, old_bridge);

    if (env.log) {
        const bool problem = r["problem"].get<bool>();
        env.log("relic probe: relays " + join_ms(times) + " ms, stream " + std::to_string(stream.got) +
                "/16 requests " + std::to_string(stream.bytes / 1024) + " KB in " + tenths_text(tenths) + " s" +
                (problem ? " - PROBLEM: " : "") + r["why"].get<std::string>());
    }
    return r;
}

} // namespace vorna
