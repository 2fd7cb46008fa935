#pragma once
// Release news: what changed in the latest releases of the launcher's own repository and of the game
// patches repository, read from the public releases API at start and then every hour, kept in App
// and in news.json, announced to the page with the event "news" when the list changed.
#include "app_state.hpp"
#include "vorna/http.hpp"
#include "vorna/platform.hpp"
#include "vorna/result.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct ReleaseRepo {
    std::string_view path; // "owner/name"
    std::string_view kind; // the item's "kind"
};

// Read in this order; a launcher item stays before a patches item with the same time.
inline constexpr std::array<ReleaseRepo, 2> RELEASE_REPOS{{
    {"quorvane/brennet", "launcher"},
    {"quorvane/Tarsel-patches", "patches"},
}};

// Releases kept per repository (also asked for with "per_page", which a server may ignore).
inline constexpr std::size_t RELEASES_PER_REPO = 4;
// Items of the news: four of each repository. Also what news.json gives back at start.
inline constexpr std::size_t RELEASE_NEWS_MAX_ITEMS = RELEASE_REPOS.size() * RELEASES_PER_REPO;
// Changelog requests of one pass: the raw-file host and its mirror for each kept release.
inline constexpr std::size_t CHANGELOG_REQUESTS_MAX = 16;
static_assert(2 * RELEASE_NEWS_MAX_ITEMS <= CHANGELOG_REQUESTS_MAX);
inline constexpr std::size_t RELEASE_NOTES_MAX_ITEMS = 8;
inline constexpr std::chrono::seconds RELEASE_NEWS_INTERVAL{3600};
inline constexpr std::chrono::seconds RELEASES_API_TIMEOUT{15};
inline constexpr std::chrono::seconds CHANGELOG_TIMEOUT{8};
// Larger answers are not release lists or changelogs; they are not read past this.
inline constexpr std::uint64_t RELEASES_MAX_BODY = 8ull << 20;
inline constexpr std::uint64_t CHANGELOG_MAX_BODY = 1ull << 20;
// news.json as it is read back at start: a real list of eight items takes a few kilobytes; a larger
// file is not read (the news stays empty until the first pass).
inline constexpr std::uint64_t RELEASE_NEWS_FILE_MAX = 4ull << 20;

// Markdown release notes as at most eight plain bullet texts ("- " or "* " items, indented
// continuation lines joined, links reduced to their text, "**" and "`" removed).
std::vector<std::string> simplify_release_notes(std::string_view markdown);

// The tag without its leading lower-case 'v' letters.
std::string release_version(std::string_view tag);

// Whether a version may name a changelog folder: not empty, only ASCII letters, digits, '-' and '.',
// and neither "." nor ".." (which would step out of the changelog folder).
bool changelog_version_allowed(std::string_view version);

// One news item from one release of the releases API (`items_ru` already simplified).
nlohmann::json release_news_item(const nlohmann::json& release, std::string_view kind,
                                 std::vector<std::string> items_ru);

// The Russian changelog of a version: the raw-file host first, then (on any failure but a 404) the
// public mirror of the repository's files. "" when there is none.
std::string fetch_russian_changelog(const HttpClient& client, std::string_view repo,
                                    std::string_view version);

// Stable sort by "ts", newest (largest text) first; an item without a text "ts" goes last.
void sort_release_news(std::vector<nlohmann::json>& items);

// One pass's list: the first four releases of each repository that are no draft or prerelease,
// sorted. Fails when either repository's answer is not a JSON array (transport error, a status other
// than 2xx, a body past its cap or whose tree would cost more than the answers' budget, unreadable).
Result<std::vector<nlohmann::json>> fetch_release_news(const HttpClient& client);

// Takes over a new list when it differs from App's: writes news.json (compact, through a temporary
// file, when there is a data folder; a failed write is ignored), replaces the list and sends "news".
// True when it changed.
bool publish_release_news(AppHandle& handle, std::vector<nlohmann::json> items,
                          const DataFolder& data_folder);

// One whole pass; a failed fetch changes nothing.
void release_news_pass(AppHandle& handle, const HttpClient& client, const DataFolder& data_folder);

// The release-news thread's body: a pass at once, then one every hour. Never answers.
[[noreturn]] void refresh_release_news(AppHandle& handle);

} // namespace vorna
