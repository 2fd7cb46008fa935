#pragma once
// The log report behind "Send logs": one plain UTF-8 text that gathers what helps the developers
// understand a problem on the player's computer. It starts with a short install report, then holds
// one section per file (the add-ons' logs and settings, the game's logs and launch configuration,
// the launcher's own logs, the game's documents, crash dumps and crash reports), then the game
// crashes that the system's event log recorded in the last seven days.
//
// The report stays bounded whatever lies on the disk:
//  - a text section keeps only the last 256 KiB of its file, and a log that was reported before
//    only what was written since (log_sent.json remembers each file's size and first 32 bytes);
//  - crash dumps go in base64 up to 12 MiB each, and a dump that was sent with the same size is
//    not sent again;
//  - once 30 MiB of sections are in, later files are only named with their size.
// Files are never read whole: the size comes first and only the bytes a section keeps are read,
// so a log of many gigabytes costs no more memory or time than a small one.
//
// Only what lies in the folders the report names is read. Each of them is found from a folder of the
// computer's own (the game folder, the launcher's data folder, the documents and local application
// data folders), whose own path may pass symbolic links (a Steam library on another disk, a documents
// folder that is a link); below that folder every folder is opened from its parent's handle without
// following a link. A link met on the way is named in the report as a link and never read or entered:
// its target may be anything of the player's (a private key, another program's folder).
//
// Names and texts from the disk (the game folder's path, file names, the installed version) enter the
// report with their control characters escaped, so none of them can begin a line of its own.
//
// Collecting only reads files and runs the event-log tool (for at most LOG_EVENT_TOOL_LIMIT); it
// changes nothing on disk and never fails (what cannot be read is left out). After an accepted upload
// `empty_reported_file` and `delete_reported_file` change the files the report took, going to them
// again the same way.
#include "vorna/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace fs = std::filesystem;

