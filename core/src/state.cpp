/*
 * Keeps the record of installed files, with version and channel, as JSON in a state folder under
 * the game directory: one file for the game and one for each component. Loading runs read_file,
 * parse_state and a path filter, and any failure on the way yields an empty State instead of an
 * error. Updates load the whole record, change it in memory and replace the file, with no lock
 * held between the two steps. Size and mtime come from file_size_mtime, so recorded and fresh
 * values share one resolution and can be compared directly.
 */
#include "vorna/state.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "vorna/manifest.hpp"
#include "vorna/text.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

namespace vorna {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An add-on id reduced to ASCII letters, digits, '_' and '-', so it can name a file.
std::string state_name_part(std::string_view id) {
    std::string out;
    for (char c : id) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            // Other characters are dropped, not replaced: "my.addon" becomes "myaddon". Path
            // separators cannot survive, so the name stays inside the state folder.
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> as_text(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// The parser marks only non-negative integers as unsigned, so 5 passes while -5, 5.0 and "5" are
// refused.
std::optional<std::uint64_t> as_u64(const json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}

// Reads one file record in either of two forms: the array [path, size, mtime, sha] or an object
// with those keys in any order. All four values are required in both; unknown object keys are
// ignored.
std::optional<StateFile> read_entry(const json& v) {
    StateFile f;
    if (v.is_array()) {
        if (v.size() != 4) return std::nullopt;
        auto path = as_text(v[0]);
        auto size = as_u64(v[1]);
        auto mtime = as_u64(v[2]);
        auto sha = as_text(v[3]);
        if (!path || !size || !mtime || !sha) return std::nullopt;
        return StateFile{*path, *size, *mtime, *sha};
    }
    if (!v.is_object()) return std::nullopt;
    std::optional<std::string> path, sha;
    std::optional<std::uint64_t> size, mtime;
    for (const auto& [key, value] : v.items()) {
        if (key == "path") {
            // The condition tests whether the optional holds a value, not the value itself, so an
            // empty string or a size of 0 passes.
            if (!(path = as_text(value))) return std::nullopt;
        } else if (key == "size") {
            if (!(size = as_u64(value))) return std::nullopt;
        } else if (key == "mtime") {
            if (!(mtime = as_u64(value))) return std::nullopt;
        } else if (key == "sha") {
            if (!(sha = as_text(value))) return std::nullopt;
        }
    }
    if (!path || !size || !mtime || !sha) return std::nullopt;
    return StateFile{*path, *size, *mtime, *sha};
}

// All or nothing: one bad record rejects the whole list, so a damaged file is not mistaken for a
// shorter one.
std::optional<std::vector<StateFile>> read_entries(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<StateFile> out;
    out.reserve(v.size());
    for (const json& e : v) {
        auto f = read_entry(e);
        if (!f) return std::nullopt;
        out.push_back(std::move(*f));
    }
    return out;
}

} // namespace

StateLocation main_state_location(fs::path game_dir) {
    return StateLocation{std::move(game_dir), "state.json"};
}

StateLocation main_state_location_str(std::string_view game_dir) {
    return StateLocation{fs::path(std::string(game_dir)), "state.json"};
}

// list_component_states strips this same prefix and suffix, so the two must change together. What
// it returns is the reduced id, not the one passed in here.
StateLocation component_state_location(std::string_view game_dir, std::string_view component_id) {
    return StateLocation{fs::path(std::string(game_dir)),
                         "component-" + state_name_part(component_id) + ".json"};
}

fs::path state_file_path(const StateLocation& location) {
    return location.root / std::string(STATE_DIR_NAME) / location.file_name;
}

fs::path join_relative_path(const StateLocation& location, std::string_view relative) {
    return join_relative(location.root, relative);
}

// Accepts an object with the keys version, channel and files, or an array holding them in that
// order. Returns nullopt for text it rejects, which differs from a valid but empty document such
// as {}, which gives a default State.
std::optional<State> parse_state(std::string_view text) {
    // The JSON library would skip a byte-order mark; the state file never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (text.size() > STATE_MAX_BYTES) return std::nullopt;
    // A key given twice makes the file unreadable. Reading stops at the first value nested too
    // deep, before the parser has built it.
    struct TooDeep {};
    // One set of seen keys per object still open, innermost last. This way {"a":{"a":1}} is fine,
    // while {"a":1,"a":2} sets the repeated flag.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::array_start:
            // depth counts the containers around this one and is 0 for the outermost, so depth + 1
            // is the level being opened.
            if (depth + 1 >= STATE_MAX_DEPTH) throw TooDeep{};
            break;
        case json::parse_event_t::object_start:
            if (depth + 1 >= STATE_MAX_DEPTH) throw TooDeep{};
            open_objects.emplace_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                repeated = true;
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        default:
            break;
        }
        // Returning false would make the parser drop the value.
        return true;
    };
    json doc;
    try {
        // With exceptions off, a syntax error gives a discarded value. Exceptions thrown by the
        // callback still come through, which is how TooDeep reaches the handler.
        doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (doc.is_discarded() || repeated) return std::nullopt;

    State state;
    if (doc.is_object()) {
        // Unknown keys are skipped and absent ones keep their defaults, but a known key with the
        // wrong type rejects the document.
        for (const auto& [key, value] : doc.items()) {
            if (key == "version") {
                auto v = as_text(value);
                if (!v) return std::nullopt;
                state.version = std::move(*v);
            } else if (key == "channel") {
                auto v = as_text(value);
                if (!v) return std::nullopt;
                state.channel = std::move(*v);
            } else if (key == "files") {
                auto v = read_entries(value);
                if (!v) return std::nullopt;
                state.files = std::move(*v);
            }
        }
        return state;
    }
    if (doc.is_array()) {
        // Trailing parts may be left out: [] gives a default State and ["1.2"] sets only the
        // version. A fourth element is refused.
        if (doc.size() > 3) return std::nullopt;
        if (doc.size() > 0) {
            auto v = as_text(doc[0]);
            if (!v) return std::nullopt;
            state.version = std::move(*v);
        }
        if (doc.size() > 1) {
            auto v = as_text(doc[1]);
            if (!v) return std::nullopt;
            state.channel = std::move(*v);
        }
        if (doc.size() > 2) {
            auto v = read_entries(doc[2]);
            if (!v) return std::nullopt;
            state.files = std::move(*v);
        }
        return state;
    }
    return std::nullopt;
}

// An absent, oversized or malformed file looks the same to the caller as one that lists nothing.
State load_state_file(const StateLocation& location) {
    auto bytes = read_file(state_file_path(location), STATE_MAX_BYTES);
    if (!bytes) return State{};
    auto state = parse_state(*bytes);
    if (!state) return State{};
    // Paths from a state file are used to hash and delete files: one that could leave the game
    // folder (or name the folder itself) is dropped.
    std::erase_if(state->files, [](const StateFile& f) { return !is_safe_manifest_path(f.path); });
    return std::move(*state);
}

// Writes only the object form, in a fixed key order thanks to ordered_json. Bytes that are not
// valid UTF-8 are replaced with U+FFFD, because dump would otherwise throw; such a path does not
// read back as it was.
std::string serialize_state(const State& state) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const StateFile& f : state.files) {
        nlohmann::ordered_json entry;
        entry["path"] = f.path;
        entry["size"] = f.size;
        entry["mtime"] = f.mtime;
        entry["sha"] = f.sha;
        files.push_back(std::move(entry));
    }
    nlohmann::ordered_json doc;
    doc["version"] = state.version;
    doc["channel"] = state.channel;
    doc["files"] = std::move(files);
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, CoreError> write_state_file(const StateLocation& location, const State& state) {
    std::error_code ec;
    fs::create_directories(location.root / std::string(STATE_DIR_NAME), ec);
    if (ec) return std::unexpected(disk_error(ec));
    // Not flushed: the next sync measures every file it vouches for, so a state lost to a crash costs
    // a re-check, while a flush here would wait for the disk to take the whole update.
    if (auto written = replace_file(state_file_path(location), serialize_state(state)); !written) {
        return std::unexpected(disk_error(written.error()));
    }
    return {};
}

