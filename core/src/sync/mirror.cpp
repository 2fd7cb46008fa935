#include "vorna/sync/mirror.hpp"

#include "vorna/builtins.hpp"
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace vorna {

HttpOptions mirror_http_options(std::shared_ptr<std::atomic<bool>> cancel) {
    HttpOptions o;
    o.connect_timeout = std::chrono::seconds(8);
    o.read_timeout = std::chrono::seconds(30);
    o.total_timeout = std::chrono::milliseconds(0);
    // No overall limit (a blob may be large and the line slow), but a mirror that trickles its answer
    // just fast enough to beat the silence limit is given up for the next one.
    o.floor_speed = MIRROR_FLOOR_SPEED;
    o.floor_window = MIRROR_FLOOR_WINDOW;
    o.user_agent = "VornaLauncher/" + builtins().version;
    o.proxy = proxy_from_environment();
    o.max_redirects = 5;
    o.idle_handles = REQUESTS_IN_FLIGHT;
    o.cancel = std::move(cancel);
    return o;
}

Downloader build_downloader(const std::vector<std::string>& mirrors) {
    Downloader d;
    for (const std::string& given : mirrors) {
        std::string url = given;
        if (!url.ends_with('/')) url.push_back('/');
        if (!url.starts_with("https://") && !url.starts_with("http://")) continue;
        if (string_in_list(url, d.mirror_bases)) continue;
        d.mirror_bases.push_back(std::move(url));
    }
    d.failed.assign(d.mirror_bases.size(), false);
    d.agent = HttpClient(mirror_http_options(d.cancel));
    return d;
}

std::string mirror_name(std::string_view base) {
    if (auto sep = base.find("://"); sep != std::string_view::npos) base.remove_prefix(sep + 3);
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return std::string(base);
}

std::string transfer_failure_reason(const HttpError& error, std::uint64_t received, std::uint64_t expected) {
    switch (error.kind) {
    case HttpErrorKind::Cancelled:
        return "cancelled";
    case HttpErrorKind::Timeout:
        if (error.text.find("slower than") != std::string::npos) return "sent too slowly";
        return received > 0 || error.status != 0 ? "stopped sending" : "did not answer in time";
    case HttpErrorKind::BadUrl:
    case HttpErrorKind::UnknownScheme:
    case HttpErrorKind::UnsendableHeader:
        return "its address cannot be used";
    case HttpErrorKind::Dns:
        return "its name was not found";
    case HttpErrorKind::Connect:
        return "cannot be reached";
    case HttpErrorKind::Proxy:
        return "the proxy failed";
    case HttpErrorKind::TooManyRedirects:
        return "too many redirects";
    case HttpErrorKind::BadStatus:
    case HttpErrorKind::BadHeader:
        if (error.text.find("cannot decode the answer") != std::string::npos)
            return "sent it in a coding that cannot be decoded";
        return "sent an answer that cannot be read";
    case HttpErrorKind::Tls:
        return "the secure connection failed";
    case HttpErrorKind::Network:
        break;
    }
    if (received == 0) return "the connection broke";
    return "the connection broke after " + size_text(received) +
           (expected > 0 ? " of " + size_text(expected) : "");
}

std::string status_failure_reason(long status) {
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    if (status == 404 || status == 410) return "does not have the file" + code;
    if (status == 401 || status == 403) return "refused access" + code;
    if (status >= 500) return "is unavailable" + code;
    return "answered" + code;
}

std::string no_mirror_text(std::string_view what, const std::vector<MirrorFailure>& failures) {
    std::string text = "no mirror could deliver " + std::string(what);
    for (std::size_t i = 0; i < failures.size(); ++i)
        text += (i == 0 ? ": " : "; ") + failures[i].mirror + ": " + failures[i].reason;
    for (const MirrorFailure& f : failures)
        text += "\n" + f.mirror + ": " + f.detail;
    return text;
}

std::string_view first_line(std::string_view text) {
    return text.substr(0, text.find('\n'));
}

namespace {

std::mutex& busy_rule_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
std::optional<BusyRule>& busy_rule_override() {
    static auto* const r = new std::optional<BusyRule>;
    return *r;
}
std::optional<ResumeRule>& resume_rule_override() {
    static auto* const r = new std::optional<ResumeRule>;
    return *r;
}

// Sleeps until `until`, looking at cancel and `stop` every few hundredths of a second; false when
// either cut the pause short.
bool pause_until(const Downloader& d, std::chrono::steady_clock::time_point until,
                 const std::atomic<bool>* stop) {
    using namespace std::chrono;
    for (;;) {
        if (d.cancelled() || (stop && stop->load())) return false;
        const auto at = steady_clock::now();
        if (at >= until) return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(until - at, milliseconds(20)));
    }
}

// The pause before a broken transfer goes on, the `again`-th time for its request: told as
// "resume\t{host}\t{bytes reached}" and charged to the run's goings-on. False when the run has none
// left or the pause was cut short (cancel, `stop`).
bool wait_resume(Downloader& d, const std::string& host, std::uint64_t reached, int again,
                 const std::atomic<bool>* stop) {
    const ResumeRule& rule = d.resume;
    if (d.shared->resumes.fetch_add(1) >= rule.budget) return false;
    auto pause = rule.first_pause;
    for (int i = 0; i < again; ++i)
        pause *= 2;
    d.emit("resume\t" + host + "\t" + std::to_string(reached));
    return pause_until(d, std::chrono::steady_clock::now() + pause, stop);
}

// Waits out a busy host before its request asks again: the Retry-After it gave (at most
// `longest`), else the growing pause of the `again`-th wait. Every waiting request of the run waits
// until the latest time any of them was told, and the run is charged only for the time that adds, up
// to its budget. False when the budget is spent or the wait was cut short (cancel, `stop`).
bool wait_busy(Downloader& d, const std::string& host, const std::optional<std::string>& retry_after,
               int again, const std::atomic<bool>* stop) {
    using namespace std::chrono;
    const BusyRule& rule = d.busy;
    std::optional<milliseconds> asked;
    if (retry_after) asked = retry_after_wait(*retry_after, wall_now());
    milliseconds want = rule.first_pause;
    for (int i = 0; i < again && want < rule.longest; ++i)
        want *= 2;
    want = std::min(asked.value_or(want), rule.longest);
    const auto now = steady_clock::now();
    steady_clock::time_point until;
    {
        std::lock_guard g(d.shared->busy);
        const milliseconds left = rule.budget - d.shared->busy_spent;
        if (left <= milliseconds(0)) return false;
        const auto from = std::max(d.shared->busy_until, now);
        until = std::max(d.shared->busy_until, now + want);
        auto charged = duration_cast<milliseconds>(until - from);
        if (charged > left) {
            until = from + left;
            charged = left;
        }
        d.shared->busy_spent += std::max(charged, milliseconds(0));
        d.shared->busy_until = until;
    }
    const auto seconds = (duration_cast<milliseconds>(until - now).count() + 999) / 1000;
    d.emit("wait\t" + host + "\t" + std::to_string(seconds));
    return pause_until(d, until, stop);
}

} // namespace

