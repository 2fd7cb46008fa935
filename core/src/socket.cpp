/*
 * Opens IPv4 UDP and TCP sockets and reports failures as text built from errno. Ipv4Endpoint keeps
 * address and port in host byte order, and the conversion to and from network order happens here,
 * at the system calls. connect_tcp works on a non-blocking socket so that it can honour a deadline
 * and a cancel flag, then returns the socket to blocking mode, which the timeout setters and
 * send_all rely on.
 */
#include "vorna/socket.hpp"

#include "vorna/fsutil.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorna {

namespace {
sockaddr_in to_sockaddr(const Ipv4Endpoint& ep) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ep.addr);
    sa.sin_port = htons(ep.port);
    return sa;
}

// Reads errno at the time of the call, so it must follow the failed system call directly.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + system_error_text(errno);
}

// 1500 ms becomes 1 s and 500000 us; zero and negative timeouts become 1 ms.
bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    auto ms = std::max<long long>(timeout.count(), 1); // 0 would mean "no timeout"
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}
} // namespace

std::string Ipv4Endpoint::to_string() const {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
           std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255) + ":" + std::to_string(port);
}

std::optional<Ipv4Endpoint> parse_ipv4(std::string_view text, std::uint16_t port) {
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    std::string s(text);
    in_addr a{};
    if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    return Ipv4Endpoint{ntohl(a.s_addr), port};
}

Result<UniqueFd> bind_udp(const Ipv4Endpoint& at) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_text("socket"));
    sockaddr_in sa = to_sockaddr(at);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail(errno_text(at.to_string().c_str()));
    return fd;
}

Result<UniqueFd> bind_tcp_listener(const Ipv4Endpoint& at, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_text("socket"));
    // Must be set before bind, which is where it counts: it lets a restarted listener take its
    // port while old connections linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = to_sockaddr(at);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail(errno_text(at.to_string().c_str()));
    if (::listen(fd.get(), backlog) != 0) return fail(errno_text("listen"));
    return fd;
}

// Tells which port the kernel chose after a bind to port 0.
Result<Ipv4Endpoint> local_endpoint(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return fail(errno_text("getsockname"));
    if (sa.sin_family != AF_INET) return fail("not an IPv4 socket");
    return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

Result<UniqueFd> connect_tcp(const Ipv4Endpoint& to, std::chrono::milliseconds timeout,
                             const std::atomic<bool>* cancel, std::chrono::milliseconds tick) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(errno_text("socket"));
    sockaddr_in sa = to_sockaddr(to);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return fail(errno_text(to.to_string().c_str()));
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Recomputed from the fixed deadline on each pass, so signals and short polls do not
            // stretch the timeout. Less than a whole millisecond left rounds down to 0 and counts
            // as timed out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail(to.to_string() + ": connect timed out");
            if (cancel && cancel->load(std::memory_order_relaxed)) return fail("cancelled");
            // With a flag to watch, poll sleeps one tick at most: 5000 ms left and a tick of 100
            // gives a 100 ms wait. The floor of 1 ms keeps a zero tick from spinning.
            if (cancel) left = std::min(left, std::max(tick, std::chrono::milliseconds(1)));
            pollfd p{fd.get(), POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno_text("poll"));
            if (r == 0) continue; // the deadline or the flag, at the top
            break;
        }
        // A failed connect also ends the poll, so only SO_ERROR tells success from, say, a refused
        // connection.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return fail(errno_text("getsockopt"));
        if (err != 0) return fail(to.to_string() + ": " + system_error_text(err));
    }
    // Left non-blocking, the socket would ignore its receive and send timeouts, and send_all would
    // fail with EAGAIN as soon as the send buffer filled.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_text("fcntl"));
    return fd;
}

bool set_recv_timeout(int fd, std::chrono::milliseconds timeout) {
    return set_timeout(fd, SO_RCVTIMEO, timeout);
}
bool set_send_timeout(int fd, std::chrono::milliseconds timeout) {
    return set_timeout(fd, SO_SNDTIMEO, timeout);
}

// Loops because send may take only part of the data. A send timeout applies to each send call, not
// to the whole, and its expiry is returned as a failure; part of the data may have gone out by
// then.
Status send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process by default.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text("send"));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

} // namespace vorna
