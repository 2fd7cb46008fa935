/*
 * Finds the list of community events for the banner and returns it as JSON together with a label
 * of where it came from. load_events_banner tries the given addresses in order, then the copy
 * saved by an earlier successful download, then the document compiled in below. Each of the three
 * passes through events_list_of, which bounds size and depth and takes out the "events" array.
 * Single entries are not checked, so whoever reads the list must expect any JSON value in it.
 */
#include "vorna/events_banner.hpp"

#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"

namespace vorna {

namespace {

// The events document as shipped; the event page's address is a deployment value (BuiltIns).
constexpr std::string_view BUILTIN_EVENTS = R"json({
  "_readme": "Community events shown in the launcher's banner above the news. Each event: id (unique), title (text or {lang: text}), start and optional end (ISO 8601 with zone), info (up to three short points: a list of texts or {lang: [texts]}), optional url. Past events drop off by themselves; keep the list short.",
  "_example": {
    "id": "example-cup-1",
    "title": {
      "en": "Example Cup #1",
      "ru": "Example Cup #1"
    },
    "start": "2026-01-01T18:00:00+03:00",
    "end": "2026-01-01T23:00:00+03:00",
    "info": {
      "en": [
        "Format: 2vs2"
      ],
      "ru": [
        "Формат: 2vs2"
      ]
    },
    "url": "https://example.invalid/cup"
  },
  "events": [
    {
      "id": "ombrevask-cup-2",
      "title": "Ombrevask Cup #2",
      "start": "2026-11-07T18:00:00+03:00",
      "info": {
        "ru": [
          "Формат: 1vs1, одна раса на весь турнир",
          "Призовой: 47 174 ₽"
        ],
        "en": [
          "Format: 1vs1, one race for the whole cup",
          "Prize pool: 47,174 RUB"
        ]
      },
      "url": ""
    }
  ]
})json";

constexpr std::string_view EVENTS_RAW_PATH = "/quorvane/brennet/main/events.json";
// The mirror takes the branch after "@", where the raw host has it as a path segment of its own.
constexpr std::string_view EVENTS_CDN_PATH = "/quorvane/brennet@main/events.json";

// Both paths begin with a slash, so a base ending in "//" would otherwise give three in a row.
// Text made only of slashes ends up empty.
std::string trim_trailing_slashes(std::string text) {
    while (text.ends_with('/'))
        text.pop_back();
    return text;
}

nlohmann::json answer(nlohmann::json events, std::string source) {
    nlohmann::json a = nlohmann::json::object();
    a["events"] = std::move(events);
    a["source"] = std::move(source);
    return a;
}

} // namespace

std::vector<std::string> events_sources() {
    const BuiltIns& b = builtins();
    std::vector<std::string> out;
    // Order matters: the raw host comes before its mirror, and a base left empty drops out, so the
    // result may be empty.
    if (!b.github_raw_base.empty())
        out.push_back(trim_trailing_slashes(b.github_raw_base) + std::string(EVENTS_RAW_PATH));
    if (!b.github_raw_mirror_base.empty())
        out.push_back(trim_trailing_slashes(b.github_raw_mirror_base) + std::string(EVENTS_CDN_PATH));
    return out;
}

std::string_view builtin_events_text() {
    return BUILTIN_EVENTS;
}

std::optional<nlohmann::json> events_list_of(std::string_view body) {
    if (body.size() > EVENTS_MAX_BYTES) return std::nullopt;
    // Deeper documents are refused: they would only cost stack wherever the value is written out.
    bool too_deep = false;
    auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The root has depth 0, so with a limit of 3 the containers at depths 0, 1 and 2 pass and
        // one at 3 is refused.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= EVENTS_MAX_DEPTH)
            too_deep = true;
        // Returning false only discards values and the parser reads on, hence the flag tested
        // after parsing.
        return !too_deep;
    };
    nlohmann::json doc;
    try {
        // With exceptions turned off, a syntax error comes back as a discarded value.
        doc = nlohmann::json::parse(body.begin(), body.end(), limit, false);
    } catch (...) {
        return std::nullopt;
    }
    if (too_deep || doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("events");
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    return std::move(*it);
}

nlohmann::json load_events_banner(const HttpClient& agent, const std::vector<std::string>& sources,
                                  const Result<fs::path>& data_dir) {
    for (const std::string& url : sources) {
        HttpRequest req;
        req.url = url;
        // The limit applies to each source, so two silent hosts can take twice as long.
        req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(EVENTS_REQUEST_LIMIT);
        req.max_body = EVENTS_MAX_BYTES;
        // A static document, as a host may store it compressed: its cap holds for what it decodes to.
        req.coding = BodyCoding::decoded;
        req.on_head = [](const HttpHead& head) {
            if (!is_success_status(head.status)) return false;
            // A missing length passes here; max_body still bounds what is received.
            auto length = head.content_length();
            return !length || *length <= EVENTS_MAX_BYTES;
        };
        auto got = agent.perform(req);
        // Only an accepted answer is saved; a redirect that was not followed brought no document.
        if (!got || !is_success_status(got->status) || got->stopped || got->capped) continue;
        auto events = events_list_of(got->body);
        // An empty array is a valid answer: it ends the search and replaces the saved copy.
        if (!events) continue;
        // The whole body is saved, not just the list, because the cache is read through
        // events_list_of again. A failed write does not spoil the answer.
        if (data_dir) (void)write_file_atomic(*data_dir / EVENTS_FILE_NAME, got->body);
        return answer(std::move(*events), url);
    }
    if (data_dir) {
        if (auto saved = read_file(*data_dir / EVENTS_FILE_NAME, EVENTS_MAX_BYTES)) {
            if (auto events = events_list_of(*saved)) return answer(std::move(*events), "cache");
        }
    }
    auto events = events_list_of(BUILTIN_EVENTS).value_or(nlohmann::json::array());
    const std::string& page = builtins().builtin_event_url;
    for (auto& event : events) {
        if (!event.is_object()) continue;
        // Without a configured page the key is removed, so no event carries an empty link.
        if (page.empty())
            event.erase("url");
        else
            event["url"] = page;
    }
    return answer(std::move(events), "built-in");
}

} // namespace vorna