BusyRule default_busy_rule() {
    std::lock_guard g(busy_rule_lock());
    return busy_rule_override().value_or(BusyRule{});
}

void set_busy_rule_for_tests(std::optional<BusyRule> rule) {
    std::lock_guard g(busy_rule_lock());
    busy_rule_override() = rule;
}

ResumeRule default_resume_rule() {
    std::lock_guard g(busy_rule_lock());
    return resume_rule_override().value_or(ResumeRule{});
}

void set_resume_rule_for_tests(std::optional<ResumeRule> rule) {
    std::lock_guard g(busy_rule_lock());
    resume_rule_override() = rule;
}

bool mirror_unreached(const HttpError& error) {
    switch (error.kind) {
    case HttpErrorKind::Timeout:
    case HttpErrorKind::Dns:
    case HttpErrorKind::Connect:
    case HttpErrorKind::Proxy:
    case HttpErrorKind::Tls:
    case HttpErrorKind::Network:
        return true;
    default:
        return false;
    }
}

std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now) {
    value = trim_ascii_ws(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More than a day's seconds means "not soon": as long as any wait may be.
        if (value.size() > 6) return std::chrono::hours(24);
        return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stoll(std::string(value))),
                                                   std::chrono::hours(24));
    }
    const auto date = parse_http_date(value);
    if (!date) return std::nullopt;
    if (*date <= now) return std::chrono::milliseconds(0);
    // A date further than a day ahead is "not soon" as many seconds are (one past 2262 is as far ahead
    // as the clock holds). Compared before it is subtracted: no difference of two far times is taken.
    constexpr std::chrono::hours DAY(24);
    const auto latest = std::chrono::system_clock::time_point::max() - DAY;
    if ((now < latest) && (*date > now + DAY)) return DAY;
    return std::chrono::ceil<std::chrono::milliseconds>(*date - now);
}

