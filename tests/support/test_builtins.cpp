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
    // Network checks: nodes on loopback addresses of their own (on port 9, where nothing listens), the
    // servers on the refused port, so a check in a test that does not start its own ends at once.
    b.relay_nodes = {{"127.0.0.2", "Poland"}, {"127.0.0.3", "Germany"}, {"127.0.0.4", "Moscow"}};
    b.relay_udp_port = 9;
    b.relay_tcp_port = 9;
    const std::string closed = "127.0.0.1:" + std::to_string(refused.port());
    b.lobby_servers = closed + ";" + closed;
    b.publisher_game_servers = {closed, closed, closed};
    b.publisher_stream_url = base + "/community/leaderboard/getAvailableLeaderboards?title=dow2r";
    return b;
}

} // namespace vorna
