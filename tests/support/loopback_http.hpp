#pragma once
// The small HTTP/1.1 server under the tests' loopback servers (the file mirror, the fake online
// service): listens on 127.0.0.1 on an ephemeral port, serves each connection on a thread of its own,
// reads each request's head and its Content-Length body, and hands it to the owner's handler, which
// writes the answer itself (whole, streamed, late, or not at all). Connections are kept alive for as
// long as the handler answers true.
//
//   LoopbackHttpServer server([](LoopbackConnection& c, const LoopbackRequest& r) {
//       return c.send(simple_answer(200, "text/plain", "hello"));
//   });
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorna::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoopbackRequest {
    std::string method;
    std::string target;           // as sent on the request line (path and query, or a full URL)
    std::string version;          // "HTTP/1.1"
    HeaderList headers;           // in arrival order
    std::string body;             // the Content-Length body
    std::uint64_t connection = 0; // 1, 2, ... in accept order; equal ids = one kept-alive connection

    // First value of a header, names compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // HTTP/1.1 without "Connection: close".
    bool keep_alive() const;
};

class LoopbackHttpServer;

// The connection a request came on: the handler answers through it.
class LoopbackConnection {
  public:
    int fd() const { return fd_; }
    std::uint64_t id() const { return id_; }
    // Sends every byte; false when the peer is gone.
    bool send(std::string_view bytes) const;
    // Sleeps up to `d`; false as soon as the server is stopping.
    bool wait(std::chrono::milliseconds d) const;
    bool stopping() const;
    // Waits up to `d` for the peer to close its side (or to send more); true when it is gone.
    bool peer_closed(std::chrono::milliseconds d) const;

  private:
    friend class LoopbackHttpServer;
    LoopbackConnection(int fd, std::uint64_t id, const LoopbackHttpServer* server)
        : fd_(fd), id_(id), server_(server) {}
    int fd_;
    std::uint64_t id_;
    const LoopbackHttpServer* server_;
};

class LoopbackHttpServer {
  public:
    // Answers one request; false closes the connection afterwards.
    using Handler = std::function<bool(LoopbackConnection&, const LoopbackRequest&)>;

    // Starts listening at once on `address` (a loopback IPv4 literal). Throws std::runtime_error when
    // it cannot bind.
    explicit LoopbackHttpServer(Handler handler, const std::string& address = "127.0.0.1");
    ~LoopbackHttpServer(); // stop()
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    std::uint64_t connections() const { return accepted_.load(); }
    bool stopping() const { return stopping_.load(); }

    // Closes the listener and every connection, and joins all threads. Idempotent.
    void stop();

  private:
    struct Conn;
    void accept_loop();
    void serve(int fd, std::uint64_t id);

    Handler handler_;
    std::string address_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> accepted_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Conn>> conns_;
};

// The reason phrase of a status ("OK", "Not Found", ...; "Status" for others).
const char* http_reason(int status);

// "HTTP/1.1 {status} {reason}", the headers, Content-Type and Content-Length, then the body.
std::string simple_answer(int status, std::string_view content_type, std::string_view body,
                          const HeaderList& headers = {});

bool send_all(int fd, const char* data, std::size_t size);

// The text without spaces and tabs around it (and a trailing carriage return).
std::string_view trim_http_space(std::string_view s);

// A loopback port on which nothing listens, for unreachable hosts: the port stays bound (never
// listening) while the object lives, so no other test can take it and connections are refused.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }
    std::string base_url() const; // "http://127.0.0.1:{port}/"

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace vorna::test
