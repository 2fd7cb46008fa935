/*
 * Turns a command name with JSON arguments into one handler call and one reply. A fixed table
 * gives each command its argument list, where it runs and its body. A call goes from handle_invoke
 * through dispatch_command, which looks the name up and runs the command at once or hands it to
 * the task pool. On either route run_command first lets take_args check and copy the declared
 * arguments, and the body runs only when they all pass. Bodies read their arguments through the
 * CommandArgs getters, which fall back to an empty value instead of failing.
 */
#include "commands.hpp"

#include <unordered_map>

#include "catalogue_refresh.hpp"
#include "game_commands.hpp"
#include "online/netcheck.hpp"
#include "online/online_commands.hpp"
#include "status.hpp"
#include "update.hpp"
#include "task_pool.hpp"
#include "update/launcher_update.hpp"

namespace vorna {

namespace {

// What CommandArgs::value refers to when a key was not taken; it has static storage because that
// getter returns a reference.
const nlohmann::json NULL_JSON;

Result<nlohmann::json> cmd_get_status(AppHandle& h, const CommandArgs&) { return build_status(h); }

Result<nlohmann::json> cmd_launcher_check(AppHandle& h, const CommandArgs&) { return launcher_check(h); }

Result<nlohmann::json> cmd_launcher_install(AppHandle& h, const CommandArgs&) { return launcher_install(h); }

Result<nlohmann::json> cmd_refresh(AppHandle& h, const CommandArgs&) { return refresh(h); }

Result<nlohmann::json> cmd_events_get(AppHandle& h, const CommandArgs&) { return events_get(h); }

// An absent or null `componentsOnly` counts as false. The null answer says only that start_update
// reported no error.
Result<nlohmann::json> cmd_start_update(AppHandle& h, const CommandArgs& a) {
    auto started = start_update(h, a.flag("repair"), a.optional_flag("componentsOnly").value_or(false));
    if (!started) return fail(std::move(started.error()));
    return nullptr;
}

Result<nlohmann::json> cmd_switch_to(AppHandle& h, const CommandArgs& a) {
    auto started = switch_to(h, a.text("id"));
    if (!started) return fail(std::move(started.error()));
    return nullptr;
}

// Only raises the flag and does not wait for anything to stop. With no flag to raise the answer is
// the same null, so a needless cancel is not an error.
Result<nlohmann::json> cmd_cancel_update(AppHandle& h, const CommandArgs&) {
    if (auto flag = h.app.update_cancel.get()) flag->store(true);
    return nullptr;
}

Result<nlohmann::json> cmd_set_tray_labels(AppHandle& h, const CommandArgs& a) {
    h.shell.set_tray_labels(a.text("open"), a.text("quit"));
    return nullptr;
}

constexpr ArgKind TEXT = ArgKind::Text;
constexpr ArgKind FLAG = ArgKind::Flag;
constexpr RunsOn MAIN = RunsOn::Main;
constexpr RunsOn TASK = RunsOn::Task;

// The argument keys in a row must match the ones its body reads: take_args copies declared keys
// only, so a misspelt or undeclared key reads back as empty text, false or 0 with no error. A new
// command needs a row here to be reachable by name.
std::vector<CommandSpec> make_table() {
    return {
        {"play", MAIN, {}, cmd_play},
        {"get_status", MAIN, {}, cmd_get_status},
        {"refresh", TASK, {}, cmd_refresh},
        {"pick_game_dir", TASK, {}, cmd_pick_game_dir},
        {"switch_to", MAIN, {{"id", TEXT}}, cmd_switch_to},
        {"start_update", MAIN, {{"repair", FLAG}, {"componentsOnly", ArgKind::OptionalFlag}}, cmd_start_update},
        {"cancel_update", MAIN, {}, cmd_cancel_update},
        {"set_channel", MAIN, {{"id", TEXT}}, cmd_set_channel},
        {"set_setting", MAIN, {{"key", TEXT}, {"value", ArgKind::AnyValue}}, cmd_set_setting},
        {"set_component", MAIN, {{"id", TEXT}, {"on", FLAG}}, cmd_set_component},
        {"set_comp_option", MAIN, {{"comp", TEXT}, {"opt", TEXT}, {"on", FLAG}}, cmd_set_comp_option},
        {"set_comp_value", MAIN, {{"comp", TEXT}, {"opt", TEXT}, {"value", TEXT}}, cmd_set_comp_value},
        {"set_tray_labels", MAIN, {{"open", TEXT}, {"quit", TEXT}}, cmd_set_tray_labels},
        {"clean_junk", MAIN, {}, cmd_clean_junk},
        {"room_join", MAIN, {{"id", ArgKind::Count}, {"name", TEXT}}, cmd_room_join},
        {"open_url", MAIN, {{"url", TEXT}}, cmd_open_url},
        {"open_game_dir", MAIN, {}, cmd_open_game_dir},
        {"uninstall_vorna", MAIN, {}, cmd_uninstall_vorna},
        {"hotkeys_get", MAIN, {}, cmd_hotkeys_get},
        {"hotkeys_save", MAIN, {{"changes", ArgKind::TextMap}, {"grid", FLAG}}, cmd_hotkeys_save},
        {"hotkeys_reset", MAIN, {}, cmd_hotkeys_reset},
        {"fb_info", MAIN, {}, cmd_fb_info},
        {"fb_set_name", MAIN, {{"name", TEXT}}, cmd_fb_set_name},
        {"fb_send", TASK, {{"text", TEXT}, {"images", ArgKind::TextList}}, cmd_fb_send},
        {"fb_thread", TASK, {}, cmd_fb_thread},
        {"send_logs", TASK, {{"who", TEXT}}, cmd_send_logs},
        {"events_get", TASK, {}, cmd_events_get},
        {"mm_live", TASK, {}, cmd_mm_live},
        {"rooms_live", TASK, {}, cmd_rooms_live},
        {"relic_probe", TASK, {}, cmd_relic_probe},
        {"game_net_check", TASK, {}, cmd_game_net_check},
        {"net_check", TASK, {}, cmd_net_check},
        {"net_status", MAIN, {}, cmd_net_status},
        {"c_login", TASK, {}, cmd_c_login},
        {"c_login_local", TASK, {}, cmd_c_login_local},
        {"c_login_cancel", MAIN, {}, cmd_c_login_cancel},
        {"c_logout", MAIN, {}, cmd_c_logout},
        {"c_status", MAIN, {}, cmd_c_status},
        {"c_stream_up", MAIN, {}, cmd_c_stream_up},
        {"c_api", TASK, {{"path", TEXT}, {"body", ArgKind::OptionalValue}}, cmd_c_api},
        {"launcher_check", TASK, {}, cmd_launcher_check},
        {"launcher_install", TASK, {}, cmd_launcher_install},
    };
}

// A whole number from 0 to 2^64 - 1 (a JSON value built in code may hold it as a signed integer).
bool is_count(const nlohmann::json& v) {
    // The unsigned test comes first because is_number_integer also holds for unsigned numbers, and
    // 2^64 - 1 read as a signed 64-bit integer would look negative. A signed 5 passes the second
    // test, -1 fails it, and 3.0 is a float and fails both.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Checks one present, non-null-for-optional value against its kind; the reason on a mismatch.
std::optional<std::string> check_kind(const nlohmann::json& v, ArgKind kind) {
    // There is no default case, so a compiler can warn when a new ArgKind is not handled here.
    switch (kind) {
    case ArgKind::Text:
        if (!v.is_string()) return type_mismatch(v, "a string");
        return std::nullopt;
    case ArgKind::Flag:
    case ArgKind::OptionalFlag:
        if (!v.is_boolean()) return type_mismatch(v, "a boolean");
        return std::nullopt;
    case ArgKind::Count:
        if (!is_count(v)) return type_mismatch(v, "u64");
        return std::nullopt;
    case ArgKind::TextList:
        if (!v.is_array()) return type_mismatch(v, "a sequence");
        // The first wrong item decides the reason and is described itself, not the list: ["a",
        // true] gives "invalid type: boolean `true`, expected a string".
        for (const auto& item : v)
            if (!item.is_string()) return type_mismatch(item, "a string");
        return std::nullopt;
    case ArgKind::TextMap:
        if (!v.is_object()) return type_mismatch(v, "a map");
        for (const auto& [k, item] : v.items())
            if (!item.is_string()) return type_mismatch(item, "a string");
        return std::nullopt;
    case ArgKind::AnyValue:
    // AnyValue accepts even null, but its key must still be present; take_args refuses a missing
    // one before this check.
    case ArgKind::OptionalValue: return std::nullopt;
    }
    return std::nullopt;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

bool is_optional(ArgKind kind) { return kind == ArgKind::OptionalFlag || kind == ArgKind::OptionalValue; }

// Refused arguments go out through refuse and the body is not run. Once the body has run, its
// result goes through answer, whether it succeeded or failed.
void run_command(AppHandle& handle, const CommandSpec& spec, const nlohmann::json& args, const Responder& reply) {
    auto taken = take_args(spec, args);
    if (!taken) {
        reply.refuse(std::move(taken.error()));
        return;
    }
    reply.answer(spec.body(handle, *taken));
}

} // namespace

// Names the kind found and, for scalars, the value too: a 7 where text was due gives "invalid
// type: integer `7`, expected a string".
std::string type_mismatch(const nlohmann::json& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
    case nlohmann::json::value_t::null: what = "null"; break;
    case nlohmann::json::value_t::boolean: what = found.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
    case nlohmann::json::value_t::number_integer: what = "integer `" + std::to_string(found.get<std::int64_t>()) + "`"; break;
    case nlohmann::json::value_t::number_unsigned:
        what = "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
        break;
    case nlohmann::json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
    case nlohmann::json::value_t::string:
        // dump adds the quotes and escapes. The replace handler matters because the default one
        // throws on invalid UTF-8, which would turn a refusal into an exception.
        what = "string " + found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        break;
    case nlohmann::json::value_t::array: what = "sequence"; break;
    case nlohmann::json::value_t::object: what = "map"; break;
    default: what = "value"; break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

// The reference points into this CommandArgs or to the static empty string, so it must not be kept
// longer than the CommandArgs itself.
const std::string& CommandArgs::text(std::string_view key) const {
    static const std::string EMPTY;
    auto it = taken.find(key);
    return it != taken.end() && it->second.is_string() ? it->second.get_ref<const std::string&>() : EMPTY;
}

bool CommandArgs::flag(std::string_view key) const {
    auto it = taken.find(key);
    return it != taken.end() && it->second.is_boolean() && it->second.get<bool>();
}

// Keeps "not given" apart from false, so the caller can pick its own default.
std::optional<bool> CommandArgs::optional_flag(std::string_view key) const {
    auto it = taken.find(key);
    if (it == taken.end() || !it->second.is_boolean()) return std::nullopt;
    return it->second.get<bool>();
}

// A missing key and an explicit null look the same to the caller. The reference lives as long as
// this CommandArgs.
const nlohmann::json& CommandArgs::value(std::string_view key) const {
    auto it = taken.find(key);
    return it != taken.end() ? it->second : NULL_JSON;
}

std::optional<nlohmann::json> CommandArgs::optional_value(std::string_view key) const {
    auto it = taken.find(key);
    if (it == taken.end() || it->second.is_null()) return std::nullopt;
    return it->second;
}

// The is_count test guards the conversion: without it a negative number would wrap to a huge one.
// A result of 0 can mean a real zero or a missing key.
std::uint64_t CommandArgs::count(std::string_view key) const {
    auto it = taken.find(key);
    return it != taken.end() && is_count(it->second) ? it->second.get<std::uint64_t>() : 0;
}

// Items that are not text are skipped here; for a key declared as TextList, check_kind has already
// refused such a list.
std::vector<std::string> CommandArgs::text_list(std::string_view key) const {
    std::vector<std::string> out;
    auto it = taken.find(key);
    if (it == taken.end() || !it->second.is_array()) return out;
    for (const auto& v : it->second)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::map<std::string, std::string> CommandArgs::text_map(std::string_view key) const {
    std::map<std::string, std::string> out;
    auto it = taken.find(key);
    if (it == taken.end() || !it->second.is_object()) return out;
    for (const auto& [k, v] : it->second.items())
        if (v.is_string()) out.emplace(k, v.get<std::string>());
    return out;
}

// Built on the first call and never changed afterwards, so pointers to its rows stay valid;
// find_command and queued tasks rely on that.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

// The index is built once over the static table and holds pointers to its rows. If two rows shared
// a name, emplace would keep the first and the later one could not be reached.
const CommandSpec* find_command(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (const auto& spec : command_table()) m.emplace(spec.name, &spec);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Walks the declared arguments, not the given ones, so extra keys are ignored and the first bad
// argument ends the check. Arguments that are not a JSON object count as having no keys: fine for
// a command that requires none, a refusal for the others.
Result<CommandArgs> take_args(const CommandSpec& spec, const nlohmann::json& args) {
    CommandArgs out;
    for (const auto& arg : spec.args) {
        const nlohmann::json* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(arg.key);
            if (it != args.end()) v = &*it;
        }
        // Null equals absence only for the optional kinds. A null for a required text goes on to
        // check_kind and is refused as "invalid type: null, expected a string".
        if (!v || (is_optional(arg.kind) && v->is_null())) {
            if (is_optional(arg.kind)) continue;
            return fail(invalid_args(arg.key, spec.name,
                                    "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
        }
        if (auto reason = check_kind(*v, arg.kind))
            return fail(invalid_args(arg.key, spec.name, *reason));
        // Stores a copy, so the result does not depend on the caller's JSON staying alive.
        out.taken.emplace(std::string(arg.key), *v);
    }
    return out;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// False means the name is unknown and the reply was not used, so the caller still has to answer.
// True means only that the command was found: it may have failed, or its task may not have started
// yet.
bool dispatch_command(AppHandle& handle, const std::string& name, nlohmann::json args, Responder reply) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    // A Main command runs on the calling thread and finishes before this function returns, so a
    // slow body holds up the caller.
    if (spec->runs == RunsOn::Main) {
        run_command(handle, *spec, args, reply);
    } else {
        // Arguments are taken when the task runs, so their refusals arrive from the task too.
        handle.pool.submit([&handle, spec, args = std::move(args), reply = std::move(reply)] {
            // The task owns its arguments and reply but holds the handle by reference, so the
            // AppHandle must outlive every queued task.
            run_command(handle, *spec, args, reply);
        });
    }
    return true;
}

void handle_invoke(AppHandle& handle, const std::string& name, nlohmann::json args, Responder reply) {
    // The reply is passed as a copy, not moved, because it is needed again here when the name is
    // not found.
    if (!dispatch_command(handle, name, std::move(args), reply)) reply.refuse(command_not_found(name));
}

} // namespace vorna
