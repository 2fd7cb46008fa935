#include "vorna/settings.hpp"

#include "vorna/file_group.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/json_reader.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vorna {

namespace {

constexpr std::array<std::string_view, 26> SETTINGS_KEYS{
    "game_dir",     "channel",     "lang",         "extra_mirror", "cache_mb", "dismissed", "components",
    "comp_options", "comp_values", "prev_channel", "last_mirror",  "net_data", "net_api",   "usage_stats",
    "mute_mention", "close_quits", "ping_secret",  "ping_day",     "fb_uid",   "fb_name",   "lan_share",
    "hotkeys",      "c_token",     "c_steam",      "c_name",       "c_avatar"};

constexpr std::array<std::string_view, 3> PROBE_KEYS{"base", "ms", "err"};

bool read_optional_string(JsonReader& in, std::optional<std::string>& out,
                          std::string_view expected = "a string") {
    bool present;
    if (!in.read_null(present)) return false;
    if (!present) {
        out.reset();
        return true;
    }
    std::string s;
    if (!in.read_string(s, expected)) return false;
    out = std::move(s);
    return true;
}

bool read_optional_bool(JsonReader& in, std::optional<bool>& out) {
    bool present;
    if (!in.read_null(present)) return false;
    if (!present) {
        out.reset();
        return true;
    }
    bool b;
    if (!in.read_bool(b)) return false;
    out = b;
    return true;
}

bool read_optional_u64(JsonReader& in, std::optional<std::uint64_t>& out) {
    bool present;
    if (!in.read_null(present)) return false;
    if (!present) {
        out.reset();
        return true;
    }
    std::uint64_t v;
    if (!in.read_u64(v)) return false;
    out = v;
    return true;
}

// A text that names no usable folder (relative, or holding a NUL that every system call would cut
// the path at) reads as unset: the rest of the file still counts.
bool read_optional_path(JsonReader& in, std::optional<std::filesystem::path>& out) {
    std::optional<std::string> text;
    if (!read_optional_string(in, text, "path string")) return false;
    out = text ? absolute_path_of(*text) : std::nullopt;
    return true;
}

} // namespace

bool read_flag_map(JsonReader& in, FlagMap& out) {
    FlagMap map;
    bool ok = in.read_map([&](std::string&& key) {
        bool b;
        if (!in.read_bool(b)) return false;
        map.insert_or_assign(std::move(key), b); // a repeated key: the later value wins
        return true;
    });
    if (ok) out = std::move(map);
    return ok;
}

// `base` is required; `ms` absent or null is unset; `err` absent is empty.
bool read_probe(JsonReader& in, Probe& out) {
    Probe probe;
    bool has_base = false;
    size_t given = 0;
    const bool array_form = in.peek_byte() == '[';
    bool ok = in.read_record("struct Probe", PROBE_KEYS, [&](size_t i) {
        ++given;
        switch (i) {
        case 0:
            has_base = true;
            return in.read_string(probe.base);
        case 1: {
            bool present;
            if (!in.read_null(present)) return false;
            if (!present) {
                probe.ms.reset();
                return true;
            }
            std::uint32_t ms;
            if (!in.read_u32(ms)) return false;
            probe.ms = ms;
            return true;
        }
        default:
            return in.read_string(probe.err);
        }
    });
    if (!ok) return false;
    // The array form is [base, ms] or [base, ms, err]; the object form needs only `base`.
    if (array_form && given < 2) {
        return in.fail_here("invalid length " + std::to_string(given) +
                            ", expected struct Probe with 3 elements");
    }
    if (!has_base) return in.fail_here("missing field `base`");
    out = std::move(probe);
    return true;
}

bool read_probe_list(JsonReader& in, ProbeList& out) {
    ProbeList list;
    bool ok = in.read_list([&] {
        Probe p;
        if (!read_probe(in, p)) return false;
        list.push_back(std::move(p));
        return true;
    });
    if (ok) out = std::move(list);
    return ok;
}

