/*
 * Gathers a snapshot of the application state into a job, then runs the report and its upload from
 * that job. The two steps are separate calls: the first reads the settings, the catalogue and the
 * game's state, the second adds the shared client, the servers, the built-in paths and the limits.
 */
#include "online/send_logs.hpp"

#include "game_access.hpp"
#include "online/feedback.hpp"
#include "online/service.hpp"
#include "shared_http.hpp"
#include "vorna/builtins.hpp"
#include "vorna/online/log_upload.hpp"
#include "vorna/platform.hpp"
#include "vorna/sync/state.hpp"

namespace vorna {

LogJob make_log_job(App& app, const std::string& who) {
    LogJob job;
    job.game_dir = app_game_dir(app);
    // Without a game folder the version and channel keep the job's defaults, and `mod_version`
    // below copies that same default.
    if (job.game_dir) {
        const auto state = load_state_shared(main_state_location_str(job.game_dir->native()));
        job.version = state->version;
        job.channel = state->channel;
    }
    job.mod_version = job.version;
    job.uid = feedback_identity(app);
    job.game_running = app.game_running.load();
    job.who = who;
    // One lock at a time, each only to copy.
    job.fb_name = app.user_settings.with([](const Settings& s) { return s.fb_name; });
    // Catalogue and settings are both copies, so the loop below formats its lines without holding
    // the settings lock.
    const LauncherConfig catalogue = config_or_defaults(app);
    const Settings settings = app.user_settings.get();
    for (const Component& component : catalogue.components)
        job.addon_lines.push_back(addon_install_line(component, settings, job.game_dir));
    return job;
}

Result<std::string> send_logs(App& app, const LogJob& job) {
    LogUploadEnv env;
    env.client = &shared_http_client();
    env.hosts = online_service_hosts;
    // A data folder that is not the player's own is not read.
    env.places = system_log_places(job.game_dir, data_dir().value_or(fs::path()));
    env.logs_path = builtins().log_upload_path;
    env.chat_note_path = builtins().feedback_send_path;
    env.launcher_version = builtins().version;
    env.os = builtins().service_os;
    env.chat_note_limit = online_limits().log_chat_note;
    // The job's own flag is a snapshot; this gives the collector a check it can ask while it runs.
    env.game_running_now = app.game_check;
    return collect_and_upload_logs(job, env);
}

} // namespace vorna
