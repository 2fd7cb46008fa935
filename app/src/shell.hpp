#pragma once
// What the application layer needs of the window system. The GTK/WebKit shell (app/shell/) and the
// in-memory shell of the tests and the harness implement it; nothing in app/src includes GTK.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/result.hpp"

namespace vorna {

struct AppContext;
struct AppHandle;

// The answer channel of one command call: takes exactly one answer, a JSON value or a refusal text.
// Copies share the channel; the first answer wins and later ones are dropped. A channel dropped
// without an answer answers a refusal, so that the page's promise never hangs.
class Responder {
public:
    using Sink = std::function<void(Result<nlohmann::json>)>;
    Responder() = default;
    explicit Responder(Sink sink);
    void answer(Result<nlohmann::json> result) const;
    void value(nlohmann::json v) const { answer(std::move(v)); }
    void refuse(std::string text) const { answer(fail(std::move(text))); }
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// What the shell is given to run the launcher: the setup hook, the window-close decision and the
// command handler.
struct ShellHooks {
    std::function<void()> setup;
    // Called on the main thread for a close request of the window "main"; the handler decides (it
    // hides the window or asks for the exit itself).
    std::function<void()> on_close_requested;
    // Called on the main thread for every command call of the page; false when the name is unknown.
    std::function<bool(const std::string& name, nlohmann::json args, Responder reply)> dispatch;
    // Called on the main thread when a tray menu item is chosen, with the item's id.
    std::function<void(const std::string& id)> on_tray_menu;
    // Called on the main thread when the tray icon is activated without its menu (an indicator's
    // secondary activation, a status icon's click).
    std::function<void()> on_tray_activate;
    // Called on the main thread when a second start of the launcher handed over its command-line
    // arguments and working folder.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
};

// The tray icon: tooltip and menu items (id and text, in menu order). Items are found by id, so
// relabelling never changes what they do.
struct TrayItem {
    std::string id;
    std::string text;
};
struct TraySpec {
    std::string tooltip;
    std::vector<TrayItem> items;
};

// Every member is also forwarded by `ForwardingShell` below: add it there too.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event with its JSON payload to the page; callable from any thread.
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;
    // Sends an event whose payload is JSON text already, kept as written (a record's field order);
    // callable from any thread. The default goes through `emit` (members then in byte order).
    virtual void emit_json_text(std::string_view event, std::string payload_json) {
        auto v = nlohmann::json::parse(payload_json, nullptr, false);
        emit(event, v.is_discarded() ? nlohmann::json(nullptr) : std::move(v));
    }
    // Runs `work` on the main thread soon; callable from any thread.
    virtual void post_to_main(std::function<void()> work) = 0;
    // Opens a link in the system's browser or a folder in the file manager.
    virtual Status open(std::string_view target) = 0;
    // Asks the player for a folder; blocks the calling thread (never the main thread) until the
    // dialog ends. None when the player cancelled.
    virtual std::optional<std::string> pick_folder() = 0;
    // Unminimizes, shows and focuses the window "main".
    virtual void show_main_window() = 0;
    // Hides the window "main" (the launcher keeps running).
    virtual void hide_main_window() = 0;
    // Creates the tray icon with its menu (once, on the main thread, from the setup hook).
    virtual Status create_tray(const TraySpec& spec) = 0;
    // Whether a tray icon exists through which a hidden window can be brought back.
    virtual bool has_tray() const = 0;
    // Retitles the tray menu's items "open" and "quit".
    virtual void set_tray_labels(std::string open_label, std::string quit_label) = 0;
    // Ends the event loop and the process with `code`; callable from any thread.
    virtual void request_exit(int code) = 0;

    // Builds the application from the context, creates the window "main", runs the setup hook and
    // then the event loop on the calling (main) thread. Answers only when it cannot run; otherwise
    // the process ends through request_exit.
    virtual Status run(const AppContext& context, ShellHooks hooks) = 0;
};

// A shell that hands every call to another one. A wrapper that watches some calls derives from it
// and overrides only those, so a member added to `Shell` reaches the inner shell without the
// wrapper having to know about it.
class ForwardingShell : public Shell {
public:
    explicit ForwardingShell(Shell& inner) : inner_(inner) {}

    void emit(std::string_view event, nlohmann::json payload) override { inner_.emit(event, std::move(payload)); }
    void emit_json_text(std::string_view event, std::string payload_json) override {
        inner_.emit_json_text(event, std::move(payload_json));
    }
    void post_to_main(std::function<void()> work) override { inner_.post_to_main(std::move(work)); }
    Status open(std::string_view target) override { return inner_.open(target); }
    std::optional<std::string> pick_folder() override { return inner_.pick_folder(); }
    void show_main_window() override { inner_.show_main_window(); }
    void hide_main_window() override { inner_.hide_main_window(); }
    Status create_tray(const TraySpec& spec) override { return inner_.create_tray(spec); }
    bool has_tray() const override { return inner_.has_tray(); }
    void set_tray_labels(std::string open_label, std::string quit_label) override {
        inner_.set_tray_labels(std::move(open_label), std::move(quit_label));
    }
    void request_exit(int code) override { inner_.request_exit(code); }
    Status run(const AppContext& context, ShellHooks hooks) override { return inner_.run(context, std::move(hooks)); }

private:
    Shell& inner_;
};
// A pure member added to `Shell` and not forwarded fails here, not in a wrapper built elsewhere.
static_assert(!std::is_abstract_v<ForwardingShell>);

} // namespace vorna
