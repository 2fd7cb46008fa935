/*
 * Runs a small blocking HTTP/1.1 server for tests, with one accepting thread and one thread per
 * connection. accept_loop hands each socket to serve, which collects bytes until a head and its
 * body are complete, parses them and passes the request to the handler; the handler writes its own
 * answer and its return value decides whether the loop goes on. The threads share the connection
 * list, guarded by a mutex, and an atomic stop flag that handlers can also see through their
 * connection object. Shutdown must wake blocked threads, join them and only then close their
 * descriptors. ClosedPort stands apart and only reserves a port.
 */
#include "loopback_http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vorna::test {

namespace {

// Checked between reads of up to 64 KiB while no blank line has been found, so a head may reach
// 128 KiB before it is refused.
constexpr std::size_t MAX_HEAD = 64 * 1024;

// The sizes are compared first because std::equal takes its length from `a` alone. The casts keep
// bytes above 127 from reaching std::tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Parses a request head (without its blank line); false when the request line is malformed.
bool parse_head(std::string_view head, LoopbackRequest& req) {
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // First and last space delimit the target, so "GET /a b HTTP/1.1" yields the target "/a b". A
    // line with a single space has s1 == s2 and is refused.
    auto s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return false;
    req.method = std::string(line.substr(0, s1));
    req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(line.substr(s2 + 1));
    std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        std::string_view h = head.substr(pos, next - pos);
        auto colon = h.find(':');
        if (colon != std::string_view::npos)
            req.headers.emplace_back(std::string(trim_http_space(h.substr(0, colon))),
                                     std::string(trim_http_space(h.substr(colon + 1))));
        pos = next + 2;
    }
    return true;
}

} // namespace

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// serve does not consult this: a handler that wants to honour the client's wish has to return it.
bool LoopbackRequest::keep_alive() const {
    auto c = header("Connection");
    return version == "HTTP/1.1" && !(c && iequals(*c, "close"));
}

bool LoopbackConnection::send(std::string_view bytes) const {
    return send_all(fd_, bytes.data(), bytes.size());
}

bool LoopbackConnection::stopping() const {
    return server_->stopping();
}

bool LoopbackConnection::wait(std::chrono::milliseconds d) const {
    auto until = std::chrono::steady_clock::now() + d;
    // Sleeps in slices of at most 5 ms so that stop() is noticed quickly; the last slice may
    // overrun, e.g. 12 ms takes about 15.
    while (!stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(5)));
    return !stopping();
}

bool LoopbackConnection::peer_closed(std::chrono::milliseconds d) const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, static_cast<int>(d.count()));
    // A timeout or an interrupted poll gives false, any other poll failure counts as closed.
    // POLLIN is raised by end of stream and by further bytes alike; nothing is read here, so such
    // bytes stay queued for serve.
    return r < 0 ? errno != EINTR : r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLIN));
}

// Held through unique_ptr so that its address stays the same when the vector grows or erases,
// since the connection's thread keeps a raw pointer to it.
struct LoopbackHttpServer::Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), address_(address) {
    // A client that goes away mid-answer must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        ::close(listen_fd_);
        throw std::runtime_error("loopback server: not a loopback address: " + address);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("loopback server: bind failed");
    }
    // Binding to port 0 let the kernel choose, so the real port has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the members accept_loop uses are set. Clients may connect as soon as the
    // constructor returns, as the listen queue already holds them.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

void LoopbackHttpServer::stop() {
    // Only the first call does the work, so the destructor does nothing more after an explicit
    // stop().
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown above wakes a blocked accept4. With the acceptor joined, no connection can be
    // added after the list is taken below.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard g(lock_);
        conns.swap(conns_);
    }
    // Shuts all sockets down before joining any thread, so that those blocked in recv end
    // together. Each descriptor is closed after its join, so its number cannot be reused while the
    // thread still holds it.
    for (auto& c : conns)
        ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : conns) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
}

void LoopbackHttpServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up while queued is no reason to end; the
            // error that follows stop()'s shutdown is.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        if (stopping_) {
            ::close(fd);
            break;
        }
        // Without this, small pieces written by a streaming handler could be held back until
        // earlier ones are acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::uint64_t id = ++accepted_;
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        Conn* raw = conn.get();
        // Held until raw->thread is assigned below, so stop() cannot take an entry whose thread is
        // not yet stored.
        std::lock_guard g(lock_);
        // Reap finished connections so long benchmark runs do not pile up threads.
        std::erase_if(conns_, [](std::unique_ptr<Conn>& c) {
            if (!c->done) return false;
            // Destroying a joinable std::thread ends the process, so the join must precede the
            // erase. It is short, because `done` is the last thing the thread sets.
            c->thread.join();
            ::close(c->fd);
            return true;
        });
        conns_.push_back(std::move(conn));
        raw->thread = std::thread([this, raw, id] {
            // The shutdown after serve shows the peer the end at once; the descriptor itself stays
            // open until a later accept or stop() closes it.
            serve(raw->fd, id);
            ::shutdown(raw->fd, SHUT_RDWR);
            raw->done = true;
        });
    }
}

void LoopbackHttpServer::serve(int fd, std::uint64_t id) {
    std::string in;
    std::vector<char> buf(64 * 1024);
    LoopbackConnection conn(fd, id, this);
    // Appends whatever one recv delivers to `in`; false on end of stream or error, which ends the
    // connection without an answer.
    auto more = [&]() {
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            in.append(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
    };
    for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (in.size() > MAX_HEAD || !more()) return;
        }
        LoopbackRequest req;
        req.connection = id;
        if (!parse_head(std::string_view(in).substr(0, end), req)) return;
        // Bytes past the current request stay in `in`. With Content-Length 5 and "helloGET / ..."
        // after the head, the body is "hello" and the next round starts at "GET".
        in.erase(0, end + 4);
        std::uint64_t length = 0;
        // Without this header the length is 0 and the body is empty; no other body framing, such
        // as chunked, is understood.
        if (auto v = req.header("Content-Length")) length = std::strtoull(v->c_str(), nullptr, 10);
        while (in.size() < length)
            if (!more()) return;
        req.body = in.substr(0, static_cast<std::size_t>(length));
        in.erase(0, static_cast<std::size_t>(length));
        if (stopping_ || !handler_(conn, req)) return;
    }
}

const char* http_reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    // Keeps the status line complete for unlisted codes: 418 gives "HTTP/1.1 418 Status".
    default:
        return "Status";
    }
}

std::string simple_answer(int status, std::string_view content_type, std::string_view body,
                          const HeaderList& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
    for (const auto& [k, v] : headers)
        out += k + ": " + v + "\r\n";
    // Both headers are added here, so `headers` must not hold them or they appear twice. A
    // "Connection: close" passed in is only text; the handler must still return false.
    out += "Content-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool send_all(int fd, const char* data, std::size_t size) {
    // send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a vanished
    // peer into a false result instead of SIGPIPE; a size of 0 succeeds without touching the
    // socket.
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel assigns a free port. listen is never called, which
    // is what makes connection attempts fail.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("closed port: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

} // namespace vorna::test