MirrorRotation rotate_mirrors(Downloader& d, const std::function<MirrorAttempt(std::size_t k)>& attempt,
                              const std::atomic<bool>* stop) {
    MirrorRotation out;
    const std::size_t n = d.mirror_bases.size();
    auto stopped = [&] { return stop && stop->load(); };
    std::size_t start = 0;
    {
        std::lock_guard g(d.shared->rotation);
        if (d.failed.size() != n) d.failed.resize(n, false);
        start = n == 0 ? 0 : d.preferred % n;
    }
    bool broke = false; // a transfer of this request broke after its answer began
    for (std::size_t i = 0; i < n; ++i) {
        if (d.cancelled() || stopped()) {
            out.end = MirrorRotation::End::cancelled;
            return out;
        }
        const std::size_t k = (start + i) % n;
        {
            std::lock_guard g(d.shared->rotation);
            if (d.failed[k] && i < n - 1) continue;
        }
        const std::string host = url_host(d.mirror_bases[k]);
        int busy_again = 0, went_on = 0;
        for (bool first = true;; first = false) {
            d.emit("try\t" + host + "\t" + std::to_string(i + 1) + "\t" + std::to_string(n));
            std::uint64_t failures_before = 0;
            {
                std::lock_guard g(d.shared->rotation);
                if (d.shared->failures.size() != n) d.shared->failures.resize(n, 0);
                failures_before = d.shared->failures[k];
            }
            MirrorAttempt a = attempt(k);
            if (stopped() || a.kind == MirrorAttempt::Kind::cancelled) {
                out.end = MirrorRotation::End::cancelled;
                return out;
            }
            if (a.kind == MirrorAttempt::Kind::ended) {
                out.end = MirrorRotation::End::ended;
                return out;
            }
            if (a.kind == MirrorAttempt::Kind::done) {
                std::lock_guard g(d.shared->rotation);
                // Requests run side by side: one that began before this mirror failed another does not
                // clear that failure, nor bring the rotation back to it.
                if (d.shared->failures[k] == failures_before) {
                    d.preferred = k;
                    d.failed[k] = false;
                }
                out.end = MirrorRotation::End::done;
                return out;
            }
            MirrorFailure failure{mirror_name(d.mirror_bases[k]), std::move(a.reason), a.text};
            // A mirror asked again (busy, or its transfer broke) is named once, with its last answer.
            if (!first && !out.failures.empty())
                out.failures.back() = std::move(failure);
            else
                out.failures.push_back(std::move(failure));
            d.emit("fail\t" + host + "\t" + a.text);
            broke = broke || a.broke;
            if (!a.keep_flag) {
                std::lock_guard g(d.shared->rotation);
                d.failed[k] = true;
                ++d.shared->failures[k];
            }
            // An earlier mirror of the rotation passes to the next at once; only the last is asked again.
            if (i + 1 < n) break;
            const bool busy = a.status == 429 || a.status == 503;
            if (busy) {
                if (busy_again >= d.busy.tries || !wait_busy(d, host, a.retry_after, busy_again, stop)) break;
                ++busy_again;
                continue;
            }
            // A line that dropped mid-transfer leaves every mirror unreached for a moment: once the
            // request broke, on this mirror or an earlier one, the last is tried again as after a break.
            const bool goes_on = a.broke || (broke && a.unreached);
            if (!goes_on || went_on >= d.resume.tries || !wait_resume(d, host, a.reached, went_on, stop))
                break;
            ++went_on;
        }
    }
    out.end = d.cancelled() || stopped() ? MirrorRotation::End::cancelled : MirrorRotation::End::failed;
    return out;
}

