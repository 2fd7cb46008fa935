#include "test_builtins.hpp"

#include "test_keys.hpp"
#include "test_minisign.hpp"

namespace vorna {

BuiltIns loopback_builtins() {
    BuiltIns b;
    // The test key pair of tests/fixtures/keys: the shipped program never trusts it.
    b.catalogue_public_key = test::test_public_key_b64();
    // Port 9 (discard) on loopback: nothing listens, so a call fails at once.
    b.default_mirrors = {"http://127.0.0.1:9/m1/", "http://127.0.0.1:9/m2/"};
    b.default_servers = {"http://127.0.0.1:9/api1", "http://127.0.0.1:9/api2"};
    // The self-update: the test minisign key, endpoints built from the loopback hosts.
    b.updater_public_key = test::test_updater_key_b64();
    b.github_web_base = "http://127.0.0.1:9/gh-web";
    b.update_endpoints = updater_endpoints_from_hosts("http://127.0.0.1:9/dl", b.default_servers, b.github_web_base);
    b.lan_bind_address = "127.0.0.1";
    b.lan_broadcast_address = "127.0.0.1";
    b.github_api_base = "http://127.0.0.1:9/gh-api";
    b.github_raw_base = "http://127.0.0.1:9/gh-raw";
    b.github_raw_mirror_base = "http://127.0.0.1:9/gh-mirror";
    b.publisher_api_host = "127.0.0.1";
    return b;
}

} // namespace vorna
