#pragma once
// Sending the log report: the add-ons' install lines, the nickname as the service receives it, the
// upload over the service's servers, the note left in the player's feedback chat, and what happens on
// disk after an accepted upload (log_sent.json, emptied add-on logs, deleted crash dumps).
#include "vorna/catalogue.hpp"
#include "vorna/diag/log_report.hpp"
#include "vorna/online/service_call.hpp"
#include "vorna/result.hpp"
#include "vorna/settings.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

inline constexpr std::string_view NO_LOG_FILES =
    "no log files found yet — play once with the add-ons on, then send";
inline constexpr std::string_view LOG_UPLOAD_NOT_CONFIGURED = "log upload is not configured in this build";
// Characters of a nickname that the service receives.
inline constexpr std::size_t LOG_NICK_MAX = 32;

// The nickname as sent: only letters and digits (of any script) and ".", "_", "-", at most
// LOG_NICK_MAX of them, in order; "anon" when nothing is left.
std::string clean_log_nickname(std::string_view who);

// One install line of the report's head. Without a game folder "{id}: {version}"; with one
// "{id}: {ON|off} (latest {version}, installed {installed or -}{, dll}{, injected}{, hand-installed
// copy: ...})": whether the add-on is switched on, its library in "Vorna_DLLs", the library in
// Vorna.launchconfig's "InjectedFiles=" list, and the hand-installed copies found on disk.
std::string addon_install_line(const Component& component, const Settings& settings,
                               const std::optional<std::filesystem::path>& game_dir);

// The note in the player's feedback chat: compact JSON, keys in ascending byte order. `name` is the
// job's fb_name, else the cleaned nickname; `reference` is "?" when the service gave none.
std::string log_chat_note_json(const LogJob& job, std::string_view nick, std::string_view reference,
                               std::uint32_t files, std::string_view launcher_version, std::string_view os);

// Where and how an upload goes.
struct LogUploadEnv {
    const HttpClient* client = nullptr;
    // Taken anew for the upload (the servers in reachability order).
    std::function<ServiceHosts()> hosts;
    LogPlaces places;
    std::string logs_path;      // below each server: the upload
    std::string chat_note_path; // below the server that took the upload: the chat note
    std::string launcher_version;
    std::string os;
    std::chrono::milliseconds chat_note_limit{20'000};
    // Asked again just before add-on logs are emptied and dumps deleted: a game started meanwhile
    // still writes to them. Empty: not asked again.
    std::function<bool()> game_running_now;
};

// Builds the report, posts it to the first server that takes it, leaves the chat note there, records
// what was sent and, when the game does not run, empties the add-on logs and deletes the dumps that
// went into the report. Answers "{reference or ok} ({sections} files)", followed by `left_out_note`
// of what the report left out for its date or size: the answer never claims everything was sent.
Result<std::string> collect_and_upload_logs(const LogJob& job, const LogUploadEnv& env);

// Names of files a reason leaves out that the answer shows; the rest are counted.
inline constexpr std::size_t LOG_LEFT_OUT_NAMED = 3;

// "" when nothing was left out; else " · left out: " and, per reason in the order first met, the
// first file names, " and {n} more" when there are more, and the reason in parentheses, reasons
// separated by "; ": " · left out: a.log, b.txt (older than 7 days); x.dmp (too big)".
std::string left_out_note(const std::vector<LogLeftOut>& left_out);

} // namespace vorna
