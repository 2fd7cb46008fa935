/*
 * Joins the generic service call to the process's shared client and to the reachability table. The
 * table supplies the server order for a call, and the call's outcomes go back into it through two
 * callbacks, so one call's failure changes the order of the next.
 */
#include "online/service.hpp"

#include "endpoints.hpp"
#include "reach.hpp"
#include "shared_http.hpp"

#include <mutex>

namespace vorna {

namespace {

// Never destroyed: detached threads (the usage ping) may still read them while the process exits.
std::mutex& limits_lock() {
    static auto* const m = new std::mutex;
    return *m;
}
OnlineLimits& limits() {
    static auto* const l = new OnlineLimits;
    return *l;
}

} // namespace

OnlineLimits online_limits() {
    // Answers a copy made under the lock, so a caller's limits stay the same while a test replaces
    // them.
    std::lock_guard g(limits_lock());
    return limits();
}

void set_online_limits_for_tests(OnlineLimits l) {
    std::lock_guard g(limits_lock());
    limits() = l;
}

ServiceHosts online_service_hosts() {
    return ServiceHosts{ordered_servers(),
                        [](const std::string& host) { report_host_failure(HostKind::Api, host); },
                        [](const std::string& host, std::chrono::milliseconds took) {
                            // The time goes along so that a server marked as lost can return to
                            // its place among the reachable ones.
                            report_host_success(HostKind::Api, host, answer_ms(took));
                        }};
}

bool online_service_configured() {
    return !ordered_servers().empty();
}

Result<ServiceAnswer> call_online_service(const ServiceCall& call, std::string_view not_configured) {
    return call_service(shared_http_client(), online_service_hosts(), call, not_configured);
}

} // namespace vorna
