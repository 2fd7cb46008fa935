// The fake online service as a program of its own, for tests written outside C++ (the page tests in real
// mode): serves on 127.0.0.1 with the event stream on, prints {"url": BASE} as its first line, and takes
// JSON lines on stdin: {"push": TEXT} sends TEXT into every open stream, {"close": true} ends them,
// {"wait_streams": N} answers {"streams": N} once that many streams are open. Chat messages as the service
// makes them (kept in the room's history, live ones also sent as "msg" events): {"seed": {"room", "count"}}
// stores that many and answers {"seeded": COUNT, "last": ID}; {"flood": {"room", "rate", "seconds"}} sends
// `rate` messages a second for `seconds` seconds from a thread of its own, paced by the clock, and answers
// {"flooded": COUNT, "first": ID, "last": ID} when done. Ends at the end of stdin.
#include "fake_online_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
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

nlohmann::json chat_line(int i, std::int64_t ts) {
    return {{"avatar", ""},
            {"name", "Player " + std::to_string(i % 50)},
            {"steam", std::to_string(76561198000000000LL + i % 50)},
            {"text", "message " + std::to_string(i) + (i % 9 == 0 ? " for @Player 7" : "")},
            {"ts", ts}};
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
        if (cmd.contains("wait_streams") && cmd["wait_streams"].is_number_unsigned()) {
            const auto n = cmd["wait_streams"].get<std::size_t>();
            const bool ok = service.wait_streams_open(n, std::chrono::seconds(60));
            answer({{"streams", ok ? service.streams_open() : 0}});
        }
        const std::int64_t now = std::time(nullptr);
        if (cmd.contains("seed") && cmd["seed"].is_object()) {
            const auto& s = cmd["seed"];
            const int count = s.value("count", 0);
            nlohmann::json last;
            for (int i = 0; i < count; ++i)
                last =
                    service.add_message(s.value("room", "all"), chat_line(i, now - (count - i) * 30), false);
            answer({{"seeded", count}, {"last", last.value("id", 0)}});
        }
        if (cmd.contains("flood") && cmd["flood"].is_object()) {
            const auto f = cmd["flood"];
            floods.emplace_back([&service, f, now] {
                const int rate = std::max(1, f.value("rate", 100));
                const int count = rate * f.value("seconds", 10);
                const auto start = std::chrono::steady_clock::now();
                std::uint64_t first = 0, last = 0;
                for (int i = 0; i < count; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
                    last = service.add_message(f.value("room", "all"), chat_line(i, now))["id"]
                               .get<std::uint64_t>();
                    if (i == 0) first = last;
                }
                answer({{"flooded", count}, {"first", first}, {"last", last}});
            });
        }
    }
    for (auto& t : floods)
        t.join();
    service.stop();
    return 0;
}
