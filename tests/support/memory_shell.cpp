#include "memory_shell.hpp"

#include "commands.hpp"

namespace vorna {

void MemoryShell::emit(std::string_view event, nlohmann::json payload) {
    std::string name(event);
    {
        std::lock_guard g(lock_);
        events_.emplace_back(name, payload);
    }
    if (sink_) sink_(name, payload);
}

void MemoryShell::post_to_main(std::function<void()> work) {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(work));
    wake_.notify_all();
}

Status MemoryShell::open(std::string_view target) {
    std::lock_guard g(lock_);
    opened_.emplace_back(target);
    return {};
}

std::optional<std::string> MemoryShell::pick_folder() {
    std::lock_guard g(lock_);
    return folder_answer_;
}

void MemoryShell::show_main_window() {
    std::lock_guard g(lock_);
    visible_ = true;
}

void MemoryShell::hide_main_window() {
    std::lock_guard g(lock_);
    visible_ = false;
}

bool MemoryShell::has_tray() const {
    std::lock_guard g(lock_);
    return has_tray_;
}

void MemoryShell::set_tray_labels(std::string open_label, std::string quit_label) {
    std::lock_guard g(lock_);
    labels_ = {std::move(open_label), std::move(quit_label)};
}

void MemoryShell::request_exit(int code) {
    std::lock_guard g(lock_);
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
}

Status MemoryShell::run(const AppContext&, ShellHooks hooks) {
    {
        std::lock_guard g(lock_);
        hooks_ = std::move(hooks);
    }
    if (hooks_.setup) hooks_.setup();
    std::unique_lock g(lock_);
    for (;;) {
        wake_.wait(g, [&] { return !queue_.empty() || exit_code_; });
        if (exit_code_) return {};
        auto work = std::move(queue_.front());
        queue_.pop_front();
        g.unlock();
        work();
        work = nullptr;
        g.lock();
    }
}

void MemoryShell::run_pending() {
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard g(lock_);
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

void MemoryShell::invoke(const std::string& name, nlohmann::json args, Responder reply) {
    post_to_main([this, name, args = std::move(args), reply = std::move(reply)]() mutable {
        bool handled = hooks_.dispatch && hooks_.dispatch(name, std::move(args), reply);
        if (!handled) reply.refuse(command_not_found(name));
    });
}

void MemoryShell::set_has_tray(bool on) {
    std::lock_guard g(lock_);
    has_tray_ = on;
}

void MemoryShell::set_folder_answer(std::optional<std::string> folder) {
    std::lock_guard g(lock_);
    folder_answer_ = std::move(folder);
}

std::vector<std::pair<std::string, nlohmann::json>> MemoryShell::events() const {
    std::lock_guard g(lock_);
    return events_;
}

std::vector<std::string> MemoryShell::opened() const {
    std::lock_guard g(lock_);
    return opened_;
}

std::pair<std::string, std::string> MemoryShell::tray_labels() const {
    std::lock_guard g(lock_);
    return labels_;
}

std::optional<int> MemoryShell::exit_code() const {
    std::lock_guard g(lock_);
    return exit_code_;
}

bool MemoryShell::window_visible() const {
    std::lock_guard g(lock_);
    return visible_;
}

} // namespace vorna
