/*
 * Measures the way to relay nodes over UDP and TCP and to lobby servers over TCP, and returns each
 * result as a small JSON object. A UDP test first pings for the best round trip and only then
 * sends a numbered burst to count losses; a random token in each packet ties the replies to their
 * probe. The TCP tests time the connect and then count the bytes that arrive within a time limit.
 * Timeouts, refusals and lost packets end up as values in the result.
 */
#include "vorna/netcheck/probes.hpp"

#include "vorna/platform.hpp"
#include "vorna/socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace vorna {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Token = std::array<std::uint8_t, 4>;

// Requests and replies share the "DU" head and differ in this third byte, so an echoed request is
// not taken for a reply.
constexpr std::uint8_t TYPE_REQUEST = 0x06;
constexpr std::uint8_t TYPE_REPLY = 0x07;

std::int64_t whole_ms(nanoseconds d) {
    // Fractions are cut off, so 1.9 ms gives 1; a negative duration gives 0.
    return std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(d).count());
}

Token draw_token() {
    Token t{};
    // A token that cannot be drawn stays zero: the probe still measures, only replies to another
    // probe's packets could be mistaken for ours.
    (void)random_bytes(t.data(), t.size());
    return t;
}

// A UDP socket bound to any local address and port, connected to the node.
UniqueFd open_node_socket(std::uint32_t addr, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 lets the system choose a free local port.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // `addr` is in host byte order, as elsewhere here, and is turned to network order only for the
    // socket call.
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port);
    // Connecting a UDP socket sends nothing; it fixes the peer, so that datagrams from other
    // senders are not delivered and send() needs no address.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
    return fd;
}

bool set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// One datagram into the 64-byte buffer. None on a receive failure, which includes a datagram that
// did not fit (MSG_TRUNC answers its real length) and nothing waiting on a non-blocking read.
std::optional<std::string> recv_datagram(int fd, int flags) {
    std::array<char, NODE_REPLY_BUFFER> buf{};
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), flags | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || static_cast<std::size_t>(n) > buf.size()) return std::nullopt;
        return std::string(buf.data(), static_cast<std::size_t>(n));
    }
}

// Waits until something can be read or `left` is over; false when the time ran out or poll failed.
bool wait_readable(int fd, nanoseconds left) {
    for (;;) {
        // Rounded up, so that the last 0.3 ms wait as 1 ms instead of being taken for no time
        // left.
        auto ms = std::chrono::ceil<milliseconds>(left).count();
        if (ms <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max())));
        if (r < 0 && errno == EINTR) continue;
        // An error on the socket also counts as readable; the recv that follows then reports it.
        return r > 0;
    }
}

