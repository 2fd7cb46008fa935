#pragma once
// The community API as the page reaches it (`c_api`), the lobby list and live matchmaking
// (`rooms_live`, `mm_live`), and `LAST_MSG_IDS`, the largest chat message id seen per room, from which
// the event stream resumes.
#include "app_state.hpp"
#include "vorna/online/requests.hpp"
#include "vorna/result.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorna {

// The page's community call: the name gate, the stored token in a POST body, then
// `community_api_request`. Refusals: "unknown call", `UNSENDABLE_PATH`, or the request's failure.
Result<nlohmann::json> c_api(App& app, const std::string& path, const std::optional<nlohmann::json>& body);

// The network part: the host loop over "/ladder/api/c/" + path; "msgs" answers feed `LAST_MSG_IDS`,
// "live" answers get "host"; when every server failed, "api {name}: {error}" goes to community.log
// (except for msgs, online and hello, which the page polls).
Result<nlohmann::json> community_api_request(const CommunityApiRequest& request);

// Raises the message's room entry to its id: "room" must be a text and "id" a JSON integer from 0
// to 2^64 - 1; anything else is ignored. Entries are never lowered or removed. A room name longer
// than `RESUME_ROOM_NAME_MAX` bytes, or a new room once `RESUME_ROOMS_MAX` are listed, is not added.
void note_last_msg_id(const nlohmann::json& message);

// A copy of the table, rooms in ascending byte order.
std::map<std::string, std::uint64_t> last_msg_ids();
void reset_last_msg_ids_for_tests();

// The lobby list and live matchmaking: the service's object with "host" set to the server that
// answered. Nothing is logged.
Result<nlohmann::json> fetch_rooms();
Result<nlohmann::json> fetch_mm_live();

} // namespace vorna
