#pragma once
// What the community tests share: a private HOME (so data_dir().value(), settings.json and community.log are
// the test's own), loopback built-ins naming the given servers, a fresh reachability table whose
// clock starts no ranking thread, and an App with an in-memory shell, reached as the page does.
#include "command_call.hpp"
#include "endpoints.hpp"
#include "memory_shell.hpp"
#include "online/community.hpp"
#include "online/service.hpp"
#include "reach.hpp"
#include "scoped_env.hpp"
#include "startup.hpp"
#include "task_pool.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/platform.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorna::test {

// The private HOME, built-ins and reachability table alone, for fixtures that build their own App.
struct OnlineTestHome {
    explicit OnlineTestHome(std::vector<std::string> servers) {
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
        env.set("XDG_DATA_HOME", (home.path() / "data").string());
        BuiltIns b = loopback_builtins();
        b.default_servers = std::move(servers);
        install_builtins(b);
        reset_reach_for_tests();
        set_reach_clock_for_tests([] { return std::uint64_t{1}; });
        set_api_hosts({});
        reset_last_msg_ids_for_tests();
        set_online_limits_for_tests(OnlineLimits{});
    }
    ~OnlineTestHome() {
        set_online_limits_for_tests(OnlineLimits{});
        reset_reach_for_tests();
    }

    TempDir home;
    ScopedEnv env;
};

struct OnlineFixture : OnlineTestHome {
    explicit OnlineFixture(std::vector<std::string> servers) : OnlineTestHome(std::move(servers)) {}

    Result<nlohmann::json> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return call_command(handle, name, std::move(args));
    }

    Settings settings() { return app->user_settings.get(); }
    void change(const std::function<void(Settings&)>& f) { app->user_settings.with(f); }

    // community.log's messages, without their times.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        const std::string text = read_file(data_dir().value() / "community.log").value_or("");
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            out.push_back(line.substr(line.find(' ') + 1));
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        return out;
    }

    // Servers reported to reachability (they stand last, marked "lost").
    std::vector<std::string> reported() const {
        std::vector<std::string> out;
        const auto snapshot = reach_snapshot(HostKind::Api);
        for (const auto& p : snapshot.results)
            if (p.err == "lost") out.push_back(p.base);
        return out;
    }

    // The payloads of one event, in order.
    std::vector<nlohmann::json> events(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (auto& e : shell.events())
            if (e.first == name) out.push_back(e.second);
        return out;
    }

    MemoryShell shell;
    TaskPool pool;
    std::unique_ptr<App> app = make_app(StartupState{});
    AppHandle handle{*app, shell, pool};
};

// Polls `done` until it holds or the deadline passes (generous: the machine may be loaded).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace vorna::test
