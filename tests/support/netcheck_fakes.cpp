/*
 * Runs the fake servers on background threads over plain IPv4 sockets. Each server binds in its
 * constructor, starts its threads once the sockets are ready, and in its destructor sets a stop
 * flag and joins before closing them. The loops wait through `wait_in`, which polls in short steps
 * so that the flag is noticed even when nothing arrives. Requests are recorded under a lock for
 * the test to read, and a connection is served to its end before the next one is accepted.
 */
#include "netcheck_fakes.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vorna::test {

namespace {

// How often the loops look at their stop flag while nothing arrives.
constexpr int POLL_MS = 50;
// A datagram that asks the responder to confirm that it has handled everything before it.
constexpr std::string_view FLUSH = "flush-fake-node:";

// Takes a dotted IPv4 address only; a host name throws. Port and address are stored in network
// byte order.
sockaddr_in to_sockaddr(const std::string& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    return sa;
}

// Answers -1 when the socket cannot be made, bound or listened on, so `common_ports` can try
// another port. Port 0 lets the kernel choose one.
int bind_socket(int type, const std::string& address, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a TCP port be bound again while old connections linger in TIME_WAIT. UDP goes without
    // it, because on Linux it would let two sockets share one port and a taken port would look
    // free.
    if (type == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa = to_sockaddr(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Waits for `fd` to become readable while watching `stopping`; false once stopping.
bool wait_in(int fd, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, POLL_MS);
        // A hang-up or socket error also counts as ready; the caller's next read then reports it.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Sends in blocks of at most 16384 bytes: 40000 go as 16384, 16384 and 7232 when each send takes
// its whole block. A short send only lowers the rest. MSG_NOSIGNAL turns a peer that has closed
// into an error, which ends the sending quietly, instead of a SIGPIPE that would kill the process.
void send_bytes(int fd, std::uint64_t n) {
    std::string block(16384, 'x');
    while (n > 0) {
        auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
        ssize_t w = ::send(fd, block.data(), k, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        n -= static_cast<std::uint64_t>(w);
    }
}

// Answers -1 both when stopping and when the accept fails, so the loops check their stop flag to
// tell the two apart.
int accept_one(int listen_fd, const std::atomic<bool>& stopping) {
    if (!wait_in(listen_fd, stopping)) return -1;
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace

CommonPorts common_ports(const std::vector<std::string>& addresses) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        CommonPorts p;
        std::vector<int> fds;
        bool ok = true;
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            // Zero for the first address, so the kernel picks; the other addresses must then take
            // that same number, or the whole attempt starts over.
            std::uint16_t port = 0;
            for (const auto& a : addresses) {
                int fd = bind_socket(type, a, port);
                if (fd < 0) {
                    ok = false;
                    break;
                }
                if (port == 0) port = bound_port(fd);
                fds.push_back(fd);
            }
            if (!ok) break;
            (type == SOCK_DGRAM ? p.udp : p.tcp) = port;
        }
        // The sockets stay open until the attempt ends and are closed here in either case, so that
        // the caller can bind the ports itself.
        for (int fd : fds) ::close(fd);
        if (ok) return p;
    }
    throw std::runtime_error("no common free port on the fake nodes' addresses");
}

// ---- FakeNode ----

FakeNode::FakeNode(std::string address, std::uint16_t udp_port, std::uint16_t tcp_port) : address_(std::move(address)) {
    udp_fd_ = bind_socket(SOCK_DGRAM, address_, udp_port);
    tcp_fd_ = bind_socket(SOCK_STREAM, address_, tcp_port);
    // The destructor does not run when a constructor throws, so whichever socket did open is
    // closed by hand.
    if (udp_fd_ < 0 || tcp_fd_ < 0) {
        if (udp_fd_ >= 0) ::close(udp_fd_);
        if (tcp_fd_ >= 0) ::close(tcp_fd_);
        throw std::runtime_error("fake node cannot bind " + address_);
    }
    udp_port_ = bound_port(udp_fd_);
    tcp_port_ = bound_port(tcp_fd_);
    // Asks for a 1 MiB receive buffer, so a burst can queue while the script is busy; the kernel
    // may grant less.
    int big = 1 << 20;
    ::setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    udp_thread_ = std::thread([this] { udp_loop(); });
    tcp_thread_ = std::thread([this] { tcp_loop(); });
}

FakeNode::~FakeNode() {
    // Both threads still use the sockets until they are joined, so closing comes last.
    stopping_.store(true);
    udp_thread_.join();
    tcp_thread_.join();
    ::close(udp_fd_);
    ::close(tcp_fd_);
}

void FakeNode::set_script(Script script) {
    std::lock_guard g(lock_);
    script_ = std::move(script);
}

void FakeNode::set_tcp_bytes(std::uint64_t n) { tcp_bytes_.store(n); }

std::uint32_t FakeNode::addr() const { return ntohl(to_sockaddr(address_, 0).sin_addr.s_addr); }

// Sends the node a numbered flush datagram and waits for the responder to count it. Datagrams
// queue in arrival order on one socket and one thread handles them, so by then the earlier ones
// are recorded and their answers sent. After 30 seconds without confirmation it returns what has
// been recorded so far.
std::vector<std::string> FakeNode::received() {
    std::uint64_t want;
    {
        std::lock_guard g(lock_);
        want = flushes_seen_ + 1;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ::getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&to), &len);
    std::string msg = std::string(FLUSH) + std::to_string(want);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    std::unique_lock g(lock_);
    flushed_.wait_for(g, std::chrono::seconds(30), [&] { return flushes_seen_ >= want; });
    return received_;
}

std::vector<std::string> FakeNode::tcp_requests() {
    std::lock_guard g(lock_);
    return tcp_requests_;
}

FakeNode::Token FakeNode::token_of(std::string_view d) {
    Token t{};
    // The token is bytes 3 to 6; a datagram shorter than 7 bytes gives four zeros.
    if (d.size() >= 7) std::memcpy(t.data(), d.data() + 3, 4);
    return t;
}

// Echoes the first 7 bytes, token included, with byte 2 changed. The request must have at least 3
// bytes.
std::string FakeNode::ping_reply(std::string_view request) {
    std::string r(request.substr(0, 7));
    r[2] = 0x07;
    return r;
}

// Echoes the first 11 bytes, which the request must have, and overwrites bytes 2, 7 and 10. Only
// the low 8 bits of `seq` fit: 300 is sent as 44.
std::string FakeNode::burst_reply(std::string_view request, int seq, std::uint8_t byte10) {
    std::string r(request.substr(0, 11));
    r[2] = 0x07;
    r[7] = static_cast<char>(seq);
    r[10] = static_cast<char>(byte10);
    return r;
}

void FakeNode::udp_loop() {
    std::vector<char> buf(65536);
    while (wait_in(udp_fd_, stopping_)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::string d(buf.data(), static_cast<std::size_t>(n));
        std::vector<std::string> answers;
        {
            std::lock_guard g(lock_);
            if (d.starts_with(FLUSH)) {
                // The maximum keeps the count from going back if flushes arrive out of order.
                // Flushes skip the record and the script, so they don't shift the arrival index.
                flushes_seen_ = std::max<std::uint64_t>(flushes_seen_, std::stoull(d.substr(FLUSH.size())));
                flushed_.notify_all();
                continue;
            }
            received_.push_back(d);
            // The script runs under `lock_`, so it must not call `received`, `set_script` or
            // `tcp_requests` on its own node: that would deadlock.
            if (script_) answers = script_(d, received_.size() - 1);
        }
        for (const auto& a : answers)
            ::sendto(udp_fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

void FakeNode::tcp_loop() {
    for (;;) {
        int c = accept_one(tcp_fd_, stopping_);
        if (c < 0) {
            if (stopping_.load()) return;
            continue;
        }
        std::string req;
        char buf[64];
        // Collects up to 8 bytes across short reads: after 5, the next read asks for 3. A peer
        // that closes early leaves a shorter request, which is still recorded and answered.
        while (req.size() < 8 && wait_in(c, stopping_)) {
            ssize_t n = ::recv(c, buf, 8 - req.size(), 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard g(lock_);
            tcp_requests_.push_back(req);
        }
        send_bytes(c, tcp_bytes_.load());
        ::close(c);
    }
}

// ---- TcpStandIn ----

TcpStandIn::TcpStandIn(std::string address, std::uint16_t port, std::uint64_t send_bytes)
    : address_(std::move(address)), send_bytes_(send_bytes) {
    fd_ = bind_socket(SOCK_STREAM, address_, port);
    // A failed bind is no error here: no thread starts, the port stays 0 and `ok()` answers false.
    if (fd_ < 0) return;
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { loop(); });
}

TcpStandIn::~TcpStandIn() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void TcpStandIn::loop() {
    for (;;) {
        int c = accept_one(fd_, stopping_);
        if (c < 0) {
            if (stopping_.load()) return;
            continue;
        }
        // Counted before sending, so a client that has seen bytes or the close is already included
        // in `accepted()`.
        accepted_.fetch_add(1);
        send_bytes(c, send_bytes_);
        ::close(c);
    }
}

// ---- ScriptedHttp ----

ScriptedHttp::ScriptedHttp(std::function<Answer(std::size_t)> script) : script_(std::move(script)) {
    fd_ = bind_socket(SOCK_STREAM, "127.0.0.1", 0);
    if (fd_ < 0) throw std::runtime_error("scripted http cannot bind");
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { loop(); });
}

ScriptedHttp::~ScriptedHttp() {
    stopping_.store(true);
    thread_.join();
    ::close(fd_);
}

std::string ScriptedHttp::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> ScriptedHttp::request_lines() {
    std::lock_guard g(lock_);
    return lines_;
}

void ScriptedHttp::loop() {
    for (;;) {
        int c = accept_one(fd_, stopping_);
        if (c < 0) {
            if (stopping_.load()) return;
            continue;
        }
        std::string head;
        char buf[4096];
        // Reads to the blank line that ends the headers; a request body is not interpreted.
        while (head.find("\r\n\r\n") == std::string::npos && wait_in(c, stopping_)) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // A connection that ends before its headers do is neither listed nor counted, so the
        // script's numbering does not move.
        if (head.find("\r\n\r\n") == std::string::npos) {
            ::close(c);
            continue;
        }
        {
            std::lock_guard g(lock_);
            lines_.push_back(head.substr(0, head.find("\r\n")));
        }
        // Runs on the server thread without the lock, after the request line is stored, so the
        // script may call `request_lines()`.
        Answer a = script_(count_.fetch_add(1));
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Length: " +
                          std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
        std::size_t off = 0;
        while (off < out.size()) {
            ssize_t w = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
        }
        ::shutdown(c, SHUT_WR);
        // Reads until the client closes. Closing with unread input would make TCP reset the
        // connection, and the client could lose the end of the answer.
        while (wait_in(c, stopping_) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }
}

} // namespace vorna::test
