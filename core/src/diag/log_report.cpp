// The log report: the head, the file groups, the sections and the event-log section.
#include "vorna/diag/log_report.hpp"

#include "vorna/builtins.hpp"
#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/json_reader.hpp"
#include "vorna/platform.hpp"
#include "vorna/signature.hpp"
#include "vorna/socket.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna {

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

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

// Last written less than `days` whole days before `now`. A file dated ahead of the clock was written
// while the clock ran ahead: it counts as written now.
bool written_within(const struct stat& st, int days, TimePoint now) {
    // Compared, never subtracted: a date far back (or beyond what the clock holds) has no age that fits.
    return wall_time_of(st.st_mtim) > now - std::chrono::seconds(days * SECONDS_PER_DAY);
}

// The same for a path, links followed.
bool written_within(const fs::path& path, int days, TimePoint now) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && written_within(st, days, now);
}

// The extension of a file name in lower case, without its dot; a name that starts with its only dot
// (".log") has none.
std::string lower_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
    return ascii_lower(name.substr(dot + 1));
}

std::string lower_extension(const fs::path& path) {
    return lower_extension(std::string_view(path.filename().native()));
}

bool one_of(std::string_view value, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool mentions_game(std::string_view text) {
    std::string lower = ascii_lower(text);
    return lower.find("dow2") != std::string::npos || lower.find("vorna") != std::string::npos;
}

// The mod's starter writes dumps of its own; they never help with the game.
bool is_starter_dump_name(std::string_view file_name) {
    std::string name = ascii_lower(file_name);
    return name.starts_with("vorna.exe") || name.starts_with("vorna_test.exe");
}

bool is_starter_dump_name(const fs::path& path) {
    return is_starter_dump_name(std::string_view(path.filename().native()));
}

// Crash dumps and crash reports by their paths, whatever their dates.
bool crash_dump_named(const fs::path& path) {
    return mentions_game(path.native()) && !is_starter_dump_name(path);
}
bool crash_report_named(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return mentions_game(parent.empty() ? path.native() : parent.native()) &&
           one_of(lower_extension(path), CRASH_REPORT_EXTENSIONS);
}

// `folder / name` as path text, as fs::path would join them; plain text, as most of the report's
// paths are only ever opened, named and compared.
std::string child_path(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// A folder read once: its entries, and a handle that stays open while anything listed in it is
// still to be read, so that metadata and files are reached from it rather than through their whole
// path again. `root_size`: how much of `path` is the folder of the computer's own that it was found
// from (the only part of the path whose links were followed).
struct Folder {
    std::string path;
    std::size_t root_size = 0;
    std::shared_ptr<const UniqueFd> handle;
    std::vector<FolderEntry> entries;
    bool listed = false;
    int fd() const { return handle->get(); }
};

Folder make_folder(UniqueFd fd, bool listable, std::string path, std::size_t root_size, bool list) {
    Folder folder{std::move(path), root_size, nullptr, {}, false};
    if (list && listable) {
        folder.entries = read_folder_entries(fd.get());
        folder.listed = true;
    }
    folder.handle = std::make_shared<const UniqueFd>(std::move(fd));
    return folder;
}

// A folder of the computer's own (the game folder, the data folder, the documents folder ...) by its
// path, links in it followed; read now when `list` says so.
std::optional<Folder> open_root(const fs::path& path, bool list) {
    bool listable = false;
    UniqueFd fd = open_folder_at(AT_FDCWD, path.c_str(), true, listable);
    if (!fd) return std::nullopt;
    return make_folder(std::move(fd), listable, path.native(), path.native().size(), list);
}

// The folder `name` of `parent`, opened from the parent's handle. A link in its place is never
// followed: `link` tells whether that is why there is none.
std::optional<Folder> open_child(const Folder& parent, const std::string& name, bool list, bool& link) {
    bool listable = false;
    UniqueFd fd = open_folder_at(parent.fd(), name.c_str(), false, listable);
    link = false;
    if (!fd) {
        const int err = errno;
        struct stat st {};
        link = ::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        errno = err;
        return std::nullopt;
    }
    return make_folder(std::move(fd), listable, child_path(parent.path, name), parent.root_size, list);
}

// The entry that resolve_icase would take for `name`: the exact name, else the first that differs
// only in the case of ASCII letters.
const FolderEntry* child_icase(const Folder& folder, std::string_view name) {
    const FolderEntry* similar = nullptr;
    for (const auto& e : folder.entries) {
        if (e.name == name) return &e;
        if (!similar && iequals_ascii(e.name, name)) similar = &e;
    }
    return similar;
}

// The folder that resolve_icase(folder, relative) names, read, reached one piece at a time without
// following a link (`link`: the last piece tried is one). The exact name is tried first: it is the one
// that exists nearly always, and opening it is the only look that it costs; only when it is missing is
// the parent listed to find the name in another case.
std::optional<Folder> open_below(std::optional<Folder> folder, std::string_view relative, bool& link) {
    link = false;
    while (folder && !relative.empty()) {
        const std::size_t cut = relative.find('/');
        const std::string name(relative.substr(0, cut));
        relative = cut == std::string_view::npos ? std::string_view() : relative.substr(cut + 1);
        const bool last = relative.empty();
        std::optional<Folder> next = open_child(*folder, name, last, link);
        if (!next && !link && errno == ENOENT) {
            if (!folder->listed)
                *folder =
                    make_folder(UniqueFd(::dup(folder->fd())), true, folder->path, folder->root_size, true);
            const FolderEntry* similar = child_icase(*folder, name);
            if (similar && similar->name != name) next = open_child(*folder, similar->name, last, link);
        }
        folder = std::move(next);
    }
    return folder;
}

std::optional<Folder> open_below(std::optional<Folder> folder, std::string_view relative) {
    bool link = false;
    return open_below(std::move(folder), relative, link);
}

// The game folder and the two folders of it that the report lists, each read once.
struct GameFolders {
    std::optional<Folder> game;
    std::optional<Folder> addons;  // "Vorna_DLLs"
    std::optional<Folder> patches; // "tarsel-patches"
    bool addons_link = false;      // a link in their place: named, never walked
    bool patches_link = false;
};

GameFolders read_game_folders(const std::optional<fs::path>& game_dir) {
    GameFolders folders;
    if (!game_dir) return folders;
    folders.game = open_root(*game_dir, true);
    auto child = [&](std::string_view name, bool& link) -> std::optional<Folder> {
        if (!folders.game) return std::nullopt;
        // A folder that cannot be listed may still be entered by a name known in advance.
        if (!folders.game->listed) return open_below(folders.game, name, link);
        const FolderEntry* entry = child_icase(*folders.game, name);
        if (!entry) return std::nullopt;
        return open_child(*folders.game, entry->name, true, link);
    };
    folders.addons = child("Vorna_DLLs", folders.addons_link);
    folders.patches = child("tarsel-patches", folders.patches_link);
    return folders;
}

// A file of the report: its path text, where the file name starts in it, its metadata as the listing
// read it (a link's target's: a link is named, never read), the handle of the folder it was listed in,
// and how much of the path is the folder of the computer's own it was found from.
struct ReportFile {
    std::string path;
    std::size_t name_at = 0;
    struct stat info {};
    std::shared_ptr<const UniqueFd> folder;
    std::size_t root_size = 0;
    bool link = false;

    ReportFile(const Folder& listed_in, const std::string& name, const struct stat& metadata, bool is_link)
        : path(child_path(listed_in.path, name)), name_at(path.size() - name.size()), info(metadata),
          folder(listed_in.handle), root_size(listed_in.root_size), link(is_link) {}
    std::string_view name() const { return std::string_view(path).substr(name_at); }
    // The name of the folder it lies in.
    std::string_view folder_name() const {
        std::string_view dir = std::string_view(path).substr(0, name_at);
        while (!dir.empty() && dir.back() == '/')
            dir.remove_suffix(1);
        return dir.substr(dir.rfind('/') + 1);
    }
    LogFile log_file() const { return {path, path.substr(0, root_size)}; }
};

// The report's file for a listed entry with its own metadata (links not followed): a link takes its
// target's metadata, and nothing when it leads nowhere.
std::optional<ReportFile> report_file(const Folder& in, const std::string& name, const struct stat& own) {
    if (!S_ISLNK(own.st_mode)) return ReportFile(in, name, own, false);
    struct stat target {};
    if (::fstatat(in.fd(), name.c_str(), &target, 0) != 0) return std::nullopt;
    return ReportFile(in, name, target, true);
}

// A listed entry with what the filter read.
struct Found {
    std::int64_t time = 0;
    ReportFile file;
};

// How the report's files are picked: the moment that dates them, and where the files left out for
// their date are named (none: not named).
struct Picking {
    TimePoint now;
    std::vector<LogLeftOut>* left_out = nullptr;

    void leave_out(const ReportFile& file, std::string why) const {
        // Only files: what is no regular file would be skipped anyway.
        if (left_out && S_ISREG(file.info.st_mode))
            left_out->push_back({log_text(file.path), std::move(why)});
    }
    void too_old(const ReportFile& file, int days) const {
        leave_out(file, "older than " + std::to_string(days) + " days");
    }
    // A time as the listing gives it, a date ahead of the clock counted as now.
    std::int64_t time_of(const struct stat& st) const {
        return std::min(windows_ticks_of(st.st_mtim), windows_ticks_of(now));
    }
    // A listed entry of a group whose files are written in the last `days`: found, or named as too old.
    void take(const Folder& in, const std::string& name, const struct stat& own, int days,
              std::vector<Found>& found) const;
};

// Keeps the newest `max` entries, newest first, equal times in listing order.
void take_newest(std::vector<Found> found, std::size_t max, std::vector<ReportFile>& list,
                 const Picking& picking) {
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.time > b.time; });
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i < max)
            list.push_back(std::move(found[i].file));
        else
            picking.leave_out(found[i].file, "older than the " + std::to_string(max) + " newest");
    }
}