namespace {

// Reads the value of the key at `i` into its member.
bool read_settings_field(JsonReader& in, Settings& s, size_t i) {
    switch (i) {
    case 0:
        return read_optional_path(in, s.game_dir);
    case 1:
        return read_optional_string(in, s.channel);
    case 2:
        return in.read_string(s.lang);
    case 3:
        return in.read_string(s.extra_mirror);
    case 4:
        return read_optional_u64(in, s.cache_mb);
    case 5:
        return read_string_list(in, s.dismissed);
    case 6:
        return read_flag_map(in, s.components);
    case 7:
        return read_flag_map(in, s.comp_options);
    case 8:
        return read_string_map(in, s.comp_values);
    case 9:
        return read_optional_string(in, s.prev_channel);
    case 10:
        return in.read_string(s.last_mirror);
    case 11:
        return read_probe_list(in, s.net_data);
    case 12:
        return read_probe_list(in, s.net_api);
    case 13:
        return read_optional_bool(in, s.usage_stats);
    case 14:
        return read_optional_bool(in, s.mute_mention);
    case 15:
        return read_optional_bool(in, s.close_quits);
    case 16:
        return in.read_string(s.ping_secret);
    case 17:
        return in.read_u64(s.ping_day);
    case 18:
        return in.read_string(s.fb_uid);
    case 19:
        return in.read_string(s.fb_name);
    case 20:
        return read_optional_bool(in, s.lan_share);
    case 21:
        return read_string_map(in, s.hotkeys);
    case 22:
        return in.read_string(s.c_token);
    case 23:
        return in.read_string(s.c_steam);
    case 24:
        return in.read_string(s.c_name);
    default:
        return in.read_string(s.c_avatar);
    }
}

} // namespace

bool read_settings(JsonReader& in, Settings& out) {
    Settings s;
    bool ok = in.read_record("struct Settings", SETTINGS_KEYS,
                             [&](size_t i) { return read_settings_field(in, s, i); });
    if (!ok) return false;
    out = std::move(s);
    return true;
}

Result<Settings> read_settings(std::string_view bytes) {
    JsonReader in(bytes);
    Settings s;
    if (!read_settings(in, s) || !in.finish()) return fail(in.error());
    return s;
}

Result<SettingsRead> read_settings_keeping(std::string_view bytes) {
    if (auto whole = read_settings(bytes)) return SettingsRead{std::move(*whole), {}};
    // The document's shape first: a record, each key once, nothing after it. What fails here is no
    // settings record at all. This pass only finds where each value ends: a value that is JSON yet
    // cannot be held (a number past a double's range, a lone surrogate escape) is its own key's.
    JsonReader in(bytes);
    in.check_shape_only();
    std::array<std::optional<std::string_view>, SETTINGS_KEYS.size()> values;
    const bool shaped = in.read_record("struct Settings", SETTINGS_KEYS, [&](size_t i) {
        std::string_view raw;
        if (!in.read_raw(raw)) return false;
        values[i] = raw;
        return true;
    });
    if (!shaped || !in.finish()) return fail(in.error());
    // Then each value alone: one that this version cannot read (of another type, out of range, a text
    // no UTF-8 holds: what another version may write) keeps its default, and every other is read.
    SettingsRead out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        JsonReader value(*values[i]);
        Settings trial = out.settings;
        if (read_settings_field(value, trial, i) && value.finish())
            out.settings = std::move(trial);
        else
            out.set_back.push_back({std::string(SETTINGS_KEYS[i]), value.message()});
    }
    return out;
}

namespace {

// Why settings.json was left as it was, and what start-up found, per data folder (tests use many); see
// settings_file_problem and settings_file_notice.
std::mutex problems_lock;
std::map<std::string, std::string> problems;
std::map<std::string, std::string> notices;

void note(std::map<std::string, std::string>& table, const std::filesystem::path& data_dir,
          std::string text) {
    std::lock_guard guard(problems_lock);
    if (text.empty())
        table.erase(data_dir.native());
    else
        table[data_dir.native()] = std::move(text);
}

void note_problem(const std::filesystem::path& data_dir, std::string problem) {
    note(problems, data_dir, std::move(problem));
}

std::string noted(const std::map<std::string, std::string>& table, const std::filesystem::path& data_dir) {
    std::lock_guard guard(problems_lock);
    auto it = table.find(data_dir.native());
    return it == table.end() ? std::string() : it->second;
}

// "{path}: lang (why) and cache_mb (why) could not be read and are set back to their defaults; ..."
std::string set_back_text(const std::filesystem::path& path, const std::vector<SetBack>& set_back) {
    std::string keys;
    for (size_t i = 0; i < set_back.size(); ++i) {
        if (i > 0) keys += i + 1 == set_back.size() ? " and " : ", ";
        keys += set_back[i].key + " (" + set_back[i].reason + ")";
    }
    const bool one = set_back.size() == 1;
    return path.native() + ": " + keys + " could not be read and " + (one ? "is" : "are") + " set back to " +
           (one ? "its default" : "their defaults") + "; the other settings are kept";
}

// Keeps a damaged settings.json aside, never over a file kept earlier; answers where.
Result<std::filesystem::path> keep_damaged(const std::filesystem::path& data_dir) {
    const auto path = data_dir / SETTINGS_FILE_NAME;
    auto kept = move_noreplace(path, data_dir / SETTINGS_BAD_FILE_NAME);
    if (!kept) return fail(bare_reason(kept.error(), path.native()));
    return kept;
}

constexpr std::string_view KEPT_IN_MEMORY = "changes to the settings last only until the launcher closes";
// The file stays as it is: it may be the player's only copy of their settings.
const std::string LEFT_AS_IT_IS = ": it is left as it is, and " + std::string(KEPT_IN_MEMORY);

std::string unreadable_text(const std::filesystem::path& path, const std::string& error) {
    return path.native() + " cannot be read (" + bare_reason(error, path.native()) + ")" + LEFT_AS_IT_IS;
}

// The bytes of settings.json, none when there is no file; when one is there but cannot be read, the
// text the player is told.
Result<std::optional<std::string>> existing_settings(const std::filesystem::path& path) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (!exists && !ec) return std::nullopt;
    auto bytes = ec ? Result<std::string>(fail(error_code_text(ec))) : read_file(path, SETTINGS_MAX_BYTES);
    if (!bytes) return fail(unreadable_text(path, bytes.error()));
    return std::move(*bytes);
}

