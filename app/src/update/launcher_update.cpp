#include "update/launcher_update.hpp"

#include <atomic>
#include <mutex>

#include "app_context.hpp"
#include "endpoints.hpp"
#include "shell.hpp"
#include "update.hpp"
#include "update_events.hpp"
#include "vorna/builtins.hpp"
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

// Holds the install flag for one launcher_install; `held()` is false when another install has it.
// The flag drops with the object on every way out, unless the launcher is handing over (`keep`):
// it is ending, and no second installer may start meanwhile.
class InstallFlag {
  public:
    InstallFlag() : held_(!g_installing.exchange(true)) {}
    ~InstallFlag() {
        if (held_ && !kept_) g_installing.store(false);
    }
    InstallFlag(const InstallFlag&) = delete;
    InstallFlag& operator=(const InstallFlag&) = delete;
    bool held() const { return held_; }
    void keep() { kept_ = true; }

  private:
    const bool held_;
    bool kept_ = false;
};

// The shell script of the hand-over: waits, runs the installer on the running copy's folder, then
// removes the saved installer and its private folder. The delay, the installer's path, the install
// folder and the private folder arrive as arguments ($1 to $4), never as part of the script text.
constexpr const char* HAND_OVER_SCRIPT =
    "sleep \"$1\"; /bin/sh \"$2\" --update --restart --target \"$3\"; rm -f -- \"$2\"; rmdir -- \"$4\"";

Status hand_over(const fs::path& installer, const fs::path& install_dir, std::chrono::seconds delay) {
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
    auto started = spawn_detached(req);
    if (!started) return fail(started.error().text);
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

Result<nlohmann::json> launcher_install(AppHandle& handle) {
    if (auto guard = game_running_guard(handle.app.game_running); !guard) return fail(guard.error());
    InstallFlag installing;
    if (!installing.held()) return fail(std::string(ALREADY_RUNNING));
    auto pending = handle.app.pending_update.get();
    if (!pending) return fail(std::string(NO_LAUNCHER_UPDATE));
    auto updater = Updater::build(updater_defaults());
    if (!updater) return fail(std::move(updater.error()));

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

    // The program's path and arguments are taken before anything replaces the program's file.
    const auto exe = executable_path();
    const auto own = current_process_hand_over();

    if (!exe) return fail("cannot find the launcher's own program");
    // The installer updates the copy that runs, wherever it was installed or moved to.
    auto saved = save_installer(temp_dir(), pending->version, *bytes);
    if (saved) {
        if (hand_over(*saved, exe->parent_path(), options().hand_over_delay)) {
            installing.keep();
            handle.shell.request_exit(0);
            return nullptr;
        }
        std::error_code ec;
        fs::remove_all(saved->parent_path(), ec);
    }

    // The updater's own install: the same bytes, checked again, unpacked beside the program. When the
    // installer could not be saved either (a full disk), the answer tells both causes.
    if (auto verified = updater->verify(*pending, *bytes); !verified) return fail(verified.error());
    if (auto installed = install_from_installer(*bytes, exe->parent_path()); !installed)
        return fail(saved ? installed.error()
                          : installed.error() + " (saving the installer failed too: " + saved.error() + ")");
    std::vector<std::string> args = own.args;
    if (args.empty()) args.push_back(exe->string());
    auto restarted = exec_program(*exe, args);
    return fail(restarted.error());
}

} // namespace vorna
