/*
 * Gets the game from a configured command to a running process. A channel that matches the
 * installed one may override the command, then the {game} placeholder is replaced with the real
 * folder, and the finished request goes to a spawner built from the Steam roots, libraries and
 * tool folders found on this machine. Separately, the hotkey file can be rebuilt when its defaults
 * are newer, and a game folder can be checked for a loader.
 */
#include "vorna/game_start.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/keys.hpp"
#include "vorna/steam.hpp"

#include <algorithm>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace vorna {

StartCommand start_command_of(const LaunchCmd& windows) {
    return {windows.program, windows.args};
}

// Both id and version must match, otherwise the command comes back as passed in. An empty exe or
// args in the channel keeps the command's own value. The exe is taken relative to the game folder,
// and its placeholder stays in place until build_start_request.
StartCommand choose_start_command(StartCommand command, const std::vector<Channel>& channels,
                                  const std::string& installed_channel,
                                  const std::string& installed_version) {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) {
        return c.id == installed_channel && c.version == installed_version;
    });
    if (it == channels.end()) return command;
    if (!it->exe.empty()) command.program = "{game}/" + it->exe;
    if (!it->args.empty()) command.args = it->args;
    return command;
}

std::string game_folder_text(const fs::path& game_dir) {
    std::string text = game_dir.string();
    // Drops the extended-length prefix of Windows paths: \\?\C:\Games becomes C:\Games.
    if (text.size() >= 4 && text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

namespace {

std::string substitute(std::string text, const std::string& game) {
    // Done before the folder is inserted, so a backslash in the game folder's own name, which
    // Linux allows, is kept.
    std::replace(text.begin(), text.end(), '\\', '/');
    static constexpr std::string_view PLACEHOLDER = "{game}";
    std::string out;
    size_t start = 0;
    // The search resumes after the placeholder in the source text, so inserted text is not scanned
    // again, even if the folder's name contains {game}.
    for (size_t at; (at = text.find(PLACEHOLDER, start)) != std::string::npos;
         start = at + PLACEHOLDER.size())
        out.append(text, start, at - start).append(game);
    out.append(text, start);
    return out;
}

} // namespace

SpawnRequest build_start_request(const StartCommand& command, const fs::path& game_dir) {
    const std::string game = game_folder_text(game_dir);
    SpawnRequest request;
    request.program = substitute(command.program, game);
    for (const auto& a : command.args)
        request.args.push_back(substitute(a, game));
    request.workdir = game;
    return request;
}

CompatSetup game_compat_setup() {
    CompatSetup setup;
    setup.steam_roots = find_steam_roots();
    setup.libraries = steam_library_list(setup.steam_roots);
    // Which installation each library belongs to: the game's own Steam starts it.
    for (const fs::path& root : setup.steam_roots)
        setup.root_libraries.push_back(steam_library_list({root}));
    setup.tool_dirs = system_compat_tool_dirs();
    setup.app_id = GAME_STEAM_APP_ID;
    return setup;
}

Status start_game(const SpawnRequest& request) {
    return start_game(request, compat_spawner(game_compat_setup()));
}

Status start_game(const SpawnRequest& request, const Spawner& spawner) {
    auto started = start_program(request, spawner);
    if (started) return {};
    if (started.error().as_administrator)
        return fail("cannot start " + request.program + " as administrator: " + started.error().text);
    return fail("cannot start " + request.program + ": " + started.error().text);
}

// True means the active key file was rewritten, false that there was nothing to do; a failed save
// is an error.
Result<bool> rebuild_keys_if_stale(const std::optional<fs::path>& settings_dir, const StringMap& overrides) {
    if (overrides.empty() || !settings_dir) return false;
    // The files' own times, compared as they are: a date of any year is ordered right (the library's
    // file clock holds neither dates past 2262 nor before 1677).
    const auto written = [](const fs::path& path) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    };
    const auto defaults_time = written(*settings_dir / KEY_FILE_DEFAULTS);
    if (!defaults_time) return false;
    const auto active_time = written(*settings_dir / KEY_FILE_ACTIVE);
    // Pairs compare seconds first, then nanoseconds: active (100, 5) is older than defaults (100,
    // 9) and gets rebuilt. Equal times count as fresh, and a missing active file as stale.
    if (active_time && !(*active_time < *defaults_time)) return false;
    if (auto rebuilt = save_hotkeys(settings_dir, overrides, GRID_KEEP); !rebuilt)
        return fail(rebuilt.error());
    return true;
}

bool standalone_loader_present(const fs::path& game_dir) {
    std::error_code ec;
    auto dll = find_child_icase(game_dir, "winmm.dll");
    auto patches = find_child_icase(game_dir, "tarsel-patches");
    // The kind matters too: a folder named winmm.dll or a plain file named tarsel-patches does not
    // count.
    return dll && patches && fs::is_regular_file(*dll, ec) && fs::is_directory(*patches, ec);
}

} // namespace vorna
