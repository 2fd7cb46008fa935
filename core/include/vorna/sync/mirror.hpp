#pragma once
// The mirror client: the one object through which a run (one catalogue fetch, or one update with all
// its syncs) talks to the file mirrors. It holds the mirrors in preference order, per-mirror failure
// flags, the mirror that served last, a shared downloaded-byte counter and cancel flag, and an
// optional log callback that hears one line per attempt.
//
// Rotation rule shared by every request of a run (whole files here, byte ranges in the rebuild):
// start at `preferred`, walk the list once; skip a flagged mirror unless it is the last attempt;
// a failure flags the mirror (a 404 does not: the file is missing, the mirror is fine); a success
// clears its flag and makes it `preferred`. A busy answer (429 or 503) to the last attempt of a
// rotation is waited out and asked again (`BusyRule`): a host that sheds load for a moment does not
// end the update. A transfer that broke after its answer began, on the last attempt of a rotation, is
// asked of the same mirror again from the first byte not yet received (`ResumeRule`): a line that drops
// for a moment does not end it either. A refusal (a status, a wrong range, no range support) is never
// asked again.
//
// Several requests of one run may be under way at once (the update fetches ranges ahead, see
// fetch_ahead.hpp): the flags, `preferred` and the log are shared behind locks, each request keeps its
// own rotation.
#include "vorna/core_error.hpp"
#include "vorna/http.hpp"
#include "vorna/result.hpp"
#include "vorna/sync/manifest.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Hears one line per attempt: "try\t{host}\t{attempt}\t{mirrors}" and "fail\t{host}\t{error}".
using LogCallback = std::function<void(const std::string&)>;