// Before settings.json is replaced: there is none, it holds a settings record, or it does not but
// could be kept aside as settings.json.bad. A file that cannot be read, or not kept aside, may be the
// player's only copy of their settings and is never written over.
Status make_way_for_settings(const std::filesystem::path& data_dir) {
    const auto path = data_dir / SETTINGS_FILE_NAME;
    const auto bytes = existing_settings(path);
    if (!bytes) return fail(bytes.error());
    if (!*bytes || read_settings_keeping(**bytes)) return {};
    if (auto kept = keep_damaged(data_dir); !kept)
        return fail(path.native() + " cannot be kept as " + std::string(SETTINGS_BAD_FILE_NAME) + " (" +
                    kept.error() + ")" + LEFT_AS_IT_IS);
    return {};
}

} // namespace

LoadedSettings read_settings_file(const std::filesystem::path& data_dir) {
    LoadedSettings out;
    const auto bytes = existing_settings(data_dir / SETTINGS_FILE_NAME);
    if (!bytes) {
        out.file = SettingsFile::Unreadable;
        out.problem = bytes.error();
        note_problem(data_dir, out.problem);
        return out;
    }
    note_problem(data_dir, "");
    if (!*bytes) return out; // missing
    auto read = read_settings_keeping(**bytes);
    if (!read) {
        out.file = SettingsFile::Damaged;
        out.damage = read.error();
        return out;
    }
    out.settings = std::move(read->settings);
    out.set_back = std::move(read->set_back);
    out.file = SettingsFile::Read;
    return out;
}

LoadedSettings open_settings_file(const std::filesystem::path& data_dir) {
    LoadedSettings out = read_settings_file(data_dir);
    const auto path = data_dir / SETTINGS_FILE_NAME;
    std::string notice;
    if (out.file == SettingsFile::Read && !out.set_back.empty()) {
        notice = set_back_text(path, out.set_back);
    } else if (out.file == SettingsFile::Damaged) {
        // Kept aside before anything can replace it; when it cannot be, the first save says so and
        // leaves it as it is.
        if (auto kept = keep_damaged(data_dir))
            notice = path.native() + " could not be read (" + out.damage +
                     "): the launcher starts with default settings and keeps the file as " + kept->native();
    }
    note(notices, data_dir, std::move(notice));
    return out;
}

Settings load_settings(const std::filesystem::path& data_dir) {
    return read_settings_file(data_dir).settings;
}

std::string settings_file_problem(const std::filesystem::path& data_dir) {
    return noted(problems, data_dir);
}

std::string settings_file_notice(const std::filesystem::path& data_dir) {
    return noted(notices, data_dir);
}

// ---- Writing -----------------------------------------------------------------------------------

