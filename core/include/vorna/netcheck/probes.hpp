#pragma once
// The three measurements of the game network check, each against one endpoint and each answering one
// JSON object (keys in ascending order); none of them fails as a whole, every failure is a value of
// its result, and every socket is closed on every path.
//
// - `test_node_udp`: a relay node over UDP by the rule the relay add-ons use to choose a node: usable
//   when it answers a ping and a burst of 40 packets gets through (30 or more answers, 3 or more of
//   the last 6). The burst sends all 40 packets before it waits, pausing only 2 ms after every fourth,
//   so it measures how a short stream of about 40 KB gets through, not single exchanges.
// - `probe_node_tcp`: a 64 KiB transfer from the node's TCP port, for information (the add-ons reach
//   the nodes over UDP only).
// - `probe_lobby_server`: an automatch server: name resolution, a TCP connection, and an optional
//   stream test on the next-but-one port.
//
// Node protocol packets (multi-byte numbers little-endian):
//   ping request   15 bytes: "DU", type 0x06, 4-byte token, 8-byte nanoseconds on the attempt's timer
//   ping reply     7+ bytes: "DU", type 0x07, the request's token
//   burst packet 1007 bytes: "DU", 0x06, token, sequence 0..39, 0x00 0x00, 0xB0, then 996 bytes 'Z'
//   burst reply   11+ bytes: "DU", 0x07, token, sequence (counted when 39 or less), byte 10 = 0xB_
// Replies are received into a 64-byte buffer; a datagram that does not fit is a receive failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorna {

inline constexpr int NODE_BURST_PACKETS = 40;
inline constexpr std::size_t NODE_PING_SIZE = 15;
inline constexpr std::size_t NODE_BURST_SIZE = 1007;
inline constexpr std::size_t NODE_REPLY_BUFFER = 64;
// The add-ons' rule: a node is usable with this many burst answers, this many of them among the last 6.
inline constexpr int NODE_USABLE_GOT = 30;
inline constexpr int NODE_USABLE_TAIL = 3;
inline constexpr int NODE_TAIL_FIRST = 34;

// The TCP node probe asks for and reads this much; less is a "cut" line.
inline constexpr std::uint32_t NODE_TCP_WANT = 65536;
inline constexpr std::size_t NODE_TCP_PIECE = 16384;

// The lobby stream test reads at most this much; this many bytes or more is a good stream.
inline constexpr std::uint64_t LOBBY_STREAM_MAX = 65536;
inline constexpr std::uint64_t LOBBY_STREAM_OK = 60000;
inline constexpr std::size_t LOBBY_STREAM_PIECE = 8192;

// Every time limit of the network checks, the defaults being the add-ons' own; tests shorten them.
struct NetTimings {
    // UDP node test: ping attempts, each waiting this long from its start, then a pause; the burst's
    // pause after every fourth packet and its wait for late answers.
    int ping_attempts = 3;
    std::chrono::milliseconds ping_wait{500};
    std::chrono::milliseconds ping_pause{50};
    std::chrono::milliseconds burst_pause{2};
    std::chrono::milliseconds burst_wait{500};
    // TCP node probe.
    std::chrono::milliseconds node_connect{5000};
    std::chrono::milliseconds node_read{6000};
    std::chrono::milliseconds node_budget{15000};
    // Lobby-server probe: each connection, and the stream test's reading budget.
    std::chrono::milliseconds lobby_connect{2500};
    std::chrono::milliseconds lobby_stream{5000};
    // Relic check: each game-server connection, each API request, and the stream's budget.
    std::chrono::milliseconds relic_connect{3000};
    std::chrono::milliseconds relic_request{6000};
    std::chrono::milliseconds relic_stream{12000};
    // The relay list request to one server.
    std::chrono::milliseconds relay_list{8000};
};

// A monotonic clock reading; the checks time themselves with it so that tests can drive it.
using MonoClock = std::function<std::chrono::nanoseconds()>;
MonoClock steady_mono_clock();

// Answers the addresses of a host name as numeric texts ("192.0.2.1", "2001:db8::1"), in the
// resolver's order; empty when the name does not resolve. The system resolver is the default; tests
// pass their own, so that no name is ever looked up.
using Resolver = std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)>;
// An IPv4 literal is answered as it is; anything else goes to the system's resolver.
std::vector<std::string> system_resolve(const std::string& host, std::uint16_t port);

// "a.b.c.d" of a host-order IPv4 address.
std::string ipv4_text(std::uint32_t addr);

// The packet layouts, for the probes and for the fake nodes of the tests.
std::string node_ping_packet(std::span<const std::uint8_t, 4> token, std::uint64_t nanos);
std::string node_burst_packet(std::span<const std::uint8_t, 4> token, int seq);
bool is_ping_reply(std::string_view datagram, std::span<const std::uint8_t, 4> token);
// The sequence number an accepted burst reply answers, or -1 when the datagram is not counted.
int burst_reply_seq(std::string_view datagram, std::span<const std::uint8_t, 4> token);

// {"got", "ms", "n", "tail", "usable"}.
nlohmann::json test_node_udp(std::uint32_t addr, std::uint16_t port, const NetTimings& timings = {});

// {"connect_ms", "kb", "ms", "state"} with "state" "ok" (65536 bytes or more) or "cut"; {"state": "none"}
// when no connection was made.
nlohmann::json probe_node_tcp(std::uint32_t addr, std::uint16_t port, const NetTimings& timings = {},
                              const MonoClock& clock = steady_mono_clock());

// The stream test's port: two above the server's, in 16-bit arithmetic (65535 -> 1).
std::uint16_t lobby_stream_port(std::uint16_t port);

// {"state": "dns"}; {"ip", "state": "none"}; or {"connect_ms", "ip", "state", "stream"} plus, with the
// stream test, "bytes" (null when the stream port refused) and "stream_ms". State "ok", "cut" (under
// 60000 bytes) or "noanswer" (the stream port refused).
nlohmann::json probe_lobby_server(const std::string& host, std::uint16_t port, bool stream_check,
                                  const Resolver& resolve = system_resolve, const NetTimings& timings = {},
                                  const MonoClock& clock = steady_mono_clock());

} // namespace vorna
