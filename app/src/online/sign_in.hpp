#pragma once
// The community session: the Steam sign-in (locally with this computer's Steam account, or in the
// browser with a nonce that the service's Steam page claims), sign-out with its best-effort notice to
// the service, and `CommunityStatus`, the sign-in state the page reads. Every change of the stored
// session advances `SESSION_GENERATION`, on which the event stream reconnects with the new token.
//
// Lock order: the settings lock may be held while the server list is ordered (reachability locks) and
// while this computer's Steam account is read; nothing that holds a reachability lock takes the
// settings lock.
#include "app_state.hpp"
#include "vorna/result.hpp"
#include "vorna/steam.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorna {

// Browser sign-in attempts: c_login and c_login_cancel advance it; a wait ends once it moved on.
inline std::atomic<std::uint64_t> LOGIN_GENERATION{0};

// Timing and seams; tests shorten the times and give their own account and machine id.
struct SignInEnv {
    std::chrono::milliseconds poll{2'000}; // before each claim poll
    int polls = 150;                       // about five minutes
    std::chrono::milliseconds claim_limit{10'000};
    std::chrono::milliseconds local_limit{20'000};
    std::chrono::milliseconds logout_limit{10'000};
    std::function<void(std::chrono::milliseconds)> sleep;    // the real sleep when empty
    std::function<std::optional<SteamAccount>()> steam_user; // `active_steam_user` when empty
    std::function<std::optional<std::string>()> machine_id;  // the platform's when empty
    std::function<void(std::function<void()>)> start_thread; // a detached thread when empty
};
SignInEnv sign_in_env();
void set_sign_in_env_for_tests(SignInEnv env);

// {"avatar", "configured", "local_found", "local_name", "name", "signed_in", "steam"}.
nlohmann::json community_status(const Settings& settings);

// Stores an accepted answer's session fields, saves, advances `SESSION_GENERATION`; answers the new
// status, or the failed save's text (the session holds for this run only then). All under the
// settings lock.
Result<nlohmann::json> apply_login_reply(App& app, const nlohmann::json& answer);

// Registers this computer's Steam account and device with the service (with `token` after a browser
// sign-in): the service's answer, the launcher's no_steam answer, or the last server's failure.
Result<nlohmann::json> local_sign_in(const std::string& token);

// The commands.
Result<nlohmann::json> c_login(AppHandle& handle);
Result<nlohmann::json> await_browser_login(App& app, std::uint64_t generation, const std::string& nonce);
Result<nlohmann::json> c_login_local(App& app);
// Signed out at once; a failed save is answered (the next start would find the session again).
Result<nlohmann::json> c_logout(App& app);
void c_login_cancel();
nlohmann::json c_status(App& app);

// Tells the servers, one after another until one accepts it (2xx), that the session ended.
void community_logout_thread(const std::string& body);

} // namespace vorna
