#include "update.hpp"

#include "catalogue_refresh.hpp"
#include "endpoints.hpp"
#include "game_access.hpp"
#include "update_events.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"
#include "vorna/steam.hpp"

#include <exception>
#include <mutex>
#include <thread>

namespace vorna {

namespace {

std::mutex g_starter_lock;
ThreadStarter& starter_slot() {
    static ThreadStarter starter;
    return starter;
}

Status start_thread(std::function<void()> body) {
    ThreadStarter starter;
    {
        std::lock_guard g(g_starter_lock);
        starter = starter_slot();
    }
    return starter ? starter(std::move(body)) : start_detached_thread(std::move(body));
}

} // namespace

std::string current_channel(App& app, const std::vector<Channel>& channels, std::string_view fallback) {
    return app.user_settings.with(
        [&](const Settings& s) { return pick_channel(s.channel, channels, fallback); });
}

Status start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::exception& e) {
        return fail(exception_text(e));
    }
}

void set_update_thread_starter(ThreadStarter starter) {
    std::lock_guard g(g_starter_lock);
    starter_slot() = std::move(starter);
}

Status start_update(AppHandle& handle, bool repair, bool components_only) {
    App& app = handle.app;
    if (auto guard = game_running_guard(app.game_running); !guard) return guard;
    {
        std::lock_guard ending(app.job_end);
        if (app.busy.exchange(true)) return fail(std::string(ALREADY_RUNNING));
    }
    auto config = app.config.get();
    if (!config) {
        app.busy.store(false);
        return fail(std::string(NO_CATALOGUE));
    }
    const auto game = find_game_dir(app, config);
    if (!game) {
        app.busy.store(false);
        return fail(std::string(NO_GAME_DIR));
    }
    // Another launcher writing this game folder refuses the job at once, before anything is asked of
    // the mirrors.
    auto hold = hold_game_folder(app, *game);
    if (!hold) {
        app.busy.store(false);
        return fail(hold.error());
    }
    UpdateJob job;
    job.hold = std::make_shared<GameHold>(std::move(*hold));
    job.state = main_state_location(*game);
    job.channel = current_channel(app, config->channels, load_state_shared(job.state)->channel);
    job.target_version = channel_version(config->channels, job.channel);
    job.settings = app.user_settings.get();
    job.downloader = mirror_list(job.settings, &*config);
    app.update_cancel.set(job.downloader.cancel);
    job.downloader.log = net_log_sink(handle);
    app.last_error.set("");
    job.config = std::move(*config);
    job.game_dir = *game;
    job.components_only = components_only;
    job.repair = repair;

    auto body = [&handle, job = std::make_shared<UpdateJob>(std::move(job))]() mutable {
        update_worker(handle, std::move(*job));
    };
    if (auto started = start_thread(std::move(body)); !started) {
        // Nothing runs: the flag must not stay set for the rest of the run.
        app.busy.store(false);
        return fail("cannot start the update: " + started.error());
    }
    return {};
}

nlohmann::json update_done_json(const CoreResult<SyncSummary>& result) {
    nlohmann::json done = nlohmann::json::object();
    if (result) {
        done["ok"] = true;
        done["summary"] = summary_json(*result);
    } else {
        done["ok"] = false;
        done["error"] = fmt_core_error(result.error());
        done["cancelled"] = result.error().kind == CoreError::Kind::Cancelled;
    }
    return done;
}

void update_worker(AppHandle& handle, UpdateJob job) {
    App& app = handle.app;
    emit_net_event(handle, "start");
    ProgressReporter reporter(handle);
    const ProgressCallback progress = [&reporter](const SyncProgress& p) { reporter(p); };

    CoreResult<SyncSummary> result = SyncSummary{};
    try {
        result = run_update(job, progress);
    } catch (const std::exception& e) {
        result = std::unexpected(CoreError::other(exception_text(e)));
    } catch (...) {
        result = std::unexpected(CoreError::other("the update stopped unexpectedly"));
    }
    // The last report held back goes out before "update_done", never after it.
    reporter.flush();
    try {
        scan_installed_manifests(handle);
    } catch (...) {
    }
    if (result) {
        const std::string mirror = current_mirror_url(job.downloader);
        const DataFolder data = data_dir();
        app.user_settings.with([&](Settings& s) { set_last_mirror(s, data, mirror); });
    }
    if (!job.downloader.cancelled()) report_mirror_outcome(job.downloader, result.has_value());
    // The error is in place while the job still counts as running, so that no other job clears it;
    // the flag is cleared as the end is sent, so that a command in answer to it is not refused.
    if (!result) app.last_error.set(fmt_core_error(result.error()));
    std::lock_guard ending(app.job_end);
    app.busy.store(false);
    emit_event(handle, "update_done", update_done_json(result));
}

Status switch_to(AppHandle& handle, const std::string& id) {
    App& app = handle.app;
    if (app.busy.load()) return fail(std::string(ALREADY_RUNNING));
    // Refused before the channel is stored: a refusal leaves the settings as they were.
    if (auto guard = game_running_guard(app.game_running); !guard) return guard;
    const auto config = app.config.get();
    const std::vector<Channel> channels = config ? config->channels : std::vector<Channel>{};
    std::string installed_version, installed_channel;
    // Refused before the channel is stored too while another launcher writes the game folder; held
    // until the update has taken its own hold.
    std::optional<GameHold> hold;
    if (const auto game = find_game_dir(app, config)) {
        auto taken = hold_game_folder(app, *game);
        if (!taken) return fail(taken.error());
        hold = std::move(*taken);
        const auto installed = load_state_shared(main_state_location(*game));
        installed_version = installed->version;
        installed_channel = installed->channel;
    }
    const std::string current = current_channel(app, channels, installed_channel);
    const DataFolder data = data_dir();
    // A channel the settings cannot keep is not installed: the next start would take the old one
    // again, over files of the new one. The refusal leaves the settings as they were.
    const Status saved = app.user_settings.with([&](Settings& s) {
        const Settings before = s;
        if (!installed_version.empty() && id != current) s.prev_channel = current;
        s.channel = id;
        Status written = data ? save_settings(*data, s) : Status(fail(data.error()));
        if (!written) s = before;
        return written;
    });
    if (!saved) return saved;
    return start_update(handle, false, false);
}

} // namespace vorna
