#include "update/launcher_update.hpp"

#include <atomic>
#include <mutex>

#include "app_context.hpp"
#include "endpoints.hpp"
#include "game_access.hpp"
#include "lifecycle.hpp"
#include "shell.hpp"
#include "update.hpp"
#include "update_events.hpp"
#include "vorna/builtins.hpp"
#include "vorna/game_hold.hpp"
#include "vorna/platform.hpp"
#include "vorna/platform_spawn.hpp"
#include "vorna/self_install.hpp"
#include "vorna/single_instance.hpp"
#include "vorna/steam.hpp"

namespace vorna {

namespace {

std::mutex g_lock;
std::optional<SelfUpdateOptions> g_options;
std::optional<UpdaterSettings> g_defaults;

SelfUpdateOptions options() {
    std::lock_guard g(g_lock);
    return g_options.value_or(SelfUpdateOptions{});
}

nlohmann::json check_answer(const UpdateRecord& r) {
    return {{"notes", r.notes ? nlohmann::json(*r.notes) : nlohmann::json(nullptr)}, {"version", r.version}};
}

// One install at a time: three clicks must not download three times and start three installers.
std::atomic<bool> g_installing{false};

// A claim one launcher_install takes: `held()` is false when it could not be had. It is given back
// with the object on every way out, unless the launcher is handing over (`keep`): it is ending then.
class Claim {
  public:
    Claim(bool held, void (*give_back)()) : held_(held), give_back_(give_back) {}
    ~Claim() {
        if (held_ && !kept_) give_back_();
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const { return held_; }
    void keep() { kept_ = true; }

  private:
    const bool held_;
    void (*const give_back_)();
    bool kept_ = false;
};

// The install flag: no second installer starts while one runs, nor while the launcher hands over.
Claim claim_install() {
    return Claim(!g_installing.exchange(true), [] { g_installing.store(false); });
}

// The game folders closed to new jobs (close_game_folders), from before the download until the
// launcher ends.
Claim claim_game_folders() {
    return Claim(close_game_folders(), reopen_game_folders);
}

// The shell script of the hand-over: waits, runs the installer on the running copy's folder, then
// removes the saved installer and its private folder. The delay, the installer's path, the install
// folder and the private folder arrive as arguments ($1 to $4), never as part of the script text.
// Descriptor 3 holds the lock on the private folder for as long as the script runs, so that a launcher
// started meanwhile never takes the installer away as a leftover; the installer and the launcher it
// starts do not get it.
constexpr const char* HAND_OVER_SCRIPT =
    "sleep \"$1\"; /bin/sh \"$2\" --update --restart --target \"$3\" 3<&-; rm -f -- \"$2\"; rmdir -- \"$4\"";

Status hand_over(const SavedInstaller& saved, const fs::path& install_dir, std::chrono::seconds delay) {
    // The saved folder's lock, held since it was made, goes on to the script: no moment in which the
    // folder looks left behind.
    const fs::path& installer = saved.path;
    SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c",
                HAND_OVER_SCRIPT,
                "vorna-update",
                std::to_string(delay.count()),
                installer.string(),
                install_dir.string(),
                installer.parent_path().string()};
    req.null_std_streams = true;
    req.pass_fd = saved.lock.get();
    auto started = spawn_detached(req);
    if (!started) return fail(started.error().text);
    return {};
}

// Why the launcher may not end for its update now, right before it does: a job writes a game folder,
// or the game runs (asked of the process list again: it may have started during the download).
Status may_end_for_update(App& app) {
    if (app.busy.load()) return fail(std::string(UPDATE_RUNNING_TEXT));
    if (app.game_check()) {
        app.game_running.store(true);
        return fail(std::string(GAME_RUNNING_TEXT));
    }
    return {};
}

} // namespace

void set_self_update_options(SelfUpdateOptions o) {
    std::lock_guard g(g_lock);
    g_options = o;
}

void set_updater_defaults(const AppContext& context) {
    UpdaterSettings s;
    s.endpoints = context.update_endpoints;
    s.public_key = context.updater_public_key;
    s.current_version = context.version;
    std::lock_guard g(g_lock);
    g_defaults = std::move(s);
}

UpdaterSettings updater_defaults() {
    {
        std::lock_guard g(g_lock);
        if (g_defaults) return *g_defaults;
    }
    UpdaterSettings s;
    s.endpoints = builtins().update_endpoints;
    s.public_key = builtins().updater_public_key;
    s.current_version = builtins().version;
    return s;
}

std::vector<std::string> launcher_update_endpoints() {
    std::vector<std::string> list;
    for (std::string base : order_hosts(HostKind::Api, server_list())) {
        while (base.ends_with('/')) base.pop_back();
        std::string url = base + std::string(SERVER_DESCRIPTOR_PATH);
        if (updater_accepts_url(url)) list.push_back(std::move(url));
    }
    std::string release = builtins().github_web_base;
    while (release.ends_with('/')) release.pop_back();
    release += RELEASE_DESCRIPTOR_PATH;
    if (updater_accepts_url(release)) list.push_back(std::move(release));
    return list;
}

std::optional<fs::path> installed_program_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    fs::path dir = exe->parent_path();
    std::error_code ec;
    if (!fs::exists(dir / INSTALL_MARKER, ec)) return std::nullopt;
    return dir;
}

