#pragma once
// The game network check: from the player's computer, the maker's relay nodes for games (a UDP test
// and a TCP transfer each), its automatch (lobby) servers (a connection and an optional stream test)
// and the publisher's servers (the Relic check), answered as one report (`GameNetReport`) and summed up
// in two lines of the community log. It never measures while the game runs.
//
// The nodes: three built-in ones, then those of the maker's signed relay list (fetched anew for every
// check), then extra addresses named in the relay add-on's Zelgo.ini; at most eight. The automatch
// servers: Kimbraxo.ini's list, else the built-in one; at most four.
//
// The relay list is trusted only when its Ed25519 signature (the catalogue key) verifies over its
// canonical text: `{"v":1,"relays":` + the "relays" value written by `canonical_json` + `,"ts":` + ts
// in decimal + `}`. The canonical form is what Python's `json.dumps(value, ensure_ascii=False,
// separators=(",", ":"), sort_keys=True)` writes, so the maker's signer can be that one call:
//   - no white space; object keys in ascending byte order of their UTF-8 text;
//   - strings escape only '"', '\\' and the control characters U+0000..U+001F: \b \f \n \r \t, the
//     others as \u00XX with lower-case hex digits; every other character as its UTF-8 bytes;
//   - integers in decimal; fractions in the shortest form that reads back to the same double, written
//     like Python's repr: plain digits with at least one digit after the point ("1.0", "0.0001",
//     "123.5") while the decimal exponent lies in -4..15, otherwise "d[.ddd]e+XX" / "d[.ddd]e-XX" with
//     at least two exponent digits ("1e+16", "1e-05", "2.5e+300").
#include "vorna/builtins.hpp"
#include "vorna/netcheck/probes.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna {

inline constexpr std::size_t MAX_CHECK_NODES = 8;
inline constexpr std::size_t MAX_LOBBY_SERVERS = 4;

// ---- ini files -------------------------------------------------------------------------------

// The keys of one section (section and keys ASCII-lower-cased, lines trimmed, split at the first '=',
// a key given twice keeps its last value; no comment syntax). Section lines are those beginning
// with '['; the name is the line without its leading '[' and trailing ']' characters.
std::map<std::string, std::string> read_ini_section(std::string_view text, std::string_view section);

// Zelgo.ini [zelgo]: "port" (1..65535, an optional '+'; anything else is ignored) and "nodes"
// (addresses separated by ';', ',' or space; unreadable ones and 0.0.0.0 dropped).
struct ZelgoSettings {
    std::optional<std::uint16_t> port;
    std::vector<std::uint32_t> nodes;
};
ZelgoSettings read_zelgo_settings(std::string_view zelgo_ini);

// Kimbraxo.ini [kimbraxo]: "streamcheck" (the leading run of digits and '-' read as a signed number:
// not 0 = on; 0, nothing or an unreadable run = off; absent = on) and "servers" (trimmed).
struct KimbraxoSettings {
    bool stream_check = true;
    std::optional<std::string> servers;
};
KimbraxoSettings read_kimbraxo_settings(std::string_view kimbraxo_ini);

struct LobbyServerEntry {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const LobbyServerEntry&) const = default;
};
// Pieces separated by ';', ',' or space, the first four accepted ones: "host" (port `default_port`) or
// "host:port" split at the last ':' (up to six digits read after it); a piece needs a host and a port
// from 1 to 65535.
std::vector<LobbyServerEntry> parse_lobby_servers(std::string_view text, std::uint16_t default_port);

// ---- the relay list --------------------------------------------------------------------------

std::string canonical_json(const nlohmann::json& value);

struct RelayEntry {
    std::uint32_t addr = 0;
    std::string name;
    bool operator==(const RelayEntry&) const = default;
};

// The entries of a "relays" array in order: objects whose "ip" is a dotted IPv4 address (white space
// around it ignored), with "name" when it is text; other entries are skipped.
std::vector<RelayEntry> parse_server_entries(const nlohmann::json& relays);

using SignatureCheck = std::function<bool(std::string_view message, std::string_view signature_b64)>;

// The entries of a relay list body when the list is accepted ("v" the integer 1, "relays" an array,
// "ts" a non-negative integer, "sig" text, and the signature verifying over the canonical text);
// none otherwise. An accepted list may hold no readable entry.
std::optional<std::vector<RelayEntry>> accept_relay_list(std::string_view body, const SignatureCheck& verify);

// ---- nodes and the check ---------------------------------------------------------------------

struct NodeCandidate {
    std::uint32_t addr = 0;
    std::string name;
    std::string src; // "builtin", "ladder" or "ini"
    bool operator==(const NodeCandidate&) const = default;
};

// The built-in nodes (unreadable addresses skipped), then the listed entries (an entry with a known
// address only renames that node, and only with a non-empty name), then Zelgo.ini's new addresses;
// the first eight.
std::vector<NodeCandidate> build_node_list(const std::vector<BuiltIns::RelayNode>& builtin,
                                           const std::vector<RelayEntry>& listed,
                                           const std::vector<std::uint32_t>& ini_nodes);

// What one check needs: the endpoints, the limits, and every outside effect, so that tests can
// replace each. `game_net_env_from_builtins` fills it with the real probes and the built-in values;
// the caller adds the relay list fetch, the game test and the log.
struct GameNetEnv {
    std::vector<BuiltIns::RelayNode> builtin_nodes;
    std::string default_lobby_servers;
    std::uint16_t udp_port_default = 47100;
    std::uint16_t tcp_port = 47110;
    std::uint16_t lobby_port = 47443;
    NetTimings timings;
    // The body of the first 2xx answer of the servers asked in turn; none when none answered so.
    std::function<std::optional<std::string>()> fetch_relay_list;
    SignatureCheck verify;
    std::function<bool()> game_running;
    // The Relic check, run on a thread of its own.
    std::function<nlohmann::json(bool old_bridge)> relic;
    std::function<nlohmann::json(std::uint32_t addr, std::uint16_t port)> udp_probe;
    std::function<nlohmann::json(std::uint32_t addr, std::uint16_t port)> tcp_probe;
    std::function<nlohmann::json(const std::string& host, std::uint16_t port, bool stream)> lobby_probe;
    std::function<void(std::string_view)> log;
    std::function<std::int64_t()> unix_now;
    // Starts one probe thread; a thread that cannot be started gives the probe's default answer.
    std::function<std::thread(std::function<void()>)> start_thread;
};

GameNetEnv game_net_env_from_builtins(const NetTimings& timings = {});

// The whole check on the calling thread: `GameNetReport`, or {"skipped": "game"} when the game runs
// before or after the UDP stage. Never fails: every failure is part of the report.
nlohmann::json check_game_net(std::string_view zelgo_ini, std::string_view kimbraxo_ini,
                              const GameNetEnv& env);

} // namespace vorna
