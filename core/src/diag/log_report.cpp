// The log report: the head, the file groups, the sections and the event-log section.
#include "vorna/diag/log_report.hpp"

#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/signature.hpp"
#include "vorna/socket.hpp"
#include "vorna/state.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna {

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Seconds from 1601-01-01 (the Windows file time's origin) to 1970-01-01.
constexpr std::int64_t WINDOWS_TO_UNIX_SECONDS = 11644473600;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr int CRASH_DAYS = 7;
// Enough bytes before a kept tail that a decoder started there is in step again with one started
// at the file's beginning (a character is at most 4 bytes; every byte yields at least one byte of
// text).
constexpr std::uint64_t TAIL_MARGIN = 16;

constexpr std::array<std::string_view, 4> ADDON_EXTENSIONS{"log", "ini", "txt", "dmp"};
constexpr std::array<std::string_view, 5> GAME_EXTENSIONS{"log", "txt", "dmp", "mdmp", "launchconfig"};
constexpr std::array<std::string_view, 2> LAUNCHER_EXTENSIONS{"log", "old"};
constexpr std::array<std::string_view, 6> DOCUMENTS_EXTENSIONS{"txt", "log", "dmp", "mdmp", "xml", "ini"};
constexpr std::array<std::string_view, 4> CRASH_REPORT_EXTENSIONS{"wer", "txt", "xml", "csv"};

std::int64_t windows_file_time(const struct timespec& ts) {
    return (static_cast<std::int64_t>(ts.tv_sec) + WINDOWS_TO_UNIX_SECONDS) * 10'000'000 + ts.tv_nsec / 100;
}

// Last written less than `days` whole days before `now`, and not after it; links followed.
bool written_within(const fs::path& path, int days, TimePoint now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    auto mtime = TimePoint(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) return false;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
    return age < days * SECONDS_PER_DAY;
}

std::string path_text(const fs::path& path) {
    return utf8_sanitize(path.native());
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().native();
    if (!ext.empty()) ext.erase(0, 1);
    return ascii_lower(ext);
}

bool one_of(std::string_view value, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool mentions_game(std::string_view text) {
    std::string lower = ascii_lower(text);
    return lower.find("dow2") != std::string::npos || lower.find("vorna") != std::string::npos;
}

// The mod's starter writes dumps of its own; they never help with the game.
bool is_starter_dump_name(const fs::path& path) {
    std::string name = ascii_lower(path.filename().native());
    return name.starts_with("vorna.exe") || name.starts_with("vorna_test.exe");
}

// Keeps the newest `max` entries that `accept` takes, newest first, equal times in listing order.
template <typename Accept>
void take_newest(std::vector<ListedFile> found, Accept accept, std::size_t max, std::vector<fs::path>& list) {
    std::erase_if(found, [&](const ListedFile& f) { return !accept(f.path); });
    std::stable_sort(found.begin(), found.end(),
                     [](const ListedFile& a, const ListedFile& b) { return a.time > b.time; });
    for (std::size_t i = 0; i < found.size() && i < max; ++i)
        list.push_back(std::move(found[i].path));
}

void list_filtered(const fs::path& folder, int depth, bool (*accept)(const fs::path&, TimePoint),
                   TimePoint now, std::size_t max, std::vector<fs::path>& list) {
    std::vector<ListedFile> found;
    list_files_recursive(folder, depth, found);
    take_newest(
        std::move(found), [&](const fs::path& p) { return accept(p, now); }, max, list);
}

// Visits the entries of a folder (not "." and ".."), with their metadata, links not followed.
template <typename Visit> void for_each_entry(const fs::path& folder, Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    int dfd = ::dirfd(dir);
    while (struct dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        bool have = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        visit(name, have ? &st : nullptr);
    }
    ::closedir(dir);
}

// ---- reading only what a section keeps ------------------------------------------------------

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Only regular files: a pipe or a device in a log's place would never end.
std::optional<OpenedFile> open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Up to `length` bytes from `offset`; fewer when the file ends sooner (it shrank meanwhile).
std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n > 0) {
            got += static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    out.resize(got);
    return out;
}

// The text's last LOG_TEXT_TAIL bytes, starting at a character boundary.
void keep_tail(std::string& text) {
    if (text.size() <= LOG_TEXT_TAIL) return;
    std::size_t cut = text.size() - LOG_TEXT_TAIL;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    text.erase(0, cut);
}

// The section text of a UTF-16 file: its bytes after the byte-order mark, decoded, cut to the tail.
// Only the last units are read: each unit makes at least one byte of text, so LOG_TEXT_TAIL units
// plus a margin (the first unit read may be the second half of a pair) give the same tail as the
// whole file.
std::optional<std::string> utf16_section_text(int fd, std::uint64_t size) {
    std::uint64_t units = (size - 2) / 2;
    std::uint64_t wanted = LOG_TEXT_TAIL + TAIL_MARGIN;
    std::uint64_t first = units > wanted ? units - wanted : 0;
    auto bytes = read_at(fd, 2 + first * 2, (units - first) * 2);
    if (!bytes) return std::nullopt;
    std::string text = utf16le_to_utf8_lossy(*bytes);
    keep_tail(text);
    return text;
}

// The section text of a UTF-8 file from `start`: a decoder started a few bytes before the tail is in
// step with one started at `start` (invalid bytes are replaced one by one, a sequence is at most 4
// bytes), so reading the tail and a margin gives the same text as reading from `start`.
std::optional<std::string> utf8_section_text(int fd, std::uint64_t size, std::uint64_t start) {
    std::uint64_t wanted = LOG_TEXT_TAIL + TAIL_MARGIN;
    std::uint64_t from = size - start > wanted ? size - wanted : start;
    auto bytes = read_at(fd, from, size - from);
    if (!bytes) return std::nullopt;
    std::string text = utf8_sanitize(*bytes);
    keep_tail(text);
    return text;
}

// The start offset of an incremental file: where the last accepted report ended, when that report
// saw the same first bytes and the file has not shrunk since.
std::uint64_t incremental_start(const nlohmann::json& old_sent, const std::string& key, std::uint64_t size,
                                const std::string& head) {
    auto it = old_sent.find(key);
    if (it == old_sent.end() || !it->is_array() || it->size() < 2) return 0;
    const auto& pos = (*it)[0];
    const auto& old_head = (*it)[1];
    if (!pos.is_number_unsigned() || !old_head.is_string() || old_head.get_ref<const std::string&>() != head)
        return 0;
    std::uint64_t p = pos.get<std::uint64_t>();
    return p <= size ? p : 0;
}

bool dump_already_sent(const nlohmann::json& old_sent, const std::string& key, std::uint64_t size) {
    auto it = old_sent.find(key);
    if (it == old_sent.end() || !it->is_array() || it->empty()) return false;
    const auto& recorded = (*it)[0];
    return recorded.is_number_unsigned() && recorded.get<std::uint64_t>() == size;
}

struct Collector {
    const nlohmann::json& old_sent;
    LogBundle bundle;
    std::string sections;
    std::uint64_t total = 0;

    void add_file(const fs::path& path);
    void add_dump(const fs::path& path, const std::string& key, OpenedFile& file);
    void add_text(const fs::path& path, const std::string& key, OpenedFile& file);
};

void Collector::add_file(const fs::path& path) {
    auto file = open_regular(path);
    if (!file) return;
    std::string key = path_text(path);
    if (total > LOG_REPORT_FULL) {
        sections +=
            "=== " + key + " (" + std::to_string(file->size) + " bytes) — skipped, upload is full ===\n";
        return;
    }
    std::string ext = lower_extension(path);
    if (ext == "dmp" || ext == "mdmp")
        add_dump(path, key, *file);
    else
        add_text(path, key, *file);
}

void Collector::add_dump(const fs::path& path, const std::string& key, OpenedFile& file) {
    if (is_starter_dump_name(path)) return;
    // Sent before with this size: nothing is recorded, so the next accepted report forgets it.
    if (dump_already_sent(old_sent, key, file.size)) return;
    std::optional<std::string> bytes;
    if (file.size <= LOG_DUMP_LIMIT) {
        bytes = read_at(file.fd.get(), 0, file.size);
        if (!bytes) return;
    }
    bundle.sent[key] = nlohmann::json::array({file.size, "dump"});
    bundle.dump_files.push_back({path, bytes.has_value()});
    std::string size = std::to_string(file.size);
    if (!bytes) {
        sections += "=== " + key + " (" + size + " bytes) — dump too big, skipped ===\n";
        return;
    }
    sections += "=== " + key + " (" + size + " bytes, base64) ===\n";
    sections += base64_encode(*bytes);
    sections += "\n\n";
    total += file.size * 4 / 3;
    ++bundle.file_count;
}

void Collector::add_text(const fs::path& path, const std::string& key, OpenedFile& file) {
    auto first = read_at(file.fd.get(), 0, std::min<std::uint64_t>(file.size, LOG_HEAD_BYTES));
    if (!first) return;
    std::string head = hex_lower(reinterpret_cast<const std::uint8_t*>(first->data()), first->size());
    std::string ext = lower_extension(path);
    bool utf16 = file.size >= 2 && static_cast<unsigned char>((*first)[0]) == 0xFF &&
                 static_cast<unsigned char>((*first)[1]) == 0xFE;
    bool incremental = !utf16 && (ext == "log" || (ext == "txt" && file.size > LOG_INCREMENTAL_TXT));
    std::uint64_t start = incremental ? incremental_start(old_sent, key, file.size, head) : 0;

    auto text = utf16 ? utf16_section_text(file.fd.get(), file.size)
                      : utf8_section_text(file.fd.get(), file.size, start);
    if (!text) return;

    bundle.sent[key] = nlohmann::json::array({file.size, head});
    if (ext == "log" && iequals_ascii(path.parent_path().filename().native(), "Vorna_DLLs"))
        bundle.addon_logs.push_back(path);

    std::string suffix;
    if (incremental && start != 0) {
        if (text->empty()) return; // nothing new since the last report
        suffix = ", +" + std::to_string(file.size - start) + " new";
    }
    sections += "=== " + key + " (" + std::to_string(file.size) + " bytes" + suffix + ") ===\n";
    sections += *text;
    sections += "\n\n";
    total += text->size();
    ++bundle.file_count;
}

// The game crashes of the last seven days from the event log, or nothing when the tool cannot be
// run (it exists only on Windows).
std::optional<std::string> event_log_section() {
    auto output = run_program_output(
        "wevtutil", {"qe", "Application", "/c:60", "/rd:true", "/f:text",
                     "/q:*[System[(EventID=1000 or EventID=1001 or EventID=1002 or EventID=1026) and "
                     "TimeCreated[timediff(@SystemTime) <= 604800000]]]"});
    if (!output) return std::nullopt;
    std::string text = console_output_to_utf8(*output);

    constexpr std::string_view MARK = "Event[";
    std::vector<std::string> pieces;
    for (std::size_t pos = 0;;) {
        std::size_t next = text.find(MARK, pos);
        pieces.push_back(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + MARK.size();
    }
    std::vector<std::string> kept = game_related_pieces(std::move(pieces));
    std::size_t starter = std::count_if(kept.begin(), kept.end(), [](const std::string& p) {
        std::string lower = ascii_lower(p);
        return lower.find("vorna.exe") != std::string::npos && lower.find("78da5") != std::string::npos;
    });
    std::string note;
    if (starter > 0)
        note = ", " + std::to_string(starter) +
               " of them Vorna.exe+0x78da5: Vorna's starter did not see the game window in time, the game "
               "itself goes on";
    std::string section = "=== Windows event log: game crashes, last 7 days (" + std::to_string(kept.size()) +
                          " events" + note + ") ===\n";
    for (const auto& piece : kept) {
        section += MARK;
        section += piece;
    }
    section += "\n\n";
    return section;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string report_head(const LogJob& job) {
    std::string patches = "-";
    std::string loaders = "-";
    if (job.game_dir) {
        auto names = list_dir_names(resolve_icase(*job.game_dir, "tarsel-patches"));
        std::sort(names.begin(), names.end());
        if (!names.empty()) patches = join(names, " ");
        auto libs = list_loader_files(resolve_icase(*job.game_dir, "Vorna_DLLs"));
        std::stable_sort(libs.begin(), libs.end(), [](const std::string& a, const std::string& b) {
            return ascii_lower(a) < ascii_lower(b);
        });
        if (!libs.empty()) loaders = join(libs, ", ");
    }
    return "Vorna Launcher " + builtins().version + " · windows · Vorna " + job.version + " (" + job.channel +
           ")\nadd-ons:\n  " + join(job.addon_lines, "\n  ") +
           "\ngame: " + (job.game_dir ? path_text(*job.game_dir) : std::string()) +
           "\ntarsel-patches: " + patches + "\nVorna_DLLs: " + loaders + "\n\n";
}

// The report's files in group order.
std::vector<fs::path> report_files(const LogJob& job, const LogPlaces& places, TimePoint now) {
    std::vector<fs::path> files;
    if (job.game_dir) {
        list_recent_files(resolve_icase(*job.game_dir, "Vorna_DLLs"), 0, ADDON_EXTENSIONS, 30, 40, files,
                          now);
        list_recent_files(*job.game_dir, 0, GAME_EXTENSIONS, 7, 20, files, now);
    }
    if (!places.data_dir.empty())
        list_recent_files(places.data_dir, 0, LAUNCHER_EXTENSIONS, 30, 4, files, now);
    if (places.documents)
        list_recent_files(resolve_icase(*places.documents, "My Games/Dawn of War II - Retribution"), 3,
                          DOCUMENTS_EXTENSIONS, 3, 40, files, now);
    std::vector<fs::path> wer_roots;
    if (places.local_app_data) {
        list_filtered(resolve_icase(*places.local_app_data, "CrashDumps"), 0, crash_dump_filter, now, 2,
                      files);
        wer_roots.push_back(resolve_icase(*places.local_app_data, "Microsoft/Windows/WER"));
    }
    if (places.program_data)
        wer_roots.push_back(resolve_icase(*places.program_data, "Microsoft/Windows/WER"));
    for (const auto& root : wer_roots) {
        for (const fs::path& folder :
             {root, resolve_icase(root, "ReportArchive"), resolve_icase(root, "ReportQueue")})
            list_filtered(folder, 1, crash_report_filter, now, 12, files);
    }
    return files;
}

} // namespace

LogPlaces system_log_places(const std::optional<fs::path>& game_dir, const fs::path& data_dir) {
    LogPlaces places;
    places.data_dir = data_dir;
    // The Steam library is the game folder's third parent (library/steamapps/common/<game>).
    std::optional<fs::path> library;
    if (game_dir) {
        fs::path up = *game_dir;
        int steps = 0;
        for (; steps < 3 && up.has_relative_path(); ++steps)
            up = up.parent_path();
        if (steps == 3) library = up;
    }
    if (library) {
        places.documents = steam_app_documents_dir(*library, GAME_STEAM_APP_ID);
        places.local_app_data = steam_app_local_app_data_dir(*library, GAME_STEAM_APP_ID);
        places.program_data = steam_app_program_data_dir(*library, GAME_STEAM_APP_ID);
    }
    if (!places.documents) places.documents = documents_dir();
    if (!places.local_app_data) places.local_app_data = local_app_data_dir();
    if (!places.program_data) places.program_data = program_data_dir();
    return places;
}

LogBundle collect_log_report(const LogJob& job, const LogPlaces& places) {
    TimePoint now = places.now ? places.now() : Clock::now();
    nlohmann::json old_sent =
        places.data_dir.empty() ? nlohmann::json::object() : read_log_sent(places.data_dir);
    Collector collector{old_sent, {}, {}, 0};
    for (const auto& path : report_files(job, places, now))
        collector.add_file(path);
    LogBundle bundle = std::move(collector.bundle);
    bundle.text = report_head(job);
    bundle.text += collector.sections;
    if (auto events = event_log_section()) {
        bundle.text += *events;
        ++bundle.file_count;
    }
    return bundle;
}

void list_files_recursive(const fs::path& folder, int depth, std::vector<ListedFile>& list) {
    for_each_entry(folder, [&](std::string_view name, const struct stat* st) {
        if (!st) return;
        fs::path path = folder / name;
        if (S_ISDIR(st->st_mode)) {
            if (depth > 0) list_files_recursive(path, depth - 1, list);
        } else {
            list.push_back({windows_file_time(st->st_mtim), std::move(path)});
        }
    });
}

void list_recent_files(const fs::path& folder, int depth, std::span<const std::string_view> extensions,
                       int days, std::size_t max, std::vector<fs::path>& list, TimePoint now) {
    std::vector<ListedFile> found;
    list_files_recursive(folder, depth, found);
    take_newest(
        std::move(found), [&](const fs::path& p) { return recent_file_filter(p, extensions, days, now); },
        max, list);
}

bool recent_file_filter(const fs::path& path, std::span<const std::string_view> extensions, int days,
                        TimePoint now) {
    return one_of(lower_extension(path), extensions) && written_within(path, days, now);
}

bool crash_dump_filter(const fs::path& path, TimePoint now) {
    return mentions_game(path.native()) && !is_starter_dump_name(path) &&
           written_within(path, CRASH_DAYS, now);
}

bool crash_report_filter(const fs::path& path, TimePoint now) {
    fs::path parent = path.parent_path();
    return mentions_game(parent.empty() ? path.native() : parent.native()) &&
           written_within(path, CRASH_DAYS, now) && one_of(lower_extension(path), CRASH_REPORT_EXTENSIONS);
}

std::vector<std::string> list_loader_files(const fs::path& folder) {
    std::vector<std::string> out;
    for_each_entry(folder, [&](std::string_view name, const struct stat* st) {
        if (!st || !S_ISREG(st->st_mode)) return;
        std::string lower = ascii_lower(name);
        if (lower.ends_with(".dll") || lower.ends_with(".off") || lower.ends_with(".asi") ||
            lower.find(".dll.") != std::string::npos)
            out.push_back(utf8_sanitize(name) + " (" + std::to_string(st->st_size) + ")");
    });
    return out;
}

std::vector<std::string> list_dir_names(const fs::path& folder) {
    std::vector<std::string> out;
    for_each_entry(folder,
                   [&](std::string_view name, const struct stat*) { out.push_back(utf8_sanitize(name)); });
    return out;
}

std::vector<std::string> game_related_pieces(std::vector<std::string> pieces) {
    std::erase_if(pieces, [](const std::string& p) { return !mentions_game(p); });
    return pieces;
}

nlohmann::json read_log_sent(const fs::path& data_dir) {
    auto text = read_file(data_dir / LOG_SENT_NAME);
    if (!text) return nlohmann::json::object();
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
    return value;
}

Status write_log_sent(const fs::path& data_dir, const nlohmann::json& sent) {
    return write_file_atomic(data_dir / LOG_SENT_NAME,
                             sent.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

} // namespace vorna
