#pragma once
// The community events banner: a small JSON document ("events.json") kept in the launcher's source
// repository, fetched from two hosts in turn, with the last good copy kept in the data folder and a
// built-in document as the last fallback. The document is unsigned: it is only passed on as data,
// and it is capped in size.
#include "vorna/http.hpp"
#include "vorna/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

inline constexpr std::string_view EVENTS_FILE_NAME = "events.json";
// A body (or saved copy) larger than this is not used.
inline constexpr std::uint64_t EVENTS_MAX_BYTES = 1024 * 1024;
inline constexpr std::chrono::seconds EVENTS_REQUEST_LIMIT{10};
// Nesting deeper than this is not a banner document.
inline constexpr int EVENTS_MAX_DEPTH = 64;

// The two addresses of the document, in the order they are tried.
std::vector<std::string> events_sources();

// The document built into the launcher.
std::string_view builtin_events_text();

// The "events" list of a good document: it parses as JSON and its member "events" is an array.
std::optional<nlohmann::json> events_list_of(std::string_view body);

// {"events": [...], "source": address | "cache" | "built-in"}; never fails. A good download is saved
// as the data folder's events.json (through a temporary file and a rename); without a data folder
// nothing is saved or read back.
nlohmann::json load_events_banner(const HttpClient& agent, const std::vector<std::string>& sources,
                                  const Result<std::filesystem::path>& data_dir);

} // namespace vorna
