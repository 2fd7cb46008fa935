/*
 * Adapts the page's commands to the functions of the online features. A body picks its named
 * arguments out of `CommandArgs`, hands the application state or the whole handle to the feature's
 * function, and passes its answer on as JSON or a refusal. Work that may throw runs inside
 * `guarded`; the sign-in cancel and the stream state only touch process-wide values and go without
 * it.
 */
#include "online/online_commands.hpp"

#include "online/community.hpp"
#include "online/event_stream.hpp"
#include "online/feedback.hpp"
#include "online/send_logs.hpp"
#include "online/sign_in.hpp"
#include "vorna/fsutil.hpp"

#include <exception>

namespace vorna {

namespace {

// A body that breaks inside (a library exception) answers a refusal instead of ending the process.
template <class F> Result<nlohmann::json> guarded(F&& body) {
    // The body is called inside the try, so building its arguments is covered too. The typed
    // handler comes first to keep the exception's text; anything else thrown has no text to give.
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        return fail("internal error: " + exception_text(e));
    } catch (...) {
        return fail("internal error");
    }
}

} // namespace

Result<nlohmann::json> cmd_c_api(AppHandle& h, const CommandArgs& a) {
    return guarded([&] { return c_api(h.app, a.text("path"), a.optional_value("body")); });
}

Result<nlohmann::json> cmd_rooms_live(AppHandle&, const CommandArgs&) {
    return guarded([] { return fetch_rooms(); });
}

Result<nlohmann::json> cmd_mm_live(AppHandle&, const CommandArgs&) {
    return guarded([] { return fetch_mm_live(); });
}

Result<nlohmann::json> cmd_fb_info(AppHandle& h, const CommandArgs&) {
    return guarded([&]() -> Result<nlohmann::json> { return fb_info(h.app); });
}

Result<nlohmann::json> cmd_fb_set_name(AppHandle& h, const CommandArgs& a) {
    // The return type is spelled out because the two returns differ in type, a failure and a null;
    // a success answers JSON null.
    return guarded([&]() -> Result<nlohmann::json> {
        if (auto saved = fb_set_name(h.app, a.text("name")); !saved) return fail(saved.error());
        return nullptr;
    });
}

Result<nlohmann::json> cmd_fb_send(AppHandle& h, const CommandArgs& a) {
    return guarded([&] { return fb_send(h.app, a.text("text"), a.text_list("images")); });
}

Result<nlohmann::json> cmd_fb_thread(AppHandle& h, const CommandArgs&) {
    return guarded([&] { return fetch_feedback_thread(feedback_identity(h.app)); });
}

Result<nlohmann::json> cmd_send_logs(AppHandle& h, const CommandArgs& a) {
    return guarded([&]() -> Result<nlohmann::json> {
        // The job is gathered anew for each command, so its game-running flag is the one at the
        // time of sending.
        auto sent = send_logs(h.app, make_log_job(h.app, a.text("who")));
        if (!sent) return fail(std::move(sent.error()));
        return *sent;
    });
}

Result<nlohmann::json> cmd_c_login(AppHandle& h, const CommandArgs&) {
    return guarded([&] { return c_login(h); });
}

Result<nlohmann::json> cmd_c_login_local(AppHandle& h, const CommandArgs&) {
    return guarded([&] { return c_login_local(h.app); });
}

Result<nlohmann::json> cmd_c_login_cancel(AppHandle&, const CommandArgs&) {
    // Only advances a counter; the waiting `c_login` notices it by itself, so this answers before
    // that wait has ended.
    c_login_cancel();
    return nullptr;
}

Result<nlohmann::json> cmd_c_logout(AppHandle& h, const CommandArgs&) {
    return guarded([&]() -> Result<nlohmann::json> { return c_logout(h.app); });
}

Result<nlohmann::json> cmd_c_status(AppHandle& h, const CommandArgs&) {
    return guarded([&]() -> Result<nlohmann::json> { return c_status(h.app); });
}

Result<nlohmann::json> cmd_c_stream_up(AppHandle&, const CommandArgs&) {
    return STREAM_UP.load();
}

} // namespace vorna
