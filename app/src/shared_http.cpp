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
    // A function-local static: the first caller builds it, the others wait for it.
    static const HttpClient client(shared_http_options());
    return client;
}

} // namespace vorna
