#include "vorna/steam.hpp"

#include "vorna/clock.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/platform_compat.hpp"
#include "vorna/text.hpp"
#include "vorna/vdf.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_set>

namespace vorna {

namespace {

// The registry's SteamPath and the five default folders of Linux (the native, Flatpak and Snap Steam) can
// all be separate installations.
constexpr size_t MAX_STEAM_ROOTS = 6;

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// "steamapps" of a root or library; older clients spelled it "SteamApps".
std::optional<fs::path> steamapps_of(const fs::path& folder) {
    auto p = find_child_icase(folder, "steamapps");
    if (p && is_dir(*p)) return p;
    return std::nullopt;
}

bool is_steam_id64(const std::string& s) {
    if (s.size() != 17 || s.rfind("7656119", 0) != 0) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::uint64_t parse_timestamp(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
    }
    return n;
}

} // namespace

std::string path_key(const fs::path& path) {
    // Pieces joined by NUL, which no piece holds: "/a//b/." and "/a/b" give the same key, "a/b"
    // (relative) another one.
    std::string key;
    for (const auto& piece : path) {
        const std::string& s = piece.native();
        if (s.empty() || s == ".") continue;
        key += s;
        key += '\0';
    }
    return key;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return path_key(a) == path_key(b);
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& path) {
    const std::string key = path_key(path);
    for (const auto& p : list) {
        if (path_key(p) == key) return true;
    }
    return false;
}

std::vector<fs::path> find_steam_roots() {
    std::vector<fs::path> candidates;
    if (auto p = steam_registry_steam_path()) candidates.push_back(*p);
    for (auto& p : steam_registry_install_paths())
        candidates.push_back(p);
    for (auto& p : default_steam_dirs())
        candidates.push_back(p);

    std::vector<fs::path> roots;
    for (const auto& c : candidates) {
        if (roots.size() >= MAX_STEAM_ROOTS) break;
        // A relative candidate would be taken from the launcher's working folder.
        if (!absolute_path_of(c.native()) || !steamapps_of(c)) continue;
        std::error_code ec;
        fs::path canon = fs::canonical(c, ec);
        fs::path kept = ec ? c : canon;
        if (!contains_path(roots, kept)) roots.push_back(kept);
    }
    return roots;
}

std::vector<std::string> library_folders_in_vdf(std::string_view text) {
    return vdf_values_of(parse_vdf(text), "path");
}

namespace {

// What one build of the library list looked at: every file it read and every folder whose entries
// decided what it found, with their stamps (see FailedSearch).
using Stamps = std::vector<std::pair<fs::path, FileStamp>>;

void stamp(Stamps* stamps, const fs::path& path) {
    if (stamps) stamps->emplace_back(path, file_stamp(path));
}

std::vector<fs::path> library_list(const std::vector<fs::path>& roots, Stamps* stamps) {
    std::vector<fs::path> list;
    std::unordered_set<std::string> listed; // path_key of each entry of `list`
    for (const auto& root : roots) {
        if (listed.insert(path_key(root)).second) list.push_back(root);
        auto apps = steamapps_of(root);
        stamp(stamps, apps ? *apps : root);
        if (!apps) continue;
        auto vdf_path = find_child_icase(*apps, "libraryfolders.vdf");
        if (!vdf_path) continue;
        stamp(stamps, *vdf_path);
        auto text = read_file(*vdf_path, VDF_MAX_BYTES);
        if (!text || !utf8_valid(*text)) continue;
        // Each folder named costs a look at the disk: a file naming thousands is taken up to the cap.
        std::unordered_set<std::string> seen;
        for (const auto& lib : library_folders_in_vdf(*text)) {
            // A relative library would be taken from the launcher's working folder.
            auto p = absolute_path_of(lib);
            if (!p) continue;
            std::string key = path_key(*p);
            if (listed.contains(key) || seen.contains(key)) continue;
            if (seen.size() == MAX_LIBRARIES_PER_FILE) break;
            seen.insert(key);
            auto lib_apps = steamapps_of(*p);
            stamp(stamps, lib_apps ? *lib_apps : *p);
            if (!lib_apps) continue;
            listed.insert(std::move(key));
            list.push_back(std::move(*p));
        }
    }
    return list;
}

} // namespace

std::vector<fs::path> steam_library_list(const std::vector<fs::path>& roots) {
    return library_list(roots, nullptr);
}

std::vector<fs::path> steam_library_list() {
    return steam_library_list(find_steam_roots());
}

bool holds_marker(const fs::path& dir, std::string_view marker) {
    if (!is_safe_relative_path(marker)) return false;
    fs::path p = resolve_icase(dir, marker);
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

namespace {

// The last search that found nothing, with what it depended on. Building a status asks for the
// game folder each time; while Steam's files and the folders looked into stay as they were, the
// answer stays "not found" without reading and comparing them all again.
struct FailedSearch {
    std::optional<fs::path> saved;
    std::string folder, marker;
    std::vector<fs::path> roots;
    Stamps stamps;
};

std::mutex failed_search_lock;
std::optional<FailedSearch> failed_search;
std::atomic<std::uint64_t> searches_run{0};
std::atomic<std::int64_t> settle_margin_ns{std::chrono::nanoseconds(GAME_DIR_SEARCH_SETTLE).count()};

bool unchanged(const Stamps& stamps) {
    for (const auto& [path, was] : stamps)
        if (file_stamp(path) != was) return false;
    return true;
}

// A file system keeps times in steps (a few ms, two seconds on FAT): a change made in the same step
// as a look leaves the same time behind. A search that saw anything changed that recently is not
// remembered.
bool settled(const Stamps& stamps, std::int64_t started_ns) {
    const std::int64_t recent = started_ns - settle_margin_ns.load();
    for (const auto& [path, stamp] : stamps)
        if (stamp.exists && std::max(stamp.mtime_ns, stamp.ctime_ns) >= recent) return false;
    return true;
}

// Stamps of the folders below the library's "steamapps" (stamped with the list) down to the marker's
// own folder: a folder made, renamed or filled anywhere along that way changes one of them.
void stamp_candidate(Stamps& stamps, const fs::path& apps, std::string_view folder, std::string_view marker) {
    const std::string way = "common/" + std::string(folder) + "/" + std::string(marker);
    for (size_t slash = way.find('/'); slash != std::string::npos; slash = way.find('/', slash + 1))
        stamp(&stamps, resolve_icase(apps, std::string_view(way).substr(0, slash)));
}

} // namespace

std::uint64_t game_dir_searches_run() {
    return searches_run.load();
}

void set_game_dir_search_settle(std::chrono::nanoseconds margin) {
    settle_margin_ns.store(margin.count());
}

GameDirSearch search_game_dir(const std::optional<fs::path>& saved, std::string_view folder,
                              std::string_view marker) {
    GameDirSearch out;
    // Catalogue values become paths: anything that could leave a library is refused.
    if (!is_safe_relative_path(folder) || !is_safe_relative_path(marker)) return out;
    // Only an absolute folder counts: a relative one would be taken from the working folder.
    if (saved && absolute_path_of(saved->native()) && holds_marker(*saved, marker)) {
        out.dir = saved;
        return out;
    }
    const auto roots = find_steam_roots();
    {
        std::lock_guard guard(failed_search_lock);
        if (failed_search && failed_search->saved == saved && failed_search->folder == folder &&
            failed_search->marker == marker && failed_search->roots == roots &&
            unchanged(failed_search->stamps))
            return out;
    }
    searches_run.fetch_add(1);
    const std::int64_t started_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
    FailedSearch memo{saved, std::string(folder), std::string(marker), roots, {}};
    for (const auto& lib : library_list(roots, &memo.stamps)) {
        auto apps = steamapps_of(lib);
        if (!apps) continue;
        fs::path candidate = resolve_icase(*apps, "common/" + std::string(folder));
        if (holds_marker(candidate, marker)) {
            out.dir = candidate;
            out.found_by_search = true;
            break;
        }
        stamp_candidate(memo.stamps, *apps, folder, marker);
    }
    std::lock_guard guard(failed_search_lock);
    if (!out.dir && settled(memo.stamps, started_ns))
        failed_search = std::move(memo);
    else
        failed_search.reset();
    return out;
}

Status check_picked_game_dir(const fs::path& picked, std::string_view marker) {
    if (!holds_marker(picked, marker)) return fail(std::string(marker) + " not found in this folder");
    return {};
}

std::vector<std::string> login_users_tokens(std::string_view text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size() && out.size() < LOGIN_USERS_MAX_TOKENS; ++i) {
        const char c = text[i];
        if (c == '{' || c == '}') {
            out.emplace_back(1, c);
        } else if (c == '"') {
            std::string token;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') {
                    if (++i == text.size()) break; // a backslash at the very end is dropped
                }
                token += text[i];
            }
            out.push_back(std::move(token));
        }
        // Anything else outside quotes is skipped.
    }
    return out;
}

