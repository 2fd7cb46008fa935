/*
 * Shapes what the online calls send and what their answers hand on: community API requests,
 * feedback posts and the usage ping's id, version and path. It works on text and JSON and leaves
 * sending to its callers. A community path has to pass the name check and then the character check
 * before a request is made of it, and the session token travels in the JSON body, not in the path.
 * Feedback ids and ping secrets are drawn from the same random source and come back empty-handed
 * when it fails.
 */
#include "vorna/online/requests.hpp"

#include "vorna/builtins.hpp"
#include "vorna/hash.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/platform.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <array>

namespace vorna {

namespace {

// Invalid UTF-8 is written as the replacement character; dump's default handler would throw on it.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    if (!random_bytes(raw.data(), raw.size())) return std::nullopt;
    return to_hex(raw.data(), raw.size());
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned, so the shift below gives an index from 0 to 15 even for
    // bytes from 0x80 up: 0xE9 becomes "%E9".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool is_sendable_url_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Refuses spaces, control characters, DEL and bytes outside ASCII; a '#' would start a
        // fragment, which is not sent to the server.
        return c <= 0x20 || c >= 0x7f || c == '#';
    });
}

std::string_view community_call_name(std::string_view path) {
    // Without a '?' find gives npos and substr keeps the whole path; "say?x=1" gives "say".
    return path.substr(0, path.find('?'));
}

bool is_community_call(std::string_view name) {
    return std::find(C_API_CALLS.begin(), C_API_CALLS.end(), name) != C_API_CALLS.end();
}

Result<CommunityApiRequest> build_community_api_request(std::string_view path,
                                                        const std::optional<nlohmann::json>& body,
                                                        std::string_view token, const OnlineLimits& limits) {
    const std::string_view name = community_call_name(path);
    if (!is_community_call(name)) return fail(std::string(UNKNOWN_CALL));
    if (!is_sendable_url_text(path)) return fail(std::string(UNSENDABLE_PATH));
    CommunityApiRequest req;
    req.path = std::string(path);
    req.name = std::string(name);
    req.limit = name == "say" ? limits.community_say : limits.community_api;
    // With no body, or a null one, no token is added either. Any other value that is not an object
    // is replaced by an empty object, because the token needs a member to go into.
    if (body && !body->is_null()) {
        nlohmann::json object = body->is_object() ? *body : nlohmann::json::object();
        object["token"] = std::string(token); // the page never chooses whose session a call uses
        req.body = compact(object);
    }
    return req;
}

std::string feedback_post_json(const FeedbackPost& post) {
    nlohmann::json body = nlohmann::json::object();
    body["images"] = post.images;
    body["launcher"] = post.launcher;
    body["name"] = post.name;
    body["os"] = post.os;
    body["text"] = post.text;
    body["uid"] = post.uid;
    body["vorna"] = post.vorna;
    return compact(body);
}

Result<nlohmann::json> feedback_send_outcome(nlohmann::json answer) {
    if (member_is_true(answer, "ok")) return answer;
    return fail(text_member(answer, "error").value_or("rejected"));
}

nlohmann::json feedback_thread_answer(nlohmann::json answer, const std::string& host,
                                      const std::string& uid) {
    // Indexing an array or a string by key would throw, so any answer that is not an object gives
    // way to an empty one.
    if (!answer.is_object()) answer = nlohmann::json::object();
    answer["img_base"] = host + builtins().feedback_images_path;
    answer["uid"] = uid;
    return answer;
}

std::optional<std::string> new_feedback_uid() {
    return random_hex(18);
}

bool feedback_uid_too_short(std::string_view uid) {
    return uid.size() < 16;
}

std::string clean_feedback_name(std::string_view name) {
    return utf8_truncate(trim_unicode_ws(name), 48);
}

std::uint64_t day_number(std::int64_t unix_seconds) {
    // Whole days since 1970: 172799 gives 1 and 172800 gives 2. A zero or negative clock gives day
    // 0.
    return unix_seconds > 0 ? static_cast<std::uint64_t>(unix_seconds) / 86400 : 0;
}

std::optional<std::string> new_ping_secret() {
    return random_hex(32);
}

std::string usage_ping_id(std::string_view secret, std::uint64_t day) {
    std::string input(secret);
    // The day goes in as eight bytes, lowest first, so the id does not depend on the machine's
    // byte order. One secret keeps its id within a day and gets another the next day.
    for (int i = 0; i < 8; ++i)
        input += static_cast<char>((day >> (8 * i)) & 0xff);
    const Digest digest = sha256(input);
    return to_hex(digest.data(), 16);
}

std::string clean_ping_version(std::string_view version) {
    if (version.empty()) version = "none";
    std::string out;
    for (char c : version) {
        // The limit counts kept characters, not those read: "1.2.3+b4" becomes "1.2.3b4".
        if (out.size() == 16) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.')
            out += c;
    }
    return out;
}

std::string usage_ping_path(std::string_view id, std::string_view launcher_version, std::string_view os,
                            std::string_view vorna) {
    // Each value is encoded so that a '&' or '=' inside it cannot start another parameter.
    return builtins().usage_ping_path + "?h=" + percent_encode(id) +
           "&v=" + percent_encode(launcher_version) + "&os=" + percent_encode(os) +
           "&vorna=" + percent_encode(vorna);
}

} // namespace vorna
