#include "update/updater.hpp"

#include "vorna/self_install.hpp"
#include "vorna/signature.hpp"
#include "vorna/text.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

namespace vorna {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t p = s.find(sep);
        out.push_back(s.substr(0, p));
        if (p == std::string_view::npos) return out;
        s.remove_prefix(p + 1);
    }
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
            return false;
    return true;
}

int compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (an != bn) return an ? -1 : 1; // numeric identifiers sort first
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::optional<std::string> optional_text(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::string{}; // marked invalid by the caller
    return it->get<std::string>();
}

// A header value that goes back to the host as it came (If-Range): no line break, no NUL, bounded.
bool is_sendable_value(std::string_view value) {
    return !value.empty() && value.size() <= 256 &&
           value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Sleeps `pause`, looking at `cancel` every few hundredths of a second; false when it was raised.
bool pause_unless(const std::atomic<bool>& cancel, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!cancel.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return false;
}

// The download's overall deadline: grace + size / floor speed from the start, the size being the
// larger of the announced length and the bytes so far. A watcher thread raises the client's cancel
// flag when it passes, so a body that trickles in just often enough to beat the silence limit ends
// too; libcurl sees the flag within about a second even while nothing arrives.
class DownloadDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    DownloadDeadline(std::chrono::milliseconds grace, std::uint64_t floor_speed,
                     std::shared_ptr<std::atomic<bool>> cancel)
        : start_(Clock::now()), grace_(grace), floor_speed_(floor_speed), cancel_(std::move(cancel)) {
        if (floor_speed_ == 0) return; // no overall limit
        watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
    }
    ~DownloadDeadline() {
        watcher_.request_stop();
        if (watcher_.joinable()) watcher_.join();
    }
    DownloadDeadline(const DownloadDeadline&) = delete;
    DownloadDeadline& operator=(const DownloadDeadline&) = delete;

    // The size the deadline scales with; it never shrinks.
    void grow_to(std::uint64_t bytes) {
        std::lock_guard g(lock_);
        if (bytes <= size_) return;
        size_ = bytes;
        wake_.notify_all();
    }
    bool passed() const {
        std::lock_guard g(lock_);
        return passed_;
    }
    // The whole allowance for the size reached, in seconds (for the refusal).
    std::uint64_t allowed_seconds() const {
        std::lock_guard g(lock_);
        return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(allowance()).count());
    }

  private:
    Clock::duration allowance() const {
        // At most 512 MiB × 1000 ms: far from overflowing.
        return grace_ + std::chrono::milliseconds(size_ * 1000 / floor_speed_);
    }
    void watch(const std::stop_token& stop) {
        std::unique_lock g(lock_);
        for (;;) {
            const std::uint64_t seen = size_;
            const auto until = start_ + allowance();
            if (Clock::now() >= until) {
                passed_ = true;
                cancel_->store(true);
                return;
            }
            wake_.wait_until(g, stop, until, [&] { return size_ != seen; });
            if (stop.stop_requested()) return;
        }
    }

    const Clock::time_point start_;
    const std::chrono::milliseconds grace_;
    const std::uint64_t floor_speed_;
    const std::shared_ptr<std::atomic<bool>> cancel_;
    mutable std::mutex lock_;
    std::condition_variable_any wake_;
    std::uint64_t size_ = 0;
    bool passed_ = false;
    std::jthread watcher_; // last: stopped and joined before the members it reads go
};

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!identifier_chars(part) || (all_digits(part) && !numeric_part(part))) return std::nullopt;
            v.pre.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<UpdateRecord> parse_update_descriptor(std::string_view text, std::string_view platform) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the update descriptor is not a JSON object");
    UpdateRecord r;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string() || !parse_semver(version->get<std::string>()))
        return fail("the update descriptor has no valid version");
    r.version = version->get<std::string>();
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    for (const char* key : {"notes", "pub_date"}) {
        auto it = doc.find(key);
        if (it != doc.end() && !it->is_null() && !it->is_string())
            return fail(std::string("the update descriptor's ") + key + " is not a text");
    }
    r.notes = optional_text(doc, "notes");
    r.pub_date = optional_text(doc, "pub_date");
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return fail("the update descriptor has no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return fail("the update descriptor has no entry for " + std::string(platform));
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || !updater_accepts_url(url->get<std::string>()))
        return fail("the update descriptor's download address is not valid");
    if (signature == entry->end() || !signature->is_string())
        return fail("the update descriptor has no signature");
    r.url = url->get<std::string>();
    r.signature = signature->get<std::string>();
    return r;
}

