/*
 * Keeps the feedback id and display name in the settings, and exchanges messages with the online
 * service. fb_info and fb_send both take the id from feedback_identity, so whichever runs first
 * creates it. The two network functions work from their arguments alone, and fb_send has finished
 * its settings reads before it posts.
 */
#include "online/feedback.hpp"

#include "game_access.hpp"
#include "online/service.hpp"
#include "vorna/builtins.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/requests.hpp"
#include "vorna/sync/state.hpp"

namespace vorna {

namespace {

// Without a game folder the version is empty, and fb_send still posts the message.
std::string installed_mod_version(App& app) {
    auto game = app_game_dir(app);
    return game ? load_state_shared(main_state_location(*game))->version : std::string();
}

} // namespace

std::string feedback_identity(App& app) {
    return app.user_settings.with([](Settings& s) {
        // An id that is long enough is returned without a save.
        if (feedback_uid_too_short(s.fb_uid)) {
            if (auto uid = new_feedback_uid()) {
                s.fb_uid = std::move(*uid);
                // The id serves this session either way; a failed save is told by the status.
                (void)save_settings_now(s);
            }
        }
        return s.fb_uid;
    });
}

nlohmann::json fb_info(App& app) {
    nlohmann::json out = nlohmann::json::object();
    out["uid"] = page_text(feedback_identity(app));
    // A second, separate settings access: feedback_identity has already released the lock, so the
    // two never nest.
    out["name"] = page_text(app.user_settings.with([](const Settings& s) { return s.fb_name; }));
    out["configured"] = online_service_configured();
    return out;
}

Status fb_set_name(App& app, const std::string& name) {
    return change_settings(app, [&](Settings& s) { s.fb_name = clean_feedback_name(name); });
}

Result<nlohmann::json> fb_send(App& app, const std::string& text, const std::vector<std::string>& images) {
    FeedbackPost post;
    post.uid = feedback_identity(app);
    post.name = app.user_settings.with([](const Settings& s) { return s.fb_name; });
    post.vorna = installed_mod_version(app);
    post.launcher = builtins().version;
    post.os = builtins().service_os;
    post.text = text;
    post.images = images;
    return post_feedback(feedback_post_json(post));
}

Result<nlohmann::json> post_feedback(const std::string& body) {
    ServiceCall call;
    call.method = "POST";
    call.path = builtins().feedback_send_path;
    call.json_body = body;
    call.limit = online_limits().feedback_send;
    auto answer = call_online_service(call, FEEDBACK_NOT_CONFIGURED);
    if (!answer) return fail(std::move(answer.error()));
    // The body has no error branch of its own; feedback_send_outcome judges whatever
    // answer_json_or_null yields.
    return feedback_send_outcome(answer_json_or_null(*answer));
}

Result<nlohmann::json> fetch_feedback_thread(const std::string& uid) {
    ServiceCall call;
    // Encoding keeps the id one query value: "a&b" is sent as "a%26b" and does not start a second
    // parameter.
    call.path = builtins().feedback_thread_path + "?uid=" + percent_encode(uid);
    call.limit = online_limits().feedback_thread;
    auto answer = call_online_service(call, FEEDBACK_NOT_CONFIGURED);
    if (!answer) return fail(std::move(answer.error()));
    return feedback_thread_answer(answer_json_or_null(*answer), answer->host, uid);
}

} // namespace vorna
