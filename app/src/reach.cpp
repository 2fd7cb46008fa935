#include "reach.hpp"

#include "vorna/builtins.hpp"
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/http.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

namespace vorna {

namespace {

struct ReachSlot {
    std::atomic<bool> running{false};
    // Seconds on the steady clock (`reach_now`): a wall clock that steps never decides a ranking's age.
    std::atomic<std::uint64_t> last_probe{0};
    std::mutex hosts_lock;
    std::vector<std::string> hosts;
    std::mutex results_lock;
    ProbeList results;
    bool probed = false;
    // The endpoints (keys) whose failed record is a probe's verdict on the answer itself (a status, a
    // short answer): it stands until the next probe, whoever else the server answers meanwhile. Kept
    // with `results`, behind its lock.
    std::set<std::string> judged;
};

// The tables, the listener and its lock live until the process ends, never destroyed: ranking threads
// are detached and may still be finishing while the process exits.
ReachSlot& slot(HostKind kind) {
    static ReachSlot* const slots = new ReachSlot[2];
    return slots[static_cast<int>(kind) == 1 ? 1 : 0];
}

std::mutex& listener_lock() {
    static std::mutex* const m = new std::mutex;
    return *m;
}
ReachListener& listener() {
    static ReachListener* const l = new ReachListener;
    return *l;
}

std::mutex& clock_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
std::function<std::uint64_t()>& clock_override() {
    static auto* const c = new std::function<std::uint64_t()>;
    return *c;
}

std::uint64_t reach_now() {
    std::function<std::uint64_t()> c;
    {
        std::lock_guard g(clock_lock());
        c = clock_override();
    }
    if (c) return c();
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(steady_now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::mutex& change_listener_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
ReachChangeListener& change_listener() {
    static auto* const l = new ReachChangeListener;
    return *l;
}

void table_changed(HostKind kind) {
    std::lock_guard g(change_listener_lock());
    if (change_listener()) change_listener()(kind);
}

// A ranking asked for by a server that answers again, started once the last ranking is old enough.
// One waiter per kind; `generation` ends a waiter early (the tests' reset).
struct DueRanking {
    std::mutex lock;
    std::condition_variable wake;
    bool waiting[2] = {false, false};
    std::uint64_t generation = 0;
};
DueRanking& due_ranking() {
    static auto* const d = new DueRanking;
    return *d;
}
// How often a waiter looks at the clock: a ranking follows within this of being due.
constexpr std::chrono::milliseconds DUE_LOOK{250};

bool old_enough(const ReachSlot& s, std::uint64_t min_age) {
    const std::uint64_t now = reach_now();
    const std::uint64_t last = s.last_probe.load();
    return (now >= last ? now - last : 0) >= min_age;
}

Probe failed_probe(const std::string& host, std::string_view text) {
    return Probe{host, std::nullopt, utf8_truncate(utf8_sanitize(text), 120)};
}

// Whether a stored failure (a ranking of an earlier run) judged the answer rather than the way to
// the server: its texts for an answer are "short answer (...)" and "{url}: status code {n}...".
bool judged_answer_text(std::string_view err) {
    return err.starts_with("short answer (") || err.find(": status code ") != std::string_view::npos;
}

// A probe and whether it judged an answer that came (false: the server was not reached).
struct Judged {
    Probe probe;
    bool answered = false;
};
Judged probe_judged(const std::string& host, HostKind kind);

// First record of `results` naming the same endpoint as `key`.
ProbeList::iterator find_record(ProbeList& results, const std::string& key) {
    return std::find_if(results.begin(), results.end(),
                        [&](const Probe& p) { return endpoint_key(p.base) == key; });
}

} // namespace

std::string endpoint_key(std::string_view endpoint) {
    while (endpoint.ends_with('/'))
        endpoint.remove_suffix(1);
    return ascii_lower(endpoint);
}

void set_hosts(HostKind kind, std::vector<std::string> hosts) {
    auto& s = slot(kind);
    std::lock_guard g(s.hosts_lock);
    s.hosts = std::move(hosts);
}

std::vector<std::string> get_hosts(HostKind kind) {
    auto& s = slot(kind);
    std::lock_guard g(s.hosts_lock);
    return s.hosts;
}

void store_probe_results(HostKind kind, ProbeList probes) {
    auto& s = slot(kind);
    std::lock_guard g(s.results_lock);
    if (!s.probed && s.results.empty()) {
        s.judged.clear();
        for (const Probe& p : probes)
            if (!p.ms && judged_answer_text(p.err)) s.judged.insert(endpoint_key(p.base));
        s.results = std::move(probes);
    }
}

void request_probe(HostKind kind, std::uint64_t min_age_secs) {
    auto& s = slot(kind);
    if (min_age_secs != 0 && !old_enough(s, min_age_secs)) return;
    if (s.running.exchange(true)) return;
    try {
        std::thread(rank_hosts_thread, kind).detach();
    } catch (...) {
        s.running = false; // no thread, no ranking; the next request tries again
    }
}

void rank_hosts_thread(HostKind kind) {
    probe_all_hosts(kind, get_hosts(kind));
    slot(kind).running = false;
}

void rank_mirrors_thread() {
    probe_all_hosts(HostKind::Data, get_hosts(HostKind::Data));
}

ProbeList probe_all_hosts(HostKind kind, const std::vector<std::string>& hosts) {
    auto& s = slot(kind);
    s.last_probe = reach_now();

    std::vector<std::optional<Judged>> found(hosts.size());
    std::vector<std::thread> threads;
    threads.reserve(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        auto run = [&found, &hosts, i, kind] {
            try {
                found[i] = probe_judged(hosts[i], kind);
            } catch (...) {
                // A probe that ends abnormally leaves its host out of this ranking.
            }
        };
        try {
            threads.emplace_back(run);
        } catch (...) {
            run(); // no thread to be had: probe here rather than not at all
        }
    }
    for (auto& t : threads)
        t.join();

    ProbeList sorted;
    std::set<std::string> judged;
    for (auto& p : found) {
        if (!p) continue;
        if (p->answered) judged.insert(endpoint_key(p->probe.base));
        sorted.push_back(std::move(p->probe));
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Probe& a, const Probe& b) {
        if (a.ms && b.ms) return *a.ms < *b.ms;
        return a.ms.has_value() && !b.ms.has_value();
    });
    {
        std::lock_guard g(s.results_lock);
        s.results = sorted;
        s.judged = std::move(judged);
        s.probed = true;
    }
    {
        std::lock_guard g(listener_lock());
        if (listener()) listener()(kind, sorted);
    }
    return sorted;
}

std::string probe_url(std::string_view host, HostKind kind) {
    while (host.ends_with('/'))
        host.remove_suffix(1);
    std::string url(host);
    url += kind == HostKind::Data ? "/launcher.json" : "/ladder/api/c/msgs?room=all&after=0&limit=120";
    return url;
}

namespace {

Judged probe_judged(const std::string& host, HostKind kind) {
    HttpOptions o;
    o.connect_timeout = std::chrono::seconds(4);
    o.total_timeout = std::chrono::seconds(8);
    o.user_agent = "VornaLauncher/" + builtins().version + " reach";
    o.proxy = proxy_from_environment();
    o.max_redirects = 5;
    HttpClient client(o);

    auto started = std::chrono::steady_clock::now();
    HttpRequest req;
    req.url = probe_url(host, kind);
    req.max_body = PROBE_MAX_BODY;
    // The length that counts is the document's: a host that sends it compressed is no shorter.
    req.coding = BodyCoding::decoded;
    req.on_head = [](const HttpHead& head) { return head.status < 400; };
    req.on_data = [](std::string_view) { return true; }; // only the length counts
    auto answer = client.perform(req);
    if (!answer) return {failed_probe(host, answer.error().text), false};
    if (answer->status >= 400) return {failed_probe(host, status_error_text(*answer)), true};
    if (answer->body_bytes < PROBE_MIN_BODY)
        return {failed_probe(host, "short answer (" + std::to_string(answer->body_bytes) + " bytes)"), true};
    return {Probe{host,
                  answer_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)),
                  ""},
            true};
}

} // namespace

