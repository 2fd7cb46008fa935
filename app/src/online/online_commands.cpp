#include "online/online_commands.hpp"

#include "online/community.hpp"
#include "online/feedback.hpp"

#include <exception>

namespace vorna {

namespace {

// A body that breaks inside (a library exception) answers a refusal instead of ending the process.
template <class F> Result<nlohmann::json> guarded(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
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
    return guarded([&]() -> Result<nlohmann::json> {
        fb_set_name(h.app, a.text("name"));
        return nullptr;
    });
}

Result<nlohmann::json> cmd_fb_send(AppHandle& h, const CommandArgs& a) {
    return guarded([&] { return fb_send(h.app, a.text("text"), a.text_list("images")); });
}

Result<nlohmann::json> cmd_fb_thread(AppHandle& h, const CommandArgs&) {
    return guarded([&] { return fetch_feedback_thread(feedback_identity(h.app)); });
}

} // namespace vorna
