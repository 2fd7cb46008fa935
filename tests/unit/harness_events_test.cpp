// The harness's event readers hold up nobody but themselves: a client of GET /events, or the reader of
// standard output in the JSON-lines mode, that stops reading while the room floods leaves the event
// stream reading to its end (so the service is never held up) and what waits for it bounded. Once it
// reads again it gets the events in order, with "c_gap" counting those it missed, and the harness still
// answers.
#include "fake_online_service.hpp"
#include "harness_process.hpp"
#include "temp_dir.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace vorna {
namespace {

// 8 MiB of chat: more than a stalled socket's or pipe's buffers and the harness's queue (2 MiB) hold
// together.
constexpr int MESSAGES = 2000;

// What a reader got: the ids of the "c_ev" messages in order, and what the gaps counted.
struct Seen {
    std::vector<std::uint64_t> ids;
    std::uint64_t gaps = 0;
    std::size_t total() const { return ids.size() + gaps; }
    void take(const std::string& name, const json& payload) {
        if (name == "c_ev" && payload.value("e", "") == "msg")
            ids.push_back(payload["d"]["id"].get<std::uint64_t>());
        if (name == "c_gap") gaps += payload["dropped"].get<std::uint64_t>();
    }
};

// A client of GET /events that reads only when asked.
class EventsClient {
  public:
    explicit EventsClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ok_ =
            ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~EventsClient() { ::close(fd_); }
    bool ok() const { return ok_; }
    // Reads events until `seen` holds `n` or the deadline passes.
    void read_until(Seen& seen, std::size_t n, std::chrono::seconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (seen.total() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[65536];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) return;
            data_.append(buf, static_cast<std::size_t>(got));
            for (std::size_t end_of; (end_of = data_.find("\n\n")) != std::string::npos;
                 data_.erase(0, end_of + 2)) {
                const std::string block = data_.substr(0, end_of);
                const auto e = block.find("event: "), d = block.find("\ndata: ");
                if (e == std::string::npos || d == std::string::npos) continue;
                seen.take(block.substr(e + 7, d - e - 7), json::parse(block.substr(d + 7), nullptr, false));
            }
        }
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string data_;
};

TEST(HarnessEvents, AReaderThatStopsReadingHoldsUpNeitherTheStreamNorTheService) {
    for (const bool serve : {true, false}) {
        SCOPED_TRACE(serve ? "server-sent events" : "JSON lines");
        test::FakeOnlineService fake;
        fake.serve_stream();
        TempDir home;
        std::vector<std::string> args = {"--server", fake.base_url()};
        if (serve) args.insert(args.begin(), "--serve");
        Harness h(args,
                  {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                   "XDG_DATA_HOME=" + (home.path() / "data").string(), "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(h.running());
        std::unique_ptr<EventsClient> client;
        if (serve) {
            const json listening =
                h.next([](const json& l) { return l.is_object() && l.contains("listening"); });
            ASSERT_TRUE(listening.is_object());
            client = std::make_unique<EventsClient>(listening["listening"].get<int>());
            ASSERT_TRUE(client->ok());
        }
        ASSERT_TRUE(fake.wait_streams_open(1, 60s));

        // The reader reads nothing while the room floods.
        for (int i = 0; i < MESSAGES; ++i)
            fake.add_message("all",
                             {{"name", "flood"}, {"text", std::string(4000, 'x')}, {"ts", 1700000000 + i}});
        // The harness reads the whole stream to its end and connects again: its stream thread never waited.
        fake.stream_close();
        EXPECT_TRUE(fake.wait_streams_opened(2, 90s)) << "the stream reader is held up by the event reader";

        Seen seen;
        if (serve) {
            client->read_until(seen, MESSAGES, 90s);
        } else {
            h.next([&](const json& l) {
                if (l.is_object() && l.contains("event"))
                    seen.take(l["event"].get<std::string>(), l["payload"]);
                return seen.total() >= MESSAGES;
            });
        }
        EXPECT_EQ(seen.total(), static_cast<std::size_t>(MESSAGES)) << "every message arrives or is counted";
        EXPECT_GT(seen.gaps, 0u) << "the reader fell behind beyond the limit";
        EXPECT_TRUE(std::ranges::is_sorted(seen.ids) &&
                    std::ranges::adjacent_find(seen.ids) == seen.ids.end())
            << "the messages that arrive keep their order";
        if (!serve) {
            h.send(1, "c_stream_up");
            EXPECT_EQ(h.answer(1).value("ok", false), true) << "the harness still answers";
        }
    }
}

} // namespace
} // namespace vorna