std::optional<std::uint32_t> ping_attempt(std::uint32_t addr, std::uint16_t port, const NetTimings& tm) {
    UniqueFd fd = open_node_socket(addr, port);
    if (!fd) return std::nullopt;
    const Token token = draw_token();
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    // The packet carries the time since `start`, but the round trip is measured with the local
    // clock and the echoed value is not read.
    std::string packet = node_ping_packet(token, static_cast<std::uint64_t>(nanoseconds(elapsed()).count()));
    if (::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return std::nullopt;
    const nanoseconds wait = tm.ping_wait;
    for (;;) {
        // Each wait gets only what remains of ping_wait, so stray datagrams cannot lengthen the
        // attempt.
        if (!wait_readable(fd.get(), wait - elapsed())) return std::nullopt;
        auto d = recv_datagram(fd.get(), 0);
        // A receive error, such as a refused port reported by the peer, ends this attempt at once.
        if (!d) return std::nullopt;
        if (!is_ping_reply(*d, token)) continue;
        auto ms = whole_ms(elapsed());
        return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    }
}

// `got` counts the different burst packets answered, `tail` those among them numbered
// NODE_TAIL_FIRST or higher.
struct BurstOutcome {
    int got = 0;
    int tail = 0;
};

BurstOutcome run_burst(std::uint32_t addr, std::uint16_t port, const NetTimings& tm) {
    BurstOutcome out;
    UniqueFd fd = open_node_socket(addr, port);
    if (!fd) return out;
    const Token token = draw_token();
    std::string packet = node_burst_packet(token, 0);
    // One flag per sequence number, so a duplicated reply counts once and the order of arrival
    // does not matter.
    std::array<bool, NODE_BURST_PACKETS> marked{};
    const auto mark = [&](const std::string& d) {
        int seq = burst_reply_seq(d, token);
        if (seq >= 0) marked[static_cast<std::size_t>(seq)] = true;
    };
    set_nonblocking(fd.get(), true);
    for (int i = 0; i < NODE_BURST_PACKETS; ++i) {
        // Only the sequence byte changes between packets. A failed send is not retried and simply
        // shows up as a missing reply.
        packet[7] = static_cast<char>(i);
        (void)::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Pauses after each fourth packet (i = 3, 7, 11 and so on). Replies already there are read
        // between sends, so they do not pile up in the socket's buffer.
        if (i % 4 == 3) std::this_thread::sleep_for(tm.burst_pause);
        while (auto d = recv_datagram(fd.get(), MSG_DONTWAIT)) mark(*d);
    }
    set_nonblocking(fd.get(), false);
    // One deadline covers all the late replies together; it is not renewed by each one.
    const auto deadline = std::chrono::steady_clock::now() + tm.burst_wait;
    while (std::count(marked.begin(), marked.end(), true) < NODE_BURST_PACKETS) {
        if (!wait_readable(fd.get(), deadline - std::chrono::steady_clock::now())) break;
        auto d = recv_datagram(fd.get(), 0);
        if (!d) break;
        mark(*d);
    }
    for (int i = 0; i < NODE_BURST_PACKETS; ++i) {
        if (!marked[static_cast<std::size_t>(i)]) continue;
        ++out.got;
        if (i >= NODE_TAIL_FIRST) ++out.tail;
    }
    return out;
}

// Reads up to `limit` bytes in pieces, each read limited by `read_limit()` (nothing left = stop).
template <class Left>
std::uint64_t read_stream(int fd, std::uint64_t limit, std::size_t piece, Left&& read_limit) {
    std::vector<char> buf(piece);
    std::uint64_t total = 0;
    while (total < limit) {
        auto left = read_limit();
        if (!left) break;
        if (!wait_readable(fd, *left)) break;
        // Never asks for more than is still missing, so `total` cannot pass `limit`.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - total));
        ssize_t n = ::recv(fd, buf.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed the stream; what was read until then still counts.
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
    }
    return total;
}

} // namespace

MonoClock steady_mono_clock() {
    // The epoch of steady_clock is arbitrary, so only differences between two readings mean
    // anything.
    return [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

std::vector<std::string> system_resolve(const std::string& host, std::uint16_t port) {
    // A numeric IPv4 address is returned as it is, without a lookup.
    if (parse_ipv4(host, port)) return {host};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    // A failed lookup gives an empty list, which probe_lobby_server reports as "dns".
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return {};
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        // Stays null for families other than IPv4 and IPv6, and such entries are skipped.
        const void* src = nullptr;
        if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (src && ::inet_ntop(a->ai_family, src, text, sizeof text)) out.emplace_back(text);
    }
    ::freeaddrinfo(res);
    return out;
}

std::string ipv4_text(std::uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
           std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

std::string node_ping_packet(std::span<const std::uint8_t, 4> token, std::uint64_t nanos) {
    std::string p(NODE_PING_SIZE, '\0');
    p[0] = 'D';
    p[1] = 'U';
    p[2] = static_cast<char>(TYPE_REQUEST);
    std::memcpy(p.data() + 3, token.data(), 4);
    // The time follows the token at byte 7, lowest byte first: 0x0102 puts 0x02 in byte 7 and 0x01
    // in byte 8.
    for (int i = 0; i < 8; ++i) p[7 + static_cast<std::size_t>(i)] = static_cast<char>((nanos >> (8 * i)) & 0xFF);
    return p;
}

std::string node_burst_packet(std::span<const std::uint8_t, 4> token, int seq) {
    // Whatever is not set below stays 'Z' as filler, which brings the packet to its full size.
    std::string p(NODE_BURST_SIZE, 'Z');
    p[0] = 'D';
    p[1] = 'U';
    p[2] = static_cast<char>(TYPE_REQUEST);
    std::memcpy(p.data() + 3, token.data(), 4);
    // run_burst overwrites this byte for each packet, so its place must stay the same in both and
    // in burst_reply_seq.
    p[7] = static_cast<char>(seq);
    p[8] = '\0';
    p[9] = '\0';
    p[10] = static_cast<char>(0xB0);
    return p;
}

namespace {
bool is_reply_head(std::string_view d, std::span<const std::uint8_t, 4> token) {
    // The size test comes first because bytes 0 to 6 are read after it.
    return d.size() >= 7 && d[0] == 'D' && d[1] == 'U' && static_cast<std::uint8_t>(d[2]) == TYPE_REPLY &&
           std::memcmp(d.data() + 3, token.data(), 4) == 0;
}
} // namespace

bool is_ping_reply(std::string_view datagram, std::span<const std::uint8_t, 4> token) {
    return is_reply_head(datagram, token);
}

int burst_reply_seq(std::string_view d, std::span<const std::uint8_t, 4> token) {
    if (d.size() < 11 || !is_reply_head(d, token)) return -1;
    // Only the upper four bits are compared: 0xB3 passes, 0xC0 does not.
    if ((static_cast<std::uint8_t>(d[10]) & 0xF0) != 0xB0) return -1;
    // Going through an unsigned byte keeps 200 from turning into -56. The range check makes the
    // result usable as an index in run_burst.
    int seq = static_cast<std::uint8_t>(d[7]);
    return seq < NODE_BURST_PACKETS ? seq : -1;
}

nlohmann::json test_node_udp(std::uint32_t addr, std::uint16_t port, const NetTimings& timings) {
    std::optional<std::uint32_t> best;
    for (int i = 0; i < timings.ping_attempts; ++i) {
        auto ms = ping_attempt(addr, port, timings);
        // The lowest time of the attempts is kept, and one answer is enough.
        if (ms && (!best || *ms < *best)) best = ms;
        std::this_thread::sleep_for(timings.ping_pause);
    }
    BurstOutcome burst;
    // A node that answered no ping gets no burst, so its counts stay 0 and the burst's wait is
    // saved.
    if (best) burst = run_burst(addr, port, timings);
    nlohmann::json r;
    r["got"] = burst.got;
    r["ms"] = best ? nlohmann::json(*best) : nlohmann::json(nullptr);
    r["n"] = NODE_BURST_PACKETS;
    r["tail"] = burst.tail;
    // Enough replies overall are not sufficient: enough of them must also come from the end of the
    // burst.
    r["usable"] = best.has_value() && burst.got >= NODE_USABLE_GOT && burst.tail >= NODE_USABLE_TAIL;
    return r;
}

nlohmann::json probe_node_tcp(std::uint32_t addr, std::uint16_t port, const NetTimings& timings,
                              const MonoClock& clock) {
    const nanoseconds start = clock();
    const auto elapsed = [&] { return clock() - start; };
    auto conn = connect_tcp(Ipv4Endpoint{addr, port}, timings.node_connect);
    if (!conn) return {{"state", "none"}};
    const std::int64_t connect_ms = whole_ms(elapsed());
    // "PRB1" and the amount wanted as a big-endian 32-bit number.
    static constexpr char request[8] = {'P', 'R', 'B', '1', 0x00, 0x01, 0x00, 0x00};
    std::uint64_t got = 0;
    // The request asks for 0x00010000 = 65536 bytes. If it cannot be sent, `got` stays 0 and the
    // state is "cut".
    if (send_all(conn->get(), std::string_view(request, sizeof request))) {
        const nanoseconds budget = timings.node_budget;
        got = read_stream(conn->get(), NODE_TCP_WANT, NODE_TCP_PIECE, [&]() -> std::optional<nanoseconds> {
            // The budget is checked before each read, and a read may then take up to node_read, so
            // the total can run past the budget by one read.
            if (elapsed() >= budget) return std::nullopt;
            return nanoseconds(timings.node_read);
        });
    }
    nlohmann::json r;
    r["connect_ms"] = connect_ms;
    // Whole KiB, rounded down: 1535 bytes give 1.
    r["kb"] = got / 1024;
    r["ms"] = whole_ms(elapsed());
    r["state"] = got >= NODE_TCP_WANT ? "ok" : "cut";
    return r;
}

std::uint16_t lobby_stream_port(std::uint16_t port) { return static_cast<std::uint16_t>(port + 2); }

nlohmann::json probe_lobby_server(const std::string& host, std::uint16_t port, bool stream_check,
                                  const Resolver& resolve, const NetTimings& timings, const MonoClock& clock) {
    std::optional<Ipv4Endpoint> ep;
    for (const auto& a : resolve(host, port)) {
        // The first address readable as IPv4 is used, so IPv6 results are passed over.
        if ((ep = parse_ipv4(a, port))) break;
    }
    if (!ep) return {{"state", "dns"}};
    const std::string ip = ipv4_text(ep->addr);
    const nanoseconds start = clock();
    {
        // This connection only shows that the port answers and how fast; the block closes it
        // before the stream connection is opened.
        auto conn = connect_tcp(*ep, timings.lobby_connect);
        if (!conn) return {{"ip", ip}, {"state", "none"}};
    }
    nlohmann::json r;
    r["connect_ms"] = whole_ms(clock() - start);
    r["ip"] = ip;
    r["stream"] = stream_check;
    if (!stream_check) {
        // Without the stream check, an accepted connection is enough for "ok".
        r["state"] = "ok";
        return r;
    }
    const nanoseconds start2 = clock();
    const nanoseconds budget = timings.lobby_stream;
    auto conn = connect_tcp(Ipv4Endpoint{ep->addr, lobby_stream_port(port)}, timings.lobby_connect);
    if (!conn) {
        // Unlike "none", this says that the lobby port answered but the stream port did not.
        r["state"] = "noanswer";
        r["bytes"] = nullptr;
    } else {
        std::uint64_t got = read_stream(conn->get(), LOBBY_STREAM_MAX, LOBBY_STREAM_PIECE,
                                        [&]() -> std::optional<nanoseconds> {
                                            // Each read may use all the time left, so the whole
                                            // stream stays within about one budget, which also
                                            // includes the connect.
                                            nanoseconds left = budget - (clock() - start2);
                                            if (left <= nanoseconds::zero()) return std::nullopt;
                                            return left;
                                        });
        conn->reset();
        // The stream need not reach LOBBY_STREAM_MAX: LOBBY_STREAM_OK bytes are enough, and that
        // maximum only ends the reading.
        r["state"] = got >= LOBBY_STREAM_OK ? "ok" : "cut";
        r["bytes"] = got;
    }
    r["stream_ms"] = whole_ms(clock() - start2);
    return r;
}

} // namespace vorna
