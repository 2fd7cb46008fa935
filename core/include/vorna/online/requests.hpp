#pragma once
// What the launcher sends to the online service, built without any network: the community API call
// and its name gate, the feedback message, the usage ping's daily identifier and address, the
// percent-encoding of every value that goes into an address, and the calls' time limits.
#include "vorna/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr std::string_view SERVER_NOT_CONFIGURED = "the server is not configured in this build";
inline constexpr std::string_view LADDER_NOT_CONFIGURED = "the ladder server is not configured in this build";
inline constexpr std::string_view FEEDBACK_NOT_CONFIGURED = "feedback is not configured in this build";
inline constexpr std::string_view UNKNOWN_CALL = "unknown call";
inline constexpr std::string_view UNSENDABLE_PATH = "the call's path holds characters that cannot be sent";

// The community calls the page may make, compared byte for byte.
inline constexpr std::array<std::string_view, 6> C_API_CALLS = {"msgs",  "online", "live",
                                                                "hello", "say",    "me"};

// Overall limit of each online request (to one server, redirects included). Tests shorten them.
struct OnlineLimits {
    std::chrono::milliseconds community_api{15'000};
    std::chrono::milliseconds community_say{40'000}; // sending waits for the service's moderation
    std::chrono::milliseconds rooms{10'000};
    std::chrono::milliseconds mm_live{10'000};
    std::chrono::milliseconds feedback_send{60'000}; // pictures make large bodies
    std::chrono::milliseconds feedback_thread{20'000};
    std::chrono::milliseconds usage_ping{15'000};
};

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX".
std::string percent_encode(std::string_view text);

// Whether a text may go into an address as it is: no white space, control character, "#" or
// non-ASCII byte (which would be sent differently from what was checked, or cut the address short).
bool is_sendable_url_text(std::string_view text);

// ---- Community API -------------------------------------------------------------------------------

// What `c_api` hands to its network job.
struct CommunityApiRequest {
    std::string path;                // as the page gave it, query included
    std::string name;                // the path up to its first "?"
    std::optional<std::string> body; // compact JSON (keys in ascending order); none = GET
    std::chrono::milliseconds limit{0};
};

// The name of a call: the path up to its first "?".
std::string_view community_call_name(std::string_view path);
bool is_community_call(std::string_view name);

// The request for a page's call: "unknown call" for a name outside `C_API_CALLS`, then
// `UNSENDABLE_PATH` for a path that cannot be sent as it is. A present body becomes a POST of an
// object (anything but an object counts as {}) whose "token" is the stored token.
Result<CommunityApiRequest> build_community_api_request(std::string_view path,
                                                        const std::optional<nlohmann::json>& body,
                                                        std::string_view token, const OnlineLimits& limits);

// ---- Feedback ----------------------------------------------------------------------------------------

struct FeedbackPost {
    std::vector<std::string> images;
    std::string launcher; // the launcher's version
    std::string name;
    std::string os;
    std::string text;
    std::string uid;
    std::string vorna; // the mod's installed version, "" when none
};

// Compact JSON with the keys in ascending byte order.
std::string feedback_post_json(const FeedbackPost& post);

// A send's outcome from the answer (JSON null when it was not JSON): the answer when its "ok" is the
// JSON value true, else its "error" text, else "rejected".
Result<nlohmann::json> feedback_send_outcome(nlohmann::json answer);

// The conversation as the page receives it: the answer (an empty object when it is no object) with
// "img_base" (the server, then the images path) and "uid".
nlohmann::json feedback_thread_answer(nlohmann::json answer, const std::string& host, const std::string& uid);

// 18 random bytes as 36 lowercase hexadecimal digits; none when the random source fails.
std::optional<std::string> new_feedback_uid();

// Whether a stored feedback id must be replaced (shorter than 16 bytes).
bool feedback_uid_too_short(std::string_view uid);

// A name as stored: Unicode white space trimmed at both ends, then at most 48 Unicode scalar values.
std::string clean_feedback_name(std::string_view name);

// ---- Usage ping ----------------------------------------------------------------------------------------

// Whole days since 1970-01-01 UTC; 0 before that date.
std::uint64_t day_number(std::int64_t unix_seconds);

// 32 random bytes as 64 lowercase hexadecimal digits; none when the random source fails.
std::optional<std::string> new_ping_secret();

// The day's anonymous identifier: the first 16 bytes of SHA-256 over the secret's text followed by the
// day as 8 little-endian bytes, as 32 lowercase hexadecimal digits.
std::string usage_ping_id(std::string_view secret, std::uint64_t day);

// The mod's version as the ping reports it: "none" when empty; then only ASCII letters, digits, "-"
// and ".", at most 16 of them.
std::string clean_ping_version(std::string_view version);

// The ping's path and query below a server (every value percent-encoded).
std::string usage_ping_path(std::string_view id, std::string_view launcher_version, std::string_view os,
                            std::string_view vorna);

} // namespace vorna
