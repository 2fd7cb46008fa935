#include "test_builtins.hpp"

#include "loopback_mirror.hpp"
#include "test_keys.hpp"
#include "test_minisign.hpp"

namespace vorna {

BuiltIns loopback_builtins() {
    // A loopback port on which nothing listens, held for the whole process: every call to a
    // built-in host fails at once, whatever else runs on the machine.
    static const test::ClosedPort refused;
    const std::string base = "http://127.0.0.1:" + std::to_string(refused.port());
    BuiltIns b;
    // The test key pair of tests/fixtures/keys: the shipped program never trusts it.
    b.catalogue_public_key = test::test_public_key_b64();
    b.default_mirrors = {base + "/m1/", base + "/m2/"};
    b.default_servers = {base + "/api1", base + "/api2"};
    // The self-update: the test minisign key, endpoints built from the loopback hosts.
    b.updater_public_key = test::test_updater_key_b64();
    b.github_web_base = base + "/gh-web";
    b.update_endpoints = updater_endpoints_from_hosts(base + "/dl", b.default_servers, b.github_web_base);
    b.lan_bind_address = "127.0.0.1";
    b.lan_broadcast_address = "127.0.0.1";
    b.github_api_base = base + "/gh-api";
    b.github_raw_base = base + "/gh-raw";
    b.github_raw_mirror_base = base + "/gh-mirror";
    b.publisher_api_host = "127.0.0.1";
    return b;
}

} // namespace vorna