void Picking::take(const Folder& in, const std::string& name, const struct stat& own, int days,
                   std::vector<Found>& found) const {
    auto file = report_file(in, name, own);
    if (!file) return;
    if (written_within(file->info, days, now))
        found.push_back({time_of(own), std::move(*file)});
    else
        too_old(*file, days);
}

// Walks `folder` to `depth` (a link is never entered) and calls `visit(folder, name, metadata)` for
// every entry that is not a folder and whose name `wanted` takes, with the entry's own metadata
// (links not followed). The metadata of entries nobody wants is never read.
template <typename Wanted, typename Visit>
void walk_folder(const Folder& folder, int depth, const Wanted& wanted, const Visit& visit) {
    for (const auto& e : folder.entries) {
        struct stat own {};
        bool have = false;
        bool is_dir = e.kind == FolderEntry::Kind::folder;
        if (e.kind == FolderEntry::Kind::unknown) { // file systems that do not say
            if (::fstatat(folder.fd(), e.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have = true;
            is_dir = S_ISDIR(own.st_mode);
        }
        if (is_dir) {
            if (depth <= 0) continue;
            bool link = false;
            if (auto sub = open_child(folder, e.name, true, link))
                walk_folder(*sub, depth - 1, wanted, visit);
            continue;
        }
        if (!wanted(e.name)) continue;
        if (!have && ::fstatat(folder.fd(), e.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
        visit(folder, e.name, own);
    }
}

template <typename Wanted, typename Visit>
void walk_files(const fs::path& path, int depth, const Wanted& wanted, const Visit& visit) {
    if (auto folder = open_root(path, true)) walk_folder(*folder, depth, wanted, visit);
}

// list_recent_files, keeping what the filter read: a regular file's own metadata is its target's,
// so it is read once.
void find_recent(const std::optional<Folder>& folder, int depth, std::span<const std::string_view> extensions,
                 int days, std::size_t max, const Picking& picking, std::vector<ReportFile>& list) {
    if (!folder) return;
    std::vector<Found> found;
    found.reserve(folder->entries.size());
    walk_folder(
        *folder, depth, [&](std::string_view name) { return one_of(lower_extension(name), extensions); },
        [&](const Folder& in, const std::string& name, const struct stat& own) {
            picking.take(in, name, own, days, found);
        });
    take_newest(std::move(found), max, list, picking);
}

// A group that a path test picks (crash dumps and reports), of the files written in the last `days`.
void find_filtered(const std::optional<Folder>& folder, int depth, bool (*named)(const fs::path&), int days,
                   const Picking& picking, std::size_t max, std::vector<ReportFile>& list) {
    if (!folder) return;
    std::vector<Found> found;
    walk_folder(
        *folder, depth, [](std::string_view) { return true; },
        [&](const Folder& in, const std::string& name, const struct stat& own) {
            if (!named(fs::path(child_path(in.path, name)))) return;
            picking.take(in, name, own, days, found);
        });
    take_newest(std::move(found), max, list, picking);
}

// "name (size)" for the loader libraries of a folder.
std::vector<std::string> loader_files(const Folder& folder) {
    std::vector<std::string> out;
    auto loader_name = [](std::string_view name) {
        std::string lower = ascii_lower(name);
        return lower.ends_with(".dll") || lower.ends_with(".off") || lower.ends_with(".asi") ||
               lower.find(".dll.") != std::string::npos;
    };
    walk_folder(folder, 0, loader_name, [&](const Folder&, const std::string& name, const struct stat& own) {
        if (S_ISREG(own.st_mode)) out.push_back(log_text(name) + " (" + std::to_string(own.st_size) + ")");
    });
    return out;
}

std::vector<std::string> entry_names(const Folder& folder) {
    std::vector<std::string> out;
    out.reserve(folder.entries.size());
    for (const auto& e : folder.entries)
        out.push_back(log_text(e.name));
    return out;
}

// ---- reading only what a section keeps ------------------------------------------------------

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Only regular files, never through a link: a pipe or a device in a log's place would never end,
// and what a link points to is not the report's. The size is the listing's (a file replaced meanwhile
// by a link cannot be opened, by anything else fails its first read).
std::optional<OpenedFile> open_regular(const ReportFile& file) {
    if (file.link || !S_ISREG(file.info.st_mode)) return std::nullopt;
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    UniqueFd fd(::openat(file.folder->get(), file.path.c_str() + file.name_at, flags));
    if (!fd) return std::nullopt;
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(file.info.st_size)};
}

// Reads up to `length` bytes from `offset` to position `at` of `out`, which then ends with them: fewer
// when the file ends sooner (it shrank meanwhile). The room is not cleared first, the kernel fills it.
// False when the file cannot be read.
bool read_into(int fd, std::uint64_t offset, std::uint64_t length, std::string& out, std::size_t at) {
    bool ok = true;
    out.resize_and_overwrite(at + length, [&](char* data, std::size_t) {
        std::uint64_t got = 0;
        while (got < length) {
            ssize_t n = ::pread(fd, data + at + got, length - got, static_cast<off_t>(offset + got));
            if (n > 0) {
                got += static_cast<std::uint64_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                ok = false;
                break;
            }
        }
        return at + got;
    });
    return ok;
}

// The text's last LOG_TEXT_TAIL bytes, starting at a character boundary.
std::string_view tail_of(std::string_view text) {
    if (text.size() <= LOG_TEXT_TAIL) return text;
    std::size_t cut = text.size() - LOG_TEXT_TAIL;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    return text.substr(cut);
}

// Where a text section's reading starts. Only the tail is read, with a margin: a UTF-16 unit or a
// UTF-8 byte always makes at least one byte of text, so LOG_TEXT_TAIL of them and a margin give the
// same tail as the whole file (or everything from `start`), once the few bytes that a decoder
// started in the middle of a character reads differently are passed over (see utf8_text_in_place).
std::uint64_t window_start(std::uint64_t size, std::uint64_t start, bool utf16) {
    std::uint64_t wanted = LOG_TEXT_TAIL + TAIL_MARGIN;
    if (utf16) {
        std::uint64_t units = (size - 2) / 2;
        return 2 + (units > wanted ? units - wanted : 0) * 2;
    }
    return size - start > wanted ? size - wanted : start;
}

// Turns the UTF-8 bytes at the end of `out`, from `begin` on (read from `from` of a file whose text
// proper begins at `start`), into the section's text where they stand: each invalid byte replaced,
// only the last LOG_TEXT_TAIL bytes kept. Answers where the text stands in `out`; valid text is neither
// copied nor moved.
std::pair<std::size_t, std::size_t> utf8_text_in_place(std::string& out, std::size_t begin,
                                                       std::uint64_t from, std::uint64_t start,
                                                       std::string& scratch) {
    // A window that begins inside a character starts with up to three continuation bytes: they
    // belong to a character that the tail cuts off anyway.
    for (int i = 0; i < 3 && from > start && begin < out.size() &&
                    (static_cast<unsigned char>(out[begin]) & 0xC0) == 0x80;
         ++i)
        ++begin;
    std::string_view bytes(out.data() + begin, out.size() - begin);
    std::size_t valid = utf8_valid_prefix(bytes);
    if (valid < bytes.size()) {
        scratch = utf8_sanitize(bytes.substr(valid));
        out.resize(begin + valid);
        out += scratch;
    }
    std::string_view text = tail_of(std::string_view(out).substr(begin));
    std::size_t at = static_cast<std::size_t>(text.data() - out.data());
    return {at, at + text.size()};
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

// "=== {path} ({size} bytes{inside}) {after}\n": the line that opens a section or names a file.
std::string heading_line(const std::string& key, std::uint64_t size, std::string_view inside,
                         std::string_view after) {
    std::string line;
    line.reserve(key.size() + inside.size() + after.size() + 40);
    line += "=== ";
    line += key;
    line += " (";
    line += std::to_string(size);
    line += " bytes";
    line += inside;
    line += ") ";
    line += after;
    line += '\n';
    return line;
}

// Adds the sections of the report's files, in order, to the bundle's text. A text file's bytes are
// read straight into the report, where its heading will end; they are moved only when the section's
// text begins elsewhere (a tail cut inside a character, a heading longer than foreseen, invalid bytes
// or UTF-16 text).
struct Collector {
    const nlohmann::json& old_sent;
    LogBundle& bundle;
    std::uint64_t total = 0; // bytes of section text so far
    std::string buffer;      // what is read of a file outside the report, reused from file to file
    std::string decoded;

    void add_file(const ReportFile& file);
    void add_dump(const ReportFile& report_file, const std::string& key, const OpenedFile& file);
    void add_text(const ReportFile& report_file, std::string key, const OpenedFile& file);
    void close_section(std::size_t mark, const std::string& heading, std::size_t begin, std::size_t end);
};

void Collector::add_file(const ReportFile& report_file) {
    if (report_file.link) {
        if (S_ISREG(report_file.info.st_mode))
            bundle.text +=
                heading_line(log_text(report_file.path), static_cast<std::uint64_t>(report_file.info.st_size),
                             "", "— link, not read ===");
        return;
    }
    auto file = open_regular(report_file);
    if (!file) return;
    std::string key = log_text(report_file.path);
    if (total > LOG_REPORT_FULL) {
        bundle.text += heading_line(key, file->size, "", "— skipped, upload is full ===");
        bundle.left_out.push_back({std::move(key), "upload full"});
        return;
    }
    std::string ext = lower_extension(report_file.name());
    if (ext == "dmp" || ext == "mdmp")
        add_dump(report_file, key, *file);
    else
        add_text(report_file, std::move(key), *file);
}

void Collector::add_dump(const ReportFile& report_file, const std::string& key, const OpenedFile& file) {
    if (is_starter_dump_name(report_file.name())) return;
    // Sent before with this size: nothing is recorded, so the next accepted report forgets it.
    if (dump_already_sent(old_sent, key, file.size)) return;
    bool included = file.size <= LOG_DUMP_LIMIT;
    if (included && !read_into(file.fd.get(), 0, file.size, buffer, 0)) return;
    bundle.sent[key] = nlohmann::json::array({file.size, "dump"});
    bundle.dump_files.push_back({report_file.log_file(), included});
    if (!included) {
        bundle.text += heading_line(key, file.size, "", "— dump too big, skipped ===");
        bundle.left_out.push_back({key, "too big"});
        return;
    }
    bundle.text += heading_line(key, file.size, ", base64", "===");
    bundle.text += base64_encode(buffer);
    bundle.text += "\n\n";
    total += file.size * 4 / 3;
    ++bundle.file_count;
}

// Ends the report with the section whose heading goes at `mark` and whose text stands at
// [begin, end) of the report.
void Collector::close_section(std::size_t mark, const std::string& heading, std::size_t begin,
                              std::size_t end) {
    std::string& out = bundle.text;
    std::size_t at = mark + heading.size();
    std::size_t length = end - begin;
    if (out.size() < at + length) out.resize(at + length);
    if (begin != at) std::memmove(out.data() + at, out.data() + begin, length);
    std::memcpy(out.data() + mark, heading.data(), heading.size());
    out.resize(at + length);
    out += "\n\n";
    total += length;
    ++bundle.file_count;
}

void Collector::add_text(const ReportFile& report_file, std::string key, const OpenedFile& file) {
    std::string& out = bundle.text;
    const std::size_t mark = out.size();
    const int fd = file.fd.get();
    // Where bytes are read to: after the heading, less what the tail will cut off the front.
    auto read_position = [&](std::size_t heading_size, std::uint64_t length) {
        std::uint64_t cut = length > LOG_TEXT_TAIL ? length - LOG_TEXT_TAIL : 0;
        return mark + heading_size - static_cast<std::size_t>(std::min<std::uint64_t>(cut, heading_size));
    };
    std::string heading = heading_line(key, file.size, "", "===");

    // A small file is read once, whole; of a large one the first bytes, then the window.
    bool small = file.size <= LOG_TEXT_TAIL + TAIL_MARGIN;
    std::size_t whole_at = read_position(heading.size(), file.size);
    std::string_view first;
    if (small) {
        if (!read_into(fd, 0, file.size, out, whole_at)) {
            out.resize(mark);
            return;
        }
        first = std::string_view(out).substr(whole_at, LOG_HEAD_BYTES);
    } else {
        if (!read_into(fd, 0, LOG_HEAD_BYTES, buffer, 0)) return;
        first = buffer;
    }
    std::string head = hex_lower(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
    std::string ext = lower_extension(report_file.name());
    bool utf16 = first.size() >= 2 && static_cast<unsigned char>(first[0]) == 0xFF &&
                 static_cast<unsigned char>(first[1]) == 0xFE;
    bool incremental = !utf16 && (ext == "log" || (ext == "txt" && file.size > LOG_INCREMENTAL_TXT));
    std::uint64_t start = incremental ? incremental_start(old_sent, key, file.size, head) : 0;
    if (incremental && start != 0)
        heading = heading_line(key, file.size, ", +" + std::to_string(file.size - start) + " new", "===");

    std::uint64_t from = window_start(file.size, start, utf16);
    std::pair<std::size_t, std::size_t> text;
    if (utf16) {
        std::string_view window;
        if (small) {
            window = std::string_view(out).substr(std::min<std::size_t>(whole_at + from, out.size()));
        } else {
            if (!read_into(fd, from, file.size - from, buffer, 0)) return;
            window = buffer;
        }
        decoded = utf16le_to_utf8_lossy(window);
        out.resize(mark + heading.size());
        out += tail_of(decoded);
        text = {mark + heading.size(), out.size()};
    } else if (small) {
        text =
            utf8_text_in_place(out, std::min<std::size_t>(whole_at + from, out.size()), from, start, decoded);
    } else {
        std::size_t at = read_position(heading.size(), file.size - from);
        if (!read_into(fd, from, file.size - from, out, at)) {
            out.resize(mark);
            return;
        }
        text = utf8_text_in_place(out, at, from, start, decoded);
    }

    nlohmann::json record = nlohmann::json::array();
    record.push_back(file.size);
    record.push_back(std::move(head));
    bundle.sent[std::move(key)] = std::move(record);
    if (ext == "log" && iequals_ascii(report_file.folder_name(), "Vorna_DLLs"))
        bundle.addon_logs.push_back(report_file.log_file());
    // Nothing new since the last report: no section.
    if (incremental && start != 0 && text.first == text.second) {
        out.resize(mark);
        return;
    }
    close_section(mark, heading, text.first, text.second);
}

// "30 s", or "300 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// Adds the game crashes of the last seven days from the event log; nothing when the tool cannot be
// run (it exists only on Windows), one line that is no section when it did not finish in time.
void add_event_log(LogBundle& bundle, std::chrono::milliseconds limit) {
    auto output =
        run_program_output("wevtutil",
                           {"qe", "Application", "/c:60", "/rd:true", "/f:text",
                            "/q:*[System[(EventID=1000 or EventID=1001 or EventID=1002 or EventID=1026) and "
                            "TimeCreated[timediff(@SystemTime) <= 604800000]]]"},
                           limit, LOG_EVENT_TOOL_MAX_OUTPUT);
    if (!output) {
        if (output.error().timed_out)
            bundle.text +=
                "=== Windows event log: game crashes, last 7 days — not read, the tool did not finish "
                "within " +
                limit_text(limit) + " ===\n";
        return;
    }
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
    bundle.text += section;
    ++bundle.file_count;
}

std::string report_head(const LogJob& job, const GameFolders& folders) {
    std::string patches = "-";
    std::string loaders = "-";
    if (folders.patches) {
        auto names = entry_names(*folders.patches);
        std::sort(names.begin(), names.end());
        if (!names.empty()) patches = join_texts(names, " ");
    }
    if (folders.addons) {
        auto libs = loader_files(*folders.addons);
        std::stable_sort(libs.begin(), libs.end(), [](const std::string& a, const std::string& b) {
            return ascii_lower(a) < ascii_lower(b);
        });
        if (!libs.empty()) loaders = join_texts(libs, ", ");
    }
    if (folders.patches_link) patches = "link";
    if (folders.addons_link) loaders = "link";
    std::vector<std::string> addon_lines;
    addon_lines.reserve(job.addon_lines.size());
    for (const auto& line : job.addon_lines)
        addon_lines.push_back(log_text(line));
    return "Vorna Launcher " + builtins().version + " · windows · Vorna " + log_text(job.version) + " (" +
           log_text(job.channel) + ")\nadd-ons:\n  " + join_texts(addon_lines, "\n  ") +
           "\ngame: " + (job.game_dir ? log_text(job.game_dir->native()) : std::string()) +
           "\ntarsel-patches: " + patches + "\nVorna_DLLs: " + loaders + "\n\n";
}

// The report's files in group order.
std::vector<ReportFile> report_files(const LogPlaces& places, const GameFolders& game,
                                     const Picking& picking) {
    std::vector<ReportFile> files;
    find_recent(game.addons, 0, ADDON_EXTENSIONS, 30, 40, picking, files);
    find_recent(game.game, 0, GAME_EXTENSIONS, 7, 20, picking, files);
    if (!places.data_dir.empty())
        find_recent(open_root(places.data_dir, true), 0, LAUNCHER_EXTENSIONS, 30, 4, picking, files);
    if (places.documents)
        find_recent(open_below(open_root(*places.documents, false), "My Games/Dawn of War II - Retribution"),
                    3, DOCUMENTS_EXTENSIONS, 3, 40, picking, files);
    std::vector<std::optional<Folder>> wer_roots;
    if (places.local_app_data) {
        auto local = open_root(*places.local_app_data, false);
        find_filtered(open_below(local, "CrashDumps"), 0, crash_dump_named, CRASH_DAYS, picking, 2, files);
        wer_roots.push_back(open_below(local, "Microsoft/Windows/WER"));
    }
    if (places.program_data)
        wer_roots.push_back(open_below(open_root(*places.program_data, false), "Microsoft/Windows/WER"));
    for (const auto& root : wer_roots) {
        for (const auto& folder : {root, open_below(root, "ReportArchive"), open_below(root, "ReportQueue")})
            find_filtered(folder, 1, crash_report_named, CRASH_DAYS, picking, 12, files);
    }
    return files;
}

// About how long the sections of these files will be, so that the report is allocated once rather
// than copied as it grows. Bounded by the report's own limits.
std::uint64_t report_size_estimate(const std::vector<ReportFile>& files) {
    constexpr std::uint64_t HEADING = 64;
    std::uint64_t total = 0;
    for (const auto& file : files) {
        if (file.link) continue; // named only
        auto size = static_cast<std::uint64_t>(file.info.st_size);
        std::string ext = lower_extension(file.name());
        bool dump = ext == "dmp" || ext == "mdmp";
        total += file.path.size() + HEADING +
                 (dump ? (size <= LOG_DUMP_LIMIT ? size / 3 * 4 + 4 : 0) : std::min(size, LOG_TEXT_TAIL));
        if (total > LOG_REPORT_FULL) return LOG_REPORT_FULL + LOG_DUMP_LIMIT / 3 * 4 + LOG_TEXT_TAIL;
    }
    return total;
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
    TimePoint now = places.now ? places.now() : wall_now();
    nlohmann::json old_sent =
        places.data_dir.empty() ? nlohmann::json::object() : read_log_sent(places.data_dir);
    LogBundle bundle;
    std::vector<ReportFile> files;
    {
        GameFolders game = read_game_folders(job.game_dir);
        bundle.text = report_head(job, game);
        files = report_files(places, game, Picking{now, &bundle.left_out});
    }
    bundle.text.reserve(bundle.text.size() + report_size_estimate(files));
    Collector collector{old_sent, bundle};
    for (const auto& file : files)
        collector.add_file(file);
    add_event_log(bundle, places.event_log_limit);
    return bundle;
}

void list_files_recursive(const fs::path& folder, int depth, std::vector<ListedFile>& list) {
    walk_files(
        folder, depth, [](std::string_view) { return true; },
        [&](const Folder& in, const std::string& name, const struct stat& own) {
            list.push_back({windows_ticks_of(own.st_mtim), child_path(in.path, name)});
        });
}

void list_recent_files(const fs::path& folder, int depth, std::span<const std::string_view> extensions,
                       int days, std::size_t max, std::vector<fs::path>& list, TimePoint now) {
    std::vector<ReportFile> found;
    find_recent(open_root(folder, true), depth, extensions, days, max, Picking{now}, found);
    for (auto& f : found)
        list.push_back(std::move(f.path));
}

bool recent_file_filter(const fs::path& path, std::span<const std::string_view> extensions, int days,
                        TimePoint now) {
    return one_of(lower_extension(path), extensions) && written_within(path, days, now);
}

bool crash_dump_filter(const fs::path& path, TimePoint now) {
    return crash_dump_named(path) && written_within(path, CRASH_DAYS, now);
}

bool crash_report_filter(const fs::path& path, TimePoint now) {
    return crash_report_named(path) && written_within(path, CRASH_DAYS, now);
}

std::vector<std::string> list_loader_files(const fs::path& folder) {
    auto listed = open_root(folder, true);
    return listed ? loader_files(*listed) : std::vector<std::string>{};
}

std::vector<std::string> list_dir_names(const fs::path& folder) {
    auto listed = open_root(folder, true);
    return listed ? entry_names(*listed) : std::vector<std::string>{};
}

std::vector<std::string> game_related_pieces(std::vector<std::string> pieces) {
    std::erase_if(pieces, [](const std::string& p) { return !mentions_game(p); });
    return pieces;
}

nlohmann::json read_log_sent(const fs::path& data_dir) {
    nlohmann::json sent = nlohmann::json::object();
    auto text = read_file(data_dir / LOG_SENT_NAME, LOG_SENT_MAX_BYTES);
    if (!text) return sent;
    // Each file's entry alone: one that is JSON but cannot be held (a number past a double's range, a
    // lone surrogate escape) counts as not sent, as an entry of another shape does, and the others
    // still count.
    JsonReader in(*text);
    in.check_shape_only();
    std::vector<std::pair<std::string, std::string_view>> entries;
    const bool shaped = in.read_map([&](std::string&& key) {
        std::string_view raw;
        if (!in.read_raw(raw)) return false;
        entries.emplace_back(std::move(key), raw);
        return true;
    });
    if (!shaped || !in.finish()) return sent;
    for (auto& [key, raw] : entries) {
        JsonReader entry(raw);
        nlohmann::json value;
        if (entry.read_value(value)) sent[std::move(key)] = std::move(value); // a later entry wins
    }
    return sent;
}

Status write_log_sent(const fs::path& data_dir, const nlohmann::json& sent) {
    return write_file_atomic(data_dir / LOG_SENT_NAME,
                             sent.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

namespace {

// The place of `file`, reached again as the collection reached it: its root by the root's path, then
// each folder below from its parent's handle without following a link.
std::optional<DoorPlace> reported_file_place(const LogFile& file) {
    const std::string& root = file.root.native();
    std::string_view rest = file.path.native();
    if (root.empty() || !rest.starts_with(root)) return std::nullopt;
    rest.remove_prefix(root.size());
    if (!root.ends_with('/') && !rest.starts_with('/')) return std::nullopt;
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    // The collection never makes "." or "..": a path holding them is not one of its files.
    GameDoor door(file.root);
    auto place = door.place(rest, NameMatch::exact);
    if (!place) return std::nullopt;
    return std::move(*place);
}

} // namespace

bool empty_reported_file(const LogFile& file) {
    const auto place = reported_file_place(file);
    return place && empty_regular_at(place->dir(), place->name);
}

bool delete_reported_file(const LogFile& file) {
    const auto place = reported_file_place(file);
    return place && delete_regular_at(place->dir(), place->name);
}

} // namespace vorna
