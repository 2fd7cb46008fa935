#pragma once
// Start-up: what the launcher remembers from its data folder, the shared state App, and handing the
// main thread to the shell.
#include "app_context.hpp"
#include "app_state.hpp"
#include "shell.hpp"
#include "vorna/platform.hpp"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace vorna {

// What start-up reads before App exists. Reading never writes a file, never waits on a special file
// and never fails: anything missing or broken gives the value for "nothing remembered".
struct StartupState {
    Settings settings;
    std::optional<LauncherConfig> config;
    bool game_running = false;
    std::vector<nlohmann::json> release_news;
    // How App looks for the game from then on (the start value above came from it).
    GameCheck game_check = is_game_running;
};

std::optional<LauncherConfig> load_cached_catalogue(const std::filesystem::path& data_folder);
// news.json: a JSON array of at most `RELEASE_NEWS_FILE_MAX` bytes whose tree stays within the
// answers' budget; its first `RELEASE_NEWS_MAX_ITEMS` items.
std::vector<nlohmann::json> load_news_file(const std::filesystem::path& data_folder);
// Without a data folder (one that is not the player's own is not read): the defaults.
StartupState read_startup_state(const DataFolder& data_folder, GameCheck game_check = is_game_running);

// App with the start-up values: busy false, the optional fields and costs empty, no last error.
std::unique_ptr<App> make_app(StartupState state);
// Puts what start-up read into an App that nothing uses yet.
void take_startup_state(App& app, StartupState state);

// The window's close request: ends the launcher when close_quits is on; otherwise hides the window
// while a tray icon can bring it back, and ends the launcher when there is none.
void on_close_requested(AppHandle& handle);

// The setup hook, the close handler and the command handler, bound to the handle.
ShellHooks make_shell_hooks(AppHandle& handle);

// Builds the application context on a thread with an 8 MiB stack. The refusal is the context's error.
Result<AppContext> build_context_on_big_stack(const AssetTable& assets);

// The exit code when the application context cannot be created.
inline constexpr int EXIT_CONTEXT_FAILED = 101;

// Ends the process at once, without unwinding, after writing `message` to standard error.
[[noreturn]] void fatal(std::string_view message);

// The program's entry once the built-in constants are installed: reads the data folder, creates App,
// hands everything to the shell and gives it the main thread. Never answers.
// `game_check` is the launcher's own process-list check except in test programs.
[[noreturn]] void launcher_main(Shell& shell, const AssetTable& assets,
                                GameCheck game_check = is_game_running);

} // namespace vorna