Result<nlohmann::json> launcher_check(AppHandle& handle) {
    if (!installed_program_dir()) return nullptr;
    auto list = launcher_update_endpoints();
    auto updater = Updater::build(updater_defaults());
    if (!updater) return nullptr;
    if (list.size() >= 2 && !updater->set_endpoints(std::move(list))) return nullptr;
    auto found = updater->check();
    if (!found || !*found) return nullptr;
    handle.app.pending_update.set(**found);
    return check_answer(**found);
}

bool launcher_installing() {
    return g_installing.load();
}

Result<nlohmann::json> launcher_install(AppHandle& handle) {
    App& app = handle.app;
    if (auto guard = game_running_guard(app.game_running); !guard) return fail(guard.error());
    Claim installing = claim_install();
    if (!installing.held()) return fail(std::string(ALREADY_RUNNING));
    auto pending = app.pending_update.get();
    if (!pending) return fail(std::string(NO_LAUNCHER_UPDATE));
    auto updater = Updater::build(updater_defaults());
    if (!updater) return fail(std::move(updater.error()));
    // What can be known before the download is asked first. The program's path and arguments are
    // taken before anything replaces the program's file.
    const auto exe = executable_path();
    if (!exe) return fail("cannot find the launcher's own program");
    const auto own = current_process_hand_over();

    // From here until the launcher ends no job begins to write a game folder; one that writes there
    // now keeps the launcher from updating itself until it is done.
    Claim closed = claim_game_folders();
    if (!closed.held() || app.busy.load()) return fail(std::string(UPDATE_RUNNING_TEXT));

    Result<std::string> bytes = fail("");
    {
        // As the bytes arrive, no more often than the page draws; the last count is sent before the
        // answer, never after it.
        LauncherProgress progress(handle);
        bytes = updater->download(*pending, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
            progress(piece, total);
        });
        progress.flush();
    }
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto may = may_end_for_update(app); !may) return fail(may.error());

    // The installer updates the copy that runs, wherever it was installed or moved to.
    auto saved = save_installer(temp_dir(), pending->version, *bytes);
    if (saved) {
        if (hand_over(*saved, exe->parent_path(), options().hand_over_delay)) {
            installing.keep();
            closed.keep();
            exit_launcher(handle, 0);
            return nullptr;
        }
        std::error_code ec;
        fs::remove_all(saved->path.parent_path(), ec);
    }

    // The updater's own install: the same bytes, checked again, unpacked beside the program. When the
    // installer could not be saved either (a full disk), the answer tells both causes.
    if (auto verified = updater->verify(*pending, *bytes); !verified) return fail(verified.error());
    if (auto installed = install_from_installer(*bytes, exe->parent_path()); !installed)
        return fail(saved ? installed.error()
                          : installed.error() + " (saving the installer failed too: " + saved.error() + ")");
    std::vector<std::string> args = own.args;
    if (args.empty()) args.push_back(exe->string());
    // As an exit: the settings are not being written at that moment (exec_program waits for the other
    // saves itself).
    auto restarted = app.user_settings.with([&](Settings&) { return exec_program(*exe, args); });
    return fail(restarted.error());
}

} // namespace vorna
