#include "vorna/online/log_upload.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/game_door.hpp"
#include "vorna/launchconfig.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/requests.hpp"
#include "vorna/placement.hpp"
#include "vorna/sync/state.hpp"
#include "vorna/text.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorna {

namespace {

namespace fs = std::filesystem;

// A launch configuration is a few lines; anything far larger is not one.
constexpr std::size_t LAUNCHCONFIG_MAX = 1 << 20;

// Letters and digits of every script: the Alphabetic property (letters, letter-like numerals and the
// marks that belong to letters) or a numeric category.
bool is_letter_or_digit(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

// A library name that names one file of the folder (not a path).
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a line of the game's Vorna.launchconfig lists the library among its injected files.
bool listed_as_injected(const fs::path& game, std::string_view library) {
    GameDoor door(game);
    auto text = read_game_file(door, "Vorna.launchconfig", NameMatch::ascii_case, LAUNCHCONFIG_MAX);
    if (!text) return false;
    constexpr std::string_view KEY = "InjectedFiles=";
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(KEY)) continue;
        for (const std::string& name : injected_files_split(line.substr(KEY.size())))
            if (iequals_ascii(name, library)) return true;
    }
    return false;
}

} // namespace

std::string clean_log_nickname(std::string_view who) {
    std::string out;
    std::size_t kept = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(who.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(who.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length && kept < LOG_NICK_MAX) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue; // not UTF-8: never a letter
        if (c == '.' || c == '_' || c == '-' || is_letter_or_digit(c)) {
            out.append(who.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            ++kept;
        }
    }
    return out.empty() ? "anon" : out;
}

std::string addon_install_line(const Component& component, const Settings& settings,
                               const std::optional<fs::path>& game_dir) {
    if (!game_dir) return component.id + ": " + component.version;
    const fs::path& game = *game_dir;
    std::string installed = load_state_shared(component_state_location(game.native(), component.id))->version;
    std::string line = component.id + ": " + (component_enabled(settings, component) ? "ON" : "off") +
                       " (latest " + component.version + ", installed " +
                       (installed.empty() ? "-" : installed);
    const std::string& library = component.inject;
    if (is_plain_file_name(library)) {
        if (regular_file_at(resolve_icase(game, "Vorna_DLLs/" + library))) line += ", dll";
        if (listed_as_injected(game, library)) line += ", injected";
    }
    auto copies = conflicting_copies_on_disk(game, component);
    if (!copies.empty()) line += ", hand-installed copy: " + join_texts(copies, " ");
    line += ")";
    return line;
}

std::string log_chat_note_json(const LogJob& job, std::string_view nick, std::string_view reference,
                               std::uint32_t files, std::string_view launcher_version, std::string_view os) {
    nlohmann::json note = nlohmann::json::object();
    note["launcher"] = launcher_version;
    note["name"] = job.fb_name.empty() ? std::string(nick) : job.fb_name;
    note["os"] = os;
    note["text"] = "📋 Отправил логи · sent logs: " + std::string(reference) + " (" + std::to_string(files) +
                   " files). Ответ придёт сюда · the answer comes here.";
    note["uid"] = job.uid;
    note["vorna"] = job.mod_version;
    // Texts that came from outside may hold bytes that are not UTF-8; they are replaced, not refused.
    return note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> collect_and_upload_logs(const LogJob& job, const LogUploadEnv& env) {
    LogBundle bundle = collect_log_report(job, env.places);
    if (bundle.file_count == 0) return fail(std::string(NO_LOG_FILES));
    const std::string nick = clean_log_nickname(job.who);

    ServiceHosts hosts = env.hosts ? env.hosts() : ServiceHosts{};
    if (hosts.hosts.empty()) return fail(std::string(LOG_UPLOAD_NOT_CONFIGURED));
    ServiceCall upload;
    upload.method = "POST";
    upload.path = env.logs_path + "?who=" + percent_encode(nick) + "&uid=" + percent_encode(job.uid);
    upload.text_body = std::move(bundle.text);
    auto answer = call_service(*env.client, hosts, upload, LOG_UPLOAD_NOT_CONFIGURED);
    if (!answer) return fail("could not send logs: " + answer.error());

    std::optional<std::string> reference = text_member(answer_json_or_null(*answer), "id");
    ServiceCall note;
    note.method = "POST";
    note.path = env.chat_note_path;
    note.json_body = log_chat_note_json(job, nick, reference.value_or("?"), bundle.file_count,
                                        env.launcher_version, env.os);
    note.limit = env.chat_note_limit;
    note.report_failures = false;
    (void)call_service(*env.client, ServiceHosts{{answer->host}, {}}, note, LOG_UPLOAD_NOT_CONFIGURED);

    // While the game runs it still writes to its logs and may be writing a dump.
    const bool clean_up = !job.game_running && !(env.game_running_now && env.game_running_now());
    // An emptied log starts again from nothing: its record says so in the same write, or the next run's
    // first bytes, which may equal the old ones, would be taken as already sent.
    if (clean_up)
        for (const LogFile& log : bundle.addon_logs)
            bundle.sent[log_text(log.path.native())] = nlohmann::json::array({0, ""});

    // Only an accepted report changes what the next one carries.
    bool recorded =
        env.places.data_dir.empty() || write_log_sent(env.places.data_dir, bundle.sent).has_value();

    if (clean_up) {
        // Without the record the logs keep what they hold: the next report sends it again rather than
        // losing what follows.
        if (recorded)
            for (const LogFile& log : bundle.addon_logs)
                (void)empty_reported_file(log);
        for (const LogDump& dump : bundle.dump_files)
            if (dump.included) (void)delete_reported_file(dump.file);
    }
    return reference.value_or("ok") + " (" + std::to_string(bundle.file_count) + " files)" +
           left_out_note(bundle.left_out);
}

std::string left_out_note(const std::vector<LogLeftOut>& left_out) {
    // Each reason once, in the order first met, with the names of its first files.
    std::vector<std::pair<std::string, std::vector<std::string>>> reasons;
    for (const LogLeftOut& file : left_out) {
        auto at =
            std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == file.why; });
        if (at == reasons.end()) at = reasons.insert(reasons.end(), {file.why, {}});
        const std::size_t slash = file.path.rfind('/');
        at->second.push_back(slash == std::string::npos ? file.path : file.path.substr(slash + 1));
    }
    std::string note;
    for (const auto& [why, names] : reasons) {
        note += note.empty() ? " · left out: " : "; ";
        const std::size_t shown = std::min(names.size(), LOG_LEFT_OUT_NAMED);
        for (std::size_t i = 0; i < shown; ++i)
            note += (i ? ", " : "") + names[i];
        if (names.size() > shown) note += " and " + std::to_string(names.size() - shown) + " more";
        note += " (" + why + ")";
    }
    return note;
}

} // namespace vorna
