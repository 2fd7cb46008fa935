#pragma once
// The launcher's one shared state and the handle through which commands, callbacks and threads reach
// it. Every field has a guard of its own; code takes one lock at a time, copies or changes the field
// and releases it again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/updater.hpp"
#include "vorna/catalogue.hpp"
#include "vorna/settings.hpp"
#include "vorna/steam.hpp"

namespace vorna {

class Shell;
class TaskPool;

// One field behind its own mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard g(lock_);
        return value_;
    }
    void set(T value) {
        std::lock_guard g(lock_);
        value_ = std::move(value);
    }
    // Runs `f` on the value with the lock held; `f` must not take another of App's locks.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard g(lock_);
        return std::forward<F>(f)(value_);
    }

private:
    mutable std::mutex lock_;
    T value_{};
};

// Looks whether the game runs now. The launcher's is the process list of the machine; tests give
// their own, since other processes on the machine (other tests among them) may carry the game's names.
using GameCheck = std::function<bool()>;

// The launcher update found by the last self-update check (the updater's own record).
using PendingUpdate = UpdateRecord;

struct App {
    Guarded<Settings> user_settings;
    Guarded<std::optional<LauncherConfig>> config;
    Guarded<std::shared_ptr<std::atomic<bool>>> update_cancel;
    Guarded<std::string> last_error;
    Guarded<std::map<std::string, std::uint64_t>> costs; // channel version -> bytes still to download
    Guarded<std::optional<PendingUpdate>> pending_update;
    Guarded<std::vector<nlohmann::json>> release_news;
    std::atomic<bool> busy{false};
    // Held while a job ends (the busy flag cleared, "update_done" sent) and while the next is accepted:
    // a job accepted after another ends never receives the other's end. Recursive, since a command the
    // page sends in answer to "update_done" may arrive on the thread that sends it.
    std::recursive_mutex job_end;
    std::atomic<bool> game_running{false};
    // Set before App is shared and never changed afterwards, so it needs no lock.
    GameCheck game_check = is_game_running;
};

// What every command, callback and thread is given: the shared state and the shell's services.
struct AppHandle {
    App& app;
    Shell& shell;
    TaskPool& pool;
};

} // namespace vorna
