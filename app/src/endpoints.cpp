/*
 * Joins addresses from several sources in order of priority, drops repeats, and hands the result
 * to the reachability table, whose ranking decides the order of use. The catalogue's extra servers
 * are the one piece of state kept here: set_api_hosts replaces them, server_list copies them, both
 * under one lock. Reports on finished mirror runs go back to the same table, and its snapshots
 * become JSON for the page.
 */
#include "endpoints.hpp"

#include "vorna/builtins.hpp"
#include "vorna/text.hpp"

#include <mutex>
#include <unordered_set>

namespace vorna {

namespace {

// Never destroyed: threads that are not waited for (the logout notice, ranking threads) order the
// servers and may still do so while the process ends.
std::mutex& extra_servers_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
std::vector<std::string>& extra_servers() {
    static auto* const list = new std::vector<std::string>;
    return *list;
}

std::vector<std::string> cleaned(const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
        std::string_view t = trim_unicode_ws(p);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

} // namespace

std::vector<std::string> https_urls(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& text : texts) {
        std::string_view t = trim_unicode_ws(text);
        while (t.ends_with('/'))
            t.remove_suffix(1);
        if (t.starts_with("https://")) out.emplace_back(t);
    }
    return out;
}

std::vector<std::string> dedup_endpoints(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& entry : list) {
        if (seen.insert(endpoint_key(entry)).second) out.push_back(entry);
    }
    return out;
}

std::vector<std::string> default_mirror_list() {
    return cleaned(builtins().default_mirrors);
}
std::vector<std::string> default_server_list() {
    return cleaned(builtins().default_servers);
}

Downloader mirror_list(std::string_view extra_mirror, const std::vector<std::string>& catalogue_mirrors) {
    const std::string extra(trim_unicode_ws(extra_mirror));
    std::vector<std::string> all;
    // Being first in the list, the extra mirror survives the removal of repeats in exactly this
    // spelling, so the plain comparison with `extra` below is enough to keep it out of the probed
    // hosts.
    if (!extra.empty()) all.push_back(extra);
    all.insert(all.end(), catalogue_mirrors.begin(), catalogue_mirrors.end());
    for (auto& m : default_mirror_list())
        all.push_back(std::move(m));
    all = dedup_endpoints(all);

    // The player's own mirror is used first and never probed.
    std::vector<std::string> probed;
    for (auto& m : all) {
        if (extra.empty() || m != extra) probed.push_back(m);
    }
    set_hosts(HostKind::Data, probed);

    std::vector<std::string> order;
    if (!extra.empty()) order.push_back(extra);
    for (auto& m : order_hosts(HostKind::Data, probed))
        order.push_back(std::move(m));
    return build_downloader(order);
}

Downloader mirror_list(const Settings& settings, const LauncherConfig* config) {
    // A named empty list lets both branches of the conditional be lvalues of one type, so the
    // catalogue's mirrors are passed by reference and not copied.
    static const std::vector<std::string> none;
    return mirror_list(settings.extra_mirror, config ? config->mirrors : none);
}

std::vector<std::string> server_list() {
    std::vector<std::string> all = default_server_list();
    {
        std::lock_guard g(extra_servers_lock());
        all.insert(all.end(), extra_servers().begin(), extra_servers().end());
    }
    return dedup_endpoints(all);
}

std::vector<std::string> ordered_servers() {
    return order_hosts(HostKind::Api, server_list());
}

void set_api_hosts(const std::vector<std::string>& api_hosts) {
    auto kept = https_urls(api_hosts);
    {
        // The block ends the lock before server_list() runs: that takes the same non-recursive
        // mutex, and calling it with the lock held would deadlock.
        std::lock_guard g(extra_servers_lock());
        extra_servers() = std::move(kept);
    }
    set_hosts(HostKind::Api, server_list());
}

void report_mirror_outcome(const Downloader& d, bool succeeded) {
    if (d.mirror_bases.empty()) return;
    const std::string& first = d.mirror_bases.front();
    if (first.empty()) return;
    // The mirror that served a run answers: one marked failed gets a ranking as soon as one may start
    // (the run's requests are not timed like a probe, so its record waits for that ranking).
    if (succeeded) report_host_success(HostKind::Data, current_mirror_url(d), std::nullopt);
    // With mirrors A and B, a run that ended well on B has reported B as working and goes on to
    // report A as failed. A failed run reports only A.
    if (succeeded && current_mirror_url(d) == first) return;
    report_host_failure(HostKind::Data, first);
}

nlohmann::json reach_state_json(HostKind kind) {
    ReachSnapshot snap = reach_snapshot(kind);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : snap.results) {
        nlohmann::json item = nlohmann::json::object();
        item["base"] = utf8_sanitize(p.base);
        item["err"] = utf8_sanitize(p.err);
        // Null tells the page that there is no measured time, which differs from a time of 0.
        item["ms"] = p.ms ? nlohmann::json(*p.ms) : nlohmann::json(nullptr);
        list.push_back(std::move(item));
    }
    nlohmann::json out = nlohmann::json::object();
    out["checked"] = snap.probed;
    out["list"] = std::move(list);
    return out;
}

nlohmann::json net_status_json() {
    nlohmann::json out = nlohmann::json::object();
    out["data"] = reach_state_json(HostKind::Data);
    out["api"] = reach_state_json(HostKind::Api);
    return out;
}

} // namespace vorna
