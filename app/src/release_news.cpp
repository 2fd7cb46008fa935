/*
 * Turns the release lists of two repositories into one sorted list of JSON news items and hands it
 * to the app and its page. Control runs from an endless loop through one pass at a time: fetch
 * each list, shape each kept release into an item with its notes and Russian changelog, sort, then
 * publish. The fetching half touches no app state and gives either a whole list or an error, so a
 * failed pass leaves the earlier news standing. Only the publishing step writes the news file and
 * the shared list, and it does so only when the new list differs.
 */
#include "release_news.hpp"

#include "shared_http.hpp"
#include "shell.hpp"
#include "vorna/builtins.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/platform.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <thread>

namespace vorna {

namespace {

// "[text](target)" -> "text", scanning from the start; an unfinished link stays as it is.
std::string strip_links(std::string_view s) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        // Each search runs only if the one before it hit, so a missing "[", "](" or ")" ends as
        // npos in `close` and the rest is copied unchanged. For "see [a](u) now" the hits are 4, 6
        // and 9, which gives "see ", "a" and then " now".
        const auto open = s.find('[', pos);
        const auto mid = open == std::string_view::npos ? open : s.find("](", open);
        const auto close = mid == std::string_view::npos ? mid : s.find(')', mid + 2);
        if (close == std::string_view::npos) {
            out.append(s.substr(pos));
            return out;
        }
        out.append(s.substr(pos, open - pos));
        out.append(s.substr(open + 1, mid - open - 1));
        pos = close + 1;
    }
}

void remove_all(std::string& s, std::string_view what) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    // `what` must not be empty: an empty text is found at `pos` each time and the loop would never
    // end. Hits do not overlap, so "***x" without "**" becomes "*x".
    for (auto hit = s.find(what); hit != std::string::npos; hit = s.find(what, pos)) {
        out.append(s, pos, hit - pos);
        pos = hit + what.size();
    }
    out.append(s, pos);
    s = std::move(out);
}

// A release field that is a string, else "".
std::string text_field(const nlohmann::json& release, const char* key) {
    auto it = release.find(key);
    return it != release.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing field, null or the text "true" counts as false; only a JSON boolean can be true.
bool is_true(const nlohmann::json& release, const char* key) {
    auto it = release.find(key);
    return it != release.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

std::vector<std::string> simplify_release_notes(std::string_view markdown) {
    std::vector<std::string> items;
    bool continuing = false;
    std::size_t start = 0;
    while (start <= markdown.size()) {
        auto end = markdown.find('\n', start);
        if (end == std::string_view::npos) end = markdown.size();
        const std::string_view raw = markdown.substr(start, end - start);
        start = end + 1;
        // Bullets are recognised on the trimmed line, so an indented "  - b" starts an item of its
        // own and is not joined to the one above.
        const std::string_view line = trim_unicode_ws(raw);
        if (line.size() >= 2 && (line.starts_with("- ") || line.starts_with("* "))) {
            // Later lines only start or continue items past the eighth, which are dropped anyway: a
            // body of a million bullets is not split into a million texts.
            if (items.size() == RELEASE_NOTES_MAX_ITEMS) break;
            items.emplace_back(line.substr(2));
            // `continuing` is set only after an item was added, which is what makes `items.back()`
            // valid below. A blank line or one that does not begin with a space clears it, and
            // indented text after that is dropped until the next bullet.
            continuing = true;
        } else if (continuing && !raw.empty() && raw.front() == ' ' && !line.empty()) {
            items.back().append(" ").append(line);
        } else {
            continuing = false;
        }
        if (end == markdown.size()) break;
    }
    // Markup is removed only after continuation lines are joined, so a link broken over two lines,
    // "[the" and "  notes](u)", is still found and becomes "the notes".
    for (auto& item : items) {
        item = strip_links(item);
        remove_all(item, "**");
        remove_all(item, "`");
    }
    return items;
}

std::string release_version(std::string_view tag) {
    while (tag.starts_with('v'))
        tag.remove_prefix(1);
    return std::string(tag);
}

bool changelog_version_allowed(std::string_view version) {
    if (version.empty() || version == "." || version == "..") return false;
    // Without '/', '%' or '?' the version stays a single path segment of the changelog URL. A tag
    // such as "1.2+b" is refused, so its release gets no Russian notes.
    return std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.';
    });
}

nlohmann::json release_news_item(const nlohmann::json& release, std::string_view kind,
                                 std::vector<std::string> items_ru) {
    const std::string published = text_field(release, "published_at");
    const std::string name = text_field(release, "name");
    const std::string tag = text_field(release, "tag_name");
    nlohmann::json item = nlohmann::json::object();
    item["date"] = utf8_truncate(published, 10);
    item["items"] = simplify_release_notes(text_field(release, "body"));
    item["items_ru"] = std::move(items_ru);
    // Any kind other than "patches" is stored as "launcher".
    item["kind"] = kind == "patches" ? "patches" : "launcher";
    // The title falls back to the tag as written, "v1.2", while "version" holds "1.2".
    item["title"] = name.empty() ? tag : name;
    item["ts"] = published;
    item["version"] = release_version(tag);
    return item;
}

