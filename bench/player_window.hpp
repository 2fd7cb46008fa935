#pragma once
// A returning player's window for the window benchmarks: the launcher window program
// (bench/launcher_window.cpp) under a private Xvfb with a returning player's data folder
// (remembered_data.hpp), its online service the fake one of this process with a chat history, and WebKit's
// compositing on as shipped. Ready with its catalogue once made; ended with its helpers when destroyed.
#include "fake_online_service.hpp"
#include "gui_bench.hpp"
#include "remembered_data.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vorna::bench {

class PlayerWindow {
  public:
    // `history`: messages in the common room; `extra`: more options of the window program.
    explicit PlayerWindow(int history, const std::vector<std::string>& extra = {}) {
        const auto env = window_environment(home_.path(), x_.display(), true);
        remember_a_player(home_.path() / "config", home_.path() / "game");
        service_.serve_stream();
        if (history > 0) (void)service_.seed_room("all", history);
        std::vector<std::string> args = {VORNA_BENCH_LAUNCHER_WINDOW, "--server", service_.base_url()};
        args.insert(args.end(), extra.begin(), extra.end());
        window_ = std::make_unique<Child>(args, env);
        auto ready = window_->read_line_starting("ready", std::chrono::seconds(90));
        if (!ready || *ready != "ready catalogue")
            die("the launcher window did not report ready with its catalogue");
    }

    Child& window() { return *window_; }
    test::FakeOnlineService& service() { return service_; }

    // Runs a page script (the body of an async function, without line comments) and answers what it returns;
    // none when the page did not answer in time.
    std::optional<std::string> eval(std::string script,
                                    std::chrono::seconds timeout = std::chrono::seconds(120)) {
        std::replace(script.begin(), script.end(), '\n', ' '); // one line to the window
        window_->write("eval " + script + "\n");
        auto line = window_->read_line_starting("eval ", timeout);
        if (!line) return std::nullopt;
        return line->substr(5);
    }

  private:
    TempDir home_;
    Xvfb x_;
    test::FakeOnlineService service_;
    std::unique_ptr<Child> window_; // ended before the service and the X server
};

} // namespace vorna::bench
