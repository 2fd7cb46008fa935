/*
 * Runs the community session from sign-in to sign-out. Both ways in, the local Steam account and
 * the browser nonce, end in `apply_login_reply`, which writes the session into the settings under
 * their lock. `LOGIN_GENERATION` decides which browser wait is still current, while
 * `SESSION_GENERATION` tells others that the stored session changed. Requests for signing in run
 * without the settings lock; only storing, clearing and reading the session take it.
 */
#include "online/sign_in.hpp"

#include "endpoints.hpp"
#include "game_access.hpp"
#include "online/event_stream.hpp"
#include "online/service.hpp"
#include "shared_http.hpp"
#include "shell.hpp"
#include "vorna/builtins.hpp"
#include "vorna/community_log.hpp"
#include "vorna/online/answers.hpp"
#include "vorna/online/requests.hpp"
#include "vorna/online/sign_in.hpp"
#include "vorna/platform.hpp"

#include <mutex>
#include <thread>

namespace vorna {

namespace {

using ms = std::chrono::milliseconds;

// Neither the lock nor the value is ever destroyed: the detached sign-out thread reads its time
// limit from them and may still run while the process exits.
std::mutex& env_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
SignInEnv& env_value() {
    static auto* const e = new SignInEnv;
    return *e;
}

std::optional<SteamAccount> steam_account(const SignInEnv& env) {
    return env.steam_user ? env.steam_user() : active_steam_user();
}

void pause(const SignInEnv& env, ms d) {
    if (env.sleep)
        env.sleep(d);
    else
        std::this_thread::sleep_for(d);
}

std::string text_or_empty(const nlohmann::json& object, std::string_view key) {
    return text_member(object, key).value_or("");
}

std::string community_path(std::string_view rest) {
    return builtins().community_api_path + std::string(rest);
}

} // namespace

// Answers a copy, so a browser wait of minutes never holds the lock and keeps the timings it
// started with.
SignInEnv sign_in_env() {
    std::lock_guard g(env_lock());
    return env_value();
}

void set_sign_in_env_for_tests(SignInEnv env) {
    std::lock_guard g(env_lock());
    env_value() = std::move(env);
}

// Takes the settings as a parameter instead of locking them, so that callers already inside the
// settings lock can use it. The token itself is left out: the page learns only whether there is
// one.
nlohmann::json community_status(const Settings& s) {
    const auto account = steam_account(sign_in_env());
    nlohmann::json out = nlohmann::json::object();
    out["avatar"] = page_text(s.c_avatar);
    out["configured"] = !ordered_servers().empty();
    out["local_found"] = account.has_value();
    out["local_name"] = page_text(account ? account->persona_name : std::string());
    out["name"] = page_text(s.c_name);
    out["signed_in"] = !s.c_token.empty();
    out["steam"] = page_text(s.c_steam);
    return out;
}

Result<nlohmann::json> apply_login_reply(App& app, const nlohmann::json& answer) {
    return app.user_settings.with([&](Settings& s) -> Result<nlohmann::json> {
        // All four fields are overwritten, and one missing from the answer becomes empty, so no
        // name or avatar of an earlier account stays beside the new token.
        s.c_token = text_or_empty(answer, "token");
        s.c_steam = text_or_empty(answer, "steam");
        s.c_name = text_or_empty(answer, "name");
        s.c_avatar = text_or_empty(answer, "avatar");
        const Status saved = save_settings_now(s);
        // Advanced after the fields are set and even when the save failed, because the session in
        // memory has changed either way. Whoever sees the new number and then takes the settings
        // lock reads the new token.
        SESSION_GENERATION.fetch_add(1);
        if (!saved) return fail(saved.error());
        return community_status(s);
    });
}

Result<nlohmann::json> local_sign_in(const std::string& token) {
    const SignInEnv env = sign_in_env();
    const auto account = steam_account(env);
    if (!account) {
        community_log("local: no Steam account found on this computer (loginusers.vdf / ActiveUser)");
        // A successful result carrying ok=false, not a failure: the page can tell a missing Steam
        // account by `no_steam` from a service that could not be reached.
        return nlohmann::json{
            {"error", "no Steam account found on this computer"}, {"no_steam", true}, {"ok", false}};
    }
    const std::string device = device_id(env.machine_id ? env.machine_id() : machine_id());
    // The log gets at most the first eight characters of the device id, or "-" when there is none.
    community_log("local: steam " + account->steam_id + " name " + account->persona_name + " device " +
                  (device.empty() ? std::string("-") : device.substr(0, 8)));
    ServiceCall call;
    call.method = "POST";
    call.path = community_path("local");
    call.json_body = local_sign_in_json(
        {device, builtins().version, account->persona_name, builtins().service_os, account->steam_id, token});
    call.secret = SecretPlace::Body;
    call.limit = env.local_limit;
    call.on_failure = [](const std::string& host, const std::string& error) {
        community_log("local: " + host + " failed: " + error);
    };
    auto got = call_online_service(call, SERVER_NOT_CONFIGURED);
    if (!got) return fail(std::move(got.error()));
    nlohmann::json answer = answer_json_or_null(*got);
    // The object test comes first because a body that is no JSON object has no members to look up.
    // An answer {"ok": false} is logged as ok=false, one without the member as ok=null.
    const auto ok = answer.is_object() && answer.contains("ok") ? answer["ok"].dump() : std::string("null");
    community_log("local: " + got->host + " -> ok=" + ok + " " + text_or_empty(answer, "error"));
    return answer;
}

Result<nlohmann::json> c_login(AppHandle& handle) {
    const auto servers = ordered_servers();
    if (servers.empty()) return fail(std::string(SERVER_NOT_CONFIGURED));
    const std::string& base = servers.front();
    // `fetch_add` answers the old value, hence the + 1: with the counter at 4 this attempt is
    // number 5, and a second click makes it 6, which ends the wait of number 5. The number is
    // taken before the browser opens, so a cancel during the opening counts as well.
    const std::uint64_t generation = LOGIN_GENERATION.fetch_add(1) + 1;
    auto nonce = new_sign_in_nonce();
    if (!nonce) return fail(std::move(nonce.error()));
    community_log("browser: opening " + base + community_path("login") + " (nonce " + nonce->substr(0, 8) +
                  ")");
    if (auto opened = handle.shell.open(base + community_path("login?nonce=") + *nonce); !opened) {
        // The opened address ends in the nonce and the error text may quote it, so it is cut
        // before logging.
        community_log("browser: could not open: " + cut_secret(opened.error(), *nonce));
        return fail(std::move(opened.error()));
    }
    return await_browser_login(handle.app, generation, *nonce);
}

Result<nlohmann::json> await_browser_login(App& app, std::uint64_t generation, const std::string& nonce) {
    const SignInEnv env = sign_in_env();
    // With the defaults, 150 polls with 2 seconds before each make 300 seconds of waiting; the
    // time the requests take comes on top.
    for (int poll = 0; poll < env.polls; ++poll) {
        pause(env, env.poll);
        // Tested for inequality: a move of the counter, by a cancel or a newer click, makes this
        // attempt outdated.
        if (LOGIN_GENERATION.load() != generation) {
            community_log("browser: cancelled (Cancel or a new click)");
            return fail("cancelled");
        }
        ServiceCall call;
        call.path = community_path("claim?nonce=") + nonce;
        call.limit = env.claim_limit;
        // The failure names the address, nonce and all; while the wait lasts the nonce claims the
        // session, and community.log is sent with the player's logs.
        call.on_failure = [&nonce](const std::string& host, const std::string& error) {
            community_log("browser: claim at " + host + " failed: " + cut_secret(error, nonce));
        };
        // The host loop stops at the first 2xx answer: an unclaimed nonce asks no further server.
        auto got = call_online_service(call, SERVER_NOT_CONFIGURED);
        // A poll that no server answered uses up one round and nothing more, so a short outage
        // does not end the sign-in.
        if (!got) continue;
        const nlohmann::json answer = answer_json_or_null(*got);
        if (member_is_true(answer, "ok")) {
            // Checked before anything is stored, so an unusable token leaves the present session
            // as it was.
            if (!is_usable_token(text_or_empty(answer, "token"))) {
                community_log("browser: claim error " + std::string(UNUSABLE_TOKEN));
                return fail(std::string(UNUSABLE_TOKEN));
            }
            community_log("browser: signed in as " + text_or_empty(answer, "steam"));
            // The session is stored first and its status kept. The registration of this computer
            // that follows runs outside the settings lock, and its failure does not undo the
            // sign-in.
            auto status = apply_login_reply(app, answer);
            (void)local_sign_in(text_or_empty(answer, "token"));
            return status;
        }
        // An error text from the service ends the wait. An answer with neither ok nor an error
        // means the nonce is not claimed yet, and the loop goes on.
        if (auto error = text_member(answer, "error")) {
            community_log("browser: claim error " + *error);
            return fail(std::move(*error));
        }
    }
    community_log("browser: no answer from Steam in 5 minutes (the Steam page did not come back - blocked, "
                  "closed or not signed in)");
    return fail("timeout");
}

Result<nlohmann::json> c_login_local(App& app) {
    // The empty token marks a sign-in without a browser session before it.
    auto answer = local_sign_in("");
    if (!answer) return fail(std::move(answer.error()));
    // A refusal, the `no_steam` answer included, goes to the page as it came, and the stored
    // session stays untouched.
    if (!member_is_true(*answer, "ok")) return answer;
    if (!is_usable_token(text_or_empty(*answer, "token"))) {
        community_log("local: " + std::string(UNUSABLE_TOKEN));
        return fail(std::string(UNUSABLE_TOKEN));
    }
    return apply_login_reply(app, *answer);
}

Result<nlohmann::json> c_logout(App& app) {
    return app.user_settings.with([&](Settings& s) -> Result<nlohmann::json> {
        // The token is taken out before the fields are cleared because the notice to the service
        // must still name it. A moved-from string has no guaranteed content, so it is cleared
        // explicitly.
        const std::string old_token = std::move(s.c_token);
        s.c_token.clear();
        s.c_steam.clear();
        s.c_name.clear();
        s.c_avatar.clear();
        const Status saved = save_settings_now(s);
        SESSION_GENERATION.fetch_add(1);
        // With the default handler `dump` throws on text that is not UTF-8; replacing the bad
        // bytes keeps a damaged token from breaking the sign-out halfway.
        std::string body = nlohmann::json{{"token", old_token}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto start = sign_in_env().start_thread;
        // The notice owns its body, since the detached thread outlives this call. It is started
        // before the save's result is looked at, so the service hears of the sign-out even when
        // the save failed.
        auto notice = [body = std::move(body)] { community_logout_thread(body); };
        if (start)
            start(std::move(notice));
        else
            std::thread(std::move(notice)).detach();
        if (!saved) return fail(saved.error());
        return community_status(s);
    });
}

void c_login_cancel() {
    // Harmless with no wait running: the next `c_login` takes a fresh number.
    LOGIN_GENERATION.fetch_add(1);
}

nlohmann::json c_status(App& app) {
    return app.user_settings.with([](const Settings& s) { return community_status(s); });
}

void community_logout_thread(const std::string& body) {
    // An exception leaving a thread's function would end the process, so everything is caught
    // here.
    try {
        ServiceCall call;
        call.method = "POST";
        call.path = community_path("logout");
        call.json_body = body;
        call.secret = SecretPlace::Body;
        call.report_failures = false;
        call.read_body = false; // only whether a server took it counts
        call.limit = sign_in_env().logout_limit;
        (void)call_online_service(call, SERVER_NOT_CONFIGURED);
    } catch (...) {
        // Best effort: the session is gone locally either way.
    }
}

} // namespace vorna
