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

    std::vector<std::string> default_mirrors; // built-in file mirrors, after the catalogue's
    std::vector<std::string> default_servers; // built-in servers of the online service

    // The launcher's self-update.
    // The updater's key for signed installers: base64 (152 characters) of a two-line minisign
    // public key file.
    std::string updater_public_key;
    // The updater's configured "updater.json" endpoints (see `updater_endpoints_from_hosts`).
    std::vector<std::string> update_endpoints;
    // The public code host's web address; the launcher repository's latest release lies below it.
    std::string github_web_base = "https://github.com";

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

    // The online service: paths below each server's base URL (the servers themselves are
    // `default_servers` and the catalogue's), and the system name its calls report.
    std::string service_os = "windows";
    std::string community_api_path = "/ladder/api/c/";
    std::string rooms_path = "/ladder/api/rooms";
    std::string mm_live_path = "/ladder/api/mm/live";
    std::string feedback_send_path = "/ladder/api/fb/send";
    std::string feedback_thread_path = "/ladder/api/fb/thread";
    std::string feedback_images_path = "/ladder/api/fb/img/";
    std::string usage_ping_path = "/stats/api/ping";
    std::string log_upload_path = "/stats/api/logs";
};

// The updater's configured endpoints: the maker's download host, then the first two built-in
// servers, each followed by "/vorna/dl/updater.json", then the launcher repository's latest-release
// descriptor below the code host (trailing '/' of each base dropped; empty bases left out).
std::vector<std::string> updater_endpoints_from_hosts(const std::string& download_host,
                                                      const std::vector<std::string>& servers,
                                                      const std::string& github_web_base);

// The value in force for this process. Before `install_builtins` it is an empty value that trusts
// no key and names no endpoint.
const BuiltIns& builtins();

// Installs the process's value; called once at start-up (shipped program) or by a test.
void install_builtins(BuiltIns value);

} // namespace vorna
