#pragma once
// Small IPv4 socket helpers (blocking sockets, close-on-exec, no SIGPIPE on sends).
#include "vorna/result.hpp"
#include "vorna/unique_fd.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    bool operator==(const Ipv4Endpoint&) const = default;
    std::string to_string() const; // "a.b.c.d:port"
};

// Parses a dotted IPv4 literal ("127.0.0.1"); never looks a name up.
std::optional<Ipv4Endpoint> parse_ipv4(std::string_view text, std::uint16_t port);

// A UDP socket bound to the address (port 0 picks a free port).
Result<UniqueFd> bind_udp(const Ipv4Endpoint& at);
// A listening TCP socket bound to the address, with SO_REUSEADDR.
Result<UniqueFd> bind_tcp_listener(const Ipv4Endpoint& at, int backlog = 64);
// The address a socket is bound to (to learn the port picked for port 0).
Result<Ipv4Endpoint> local_endpoint(int fd);
// Connects within the timeout; the answered socket is blocking again. With a cancel flag, the wait
// looks at it at least every `tick` and fails with "cancelled" once it is raised.
Result<UniqueFd> connect_tcp(const Ipv4Endpoint& to, std::chrono::milliseconds timeout,
                             const std::atomic<bool>* cancel = nullptr,
                             std::chrono::milliseconds tick = std::chrono::milliseconds(100));

bool set_recv_timeout(int fd, std::chrono::milliseconds timeout);
bool set_send_timeout(int fd, std::chrono::milliseconds timeout);

// Sends every byte (retrying short writes and EINTR); never raises SIGPIPE.
Status send_all(int fd, std::string_view data);

} // namespace vorna
