#pragma once
// Reading the online service's answers. Bodies are read with the project's own JSON reader, so an
// answer nested absurdly deep or otherwise malformed fails with the reader's message (what was found,
// where) instead of costing stack or ending the process; answers are then handled as free JSON values.
#include "vorna/online/service_call.hpp"
#include "vorna/result.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorna {

// One JSON value surrounded only by white space; otherwise the reader's message with its position.
Result<nlohmann::json> parse_answer_json(std::string_view body);

// The answer's body as JSON: the body's own error when it could not be read, else `parse_answer_json`.
Result<nlohmann::json> read_answer_json(const ServiceAnswer& answer);

// The body as JSON, or JSON null when it could not be read or is not JSON.
nlohmann::json answer_json_or_null(const ServiceAnswer& answer);

// The answer with its member "host" set to the server that answered: an object gets (or replaces) it,
// null becomes {"host": host}; any other kind cannot take it and fails with a text naming the host.
Result<nlohmann::json> with_host(nlohmann::json answer, const std::string& host);

// Whether the member is the JSON value true (1, "true" and the like do not count).
bool member_is_true(const nlohmann::json& object, std::string_view key);

// The member when it is a text; none for a missing member, another kind, or a value that is no object.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

} // namespace vorna
