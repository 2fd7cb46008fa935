// The fake online service as a program of its own, for tests written outside C++ (the page tests in real
// mode): serves on 127.0.0.1 with the event stream on, prints {"url": BASE} as its first line, and takes
// JSON lines on stdin: {"push": TEXT} sends TEXT into every open stream, {"close": true} ends them,
// {"wait_streams": N} answers {"streams": N} once that many streams are open, {"redirect_stream": URL}
// answers every later stream request with a 302 to URL, {"stream_keepalive_ms": N} sends a comment into an
// open stream after N ms without a byte. Chat messages as the service makes them (kept in the room's history,
// live ones also sent as "msg" events): {"seed": {"room", "count"}} stores that many and answers
// {"seeded": COUNT, "last": ID}; {"flood": {"room", "rate", "seconds"}} sends `rate` messages a second for
// `seconds` seconds from a thread of its own, paced by the clock, and answers
// {"flooded": COUNT, "first": ID, "last": ID} when done. Ends at the end of stdin.
#include "fake_online_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

std::mutex g_out;
void answer(const nlohmann::json& line) {
    std::lock_guard g(g_out);
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

} // namespace

int main() {
    vorna::test::FakeOnlineService service;
    service.serve_stream();
    answer({{"url", service.base_url()}});
    std::vector<std::thread> floods;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto cmd = nlohmann::json::parse(line, nullptr, false);
        if (!cmd.is_object()) continue;
        if (cmd.contains("push") && cmd["push"].is_string()) service.stream_push(cmd["push"].get<std::string>());
        if (cmd.contains("close")) service.stream_close();
        if (cmd.contains("redirect_stream") && cmd["redirect_stream"].is_string())
            service.redirect_stream(cmd["redirect_stream"].get<std::string>());
        if (cmd.contains("stream_keepalive_ms") && cmd["stream_keepalive_ms"].is_number_unsigned())
            service.stream_keepalive(
                std::chrono::milliseconds(cmd["stream_keepalive_ms"].get<std::uint64_t>()));
        if (cmd.contains("wait_streams") && cmd["wait_streams"].is_number_unsigned()) {
            const auto n = cmd["wait_streams"].get<std::size_t>();
            const bool ok = service.wait_streams_open(n, std::chrono::seconds(60));
            answer({{"streams", ok ? service.streams_open() : 0}});
        }
        if (cmd.contains("seed") && cmd["seed"].is_object()) {
            const auto& s = cmd["seed"];
            const auto ids = service.seed_room(s.value("room", "all"), s.value("count", 0));
            answer({{"seeded", s.value("count", 0)}, {"last", ids.second}});
        }
        if (cmd.contains("flood") && cmd["flood"].is_object()) {
            const auto f = cmd["flood"];
            floods.emplace_back([&service, f] {
                const int rate = std::max(1, f.value("rate", 100));
                const int seconds = f.value("seconds", 10);
                const auto ids = service.flood_room(f.value("room", "all"), rate, seconds);
                answer({{"flooded", rate * seconds}, {"first", ids.first}, {"last", ids.second}});
            });
        }
    }
    for (auto& t : floods)
        t.join();
    service.stop();
    return 0;
}