// Records the present size and mtime of one listed file, for a file whose content is known to
// match its record: sha is kept and nothing is hashed. Does nothing if the path is not listed or
// the file cannot be measured. A failed write is ignored and leaves the old values in place.
void refresh_state_entry(const StateLocation& location, std::string_view relative) {
    State state = load_state_file(location);
    auto it = std::find_if(state.files.begin(), state.files.end(),
                           [&](const StateFile& f) { return f.path == relative; });
    if (it == state.files.end()) return;
    auto measured = file_size_mtime(join_relative_path(location, relative));
    if (!measured) return;
    it->size = measured->first;
    it->mtime = measured->second;
    (void)write_state_file(location, state);
}

// Deletes the listed files, then the state file itself, even if some files could not be removed.
// Counts only files that were really deleted; folders are left behind.
std::uint64_t remove_installed_files(const StateLocation& location) {
    State state = load_state_file(location);
    std::uint64_t removed = 0;
    std::error_code ec;
    for (const StateFile& f : state.files) {
        if (!is_safe_manifest_path(f.path)) continue;
        const fs::path target = join_relative_path(location, f.path);
        // Missing files and folders are skipped. status follows symbolic links but remove does
        // not, so for a link to a regular file the link goes and its target stays.
        if (!fs::is_regular_file(fs::status(target, ec))) continue;
        if (fs::remove(target, ec) && !ec) ++removed;
    }
    fs::remove(state_file_path(location), ec);
    return removed;
}

// A missing state folder gives an empty list, and a read error midway ends the listing with the
// names found so far. The order is whatever the directory yields.
std::vector<std::string> list_component_states(const fs::path& game_dir) {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(game_dir / std::string(STATE_DIR_NAME), ec);
    if (ec) return ids;
    constexpr std::string_view PREFIX = "component-", SUFFIX = ".json";
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_sanitize(it->path().filename().native());
        // The size must exceed both affixes, so "component-.json", with an empty id, is left out.
        // "component-ab.json" has 17 characters, and 17 - 10 - 5 leaves the 2 of "ab".
        if (name.size() > PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) &&
            name.ends_with(SUFFIX)) {
            ids.push_back(name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size()));
        }
    }
    return ids;
}

// Returns the size in bytes and the mtime in nanoseconds since 1970. Times before 1970 are
// refused, as the unsigned result cannot hold them.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_size_mtime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    const auto sec = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    // The quotient is 18446744073; stopping one second below it leaves room to add the nanoseconds
    // without overflow.
    if (sec > UINT64_MAX / 1000000000ULL - 1) return std::nullopt;
    // Kept at 100-ns resolution, the finest the game's file systems record.
    const std::uint64_t mtime =
        sec * 1000000000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100 * 100;
    return std::pair{static_cast<std::uint64_t>(st.st_size), mtime};
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    return to_hex(data, size);
}


} // namespace vorna
