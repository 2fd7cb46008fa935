#pragma once
// The launcher's window on Linux: GTK 3 with a WebKitGTK 4.1 web view showing the embedded page from
// the vorna:// scheme. Every GTK and WebKit call runs on the main thread; other threads post to it.
#include "app_context.hpp"
#include "event_queue.hpp"
#include "shell.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _AppIndicator AppIndicator;

namespace vorna {

struct GtkShellOptions {
    // Called on the main thread each time the page of the window "main" finished loading (tests).
    std::function<void()> on_page_loaded;
    // Page console messages go to standard output (tests).
    bool console_to_stdout = false;
    // A script injected into the page at document start after the bridge (tests: watching the page
    // for script errors). Empty in the launcher.
    std::string test_user_script;
};

class GtkShell final : public Shell {
  public:
    explicit GtkShell(GtkShellOptions options = {});
    ~GtkShell() override;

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
    Status run(const AppContext& context, ShellHooks hooks) override;

    // For tests, on the main thread.
    WebKitWebView* web_view() const { return view_; }
    GtkWidget* window() const { return window_; }
    int blocked_navigations() const { return blocked_navigations_.load(); }
    std::pair<std::string, std::string> tray_labels() const;
    // Chooses the tray menu item with this id as a click would; false when there is none.
    bool activate_tray_item(const std::string& id);
    // The text of the tray menu item with this id ("" when there is none).
    std::string tray_item_label(const std::string& id) const;
    bool window_visible() const;
    // The tray icon's name or file ("" without a tray icon).
    std::string tray_icon() const;

    // Internal entry points of the GTK callbacks.
    struct Callbacks;

  private:
    GtkShellOptions options_;
    const AppContext* context_ = nullptr;
    ShellHooks hooks_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    // Whether the view shows the launcher's page (committed, not merely asked for); main thread only.
    bool page_shown_ = false;
    // The page's one address; the bridge answers it alone.
    std::string page_url_;
    bool is_own_page(const char* uri) const { return uri && page_url_ == uri; }
    // The shell asked the view to load the page and the load has not been decided yet; main thread only.
    bool page_load_asked_ = false;
    // The folder of the single instance's lock, asked for once (none: no single instance).
    std::optional<std::filesystem::path> instance_dir_;
    // Queues an event for the page, or with an empty name a command's answer (JSON text); any thread.
    void deliver(std::string name, std::string payload_json);
    void send_events();  // main thread
    void events_taken(bool all = false); // main thread: the page has run a batch (all: the page changed)
    std::mutex events_lock_; // guards the three below
    EventQueue events_;
    bool events_wake_posted_ = false;
    int events_in_flight_ = 0; // batches the page has not run yet
    void relabel_tray_items();
    std::atomic<bool> has_tray_{false};
    std::vector<std::pair<std::string, GtkWidget*>> tray_items_; // main thread only
    std::atomic<int> blocked_navigations_{0};
    mutable std::mutex labels_lock_;
    std::string open_label_ = "Open Vorna Launcher";
    std::string quit_label_ = "Quit";
};

// The script that gives the page its global object window.__VORNA__ (core.invoke, event.listen).
extern const char* const PAGE_BRIDGE_SCRIPT;

} // namespace vorna