std::string fetch_russian_changelog(const HttpClient& client, std::string_view repo,
                                    std::string_view version) {
    if (!changelog_version_allowed(version)) return {};
    const std::string tail = "/changelog/" + std::string(version) + "/ru.md";
    // The two hosts name the branch differently: for version 1.2 the first path ends in
    // "/main/changelog/1.2/ru.md", the second in "@main/changelog/1.2/ru.md".
    const std::string urls[] = {
        builtins().github_raw_base + "/" + std::string(repo) + "/main" + tail,
        builtins().github_raw_mirror_base + "/" + std::string(repo) + "@main" + tail,
    };
    for (const auto& url : urls) {
        HttpRequest req;
        req.url = url;
        req.total_timeout = CHANGELOG_TIMEOUT;
        req.max_body = CHANGELOG_MAX_BODY;
        auto res = client.perform(req);
        // Only a transport error or a status other than 404 and 2xx moves on to the mirror. A 404
        // settles that there is no changelog, and a capped or non-UTF-8 body also ends the search
        // with "".
        if (!res) continue;
        if (res->status == 404) return {};
        if (!is_success_status(res->status)) continue;
        if (res->capped || !utf8_valid(res->body)) return {};
        return std::move(res->body);
    }
    return {};
}

void sort_release_news(std::vector<nlohmann::json>& items) {
    std::stable_sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        const auto ta = a.is_object() ? a.find("ts") : a.end();
        const auto tb = b.is_object() ? b.find("ts") : b.end();
        const bool sa = a.is_object() && ta != a.end() && ta->is_string();
        const bool sb = b.is_object() && tb != b.end() && tb->is_string();
        // Two items without a text "ts" compare as equal, which keeps the ordering strict as the
        // sort requires and leaves them in list order.
        if (!sa || !sb) return sa && !sb;
        // Comparing text gives time order as long as the times share one format, as "2024-05-02T…"
        // > "2024-05-01T…" does. An empty "ts" sorts after the dated ones.
        return ta->get_ref<const std::string&>() > tb->get_ref<const std::string&>();
    });
}

namespace {

// One repository's list as the releases API answers it.
Result<nlohmann::json> fetch_releases(const HttpClient& client, std::string_view repo) {
    HttpRequest req;
    req.url = builtins().github_api_base + "/repos/" + std::string(repo) +
              "/releases?per_page=" + std::to_string(RELEASES_PER_REPO);
    // The GitHub API refuses requests that carry no User-Agent.
    req.headers = {{"Accept", "application/vnd.github+json"},
                   {"User-Agent", "VornaLauncher/" + builtins().version}};
    req.total_timeout = RELEASES_API_TIMEOUT;
    req.max_body = RELEASES_MAX_BODY;
    auto res = client.perform(req);
    if (!res) return fail(res.error().text);
    // A redirect that was not followed (a 300 or 304, or one without a target) brought no list.
    if (!is_success_status(res->status)) return fail(status_error_text(*res));
    if (res->capped) return fail(req.url + ": the answer is too large");
    // Read as the online service's answers are: a tree that would cost more than its budget is refused
    // before it is built (a list of a million empty objects is not news).
    auto releases = parse_answer_json(res->body);
    if (!releases) return fail(req.url + ": " + releases.error());
    if (!releases->is_array()) return fail(req.url + ": the answer is not a JSON array");
    return releases;
}

} // namespace

// Requests run one after another; the time limits set here add up to 2 × 15 + 16 × 8 = 158
// seconds, so this belongs on a background thread.
Result<std::vector<nlohmann::json>> fetch_release_news(const HttpClient& client) {
    std::vector<nlohmann::json> items;
    for (const auto& repo : RELEASE_REPOS) {
        const auto releases = fetch_releases(client, repo.path);
        if (!releases) return fail(releases.error());
        // The server decides how many it lists; the news keeps the first four that are no draft or
        // prerelease, so that at most two changelog requests follow each.
        std::size_t kept = 0;
        for (const auto& release : *releases) {
            if (kept == RELEASES_PER_REPO) break;
            if (release.is_object() && (is_true(release, "draft") || is_true(release, "prerelease")))
                continue;
            // Counted after the filter, so drafts use up none of the four places. An entry that is
            // not an object does count and yields an item with empty texts.
            ++kept;
            // The conditional yields a temporary, which this reference keeps alive until the end
            // of the iteration.
            const nlohmann::json& r = release.is_object() ? release : nlohmann::json::object();
            const std::string version = release_version(text_field(r, "tag_name"));
            std::vector<std::string> items_ru;
            if (changelog_version_allowed(version))
                items_ru = simplify_release_notes(fetch_russian_changelog(client, repo.path, version));
            items.push_back(release_news_item(r, repo.kind, std::move(items_ru)));
        }
    }
    sort_release_news(items);
    return items;
}

bool publish_release_news(AppHandle& handle, std::vector<nlohmann::json> items,
                          const DataFolder& data_folder) {
    const bool same =
        handle.app.release_news.with([&](const std::vector<nlohmann::json>& now) { return now == items; });
    if (same) return false;
    // Serialised before `items` is moved into App below. The replace handler substitutes invalid
    // UTF-8, where the default one would throw.
    const std::string text =
        nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (data_folder) (void)write_file_atomic(*data_folder / "news.json", text, 0600);
    handle.app.release_news.set(std::move(items));
    // Sent after the list is set, so that a page reading it on this event finds the new one; the
    // event itself carries no data.
    handle.shell.emit("news", nullptr);
    return true;
}

void release_news_pass(AppHandle& handle, const HttpClient& client, const DataFolder& data_folder) {
    auto items = fetch_release_news(client);
    if (!items) return;
    publish_release_news(handle, std::move(*items), data_folder);
}

void refresh_release_news(AppHandle& handle) {
    for (;;) {
        // The data folder is asked for again on each pass. The wait begins when a pass ends, so
        // starts lie an hour plus the pass's own duration apart.
        release_news_pass(handle, shared_http_client(), data_dir());
        std::this_thread::sleep_for(RELEASE_NEWS_INTERVAL);
    }
}

} // namespace vorna