std::vector<LoginUser> parse_login_users(std::string_view text) {
    const auto toks = login_users_tokens(text);
    std::vector<LoginUser> out;
    size_t i = 0;
    while (i < toks.size()) {
        if (!is_steam_id64(toks[i]) || i + 1 >= toks.size() || toks[i + 1] != "{") {
            ++i;
            continue;
        }
        LoginUser user;
        user.steam_id = toks[i];
        bool most_recent = false;
        std::uint64_t timestamp = 0;
        size_t j = i + 2;
        while (j < toks.size()) {
            if (toks[j] == "}") {
                ++j;
                break;
            }
            if (j + 1 >= toks.size()) {
                j = toks.size();
                break;
            }
            const std::string key = ascii_lower(toks[j]);
            const std::string& value = toks[j + 1];
            if (key == "personaname")
                user.persona_name = value;
            else if (key == "mostrecent")
                most_recent = value == "1";
            else if (key == "timestamp")
                timestamp = parse_timestamp(value);
            j += 2;
        }
        user.rank = most_recent ? std::numeric_limits<std::uint64_t>::max() : timestamp;
        out.push_back(std::move(user));
        i = j;
    }
    return out;
}

std::optional<SteamAccount> active_steam_user() {
    std::optional<std::uint64_t> active;
    if (auto a = steam_registry_active_user(); a && *a != 0) active = STEAM_ID64_BASE + *a;

    std::vector<LoginUser> users;
    for (const auto& root : find_steam_roots()) {
        auto cfg = find_child_icase(root, "config");
        if (!cfg) continue;
        auto file = find_child_icase(*cfg, "loginusers.vdf");
        if (!file) continue;
        auto text = read_file(*file, VDF_MAX_BYTES);
        if (!text || !utf8_valid(*text)) continue;
        auto found = parse_login_users(*text);
        users.insert(users.end(), found.begin(), found.end());
        if (!users.empty()) break;
    }

    if (active) {
        SteamAccount acc{std::to_string(*active), {}};
        for (const auto& u : users) {
            if (u.steam_id == acc.steam_id) {
                acc.persona_name = u.persona_name;
                break;
            }
        }
        return acc;
    }
    if (users.empty()) return std::nullopt;
    const LoginUser* best = &users.front();
    for (const auto& u : users) {
        if (u.rank >= best->rank) best = &u;
    }
    return SteamAccount{best->steam_id, best->persona_name};
}

