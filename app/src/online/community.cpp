/*
 * Carries the page's community calls and the two lobby reads to the online service, and keeps the
 * highest chat message id per room. A page call runs from c_api, which adds the stored token, into
 * community_api_request, which parses the answer and feeds the messages of a "msgs" answer into
 * the table. The event-stream thread raises the same table and reads a copy of it for each
 * connection, so polling and streaming move one shared resume point.
 */
#include "online/community.hpp"

#include "online/service.hpp"
#include "vorna/builtins.hpp"
#include "vorna/community_log.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/event_stream.hpp"

#include <mutex>

namespace vorna {

namespace {

// Several threads reach the map, so ids is touched only while lock is held.
struct MessageIds {
    std::mutex lock;
    std::map<std::string, std::uint64_t> ids;
};

// Never destroyed: the event-stream thread and jobs may still use it while the process exits.
MessageIds& message_ids() {
    static auto* const t = new MessageIds;
    return *t;
}

// A JSON integer from 0 to 2^64 - 1 (7.0, -1 and "7" are not).
std::optional<std::uint64_t> message_id(const nlohmann::json& v) {
    // The unsigned test comes first because is_number_integer is also true for unsigned values:
    // 2^63 read as int64_t would turn negative and be refused.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The page polls these; their failures would fill the log.
bool logs_failures(std::string_view name) {
    return name != "msgs" && name != "online" && name != "hello";
}

Result<nlohmann::json> fetch_with_host(const std::string& path, std::chrono::milliseconds limit) {
    ServiceCall call;
    call.path = path;
    call.limit = limit;
    auto answer = call_online_service(call, LADDER_NOT_CONFIGURED);
    if (!answer) return fail(std::move(answer.error()));
    auto value = read_answer_json(*answer);
    if (!value) return fail(std::move(value.error()));
    return with_host(std::move(*value), answer->host);
}

} // namespace

void note_last_msg_id(const nlohmann::json& message) {
    if (!message.is_object()) return;
    auto room = message.find("room");
    auto id = message.find("id");
    if (room == message.end() || !room->is_string() || id == message.end()) return;
    auto value = message_id(*id);
    if (!value) return;
    const std::string& name = room->get_ref<const std::string&>();
    if (name.size() > RESUME_ROOM_NAME_MAX) return;
    auto& t = message_ids();
    std::lock_guard g(t.lock);
    // The same message can come by polling and by the stream, in either order: with a room at 40,
    // id 38 changes nothing and 41 raises it.
    auto it = t.ids.find(name);
    if (it == t.ids.end()) {
        // The limit is checked for new rooms only, so listed rooms keep rising when the table is
        // full.
        if (t.ids.size() < RESUME_ROOMS_MAX) t.ids.emplace(name, *value);
    } else if (it->second < *value) {
        it->second = *value;
    }
}

std::map<std::string, std::uint64_t> last_msg_ids() {
    auto& t = message_ids();
    std::lock_guard g(t.lock);
    // The copy is complete before the guard releases the lock, so the caller can walk it freely.
    return t.ids;
}

void reset_last_msg_ids_for_tests() {
    auto& t = message_ids();
    std::lock_guard g(t.lock);
    t.ids.clear();
}

Result<nlohmann::json> community_api_request(const CommunityApiRequest& request) {
    ServiceCall call;
    call.path = builtins().community_api_path + request.path;
    call.limit = request.limit;
    if (request.body) {
        call.method = "POST";
        call.json_body = request.body;
        call.secret = SecretPlace::Body;
    }
    auto answer = call_online_service(call, SERVER_NOT_CONFIGURED);
    if (!answer) {
        // Logged before the next statement, which moves the error text away.
        if (logs_failures(request.name)) community_log("api " + request.name + ": " + answer.error());
        return fail(std::move(answer.error()));
    }
    auto value = read_answer_json(*answer);
    // An answer that came but cannot be read is returned as an error without a log line.
    if (!value) return fail(std::move(value.error()));
    if (request.name == "msgs" && value->is_object()) {
        auto msgs = value->find("msgs");
        if (msgs != value->end() && msgs->is_array())
            for (const auto& m : *msgs)
                note_last_msg_id(m);
    }
    if (request.name == "live") return with_host(std::move(*value), answer->host);
    return value;
}

Result<nlohmann::json> c_api(App& app, const std::string& path, const std::optional<nlohmann::json>& body) {
    // The token is copied under the settings lock and the lock released before anything is sent.
    const std::string token = app.user_settings.with([](const Settings& s) { return s.c_token; });
    // A refused path returns here, before any server is contacted.
    auto request = build_community_api_request(path, body, token, online_limits());
    if (!request) return fail(std::move(request.error()));
    return community_api_request(*request);
}

Result<nlohmann::json> fetch_rooms() {
    return fetch_with_host(builtins().rooms_path, online_limits().rooms);
}

Result<nlohmann::json> fetch_mm_live() {
    return fetch_with_host(builtins().mm_live_path, online_limits().mm_live);
}

} // namespace vorna
