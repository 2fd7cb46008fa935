#pragma once
// The one blocking HTTP client of the process for the online service and the public hosts (release
// news, ...): connection time-out 10 s, read time-out 20 s, no proxy, no user agent of its own, up to
// five redirects. Every request sets its own overall limit. Created on first use and never destroyed;
// shared by all threads (the client hands each concurrent request its own connection handle).
#include "vorna/http.hpp"

namespace vorna {

const HttpClient& shared_http_client();

// The options it is built with (tests build their own client with them).
HttpOptions shared_http_options();

} // namespace vorna