Probe probe_host(const std::string& host, HostKind kind) {
    return probe_judged(host, kind).probe;
}

std::uint32_t answer_ms(std::chrono::milliseconds took) {
    const auto ms =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                                std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(ms);
}

std::vector<std::string> order_hosts(HostKind kind, const std::vector<std::string>& hosts) {
    std::vector<std::tuple<int, std::uint32_t, std::size_t>> keys;
    keys.reserve(hosts.size());
    {
        auto& s = slot(kind);
        std::lock_guard g(s.results_lock);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            auto it = find_record(s.results, endpoint_key(hosts[i]));
            if (it == s.results.end()) {
                keys.emplace_back(1, 0, i);
            } else if (it->ms) {
                keys.emplace_back(0, *it->ms, i);
            } else {
                keys.emplace_back(2, 0, i);
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> out;
    out.reserve(hosts.size());
    for (const auto& k : keys)
        out.push_back(hosts[std::get<2>(k)]);
    return out;
}

void report_host_failure(HostKind kind, const std::string& host) {
    auto& s = slot(kind);
    {
        std::lock_guard g(s.results_lock);
        auto it = find_record(s.results, endpoint_key(host));
        if (it != s.results.end()) {
            if (!it->ms) return; // already failed: nothing changes, no ranking asked for
            Probe lost{it->base, std::nullopt, "lost"};
            s.results.erase(it);
            s.results.push_back(std::move(lost));
        } else {
            s.results.push_back(Probe{host, std::nullopt, "lost"});
        }
    }
    table_changed(kind);
    request_probe(kind, REACH_REPROBE_SECS);
}

void report_host_success(HostKind kind, const std::string& host, std::optional<std::uint32_t> ms) {
    auto& s = slot(kind);
    bool restored = false;
    {
        std::lock_guard g(s.results_lock);
        auto it = find_record(s.results, endpoint_key(host));
        // Only a failed record is news: a reachable one keeps the ranking's time, an unknown host the
        // place of one not yet probed. A probe's verdict on the answer itself (a status, a short
        // answer) stands until the next probe: another call's success says nothing of that document.
        if (it == s.results.end() || it->ms || s.judged.contains(endpoint_key(host))) return;
        if (ms) {
            Probe back{it->base, *ms, ""};
            s.results.erase(it);
            // Among the reachable records by its time, after those as fast (the ranking's own order).
            auto at = std::find_if(s.results.begin(), s.results.end(),
                                   [&](const Probe& p) { return !p.ms || *p.ms > *ms; });
            s.results.insert(at, std::move(back));
            restored = true;
        }
    }
    if (restored) table_changed(kind);
    request_probe_when_due(kind);
}

void request_probe_when_due(HostKind kind) {
    auto& s = slot(kind);
    if (old_enough(s, REACH_REPROBE_SECS)) {
        request_probe(kind, REACH_REPROBE_SECS);
        return;
    }
    // A ranking that starts from now on probes the host again; one that started before may still
    // store what it saw while the host was away, so only a later start stands for the one asked.
    const std::uint64_t outdated = s.last_probe.load();
    auto& due = due_ranking();
    const int k = static_cast<int>(kind) == 1 ? 1 : 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard g(due.lock);
        if (due.waiting[k]) return;
        due.waiting[k] = true;
        generation = due.generation;
    }
    auto wait = [kind, k, outdated, generation] {
        auto& d = due_ranking();
        auto& slot_of_kind = slot(kind);
        std::unique_lock g(d.lock);
        while (d.generation == generation && slot_of_kind.last_probe.load() == outdated &&
               !old_enough(slot_of_kind, REACH_REPROBE_SECS))
            d.wake.wait_for(g, DUE_LOOK);
        const bool ask = d.generation == generation && slot_of_kind.last_probe.load() == outdated;
        d.waiting[k] = false;
        d.wake.notify_all();
        // Under the lock, so that a reset that has seen the waiter go finds no ranking it started.
        if (ask) request_probe(kind, REACH_REPROBE_SECS);
    };
    try {
        std::thread(wait).detach();
    } catch (...) {
        std::lock_guard g(due.lock);
        due.waiting[k] = false; // no thread: the next success or failure asks again
    }
}

void set_reach_listener(ReachListener l) {
    std::lock_guard g(listener_lock());
    listener() = std::move(l);
}

void set_reach_change_listener(ReachChangeListener l) {
    std::lock_guard g(change_listener_lock());
    change_listener() = std::move(l);
}

ReachSnapshot reach_snapshot(HostKind kind) {
    auto& s = slot(kind);
    std::lock_guard g(s.results_lock);
    return ReachSnapshot{s.results, s.probed};
}

bool reach_running(HostKind kind) {
    return slot(kind).running.load();
}

void set_reach_clock_for_tests(std::function<std::uint64_t()> clock) {
    std::lock_guard g(clock_lock());
    clock_override() = std::move(clock);
}

std::uint64_t reach_last_probe(HostKind kind) {
    return slot(kind).last_probe.load();
}

bool reach_due_waiting(HostKind kind) {
    auto& due = due_ranking();
    std::lock_guard g(due.lock);
    return due.waiting[static_cast<int>(kind) == 1 ? 1 : 0];
}

void reset_reach_for_tests() {
    {
        // Waiters for a due ranking end without asking for one.
        auto& due = due_ranking();
        std::unique_lock g(due.lock);
        ++due.generation;
        due.wake.notify_all();
        due.wake.wait(g, [&] { return !due.waiting[0] && !due.waiting[1]; });
    }
    for (HostKind kind : {HostKind::Data, HostKind::Api}) {
        auto& s = slot(kind);
        s.running = false;
        s.last_probe = 0;
        {
            std::lock_guard g(s.hosts_lock);
            s.hosts.clear();
        }
        std::lock_guard g(s.results_lock);
        s.results.clear();
        s.judged.clear();
        s.probed = false;
    }
    set_reach_listener(nullptr);
    set_reach_change_listener(nullptr);
    set_reach_clock_for_tests(nullptr);
}

} // namespace vorna
