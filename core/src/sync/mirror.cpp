#include "vorna/sync/mirror.hpp"

#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/text.hpp"

#include <system_error>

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

CoreResult<std::string> get_with_failover(Downloader& d, std::string_view path) {
    const std::size_t n = d.mirror_bases.size();
    if (n == 0) return std::unexpected(CoreError::network("no mirrors configured"));
    if (d.failed.size() != n) d.failed.resize(n, false);
    const std::size_t start = d.preferred % n;
    std::vector<MirrorFailure> failures;
    for (std::size_t i = 0; i < n; ++i) {
        if (d.cancelled()) return std::unexpected(CoreError::cancelled());
        const std::size_t k = (start + i) % n;
        if (d.failed[k] && i < n - 1) continue;
        const std::string& base = d.mirror_bases[k];
        const std::string host = url_host(base);
        d.emit("try\t" + host + "\t" + std::to_string(i + 1) + "\t" + std::to_string(n));

        HttpRequest req;
        req.url = base + std::string(path);
        req.max_body = MIRROR_BODY_CAP;
        req.on_head = [](const HttpHead& head) { return head.status < 400; };
        auto answer = d.agent.perform(req);

        std::string text, reason;
        bool not_found = false;
        if (!answer) {
            if (answer.error().kind == HttpErrorKind::Cancelled)
                return std::unexpected(CoreError::cancelled());
            text = answer.error().text;
            reason = transfer_failure_reason(answer.error(), 0, 0);
        } else if (answer->status >= 400) {
            text = status_error_text(*answer);
            reason = status_failure_reason(answer->status);
            not_found = answer->status == 404;
        } else {
            d.downloaded->fetch_add(answer->body.size());
            d.preferred = k;
            d.failed[k] = false;
            return std::move(answer->body);
        }
        failures.push_back({mirror_name(base), std::move(reason), text});
        d.emit("fail\t" + host + "\t" + text);
        // A missing file says nothing about the mirror's health.
        if (!not_found) d.failed[k] = true;
    }
    return std::unexpected(CoreError::network(no_mirror_text(path, failures)));
}

std::string current_mirror_url(const Downloader& d) {
    if (d.mirror_bases.empty()) return "";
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

    auto body = get_with_failover(d, v + ".manifest");
    if (!body) return std::unexpected(body.error());
    auto sig_bytes = get_with_failover(d, v + ".manifest.sig");
    if (!sig_bytes) return std::unexpected(sig_bytes.error());
    const std::string sig = utf8_sanitize(*sig_bytes);

    if (!checks.verify(*body, sig))
        return std::unexpected(CoreError::other("manifest " + v + ": signature is invalid"));
    auto named = checks.parse(*body);
    if (!named) return std::unexpected(CoreError::other(named.error()));
    if (*named != v) return std::unexpected(CoreError::other("manifest version mismatch"));

    auto folder = door.folder(relative, NameMatch::exact, true);
    if (!folder) return std::unexpected(CoreError::disk(folder.error()));
    const int at = (*folder)->get();
    if (auto w = write_file_at(at, v + ".manifest", manifest_path.native(), *body, content_file_mode(), true);
        !w)
        return std::unexpected(CoreError::disk(w.error()));
    if (auto w = write_file_at(at, v + ".manifest.sig", sig_path.native(), sig, content_file_mode(), true);
        !w)
        return std::unexpected(CoreError::disk(w.error()));
    return {};
}

} // namespace vorna
