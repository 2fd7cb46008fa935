#pragma once
// Every compiled-in constant of the launcher in one value. The shipped program installs the value
// built from its CMake cache variables; tests install their own (test key pair, loopback endpoints).
// Nothing read at run time (environment, files) can replace a key or an endpoint.
#include <cstdint>
#include <string>
#include <vector>

namespace vorna {

struct BuiltIns {
    // Ed25519 public key (base64 text, 44 characters plus a line end) that signs the catalogue,
    // every component manifest and the relay list.
    std::string catalogue_public_key;
    // Updater's own Ed25519 key for signed installers.
    std::string updater_public_key;

    std::vector<std::string> default_mirrors;  // built-in file mirrors, after the catalogue's
    std::vector<std::string> default_servers;  // built-in servers of the online service
    std::vector<std::string> update_endpoints; // the launcher's self-update documents

    // LAN sharing.
    std::uint16_t lan_port = 47120;
    std::string lan_bind_address = "0.0.0.0";
    std::string lan_broadcast_address = "255.255.255.255";

    // Release news and the events banner (public hosts).
    std::string github_api_base = "https://api.github.com";
    std::string github_raw_base = "https://raw.githubusercontent.com";
    std::string github_raw_mirror_base = "https://cdn.jsdelivr.net/gh";
    // The page of the event in the built-in events banner document (an outside tournament site).
    std::string builtin_event_url = "https://events.vorna.invalid/ombrevask-cup-2";

    // Game network checks. The maker's relay nodes in their order (each an IPv4 address and its place)
    // and its automatch servers ("host:port;host:port", read like Kimbraxo.ini's list); the publisher's
    // game-server endpoints ("a.b.c.d:port") and the community API address that its stream test asks.
    // The ports and the relay list's path are the protocol's.
    struct RelayNode {
        std::string ip;
        std::string place;
    };
    std::vector<RelayNode> relay_nodes;
    std::uint16_t relay_udp_port = 47100;
    std::uint16_t relay_tcp_port = 47110;
    std::string relay_list_path = "/ladder/api/relays";
    std::string lobby_servers;
    std::uint16_t lobby_port = 47443;
    std::vector<std::string> publisher_game_servers;
    std::string publisher_stream_url;

    std::string version = "1.4.7";
};

// The value in force for this process. Before `install_builtins` it is an empty value that trusts
// no key and names no endpoint.
const BuiltIns& builtins();

// Installs the process's value; called once at start-up (shipped program) or by a test.
void install_builtins(BuiltIns value);

} // namespace vorna
