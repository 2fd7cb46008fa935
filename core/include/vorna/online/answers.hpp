#pragma once
// Reading the online service's answers. Bodies are read with the project's own JSON reader, so an
// answer nested absurdly deep or otherwise malformed fails with the reader's message (what was found,
// where) instead of costing stack or ending the process; answers are then handled as free JSON values.
//
// A JSON tree costs far more than its text where the values are small: "{}," is three bytes of text
// and 80 bytes of tree, so 16 MiB of them would take over a gigabyte. Each answer is therefore read
// twice: first only measured (what its tree will cost, how long each array is), then built, every
// array reserved at its final length. An answer whose tree would cost more than its budget is refused
// before anything is built, with the reader's message and the place where the budget ran out.
#include "vorna/online/service_call.hpp"
#include "vorna/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// What the tree of one answer may cost: five times its text. The text is read first and the text
// written for the page (which grows by doubling) comes after it, so one answer at its budget peaks
// near eight times its size. Never less than 16 MiB: real answers of short values (a chat message of
// short texts takes about ten times its text) stay far below the 1.5 MB the floor lets through.
inline constexpr std::uint64_t ANSWER_MEMORY_FACTOR = 5;
inline constexpr std::uint64_t ANSWER_MEMORY_FLOOR = 16ull << 20;
std::uint64_t answer_memory_budget(std::size_t text_size);

// What the tree of a JSON text would cost in memory (heap blocks as the allocator hands them out,
// its block headers included); none when the text is not one JSON value within the reader's rules.
std::optional<std::uint64_t> json_tree_cost(std::string_view text);

// One JSON value surrounded only by white space, whose tree stays within `answer_memory_budget`;
// otherwise the reader's message with its position.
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
