#pragma once
// The launcher's side of the online service: every call goes through the process's one HTTP client
// (`shared_http_client`), over the servers of the online service taken in reachability order anew for
// each call, with transport failures and 502/503/504 reported to reachability. The later online
// features (event stream, sign-in, network checks, log upload) reach the service the same way.
#include "vorna/online/requests.hpp"
#include "vorna/online/service_call.hpp"

#include <string_view>

namespace vorna {

// The per-request limits in force (the defaults unless a test replaced them).
OnlineLimits online_limits();
void set_online_limits_for_tests(OnlineLimits limits);

// The servers of the online service in reachability order (taken anew at each call), with failures
// reported for `HostKind::Api`.
ServiceHosts online_service_hosts();

// Whether at least one server of the online service is known.
bool online_service_configured();

// `call_service` through the shared client over `online_service_hosts()`.
Result<ServiceAnswer> call_online_service(const ServiceCall& call, std::string_view not_configured);

} // namespace vorna
