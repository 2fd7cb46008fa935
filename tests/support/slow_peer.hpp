#pragma once
// A LAN peer on 127.0.0.1 that misbehaves in time, for the bounds of the LAN client. For every
// connection it reads the request head, sends `head` at once, then one byte of `drip` (over and over)
// every `pause` until the client leaves or the peer stops; with an empty `drip` it says nothing more.
// An empty head and drip make a silent peer: it accepts and never answers.
//
//   SlowPeer silent;                                        // accepts, never answers
//   SlowPeer head("HTTP/1.1 200 OK\r\n", "x");              // a header byte every 20 ms
//   fetch(...{silent.at, head.at}...);
//   EXPECT_EQ(silent.stop_and_count(), 1);                  // connections made, queued ones too
#include "vorna/socket.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace vorna::test {

class SlowPeer {
  public:
    explicit SlowPeer(std::string head = {}, std::string drip = {},
                      std::chrono::milliseconds pause = std::chrono::milliseconds(20))
        : head_(std::move(head)), drip_(std::move(drip)), pause_(pause) {
        listener_ = bind_tcp_listener(Ipv4Endpoint{0x7f000001, 0}).value();
        at = local_endpoint(listener_.get()).value();
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~SlowPeer() { stop(); }
    SlowPeer(const SlowPeer&) = delete;
    SlowPeer& operator=(const SlowPeer&) = delete;

    Ipv4Endpoint at;

    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

    // Closes every connection and stops accepting; answers how many connections were made, the ones
    // still waiting to be accepted included (a client that gave up has still made its connection).
    int stop_and_count() {
        stop();
        int queued = 0;
        for (;;) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) break;
            ++queued;
        }
        return accepted_.load() + queued;
    }

  private:
    void stop() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> served;
        {
            std::lock_guard g(lock_);
            served.swap(served_);
        }
        for (auto& t : served)
            t.join();
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            ++accepted_;
            std::lock_guard g(lock_);
            served_.emplace_back([this, fd = std::move(conn)] { serve(fd.get()); });
        }
    }

    // True once the client has closed (or reset) its side.
    static bool client_left(int fd, int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char buf[512];
        return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
    }

    void serve(int fd) {
        std::string request;
        char c;
        while (!stop_ && !request.ends_with("\r\n\r\n")) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (::recv(fd, &c, 1, 0) != 1) return;
            request += c;
        }
        if (!head_.empty() && !vorna::send_all(fd, head_)) return;
        std::size_t next = 0;
        while (!stop_) {
            if (client_left(fd, static_cast<int>(pause_.count()))) return;
            if (drip_.empty()) continue;
            if (::send(fd, &drip_[next], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return;
            next = (next + 1) % drip_.size();
        }
    }

    UniqueFd listener_;
    std::string head_, drip_;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex lock_;
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

// Several silent peers, and their addresses in the same order.
struct SilentPeers {
    std::vector<std::unique_ptr<SlowPeer>> peers;
    std::vector<Ipv4Endpoint> at;
    explicit SilentPeers(int count) {
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<SlowPeer>());
            at.push_back(peers.back()->at);
        }
    }
    SlowPeer& operator[](std::size_t i) { return *peers[i]; }
    int accepted() const {
        int n = 0;
        for (const auto& p : peers)
            n += p->accepted();
        return n;
    }
};

} // namespace vorna::test