std::string settings_to_text(const Settings& s) {
    using oj = nlohmann::ordered_json;
    auto opt_text = [](const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); };
    auto opt_bool = [](const std::optional<bool>& v) { return v ? oj(*v) : oj(nullptr); };
    auto text_map = [](const StringMap& m) {
        oj o = oj::object();
        for (const auto& [k, v] : m)
            o[k] = v;
        return o;
    };
    auto flag_map = [](const FlagMap& m) {
        oj o = oj::object();
        for (const auto& [k, v] : m)
            o[k] = v;
        return o;
    };
    auto probes = [](const ProbeList& list) {
        oj a = oj::array();
        for (const auto& p : list) {
            oj o = oj::object();
            o["base"] = p.base;
            o["ms"] = p.ms ? oj(*p.ms) : oj(nullptr);
            o["err"] = p.err;
            a.push_back(std::move(o));
        }
        return a;
    };
    oj j = oj::object();
    j["game_dir"] = s.game_dir ? oj(s.game_dir->string()) : oj(nullptr);
    j["channel"] = opt_text(s.channel);
    j["lang"] = s.lang;
    j["extra_mirror"] = s.extra_mirror;
    j["cache_mb"] = s.cache_mb ? oj(*s.cache_mb) : oj(nullptr);
    j["dismissed"] = oj::array();
    for (const auto& d : s.dismissed)
        j["dismissed"].push_back(d);
    j["components"] = flag_map(s.components);
    j["comp_options"] = flag_map(s.comp_options);
    j["comp_values"] = text_map(s.comp_values);
    j["prev_channel"] = opt_text(s.prev_channel);
    j["last_mirror"] = s.last_mirror;
    j["net_data"] = probes(s.net_data);
    j["net_api"] = probes(s.net_api);
    j["usage_stats"] = opt_bool(s.usage_stats);
    j["mute_mention"] = opt_bool(s.mute_mention);
    j["close_quits"] = opt_bool(s.close_quits);
    j["ping_secret"] = s.ping_secret;
    j["ping_day"] = s.ping_day;
    j["fb_uid"] = s.fb_uid;
    j["fb_name"] = s.fb_name;
    j["lan_share"] = opt_bool(s.lan_share);
    j["hotkeys"] = text_map(s.hotkeys);
    j["c_token"] = s.c_token;
    j["c_steam"] = s.c_steam;
    j["c_name"] = s.c_name;
    j["c_avatar"] = s.c_avatar;
    // A text that is not valid UTF-8 (a path name from the file system) is written with U+FFFD in
    // place of the bad bytes, so that saving never fails on it.
    return j.dump(2, ' ', false, oj::error_handler_t::replace);
}

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings) {
    const auto path = data_dir / SETTINGS_FILE_NAME;
    // Whatever stops the save is kept for the status until a save succeeds: the session's changes
    // live in memory only until then.
    const auto kept_in_memory = [&](const std::string& error) {
        std::string problem = path.native() + " cannot be written (" + bare_reason(error, path.native()) +
                              "): " + std::string(KEPT_IN_MEMORY);
        note_problem(data_dir, problem);
        return fail(std::move(problem));
    };
    if (auto made = private_folder(data_dir); !made) return kept_in_memory(made.error());
    if (auto made_way = make_way_for_settings(data_dir); !made_way) {
        note_problem(data_dir, made_way.error());
        return made_way;
    }
    sweep_left_temporaries(path);
    if (auto written = write_file_atomic(path, settings_to_text(settings), 0600); !written)
        return kept_in_memory(written.error());
    note_problem(data_dir, "");
    return {};
}

bool set_last_mirror(Settings& settings, const Result<std::filesystem::path>& data_dir,
                     std::string base_url) {
    if (base_url.empty() || settings.last_mirror == base_url) return false;
    settings.last_mirror = std::move(base_url);
    // Nobody waits for an answer here: a failed save is told by the status (settings_file_problem).
    if (data_dir) (void)save_settings(*data_dir, settings);
    return true;
}

std::uint64_t cache_limit_bytes(const Settings& s) {
    constexpr std::uint64_t MIB = 1048576;
    const std::uint64_t mb = effective_cache_mb(s);
    if (mb > std::numeric_limits<std::uint64_t>::max() / MIB)
        return std::numeric_limits<std::uint64_t>::max();
    return mb * MIB;
}

// ---- Add-on choices ----------------------------------------------------------------------------

std::string option_key(std::string_view component_id, std::string_view option_id) {
    std::string key(component_id);
    key += '.';
    key += option_id;
    return key;
}

bool component_enabled(const Settings& settings, const Component& component) {
    auto it = settings.components.find(component.id);
    return it != settings.components.end() ? it->second : component.default_;
}

bool option_on(const Settings& settings, const Component& component, const ComponentOption& option) {
    auto it = settings.comp_options.find(option_key(component.id, option.id));
    return it != settings.comp_options.end() ? it->second : option.default_;
}

std::string option_value(const Settings& settings, const Component& component,
                         const ComponentOption& option) {
    if (!option.choices.empty()) {
        auto offered = [&](std::string_view v) {
            for (const auto& c : option.choices) {
                if (c.value == v) return true;
            }
            return false;
        };
        auto it = settings.comp_values.find(option_key(component.id, option.id));
        if (it != settings.comp_values.end() && offered(it->second)) return it->second;
        if (offered(option.default_value)) return option.default_value;
        return option.choices.front().value;
    }
    if (option_on(settings, component, option)) return option.on.empty() ? "1" : option.on;
    return option.off.empty() ? "0" : option.off;
}

} // namespace vorna