// Whole-file bodies are kept in memory up to this size; the rest is not read.
inline constexpr std::uint64_t MIRROR_BODY_CAP = 64ull * 1024 * 1024;
// The slowest answer a mirror may give before the next one is asked: 60 KiB a minute is far below any
// line a player downloads on, and still ends a trickle of a byte every few seconds.
inline constexpr std::uint64_t MIRROR_FLOOR_SPEED = 1024;
inline constexpr std::chrono::milliseconds MIRROR_FLOOR_WINDOW{60'000};
// Requests of one run under way at once at most (fetch_ahead.hpp). Eight, as download managers and
// browsers keep to one host: enough that a line's round trips overlap, few enough that a mirror sees a
// handful of kept-alive connections per player.
inline constexpr std::size_t REQUESTS_IN_FLIGHT = 8;

// How a busy host is waited out: a 429 or 503 answer to the last attempt of a rotation is asked again
// after its Retry-After (seconds or a date, at most `longest`), or without one after a pause that
// starts at `first_pause` and doubles, at most `tries` times for one request. The waits of a run (the
// time during which any of its requests waits) add up to `budget` at most; then the answer stands as
// a failure, as it would without waiting.
struct BusyRule {
    int tries = 4;
    std::chrono::milliseconds first_pause{1'000};
    std::chrono::milliseconds longest{30'000};
    std::chrono::milliseconds budget{120'000};
};

// The busy rule new mirror clients get: the one above, unless a test shortened it.
BusyRule default_busy_rule();
void set_busy_rule_for_tests(std::optional<BusyRule> rule);

// How a broken transfer goes on: a request whose answer began and then broke (the connection closed
// or reset, a body shorter than announced, no byte for the read timeout) on the last attempt of its
// rotation is asked of that mirror again after `first_pause`, doubling (1 s, 2 s, 4 s: a line that
// drops is usually back within seconds), at most `tries` times for one request. Once a request's
// transfer broke (on that mirror or an earlier one of the rotation), a last try that cannot reach the
// mirror at all is tried again the same way: a line that dropped leaves every mirror unreached for a
// moment. The goings-on of a run add up to
// `budget` at most: a line that cuts answers by the hundred is no line to finish an update on.
struct ResumeRule {
    int tries = 3;
    std::chrono::milliseconds first_pause{1'000};
    int budget = 500;
};

// The resume rule new mirror clients get: the one above, unless a test shortened it.
ResumeRule default_resume_rule();
void set_resume_rule_for_tests(std::optional<ResumeRule> rule);

// What the requests of one run that are under way at the same time share.
struct DownloaderShared {
    std::mutex rotation; // `failed`, `preferred` and `failures`
    // Failures told of each mirror so far: a success whose attempt began before one of them says
    // nothing against it (in the turns' order, that request would have started elsewhere).
    std::vector<std::uint64_t> failures;
    std::mutex log;                                     // one line at a time
    std::mutex busy;                                    // the waits below
    std::chrono::steady_clock::time_point busy_until{}; // no busy request asks again before this
    std::chrono::milliseconds busy_spent{0};            // waiting charged to the run so far
    std::atomic<int> resumes{0};                        // goings-on of the run so far
};

struct Downloader {
    std::vector<std::string> mirror_bases; // each ends in '/', preference order
    std::vector<bool> failed;              // one flag per mirror
    HttpClient agent;                      // shared connection settings and open connections
    std::shared_ptr<std::atomic<std::uint64_t>> downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::size_t preferred = 0; // mirror that served the last successful request
    LogCallback log;           // none at first
    BusyRule busy = default_busy_rule();
    ResumeRule resume = default_resume_rule();
    std::shared_ptr<DownloaderShared> shared = std::make_shared<DownloaderShared>();

    bool cancelled() const { return cancel && cancel->load(); }
    void emit(const std::string& line) const {
        if (!log) return;
        std::lock_guard g(shared->log);
        log(line);
    }
};

// One failed attempt of a rotation: the mirror as a player knows it (`mirror_name`), why it failed in
// words a player reads (no address, no digest), and the attempt's whole text for the log and the tooltip
// ("{host}: {url}: {error}").
struct MirrorFailure {
    std::string mirror;
    std::string reason;
    std::string detail;
    bool operator==(const MirrorFailure&) const = default;
};

// The text of a request that every mirror of a rotation failed: its first line a player reads, "no mirror
// could deliver {what}: {mirror}: {reason}; {mirror}: {reason}", the attempts in the order they were made
// (the rotation starts at the mirror that served last: the most telling reason comes first); then one
// line per attempt with its whole text. The first line holds no address and no digest.
std::string no_mirror_text(std::string_view what, const std::vector<MirrorFailure>& failures);

// The first line of such a text (the whole of any other).
std::string_view first_line(std::string_view text);

// A mirror's base URL as its failures name it: without the scheme and the final '/'
// ("127.0.0.1:8080/m2"), so two mirrors on one host stay apart.
std::string mirror_name(std::string_view base);

// Why an attempt failed, in a player's words: a transport error (`received` body bytes of `expected`
// had arrived when it broke; `expected` 0 when unknown), or an answer's status.
std::string transfer_failure_reason(const HttpError& error, std::uint64_t received, std::uint64_t expected);
std::string status_failure_reason(long status);

// The mirror client's HTTP settings: connect 8 s, 30 s without data, no overall limit, the launcher's
// user agent, the environment's proxy, up to 5 redirects, a connection kept for each request in flight;
// `cancel` aborts a request under way.
HttpOptions mirror_http_options(std::shared_ptr<std::atomic<bool>> cancel);

// Appends '/' where missing and keeps only http:// and https:// URLs (letter case counts), each once.
Downloader build_downloader(const std::vector<std::string>& mirrors);

// One attempt of a rotation as its request judged it.
struct MirrorAttempt {
    enum class Kind { done, failed, cancelled, ended };
    Kind kind = Kind::failed;
    std::string text;                       // failed: the attempt's whole error text
    std::string reason;                     // failed: why, in a player's words
    bool keep_flag = false;                 // failed: says nothing against the mirror (a 404, a cancel)
    long status = 0;                        // the answer's status, when one came
    std::optional<std::string> retry_after; // its Retry-After header
    // failed: the transfer broke after its answer began (worth going on with, `ResumeRule`), and the
    // bytes of the request that arrived and are kept: the next try starts after them.
    bool broke = false;
    std::uint64_t reached = 0;
    // failed: the mirror was not reached or did not answer (no status came): while a request goes on
    // after a break, such a try is tried again as a break is.
    bool unreached = false;
};

// How a rotation ended: `done` (an attempt succeeded), `failed` (every attempt failed: `failures`),
// `cancelled` (the run's cancel flag, an attempt that saw it, or the request's `stop`), or `ended` (an
// attempt ended the rotation itself: the caller knows why).
struct MirrorRotation {
    enum class End { done, failed, cancelled, ended };
    End end = End::failed;
    std::vector<MirrorFailure> failures; // every failed attempt in order (a busy mirror's last answer once)
};

// Runs one request's rotation over the mirrors: `attempt(k)` makes the request of mirror k. Logs each
// attempt ("try") and failure ("fail"), flags and clears mirrors, moves `preferred`, waits out a busy
// last attempt (`BusyRule`, told as "wait\t{host}\t{seconds}") and goes on with a last attempt whose
// transfer broke (`ResumeRule`, told as "resume\t{host}\t{bytes reached}"). `stop`, when raised, ends
// the rotation at once as cancelled, without a word: the request is no longer wanted.
MirrorRotation rotate_mirrors(Downloader& d, const std::function<MirrorAttempt(std::size_t k)>& attempt,
                              const std::atomic<bool>* stop = nullptr);

// Whether a transport error says the mirror was not reached or did not answer at all.
bool mirror_unreached(const HttpError& error);

// How long a busy answer asks to be left alone: its Retry-After in seconds, or as an HTTP date against
// the wall clock `now` (a date gone counts as no wait); none when it has no usable one.
std::optional<std::chrono::milliseconds> retry_after_wait(std::string_view value,
                                                          std::chrono::system_clock::time_point now);

// GET base + path with failover. Errors: `Cancelled`, or `Network` whose text is `no_mirror_text` of
// the path and every attempt ("no mirrors configured" without mirrors). The document is taken in
// whatever content coding the mirror sends (decoded; the cap holds for the decoded bytes).
CoreResult<std::string> get_with_failover(Downloader& d, std::string_view path);

// The same with the host (`url_host`) of the mirror that served it.
struct MirrorDocument {
    std::string body;
    std::string host;
};
CoreResult<MirrorDocument> get_document(Downloader& d, std::string_view path);

// Whether a document is a web page (a captive portal's, a parked domain's): none of the mirrors'
// documents begins with '<'.
bool looks_like_web_page(std::string_view body);
// "{host} answered a web page, not {name}".
std::string web_page_text(std::string_view host, std::string_view name);

std::string current_mirror_url(const Downloader& d);
std::string current_mirror_host(const Downloader& d);

// The text after the first "://" up to the next '/' (or the end); without "://", the part before the
// first '/'.
std::string url_host(std::string_view url);

bool string_in_list(std::string_view text, const std::vector<std::string>& list);

// A version id names one file in the manifest cache and on the mirrors: not empty, no '/', '\' or "..".
bool is_valid_version_id(std::string_view version);

// The game folder's manifest cache: ".vorna_cache/manifests".
inline constexpr std::string_view MANIFEST_CACHE_RELATIVE = ".vorna_cache/manifests";
std::filesystem::path manifest_cache_dir(const std::filesystem::path& game_dir);

// How a signed manifest is checked and read. `verify` answers whether the signature text is valid for
// the exact manifest bytes; `parse` reads the bytes, keeps what it read, and answers the version the
// manifest names (or the reader's error text).
struct ManifestChecks {
    std::function<bool(std::string_view body, std::string_view signature)> verify;
    std::function<Result<std::string>(std::string_view body)> parse;
};

// Fetches "{version}.manifest" and its ".manifest.sig", using and filling the on-disk cache. A
// cached pair is used when it verifies and parses (no request at all); otherwise both are fetched
// (two separate rotations), verified, parsed, checked against `version` and cached (each file
// through a temporary sibling and a rename).
CoreResult<void> fetch_manifest_checked(const std::filesystem::path& game_dir, Downloader& d,
                                        std::string_view version, const ManifestChecks& checks);

// Typed wrapper: `parse` is any callable answering Result<Manifest> where Manifest has `version`.
template <class Manifest, class Verify, class Parse>
CoreResult<Manifest> fetch_manifest_with(const std::filesystem::path& game_dir, Downloader& d,
                                         std::string_view version, Verify&& verify, Parse&& parse) {
    std::optional<Manifest> kept;
    ManifestChecks checks;
    checks.verify = [&](std::string_view body, std::string_view sig) { return verify(body, sig); };
    checks.parse = [&](std::string_view body) -> Result<std::string> {
        auto parsed = parse(body);
        if (!parsed) return fail(parsed.error());
        kept = std::move(*parsed);
        return kept->version;
    };
    auto done = fetch_manifest_checked(game_dir, d, version, checks);
    if (!done) return std::unexpected(done.error());
    return std::move(*kept);
}

// A version's component manifest, checked with the built-in key and cached in the game folder.
CoreResult<ComponentManifest> fetch_component_manifest(const std::filesystem::path& game_dir, Downloader& d,
                                                       std::string_view version);

} // namespace vorna
