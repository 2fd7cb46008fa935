#pragma once
// community.log in the launcher's data folder: one line per step of the online functions and the
// lobby join ("<Unix seconds> <message>\n"), so that a log report shows their recent history. One
// older generation is kept as community.log.old.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vorna {

inline constexpr std::string_view COMMUNITY_LOG_NAME = "community.log";
inline constexpr std::string_view COMMUNITY_LOG_OLD_NAME = "community.log.old";
// A file larger than this is moved to community.log.old before the next line is written.
inline constexpr std::uint64_t COMMUNITY_LOG_LIMIT = 262144;

// Appends one line to `folder`/community.log, the message as `log_text` writes it (a line break or
// another control character in it is escaped, so no message writes a second line). The line goes out in
// one append-mode write, so lines of concurrent callers never mix. Every failure is silent: logging
// never disturbs the caller.
void append_community_log(const std::filesystem::path& folder, std::string_view message,
                          std::int64_t unix_seconds);

// The same in the launcher's data folder at the current time.
void community_log(std::string_view message);

} // namespace vorna
