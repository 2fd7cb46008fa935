#pragma once
// The test harness (vorna-harness) as a child process speaking JSON lines on its standard input and
// output, for tests in vorna_tests (which defines VORNA_HARNESS_PATH).
//
// The harness looks for the game in the process list, as the launcher does. Tests run beside others
// that start processes named like the game, so a test that needs no game passes NO_GAME_CHECK.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vorna {

using json = nlohmann::json;

inline constexpr const char* NO_GAME_CHECK = "--no-game-check";

// The harness as a child process speaking JSON lines on its standard input and output.
class Harness {
  public:
    // `program`: the harness itself, or a copy of it placed elsewhere (an install folder).
    Harness(const std::vector<std::string>& args, const std::vector<std::string>& env,
            std::string program = VORNA_HARNESS_PATH) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            const auto name = kv.substr(0, kv.find('='));
            bool replaced = false;
            for (const auto& mine : env)
                replaced = replaced || std::string_view(mine).substr(0, mine.find('=')) == name;
            if (!replaced) env_text.emplace_back(kv);
        }
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Harness() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(int id, const std::string& cmd, json args = json::object()) {
        std::string line = json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
        for (std::string_view rest = line; !rest.empty();) {
            ssize_t n = ::write(to_, rest.data(), rest.size());
            if (n <= 0) return;
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

    // The next line that satisfies `wanted`, keeping every line read; null when the harness ends or
    // the safety limit passes.
    template <class F> json next(F&& wanted) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            while (pos_ < lines_.size())
                if (wanted(lines_[pos_++])) return lines_[pos_ - 1];
            if (std::chrono::steady_clock::now() > limit) return nullptr;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            pending_.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
                texts_.push_back(pending_.substr(0, nl));
                lines_.push_back(json::parse(texts_.back(), nullptr, false));
            }
        }
    }
    json answer(int id) {
        return next([id](const json& l) { return l.is_object() && l.contains("id") && l["id"] == id; });
    }
    json event(const std::string& name) {
        return next([&](const json& l) { return l.is_object() && l.value("event", "") == name; });
    }
    // Every line read so far, as written.
    const std::vector<std::string>& texts() const { return texts_; }
    // Waits for the harness to end by itself, its input left open; -1 when it has not ended within
    // `limit` (the destructor then kills it).
    int wait_own_exit(std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            const pid_t ended = ::waitpid(pid_, &st, WNOHANG);
            if (ended == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (ended < 0 || std::chrono::steady_clock::now() > until) return -1;
            ::usleep(10'000);
        }
    }
    int wait_exit() {
        close_input();
        int st = 0;
        if (::waitpid(pid_, &st, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
    std::vector<json> lines_;
    std::vector<std::string> texts_;
    size_t pos_ = 0;
};

} // namespace vorna
