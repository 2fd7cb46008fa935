/*
 * Sends the usage ping in passes that repeat between two waits. A pass decides under the settings
 * lock whether a ping is due and copies the secret out, makes the request without the lock, and
 * takes the lock again to record the day. That record is what makes later passes of the same day
 * skip.
 */
#include "online/usage_ping.hpp"

#include "game_access.hpp"
#include "online/service.hpp"
#include "vorna/builtins.hpp"
#include "vorna/clock.hpp"
#include "vorna/online/requests.hpp"
#include "vorna/sync/state.hpp"

#include <thread>

namespace vorna {

bool pinged_already(std::uint64_t ping_day, std::uint64_t today) {
    // The first comparison also guards the unsigned subtraction. With 20000 as the last day
    // pinged, day 19990 is 10 days behind and counts as sent, day 19960 is 40 behind and does not,
    // and day 20001 is simply a new day.
    return today <= ping_day && ping_day - today <= PING_DAY_AHEAD_MAX;
}

UsagePingOutcome usage_ping_pass(App& app, const UsagePingEnv& env) {
    const std::uint64_t today = day_number(env.now ? env.now() : unix_seconds_now());

    // Carries the reason out of the lambda; when it is set, the empty secret returned with it is
    // never used.
    std::optional<UsagePingOutcome> skip;
    const std::string secret = app.user_settings.with([&](Settings& s) -> std::string {
        if (!usage_stats_on(s)) {
            skip = UsagePingOutcome::Off;
            return {};
        }
        if (today == 0 || pinged_already(s.ping_day, today)) {
            skip = UsagePingOutcome::AlreadySent;
            return {};
        }
        // A secret of any other length, the empty one of a first run included, is replaced. Once
        // made it is kept, so repeated tries on one day send the same identifier.
        if (s.ping_secret.size() != 64) {
            auto made = new_ping_secret();
            if (!made) {
                skip = UsagePingOutcome::NoSecret;
                return {};
            }
            s.ping_secret = std::move(*made);
            // Work nobody waits for: a failed save is told by the status.
            (void)save_settings_now(s);
        }
        return s.ping_secret;
    });
    if (skip) return *skip;

    std::string version;
    // Without a game folder the version stays empty and the ping still goes out.
    if (auto game = app_game_dir(app)) version = load_state_shared(main_state_location(*game))->version;

    ServiceCall call;
    call.path = usage_ping_path(usage_ping_id(secret, today), builtins().version, builtins().service_os,
                                clean_ping_version(version));
    call.limit = online_limits().usage_ping;
    call.report_failures = false;
    // The day is recorded only after a success, so a failed ping stays due for the next pass.
    if (!call_online_service(call, SERVER_NOT_CONFIGURED)) return UsagePingOutcome::Failed;

    (void)change_settings(app, [&](Settings& s) { s.ping_day = today; });
    return UsagePingOutcome::Sent;
}

void usage_ping_loop(App& app, UsagePingEnv env) {
    auto sleep = [&](std::chrono::seconds d) {
        if (env.sleep) return env.sleep(d);
        std::this_thread::sleep_for(d);
        return true;
    };
    for (;;) {
        if (!sleep(env.first_wait)) return;
        try {
            (void)usage_ping_pass(app, env);
        } catch (...) {
            // A pass that breaks is simply tried again after the next wait.
        }
        if (!sleep(env.interval)) return;
    }
}

void send_usage_ping(AppHandle& handle) {
    usage_ping_loop(handle.app, UsagePingEnv{});
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24)); // the loop above never ends
}

} // namespace vorna
