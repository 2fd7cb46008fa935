#pragma once
// The feedback chat with the developers: the installation's random user id (`feedback_identity`),
// the display name, sending a message and reading the conversation. No sign-in is needed.
#include "app_state.hpp"
#include "vorna/result.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vorna {

// The user id, made (18 random bytes as 36 hexadecimal digits) and saved under the settings lock
// when the stored one is shorter than 16 bytes, so two threads never make two ids. When the random
// source fails the stored text is answered unchanged.
std::string feedback_identity(App& app);

// {"configured", "name", "uid"}.
nlohmann::json fb_info(App& app);

// Stores the name trimmed and cut to 48 Unicode scalar values, and saves (a failed save is answered).
Status fb_set_name(App& app, const std::string& name);

// Builds the message (id, name, the mod's installed version) and posts it.
Result<nlohmann::json> fb_send(App& app, const std::string& text, const std::vector<std::string>& images);

// POST to the send path on the first server that answers; the answer counts only with "ok": true.
Result<nlohmann::json> post_feedback(const std::string& body);

// The conversation of `uid` from the first server that answers, with "img_base" and "uid" added.
Result<nlohmann::json> fetch_feedback_thread(const std::string& uid);

} // namespace vorna