bool looks_like_web_page(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return trim_ascii_ws(body).starts_with('<');
}

std::string web_page_text(std::string_view host, std::string_view name) {
    return std::string(host) + " answered a web page, not " + std::string(name);
}

CoreResult<MirrorDocument> get_document(Downloader& d, std::string_view path) {
    if (d.mirror_bases.empty()) return std::unexpected(CoreError::network("no mirrors configured"));
    MirrorDocument doc;
    const MirrorRotation rotation = rotate_mirrors(d, [&](std::size_t k) {
        const std::string& base = d.mirror_bases[k];
        bool began = false; // an answer to take came (a break after it is worth going on with)
        HttpRequest req;
        req.url = base + std::string(path);
        req.max_body = MIRROR_BODY_CAP;
        // A document is whatever coding the host stores it in; a range never is (range_fetch.cpp).
        req.coding = BodyCoding::decoded;
        req.on_head = [&began](const HttpHead& head) { return began = head.status < 400; };
        auto answer = d.agent.perform(req);
        MirrorAttempt a;
        if (!answer) {
            if (answer.error().kind == HttpErrorKind::Cancelled) {
                a.kind = MirrorAttempt::Kind::cancelled;
                return a;
            }
            a.text = answer.error().text;
            a.reason = transfer_failure_reason(answer.error(), 0, 0);
            // A document may be decoded on its way: it is asked again whole, never from a byte.
            const long status = answer.error().status;
            began = began || (status >= 200 && status < 300);
            a.broke = began && transfer_broke(answer.error());
            a.unreached = !began && status == 0 && mirror_unreached(answer.error());
            return a;
        }
        a.status = answer->status;
        if (answer->status >= 400) {
            a.text = status_error_text(*answer);
            a.reason = status_failure_reason(answer->status);
            // A missing file says nothing about the mirror's health.
            a.keep_flag = answer->status == 404;
            a.retry_after = answer->header("Retry-After");
            return a;
        }
        d.downloaded->fetch_add(answer->body.size());
        doc.body = std::move(answer->body);
        doc.host = url_host(base);
        a.kind = MirrorAttempt::Kind::done;
        return a;
    });
    switch (rotation.end) {
    case MirrorRotation::End::done:
        return doc;
    case MirrorRotation::End::cancelled:
        return std::unexpected(CoreError::cancelled());
    case MirrorRotation::End::failed:
    case MirrorRotation::End::ended:
        break;
    }
    return std::unexpected(CoreError::network(no_mirror_text(path, rotation.failures)));
}

CoreResult<std::string> get_with_failover(Downloader& d, std::string_view path) {
    auto doc = get_document(d, path);
    if (!doc) return std::unexpected(doc.error());
    return std::move(doc->body);
}

std::string current_mirror_url(const Downloader& d) {
    if (d.mirror_bases.empty()) return "";
    std::lock_guard g(d.shared->rotation);
    return d.mirror_bases[d.preferred % d.mirror_bases.size()];
}

