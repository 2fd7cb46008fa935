/*
 * Holds the queue, the records, the tray and the window state behind one mutex, so a test thread
 * can drive and inspect the shell while another runs its loop. Both emit forms meet in `record`,
 * which stores the event and then hands it to the sinks. `invoke` wraps a command as posted work;
 * `run` takes such work in order on its own thread until an exit code is set, and `run_pending`
 * does the same without a loop. Hooks must be installed, by `run` or `set_hooks`, before tray
 * actions or commands have an effect.
 */
#include "memory_shell.hpp"

#include "commands.hpp"

namespace vorna {

void MemoryShell::emit(std::string_view event, nlohmann::json payload) {
    // The text is made before the payload is moved away. Invalid UTF-8 becomes replacement
    // characters, where the default handler would throw.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    record(std::string(event), std::move(payload), std::move(text));
}

void MemoryShell::emit_json_text(std::string_view event, std::string payload_json) {
    auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    // Text that does not parse is recorded as a null payload, while the text record and the text
    // sink still get it unchanged.
    if (payload.is_discarded()) payload = nullptr;
    record(std::string(event), std::move(payload), std::move(payload_json));
}

void MemoryShell::record(std::string name, nlohmann::json payload, std::string text) {
    if (recording_) {
        std::lock_guard g(lock_);
        events_.emplace_back(name, payload);
        event_texts_.emplace_back(name, text);
    }
    // The sinks run after the lock is released, so a sink may call back into the shell; the mutex
    // is not recursive.
    if (sink_) sink_(name, payload);
    if (text_sink_) text_sink_(name, text);
}

Status MemoryShell::create_tray(const TraySpec& spec) {
    std::lock_guard g(lock_);
    // A set failure returns before anything changes: an earlier tray, its labels and `has_tray_`
    // stay as they were.
    if (tray_failure_) return fail(*tray_failure_);
    tray_ = spec;
    // Labels are taken by position here, the first two items, whereas `set_tray_labels` finds its
    // items by id.
    if (spec.items.size() >= 2) labels_ = {spec.items[0].text, spec.items[1].text};
    has_tray_ = true;
    return {};
}

bool MemoryShell::choose_tray_item(const std::string& id) {
    {
        std::lock_guard g(lock_);
        if (!tray_) return false;
        bool found = false;
        for (const auto& item : tray_->items) found = found || item.id == id;
        if (!found) return false;
    }
    // Called outside the lock, since a menu handler may well change labels, show the window or
    // request an exit, all of which lock again.
    if (hooks_.on_tray_menu) hooks_.on_tray_menu(id);
    return true;
}

void MemoryShell::activate_tray() {
    if (hooks_.on_tray_activate) hooks_.on_tray_activate();
}

void MemoryShell::second_start(std::vector<std::string> args, std::string cwd) {
    if (hooks_.on_second_instance) hooks_.on_second_instance(std::move(args), std::move(cwd));
}

void MemoryShell::set_hooks(ShellHooks hooks) {
    std::lock_guard g(lock_);
    hooks_ = std::move(hooks);
}

void MemoryShell::set_tray_failure(std::optional<std::string> error) {
    std::lock_guard g(lock_);
    tray_failure_ = std::move(error);
}

std::optional<TraySpec> MemoryShell::tray() const {
    std::lock_guard g(lock_);
    return tray_;
}

std::vector<std::pair<std::string, std::string>> MemoryShell::event_texts() const {
    std::lock_guard g(lock_);
    return event_texts_;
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
    if (tray_)
        for (auto& item : tray_->items) {
            if (item.id == "open") item.text = open_label;
            if (item.id == "quit") item.text = quit_label;
        }
    // Moved from only here, after the loop has copied the labels into the items.
    labels_ = {std::move(open_label), std::move(quit_label)};
}

void MemoryShell::request_exit(int code) {
    std::lock_guard g(lock_);
    // The first request wins: exit 0 followed by exit 1 leaves 0.
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
}

Status MemoryShell::run(const AppContext&, ShellHooks hooks) {
    {
        std::lock_guard g(lock_);
        hooks_ = std::move(hooks);
    }
    // Runs unlocked, so setup can create the tray, post work or even request the exit that ends
    // the loop at once.
    if (hooks_.setup) hooks_.setup();
    std::unique_lock g(lock_);
    for (;;) {
        wake_.wait(g, [&] { return !queue_.empty() || exit_code_; });
        // Looked at before the queue, so an exit requested by the first of three queued items
        // leaves the other two unrun.
        if (exit_code_) return {};
        auto work = std::move(queue_.front());
        queue_.pop_front();
        g.unlock();
        work();
        // Destroys the captured objects while the lock is free, because their destructors may call
        // the shell.
        work = nullptr;
        g.lock();
    }
}

// Takes one item at a time, so work posted by that work runs in the same call; an exit request
// does not stop it.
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
        // Without a dispatch hook the call counts as unhandled. `reply` is not moved, as the
        // refusal below still needs it.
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
