// The fake online service as a program of its own, for tests written outside C++ (the page tests in real
// mode): serves on 127.0.0.1 with the event stream on, prints {"url": BASE} as its first line, and takes
// JSON lines on stdin: {"push": TEXT} sends TEXT into every open stream, {"close": true} ends them,
// {"wait_streams": N} answers {"streams": N} once that many streams are open, {"redirect_stream": URL}
// answers every later stream request with a 302 to URL, {"stream_keepalive_ms": N} sends a comment into an
// open stream after N ms without a byte. Ends at the end of stdin.
#include "fake_online_service.hpp"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
    vorna::test::FakeOnlineService service;
    service.serve_stream();
    std::printf("%s\n", nlohmann::json{{"url", service.base_url()}}.dump().c_str());
    std::fflush(stdout);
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
            std::printf("%s\n", nlohmann::json{{"streams", ok ? service.streams_open() : 0}}.dump().c_str());
            std::fflush(stdout);
        }
    }
    service.stop();
    return 0;
}