std::string current_mirror_host(const Downloader& d) {
    if (d.mirror_bases.empty()) return "";
    return url_host(current_mirror_url(d));
}

std::string url_host(std::string_view url) {
    auto sep = url.find("://");
    std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
    return std::string(rest.substr(0, rest.find('/')));
}

bool string_in_list(std::string_view text, const std::vector<std::string>& list) {
    for (const auto& item : list) {
        if (item == text) return true;
    }
    return false;
}

bool is_valid_version_id(std::string_view version) {
    return !version.empty() && version.find('/') == std::string_view::npos &&
           version.find('\\') == std::string_view::npos && version.find("..") == std::string_view::npos &&
           version.find('\0') == std::string_view::npos;
}

std::filesystem::path manifest_cache_dir(const std::filesystem::path& game_dir) {
    return game_dir / MANIFEST_CACHE_RELATIVE;
}

CoreResult<void> fetch_manifest_checked(const std::filesystem::path& game_dir, Downloader& d,
                                        std::string_view version, const ManifestChecks& checks) {
    if (!is_valid_version_id(version)) return std::unexpected(CoreError::other("bad version id"));
    const std::string v(version);
    const auto dir = manifest_cache_dir(game_dir);
    const auto manifest_path = dir / (v + ".manifest");
    const auto sig_path = dir / (v + ".manifest.sig");

    // A cached pair that still verifies needs no request; anything wrong with it means a fresh fetch.
    // The folder is reached from the game folder without passing a link, for reading and writing.
    constexpr std::string_view relative = MANIFEST_CACHE_RELATIVE;
    GameDoor door(game_dir);
    if (auto folder = door.folder(relative, NameMatch::exact)) {
        // No larger pair is ever fetched and stored.
        const int at = (*folder)->get();
        auto body = read_regular_at(at, v + ".manifest", manifest_path.native(), MIRROR_BODY_CAP);
        auto sig = body ? read_regular_at(at, v + ".manifest.sig", sig_path.native(), MIRROR_BODY_CAP)
                        : Result<std::string>(fail(""));
        if (body && sig && utf8_valid(*sig) && checks.verify(*body, *sig) && checks.parse(*body)) return {};
    }

    auto fetched = get_document(d, v + ".manifest");
    if (!fetched) return std::unexpected(fetched.error());
    auto sig_fetched = get_document(d, v + ".manifest.sig");
    if (!sig_fetched) return std::unexpected(sig_fetched.error());
    const std::string& body = fetched->body;
    const std::string sig = utf8_sanitize(sig_fetched->body);

    if (!checks.verify(body, sig)) {
        // A portal's or a parked domain's page is named as what it is, not as a forgery.
        if (looks_like_web_page(body))
            return std::unexpected(CoreError::other(web_page_text(fetched->host, v + ".manifest")));
        if (looks_like_web_page(sig))
            return std::unexpected(CoreError::other(web_page_text(sig_fetched->host, v + ".manifest.sig")));
        return std::unexpected(CoreError::other("manifest " + v + ": signature is invalid"));
    }
    auto named = checks.parse(body);
    if (!named) return std::unexpected(CoreError::other(named.error()));
    if (*named != v) return std::unexpected(CoreError::other("manifest version mismatch"));

    auto folder = door.folder(relative, NameMatch::exact, true);
    if (!folder) return std::unexpected(CoreError::disk(folder.error()));
    const int at = (*folder)->get();
    if (auto w = write_file_at(at, v + ".manifest", manifest_path.native(), body, content_file_mode(), true);
        !w)
        return std::unexpected(CoreError::disk(w.error()));
    if (auto w = write_file_at(at, v + ".manifest.sig", sig_path.native(), sig, content_file_mode(), true);
        !w)
        return std::unexpected(CoreError::disk(w.error()));
    return {};
}

} // namespace vorna
