#include "test_builtins.hpp"

#include "test_keys.hpp"

namespace vorna {

BuiltIns loopback_builtins() {
    BuiltIns b;
    // The test key pair of tests/fixtures/keys: the shipped program never trusts it.
    b.catalogue_public_key = test::test_public_key_b64();
    // Port 9 (discard) on loopback: nothing listens, so a call fails at once.
    b.default_mirrors = {"http://127.0.0.1:9/m1/", "http://127.0.0.1:9/m2/"};
    b.default_servers = {"http://127.0.0.1:9/api1", "http://127.0.0.1:9/api2"};
    b.update_endpoints = {"http://127.0.0.1:9/updater.json"};
    b.lan_bind_address = "127.0.0.1";
    b.lan_broadcast_address = "127.0.0.1";
    b.github_api_base = "http://127.0.0.1:9/gh-api";
    b.github_raw_base = "http://127.0.0.1:9/gh-raw";
    b.github_raw_mirror_base = "http://127.0.0.1:9/gh-mirror";
    // Network checks: nodes on loopback addresses of their own, everything on port 9 where nothing
    // listens, so a check in a test that does not start its own nodes and servers ends at once.
    b.relay_nodes = {{"127.0.0.2", "Poland"}, {"127.0.0.3", "Germany"}, {"127.0.0.4", "Moscow"}};
    b.relay_udp_port = 9;
    b.relay_tcp_port = 9;
    b.lobby_servers = "127.0.0.1:9;127.0.0.1:9";
    b.publisher_game_servers = {"127.0.0.1:9", "127.0.0.1:9", "127.0.0.1:9"};
    b.publisher_stream_url = "http://127.0.0.1:9/community/leaderboard/getAvailableLeaderboards?title=dow2r";
    return b;
}

} // namespace vorna