Result<fs::path> game_documents_dir(const std::optional<fs::path>& game_dir) {
    // <library>/steamapps/common/<folder>: that library's prefix is the game's.
    if (const auto steamapps = game_dir ? steamapps_of_game(*game_dir) : std::nullopt)
        if (auto docs = steam_app_documents_dir(steamapps->parent_path(), GAME_STEAM_APP_ID)) return *docs;
    for (const auto& lib : steam_library_list()) {
        if (auto docs = steam_app_documents_dir(lib, GAME_STEAM_APP_ID)) return *docs;
    }
    if (auto docs = documents_dir()) return *docs;
    return fail("the documents folder was not found");
}

Result<fs::path> game_settings_dir() {
    return game_settings_dir_of(std::nullopt);
}

Result<fs::path> game_settings_dir_of(const std::optional<fs::path>& game_dir) {
    auto docs = game_documents_dir(game_dir);
    if (!docs) return fail(docs.error());
    return resolve_icase(*docs, "My Games/Dawn of War II - Retribution/Settings");
}

bool is_process_running(std::string_view exe_name) {
    auto procs = list_processes();
    if (!procs) return false;
    for (const auto& p : *procs) {
        if (process_has_name(p, exe_name)) return true;
    }
    return false;
}

bool is_game_running() {
    return is_process_running("DOW2.exe") || is_process_running("Vorna.exe");
}

Status game_running_guard(const std::atomic<bool>& game_running) {
    if (game_running.load()) return fail(std::string(GAME_RUNNING_TEXT));
    return {};
}

} // namespace vorna
