#include "shared_http.hpp"

namespace vorna {

HttpOptions shared_http_options() {
    HttpOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.read_timeout = std::chrono::seconds(20);
    o.proxy = "";
    o.user_agent = "";
    o.max_redirects = 5;
    return o;
}

const HttpClient& shared_http_client() {
    // The first caller builds it, the others wait for it. Never destroyed: threads that are not
    // waited for (the logout notice, the usage ping) may still be inside a request while the
    // process ends.
    static const HttpClient* const client = new HttpClient(shared_http_options());
    return *client;
}

} // namespace vorna
