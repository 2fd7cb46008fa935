#include "startup.hpp"

#include "commands.hpp"
#include "lifecycle.hpp"
#include "release_news.hpp"
#include "task_pool.hpp"
#include "update/launcher_update.hpp"
#include "vorna/builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/platform.hpp"
#include "vorna/signature.hpp"
#include "vorna/steam.hpp"
#include "vorna/sync/mirror.hpp"
#include "vorna/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <string>
#include <system_error>

namespace vorna {

std::optional<LauncherConfig> load_cached_catalogue(const std::filesystem::path& data_folder) {
    // Only what a refresh fetched (and could store) is read back.
    auto bytes = read_file(data_folder / "launcher.json", MIRROR_BODY_CAP);
    auto sig = read_file(data_folder / "launcher.json.sig", MIRROR_BODY_CAP);
    if (!bytes || !sig || !utf8_valid(*sig)) return std::nullopt;
    if (!verify_signature(trim_ascii_ws(builtins().catalogue_public_key), *bytes, *sig)) return std::nullopt;
    auto config = read_launcher_config(*bytes);
    if (!config) return std::nullopt;
    return std::move(*config);
}

std::vector<nlohmann::json> load_news_file(const std::filesystem::path& data_folder) {
    // Bounded as a server's answer is: by its size, by what its tree may cost, and by the items the
    // news ever holds (an older file may list more).
    auto bytes = read_file(data_folder / "news.json", RELEASE_NEWS_FILE_MAX);
    if (!bytes) return {};
    auto list = parse_answer_json(*bytes);
    if (!list || !list->is_array()) return {};
    auto& items = list->get_ref<nlohmann::json::array_t&>();
    if (items.size() > RELEASE_NEWS_MAX_ITEMS) items.resize(RELEASE_NEWS_MAX_ITEMS);
    return std::move(items);
}

StartupState read_startup_state(const DataFolder& data_folder, GameCheck game_check) {
    StartupState st;
    if (data_folder) {
        // A settings.json that cannot be read gives the defaults and is never replaced; one that holds no
        // settings record is kept aside, and values this version cannot read take their defaults alone.
        // The status tells the player (settings_file_problem, settings_file_notice).
        st.settings = open_settings_file(*data_folder).settings;
        st.config = load_cached_catalogue(*data_folder);
        st.release_news = load_news_file(*data_folder);
    }
    st.game_running = game_check();
    st.game_check = std::move(game_check);
    return st;
}

void take_startup_state(App& app, StartupState state) {
    app.user_settings.set(std::move(state.settings));
    app.config.set(std::move(state.config));
    app.release_news.set(std::move(state.release_news));
    app.game_running.store(state.game_running);
    if (state.game_check) app.game_check = std::move(state.game_check);
}

std::unique_ptr<App> make_app(StartupState state) {
    auto app = std::make_unique<App>();
    take_startup_state(*app, std::move(state));
    return app;
}

void on_close_requested(AppHandle& handle) {
    const bool close_quits =
        handle.app.user_settings.with([](const Settings& s) { return s.close_quits.value_or(false); });
    if (close_quits || !handle.shell.has_tray()) {
        quit_launcher(handle);
        return;
    }
    handle.shell.hide_main_window();
}

ShellHooks make_shell_hooks(AppHandle& handle) {
    ShellHooks hooks;
    hooks.setup = [&handle] { run_setup_hook(handle); };
    hooks.on_tray_menu = [&handle](const std::string& id) { on_tray_menu_event(handle, id); };
    hooks.on_tray_activate = [&handle] { on_tray_icon_activated(handle); };
    hooks.on_second_instance = [&handle](std::vector<std::string> args, std::string cwd) {
        on_second_instance(handle, args, cwd);
    };
    hooks.on_close_requested = [&handle] { on_close_requested(handle); };
    hooks.dispatch = [&handle](const std::string& name, nlohmann::json args, Responder reply) {
        return dispatch_command(handle, name, std::move(args), std::move(reply));
    };
    return hooks;
}

namespace {

struct ContextJob {
    const AssetTable* assets;
    Result<AppContext> result = fail("not built");
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    if (!find_asset(*job->assets, "/index.html")) {
        job->result = fail("the page index.html is missing from the embedded assets");
        return nullptr;
    }
    job->result = build_app_context(*job->assets);
    return nullptr;
}

} // namespace

Result<AppContext> build_context_on_big_stack(const AssetTable& assets) {
    ContextJob job{&assets};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
        pthread_create(&thread, &attr, build_context_thread, &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

void fatal(std::string_view message) {
    const std::string line = log_text(message);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::abort();
}

void launcher_main(Shell& shell, const AssetTable& assets, GameCheck game_check) {
    // Before any thread or file, and before the web view's processes start (vorna/platform.hpp).
    keep_files_private();
    const auto folder = data_dir();
    // What the launcher remembers (the catalogue's signature checked, the process list searched for the game)
    // is read while the shell opens the display and starts the web view. App takes it at the start of the
    // setup hook, which the shell runs before it delivers any event or command.
    std::shared_future<StartupState> remembered;
    try {
        remembered = std::async(std::launch::async, [folder, check = std::move(game_check)]() mutable {
                         return read_startup_state(folder, std::move(check));
                     }).share();
    } catch (const std::system_error& e) {
        fatal("failed to spawn thread: " + exception_text(e));
    }
    // App, the pool and the handle live until the process ends; every thread may hold them.
    App* app = new App();
    auto* pool = new TaskPool();
    auto* handle = new AppHandle{*app, shell, *pool};
    ShellHooks hooks = make_shell_hooks(*handle);
    hooks.setup = [app, remembered, setup = std::move(hooks.setup)] {
        take_startup_state(*app, remembered.get());
        setup();
    };

    auto context = build_context_on_big_stack(assets);
    if (!context) {
        std::fprintf(stderr, "%s\n", log_text(context.error()).c_str());
        std::fflush(stderr);
        std::_Exit(EXIT_CONTEXT_FAILED);
    }
    set_updater_defaults(*context);
    auto ran = shell.run(*context, std::move(hooks));
    fatal("error while running Vorna Launcher: " + (ran ? std::string("the event loop ended") : ran.error()));
}

} // namespace vorna
