#pragma once
// Stand-ins for the far ends of the game network check, all on loopback addresses:
//
// - `FakeNode`: a relay node on 127.0.0.x with a UDP responder and a TCP listener. The responder hands
//   every datagram it receives to a script that answers the datagrams to send back; it records what it
//   received. The TCP side reads the 8-byte probe request and sends a given number of bytes.
// - `TcpStandIn`: a TCP listener that accepts, optionally sends a number of bytes, and closes (a lobby
//   server, its stream port, a publisher game-server port).
// - `ScriptedHttp`: an HTTP server whose n-th request gets the status and body a script chooses.
//
// `common_ports` finds one UDP and one TCP port free on every given address, as the check uses one
// node port for all nodes.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorna::test {

// One port number bindable for UDP and one for TCP on each address (tried until both fit).
struct CommonPorts {
    std::uint16_t udp = 0;
    std::uint16_t tcp = 0;
};
CommonPorts common_ports(const std::vector<std::string>& addresses);

class FakeNode {
  public:
    using Token = std::array<std::uint8_t, 4>;
    // Given a received datagram and its 0-based arrival index, the datagrams to send back.
    using Script = std::function<std::vector<std::string>(std::string_view datagram, std::size_t index)>;

    // Ports 0 pick free ones.
    FakeNode(std::string address, std::uint16_t udp_port = 0, std::uint16_t tcp_port = 0);
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    void set_script(Script script);
    // Bytes sent on each TCP probe connection after its request (then the connection is closed).
    void set_tcp_bytes(std::uint64_t n);

    const std::string& address() const { return address_; }
    std::uint32_t addr() const;
    std::uint16_t udp_port() const { return udp_port_; }
    std::uint16_t tcp_port() const { return tcp_port_; }

    // Datagrams received so far, after every datagram sent to it before this call has been handled.
    std::vector<std::string> received();
    std::vector<std::string> tcp_requests();

    // Ready-made answers and scripts.
    static Token token_of(std::string_view datagram);
    static bool is_ping(std::string_view d) { return d.size() == 15 && d[2] == 0x06; }
    static bool is_burst(std::string_view d) { return d.size() == 1007 && d[2] == 0x06; }
    static std::string ping_reply(std::string_view request);
    static std::string burst_reply(std::string_view request, int seq, std::uint8_t byte10 = 0xB0);

  private:
    void udp_loop();
    void tcp_loop();

    std::string address_;
    int udp_fd_ = -1;
    int tcp_fd_ = -1;
    std::uint16_t udp_port_ = 0;
    std::uint16_t tcp_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> tcp_bytes_{0};
    std::mutex lock_;
    Script script_;
    std::vector<std::string> received_;
    std::vector<std::string> tcp_requests_;
    std::uint64_t flushes_seen_ = 0;
    std::condition_variable flushed_;
    std::thread udp_thread_;
    std::thread tcp_thread_;
};

class TcpStandIn {
  public:
    // Listens on address:port (0 = a free port); every connection gets `send_bytes` bytes, then is closed.
    TcpStandIn(std::string address, std::uint16_t port, std::uint64_t send_bytes = 0);
    ~TcpStandIn();
    TcpStandIn(const TcpStandIn&) = delete;
    TcpStandIn& operator=(const TcpStandIn&) = delete;
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return address_ + ":" + std::to_string(port_); }
    std::uint64_t accepted() const { return accepted_.load(); }
    // Whether it could bind at all (a fixed port may be taken or need privileges).
    bool ok() const { return fd_ >= 0; }

  private:
    void loop();
    std::string address_;
    std::uint16_t port_ = 0;
    std::uint64_t send_bytes_ = 0;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> accepted_{0};
    std::thread thread_;
};

class ScriptedHttp {
  public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    // `script` is called with the 0-based request number; its answer is sent with "Connection: close".
    explicit ScriptedHttp(std::function<Answer(std::size_t index)> script);
    ~ScriptedHttp();
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;
    std::string url(std::string_view path) const; // "http://127.0.0.1:{port}" + path
    std::size_t requests() const { return count_.load(); }
    std::vector<std::string> request_lines();

  private:
    void loop();
    std::function<Answer(std::size_t)> script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> count_{0};
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

} // namespace vorna::test