// The record of the last report that was accepted, in the launcher's data folder.
inline constexpr std::string_view LOG_SENT_NAME = "log_sent.json";
// It names each file of one report with a few numbers; a larger one reads as no record.
inline constexpr std::size_t LOG_SENT_MAX_BYTES = 4u << 20;
// Once the sections hold more than this many bytes, later files are only named.
inline constexpr std::uint64_t LOG_REPORT_FULL = 31457280; // 30 MiB
// A larger crash dump is only named (it would be a third of a report on its own).
inline constexpr std::uint64_t LOG_DUMP_LIMIT = 12582912; // 12 MiB
// A text section keeps at most this many bytes: the end of a log says most about the last run.
inline constexpr std::uint64_t LOG_TEXT_TAIL = 262144; // 256 KiB
// A ".txt" file larger than this is treated as a growing log (sent incrementally).
inline constexpr std::uint64_t LOG_INCREMENTAL_TXT = 262144;
// How many first bytes identify a file's content ("head"): a log truncated and written again
// shows other first bytes, so it is sent from its start.
inline constexpr std::size_t LOG_HEAD_BYTES = 32;
// The event-log tool answers in a second or two; one that has not finished by then is ended.
inline constexpr std::chrono::milliseconds LOG_EVENT_TOOL_LIMIT{30'000};
// No answer of the event-log tool (at most 60 events) comes near this; a larger one is not read.
inline constexpr std::size_t LOG_EVENT_TOOL_MAX_OUTPUT = 16u << 20;

// What the command hands to the collection and the upload.
struct LogJob {
    std::string version;                  // the mod's installed version; empty when none
    std::string channel;                  // the mod's installed channel; empty when none
    std::vector<std::string> addon_lines; // one install line per add-on of the catalogue
    std::string who;                      // the nickname the player typed, unchanged
    std::string uid;                      // the feedback identity's user id
    std::string fb_name;                  // the feedback chat's display name
    std::string mod_version;              // a copy of version, for the chat note
    std::optional<fs::path> game_dir;     // the resolved game folder
    bool game_running = false;            // the game ran when the command started
};

// A file of the report that the upload may change once the report is accepted: its path, and the
// folder of the computer's own that the collection found it from (the game folder, the documents
// folder, the local application data folder); `path` begins with `root`.
struct LogFile {
    fs::path path;
    fs::path root;
    bool operator==(const LogFile&) const = default;
};

// A crash dump that a report recorded as sent: its content went into the report, or it was too big
// and only named (it then stays on disk, as nothing of it reached the developers).
struct LogDump {
    LogFile file;
    bool included = false;
    bool operator==(const LogDump&) const = default;
};

// A file that the report leaves out for its date or its size: its path text (as a heading would show
// it) and why: "older than {n} days", "older than the {n} newest" (its group takes only the newest),
// "too big" (a crash dump past LOG_DUMP_LIMIT), "upload full" (after LOG_REPORT_FULL).
struct LogLeftOut {
    std::string path;
    std::string why;
    bool operator==(const LogLeftOut&) const = default;
};

// What the collection produces.
struct LogBundle {
    std::string text;                               // the report
    std::uint32_t file_count = 0;                   // sections: files and the event-log section
    nlohmann::json sent = nlohmann::json::object(); // the new log_sent.json
    std::vector<LogFile> addon_logs;                // ".log" files of the add-on folder in the report
    std::vector<LogDump> dump_files;                // crash dumps recorded in `sent`
    std::vector<LogLeftOut> left_out;               // in group order, then those left out for size
};

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Where the collection looks besides the game folder. `system_log_places` fills it from the
// platform layer; tests build their own.
struct LogPlaces {
    fs::path data_dir;                 // the launcher's data folder (its logs, log_sent.json); empty: none
    std::optional<fs::path> documents; // the documents folder the game writes to
    std::optional<fs::path> local_app_data; // none: no CrashDumps and no per-user crash reports
    std::optional<fs::path> program_data;   // none: no machine-wide crash reports
    LogClock now;                           // empty: the wall clock (`wall_now`)
    std::chrono::milliseconds event_log_limit = LOG_EVENT_TOOL_LIMIT;
};

// The places of this computer. A game folder inside a Steam library (library/steamapps/common/
// <game>) whose library holds the game's compatibility prefix takes the documents, local
// application data and program data folders of that prefix; otherwise the system's own.
LogPlaces system_log_places(const std::optional<fs::path>& game_dir, const fs::path& data_dir);

// Builds the report.
LogBundle collect_log_report(const LogJob& job, const LogPlaces& places);

// ---- listing -------------------------------------------------------------------------------

// A listed entry: its last-write time as the directory listing reports it (a Windows file time:
// 100-nanosecond units since 1601) and its path.
struct ListedFile {
    std::int64_t time = 0;
    fs::path path;
};

// Appends every entry of `folder` that is not a folder, entering subfolders while `depth` is above
// 0. A symbolic link is listed like a file and never entered; `folder` itself is taken as given. A
// folder that cannot be listed adds nothing.
void list_files_recursive(const fs::path& folder, int depth, std::vector<ListedFile>& list);

// The files of `folder` (to `depth`) that `recent_file_filter` accepts, newest first (equal times
// keep the listing order), at most `max` of them, appended to `list`.
void list_recent_files(const fs::path& folder, int depth, std::span<const std::string_view> extensions,
                       int days, std::size_t max, std::vector<fs::path>& list,
                       std::chrono::system_clock::time_point now);

// The path's extension in lower case is one of `extensions` and the file (read again, links
// followed) was last written less than `days` whole days before `now`. A file dated ahead of `now`
// was written while the clock ran ahead and counts as written now; one that cannot be read is
// refused.
bool recent_file_filter(const fs::path& path, std::span<const std::string_view> extensions, int days,
                        std::chrono::system_clock::time_point now);

// A crash dump of the game or the mod: the path mentions "dow2" or "vorna" (any case), the name is
// not one of the starter's own ("vorna.exe…", "vorna_test.exe…"), written in the last 7 days.
bool crash_dump_filter(const fs::path& path, std::chrono::system_clock::time_point now);

// A crash report of the game or the mod: its folder's path mentions "dow2" or "vorna", written in
// the last 7 days, extension "wer", "txt", "xml" or "csv".
bool crash_report_filter(const fs::path& path, std::chrono::system_clock::time_point now);

// "name (size)" for every regular file of the folder that looks like a loader library
// (".dll", ".off", ".asi", or ".dll." inside the name).
std::vector<std::string> list_loader_files(const fs::path& folder);

// The names of all entries of the folder.
std::vector<std::string> list_dir_names(const fs::path& folder);

// The pieces that mention the game or the mod ("dow2" or "vorna", any case).
std::vector<std::string> game_related_pieces(std::vector<std::string> pieces);

// ---- log_sent.json -------------------------------------------------------------------------

// The record of the last accepted report; an empty object when it is missing, unreadable, not
// JSON or not an object. An entry that is JSON but cannot be held is left out alone.
nlohmann::json read_log_sent(const fs::path& data_dir);

// Replaces the record (compact JSON, keys in ascending byte order).
Status write_log_sent(const fs::path& data_dir, const nlohmann::json& sent);

// ---- after an accepted report ----------------------------------------------------------------

// Empties (truncates to length 0) or deletes a file that the report took, reached again from its root
// one folder at a time, each opened from its parent's handle without following a link. Only a regular
// file is changed: a link anywhere below the root, or anything but a file in the file's place, leaves
// everything as it is. True when the file was changed.
bool empty_reported_file(const LogFile& file);
bool delete_reported_file(const LogFile& file);

} // namespace vorna