bool updater_accepts_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.starts_with(':') || host.find('@') != std::string_view::npos) return false;
    for (unsigned char c : url)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

Updater::Updater(UpdaterSettings settings, MinisignPublicKey key, std::optional<SemVer> current)
    : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

Result<Updater> Updater::build(UpdaterSettings settings) {
    for (const auto& e : settings.endpoints)
        if (!updater_accepts_url(e)) return fail("the updater does not accept the endpoint " + e);
    auto key = parse_minisign_public_key_b64(settings.public_key);
    if (!key) return fail("the updater's public key is not valid: " + key.error());
    auto current = parse_semver(settings.current_version);
    if (!current) return fail("the running version is not a semantic version: " + settings.current_version);
    return Updater(std::move(settings), *key, std::move(current));
}

Status Updater::set_endpoints(std::vector<std::string> urls) {
    for (const auto& e : urls)
        if (!updater_accepts_url(e)) return fail("the updater does not accept the endpoint " + e);
    settings_.endpoints = std::move(urls);
    return {};
}

HttpClient Updater::client(std::chrono::milliseconds read_timeout, std::chrono::milliseconds total,
                           std::shared_ptr<std::atomic<bool>> cancel) const {
    HttpOptions o;
    o.connect_timeout = std::chrono::milliseconds(10'000);
    o.read_timeout = read_timeout;
    o.total_timeout = total;
    o.cancel = std::move(cancel);
    // No user agent of the launcher's own: only the mirror client, the probes and the release news
    // name the launcher.
    // The self-update follows the system's proxy settings.
    o.proxy = proxy_from_environment();
    return HttpClient(std::move(o));
}

Result<std::optional<UpdateRecord>> Updater::check() const {
    if (settings_.endpoints.empty()) return fail("no update endpoint is configured");
    const HttpClient http = client(std::chrono::milliseconds(0), settings_.check_timeout);
    std::string last_error;
    for (const auto& url : settings_.endpoints) {
        HttpRequest req;
        req.url = url;
        req.headers = {{"Accept", "application/json"}};
        req.max_body = UPDATER_DESCRIPTOR_MAX;
        // A static document, as a host may store it compressed: its cap holds for what it decodes to.
        req.coding = BodyCoding::decoded;
        auto res = http.perform(req);
        if (!res) {
            last_error = res.error().text;
            continue;
        }
        if (res->status == 204) return std::optional<UpdateRecord>{};
        if (res->status < 200 || res->status > 299) {
            last_error = status_error_text(*res);
            continue;
        }
        if (res->capped) {
            last_error = url + ": the update descriptor is too large";
            continue;
        }
        auto record = parse_update_descriptor(res->body, settings_.platform);
        if (!record) {
            last_error = url + ": " + record.error();
            continue;
        }
        auto offered = parse_semver(record->version);
        if (offered && compare_semver(*offered, *current_) > 0)
            return std::optional<UpdateRecord>(std::move(*record));
        return std::optional<UpdateRecord>{};
    }
    return fail(last_error);
}

Result<std::string> Updater::download(const UpdateRecord& record, const PieceCallback& on_piece) const {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const HttpClient http = client(settings_.download_read_timeout, std::chrono::milliseconds(0), cancel);
    DownloadDeadline deadline(settings_.download_grace, settings_.download_floor_speed, cancel);
    const std::uint64_t cap = settings_.download_max;
    const std::string too_large =
        "the launcher installer is larger than " +
        (cap % (1 << 20) == 0 ? std::to_string(cap >> 20) + " MiB" : std::to_string(cap) + " bytes") +
        "; it is not downloaded";
    std::string body;
    std::optional<std::string> refusal;
    std::optional<std::uint64_t> total;
    // What names this very installer on the host (a strong ETag, else Last-Modified): a going on after
    // a cut asks for the rest only of the file it began with.
    std::optional<std::string> validator;
    HttpResult res = std::unexpected(HttpError{});
    for (int went_on = 0;; ++went_on) {
        const std::uint64_t from = body.size();
        bool began = false; // the answer's body was taken: a cut after it is worth going on from
        HttpRequest req;
        req.url = record.url;
        req.headers = {{"Accept", "application/octet-stream"}};
        if (from > 0) {
            req.range = ByteRange{from, *total};
            if (validator) req.headers.emplace_back("If-Range", *validator);
        }
        // The installer's bytes are checked against its signature: the stored ones, never decoded.
        req.coding = BodyCoding::identity;
        req.on_head = [&](const HttpHead& head) {
            if (from > 0) {
                // The rest of the same file, or nothing: a whole file again would be another download.
                const std::string asked = "bytes " + std::to_string(from) + "-" + std::to_string(*total - 1) +
                                          "/" + std::to_string(*total);
                if (head.status != 206 || head.header("Content-Range").value_or("") != asked) {
                    refusal = record.url + ": the connection broke after " + size_text(from) + " of " +
                              size_text(*total) + ", and the host did not send the rest (HTTP " +
                              std::to_string(head.status) + ")";
                    return false;
                }
                began = true;
                return true;
            }
            if (head.status < 200 || head.status > 299) {
                refusal = "Download request failed with status: " + std::to_string(head.status);
                return false;
            }
            total = head.content_length();
            if (total && *total > settings_.download_max) {
                refusal = too_large;
                return false;
            }
            if (total) deadline.grow_to(*total);
            if (auto tag = head.header("ETag"); tag && !tag->starts_with("W/") && is_sendable_value(*tag))
                validator = *tag;
            else if (auto date = head.header("Last-Modified"); date && is_sendable_value(*date))
                validator = *date;
            began = true;
            return true;
        };
        req.on_data = [&](std::string_view piece) {
            if (body.size() + piece.size() > settings_.download_max) {
                refusal = too_large;
                return false;
            }
            body.append(piece);
            deadline.grow_to(body.size());
            if (on_piece) on_piece(piece.size(), total);
            return true;
        };
        res = http.perform(req);
        if (refusal) return fail(*refusal);
        if (!res && deadline.passed())
            return fail(record.url + ": Network Error: the download did not finish within " +
                        std::to_string(deadline.allowed_seconds()) + " s");
        // A cut after the body began, with its length known, goes on from the byte it reached, as a
        // mirror's range does: a line that drops for a moment does not end the download.
        const bool broke = !res && began && total && transfer_broke(res.error());
        // Every announced byte arrived before the line dropped: the download is whole (the signature
        // still decides whether it is the right one).
        if (broke && body.size() == *total) {
            res = HttpResponse{.status = 200};
            break;
        }
        if (!broke || body.size() > *total || went_on >= settings_.download_resumes) break;
        if (!pause_unless(*cancel, settings_.download_resume_pause * (1 << went_on))) {
            res = std::unexpected(HttpError{HttpErrorKind::Cancelled, "cancelled"});
            break;
        }
    }
    if (!res && deadline.passed())
        return fail(record.url + ": Network Error: the download did not finish within " +
                    std::to_string(deadline.allowed_seconds()) + " s");
    if (!res) return fail(res.error().text);
    if (res->status < 200 || res->status > 299)
        return fail("Download request failed with status: " + std::to_string(res->status));
    if (auto verified = verify(record, body); !verified) return fail(verified.error());
    return body;
}

Status Updater::verify(const UpdateRecord& record, std::string_view bytes) const {
    auto signature = base64_decode_strict(trim_ascii_ws(record.signature));
    if (!signature || !minisign_verify(key_, bytes, *signature))
        return fail(std::string(UPDATER_SIGNATURE_ERROR));
    if (installer_version(bytes) != record.version)
        return fail(std::string(UPDATER_VERSION_ERROR) + " " + record.version);
    return {};
}

} // namespace vorna
