#pragma once
// A Shell without a window for the tests and the harness: events are recorded (and handed to an
// optional sink), posted work runs on whichever thread runs the loop, opens and exits are recorded.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell.hpp"

namespace vorna {

class MemoryShell final : public Shell {
public:
    using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;
    // Gets each payload as the JSON text the page would receive (a record's field order kept).
    using TextSink = std::function<void(const std::string& event, const std::string& payload_json)>;

    explicit MemoryShell(EventSink sink = nullptr) : sink_(std::move(sink)) {}
    // Installs the text sink; call before anything can emit an event.
    void set_text_sink(TextSink sink) { text_sink_ = std::move(sink); }
    // Whether events are kept for `events`/`event_texts` (on by default; the harness, which runs for long,
    // only hands them to its sinks).
    void set_recording(bool on) { recording_ = on; }

    void emit(std::string_view event, nlohmann::json payload) override;
    void emit_json_text(std::string_view event, std::string payload_json) override;
    void post_to_main(std::function<void()> work) override;
    Status open(std::string_view target) override;
    std::optional<std::string> pick_folder() override;
    void show_main_window() override;
    void hide_main_window() override;
    Status create_tray(const TraySpec& spec) override;
    bool has_tray() const override;
    void set_tray_labels(std::string open_label, std::string quit_label) override;
    void request_exit(int code) override;
    // Runs the setup hook, then posted work until an exit is requested; answers then.
    Status run(const AppContext& context, ShellHooks hooks) override;

    // Runs the work posted so far on the calling thread (tests without a loop).
    void run_pending();
    // Delivers one command call as the real shell does: on the loop's thread, unknown names rejected.
    void invoke(const std::string& name, nlohmann::json args, Responder reply);

    // The tray as the player uses it, on the calling thread: chooses the menu item with this id
    // (false when there is none), activates the icon, or hands over as a second start would.
    bool choose_tray_item(const std::string& id);
    void activate_tray();
    void second_start(std::vector<std::string> args, std::string cwd);
    // Installs the hooks without running (tests that drive the handlers themselves).
    void set_hooks(ShellHooks hooks);

    // Test settings and records.
    void set_tray_failure(std::optional<std::string> error);
    std::optional<TraySpec> tray() const;
    // Every event with its payload as the JSON text the page would receive, in order.
    std::vector<std::pair<std::string, std::string>> event_texts() const;
    void set_has_tray(bool on);
    void set_folder_answer(std::optional<std::string> folder);
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    std::vector<std::string> opened() const;
    std::pair<std::string, std::string> tray_labels() const;
    std::optional<int> exit_code() const;
    bool window_visible() const;

private:
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    EventSink sink_;
    TextSink text_sink_;
    bool recording_ = true;
    ShellHooks hooks_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<std::pair<std::string, std::string>> event_texts_;
    void record(std::string name, nlohmann::json payload, std::string text);
    std::optional<TraySpec> tray_;
    std::optional<std::string> tray_failure_;
    std::vector<std::string> opened_;
    std::pair<std::string, std::string> labels_{"Open Vorna Launcher", "Quit"};
    std::optional<std::string> folder_answer_;
    std::optional<int> exit_code_;
    bool has_tray_ = true;
    bool visible_ = true;
};

} // namespace vorna
