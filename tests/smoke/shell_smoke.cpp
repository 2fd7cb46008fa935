// Smoke test of the real window: the launcher's start-up and GTK shell, linked with loopback built-in
// constants and a small test page. Run under Xvfb; ends with 0 when every check passed (the last
// step chooses "Quit" in the tray menu, which ends the launcher), 1 otherwise. With --close-quits it
// saves close_quits on first and checks that closing the window ends the launcher.
#include "assets.hpp"
#include "gtk_shell.hpp"
#include "startup.hpp"
#include "test_builtins.hpp"
#include "vorna/platform.hpp"
#include "vorna/settings.hpp"
#include "window_steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <malloc.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace vorna {
const AssetTable& shell_test_page_assets();
}

namespace {

using json = nlohmann::json;
using namespace vorna::smoke;
bool g_started = false;

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the program holds from the allocator now (with ASan, its allocator's figure).
std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

std::string invoke_js(const std::string& call) {
    return "try { const v = await window.__VORNA__.core.invoke(" + call +
           "); return 'ok|' + JSON.stringify(v); } catch (e) { return (typeof e) + '|' + e; }";
}

void step_quit() {
    // "Quit" from the tray (relabelled, found by its id) ends the launcher with exit code 0.
    std::printf("smoke: all checks passed, quitting from the tray\n");
    std::fflush(stdout);
    g_shell->activate_tray_item("quit");
    failed("the tray's quit item did not end the launcher");
}

void step_tray_open() {
    check(g_shell->tray_item_label("open") == "Öffnen" && g_shell->tray_item_label("quit") == "Beenden",
          "the tray menu items carry the new labels");
    GList* icons = gtk_window_get_icon_list(GTK_WINDOW(g_shell->window()));
    const guint sizes = g_list_length(icons);
    g_list_free(icons);
    check(sizes == 7, "the window carries the launcher's icon in its seven sizes");
    const std::string tray_icon = g_shell->tray_icon();
    check(tray_icon.ends_with("/vorna-launcher-tray.png") && std::filesystem::exists(tray_icon),
          "the tray shows the launcher's icon");
    gtk_window_close(GTK_WINDOW(g_shell->window()));
    poll([](std::function<void(bool)> done) { done(!g_shell->window_visible()); }, [] {
        check(!g_shell->window_visible(), "closing hides the window again");
        check(g_shell->activate_tray_item("open"), "the tray's open item is found by its id");
        check(g_shell->window_visible(), "the tray's open item shows the window");
        step_quit();
    });
}

void step_second_start() {
    // A second start of the launcher hands over to this one, which shows its window; the second
    // process ends with exit code 0 without a window of its own.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--second"), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
        failed(std::string("cannot start a second launcher: ") + (error ? error->message : "?"));
    g_child_watch_add(pid, [](GPid child, gint status, gpointer) {
        g_spawn_close_pid(child);
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second start ended with exit code 0");
        poll([](std::function<void(bool)> done) { done(g_shell->window_visible()); }, [] {
            check(g_shell->window_visible(), "the second start brought the window back");
            step_tray_open();
        });
    }, nullptr);
}

void step_close() {
    // close_quits is unset and the tray icon exists: closing hides the window, the launcher runs on.
    check(g_shell->has_tray(), "the tray icon exists");
    gtk_window_close(GTK_WINDOW(g_shell->window()));
    poll([](std::function<void(bool)> done) { done(!g_shell->window_visible()); }, [] {
        check(!g_shell->window_visible(), "closing hides the window to the tray");
        g_timeout_add(300, [](gpointer) -> gboolean {
            check(!g_shell->window_visible(), "the launcher runs on with its window hidden");
            step_second_start();
            return G_SOURCE_REMOVE;
        }, nullptr);
    });
}

void step_navigation() {
    int before = g_shell->blocked_navigations();
    eval("return String(window.open('http://127.0.0.1:47999/popup') === null);", [before](std::string r) {
        check(r == "true", "a new window is refused");
        check(g_shell->blocked_navigations() > before, "the refused window was seen by the shell");
        int mark = g_shell->blocked_navigations();
        eval("window.location.href = 'http://127.0.0.1:47999/elsewhere'; return 'asked';", [mark](std::string) {
            poll([mark](std::function<void(bool)> done) { done(g_shell->blocked_navigations() > mark); }, [] {
                eval("return location.href + '|' + document.getElementById('state').textContent;", [](std::string r) {
                    check(r == "vorna://app/index.html|ready", "navigation to another origin is blocked (" + r + ")");
                    const char* uri = webkit_web_view_get_uri(g_shell->web_view());
                    check(uri && std::string(uri) == "vorna://app/index.html", "the main frame still shows the page");
                    step_close();
                });
            });
        });
    });
}

// A page that is busy while a room floods: the events wait natively in a bounded queue and reach the page
// in a few batches, in order; past the queue's limit the community events become one "c_gap" that counts
// them, and of the progress events only the newest is left.
void step_flood(std::function<void()> next) {
    constexpr int MESSAGES = 5000;
    // The page's main thread is held for a while, as a long drawing would.
    eval("const end = performance.now() + 1500; while (performance.now() < end) {} return 'done';",
         [](std::string) {});
    // The first events leave as a batch that waits behind the busy script; the rest are emitted in one go
    // from a later turn of the main loop, so they all gather while that batch is with the page, however
    // slowly this machine runs the page.
    constexpr int FIRST = 100;
    for (int i = 1; i <= FIRST; ++i)
        g_shell->emit("c_ev", json{{"d", {{"id", i}}}, {"e", "msg"}});
    g_idle_add(
        [](gpointer) -> gboolean {
            for (int i = FIRST + 1; i <= MESSAGES; ++i)
                g_shell->emit("c_ev", json{{"d", {{"id", i}}}, {"e", "msg"}});
            for (int i = 1; i <= 50; ++i)
                g_shell->emit("progress", json{{"n", i}});
            return G_SOURCE_REMOVE;
        },
        nullptr);
    poll(
        [](std::function<void(bool)> done) {
            eval("return String(window.flood.ids.length + window.flood.gaps);",
                 [done](std::string r) { done(r == std::to_string(MESSAGES)); });
        },
        [next] {
            eval("return JSON.stringify(window.flood);", [next](std::string r) {
                json f = json::parse(r, nullptr, false);
                const auto& ids = f["ids"];
                bool ascending = true;
                for (std::size_t i = 1; i < ids.size(); ++i)
                    ascending = ascending && ids[i].get<int>() > ids[i - 1].get<int>();
                check(ascending, "community events reach the page in order");
                check(f["gaps"].get<int>() > 0,
                      "past the queue's limit the page is told how many events it missed");
                check(f["batches"].get<int>() <= 20,
                      "events that gathered while the page was busy arrive together (" + f["batches"].dump() +
                          " batches)");
                check(!f["progress"].empty() && f["progress"].back() == 50 && f["progress"].size() < 50,
                      "of the progress events the newest arrives: " + f["progress"].dump());
                next();
            });
        });
}

// Events the page has taken leave nothing behind in the launcher: 16 MiB of them, sent in rounds that the
// page takes one after another, leave what the launcher holds within a few MiB of where it was.
struct ReleasedRounds {
    static constexpr int ROUNDS = 16, PER_ROUND = 16;
    static constexpr std::size_t PAD = 64 * 1024;
    int round = 0;
    std::size_t before = 0;
    std::function<void()> next;
};

void released_round(std::shared_ptr<ReleasedRounds> r) {
    using R = ReleasedRounds;
    // Round 0 warms up what the first batches make once; the measure starts after it.
    if (r->round == 1) r->before = held_bytes();
    if (r->round > R::ROUNDS) {
        const double grew = (static_cast<double>(held_bytes()) - static_cast<double>(r->before)) / (1 << 20);
        const std::size_t sent = std::size_t{R::ROUNDS} * R::PER_ROUND * R::PAD;
        check(grew < 4, "the events the page took are not kept: " + std::to_string(grew) +
                            " MiB more held after " + std::to_string(sent >> 20) + " MiB of events");
        return r->next();
    }
    for (int i = 0; i < R::PER_ROUND; ++i)
        g_shell->emit("bulk", json{{"pad", std::string(R::PAD, 'x')}});
    const int expected = ++r->round * R::PER_ROUND;
    poll_page("return String(window.bulk.n === " + std::to_string(expected) + ");",
              [r] { released_round(r); });
}

void step_events_released(std::function<void()> next) {
    auto r = std::make_shared<ReleasedRounds>();
    r->next = std::move(next);
    released_round(r);
}

// The calls of the test command "smoke_hold", answered when the test chooses (main thread only).
std::vector<vorna::Responder> g_held;

// The GTK shell, with the test command "smoke_hold" in front of the launcher's commands.
class HoldingShell final : public vorna::ForwardingShell {
  public:
    using ForwardingShell::ForwardingShell;
    vorna::Status run(const vorna::AppContext& context, vorna::ShellHooks hooks) override {
        hooks.dispatch = [dispatch = std::move(hooks.dispatch)](const std::string& name, json args,
                                                                vorna::Responder reply) {
            if (name != "smoke_hold") return dispatch(name, std::move(args), std::move(reply));
            g_held.push_back(std::move(reply));
            return true;
        };
        return ForwardingShell::run(context, std::move(hooks));
    }
};

// Answers and events reach the page in the order they were sent, also while the page is busy: an answer
// given after an event waits behind it, and what the page does with the answer comes before a later event.
void step_order(std::function<void()> next) {
    eval("window.order = [];"
         "window.__VORNA__.event.listen('ord', (e) => order.push('event ' + e.payload));"
         "window.__VORNA__.core.invoke('smoke_hold', {}).then((v) => order.push('answer ' + v));"
         "return 'asked';",
         [next](std::string) {
             poll([](std::function<void(bool)> done) { done(g_held.size() == 1); },
                  [next] {
                      // The page is held busy; the first event leaves at once and waits in the page behind
                      // that.
                      eval("const end = performance.now() + 1000; while (performance.now() < end) {} return "
                           "'done';",
                           [](std::string) {});
                      g_shell->emit("ord", 1);
                      // After that batch has left (a later turn of the main loop, at a lower priority):
                      // another event, then the answer, then one more.
                      g_idle_add(
                          [](gpointer) -> gboolean {
                              g_shell->emit("ord", 2);
                              g_held.front().value("held");
                              g_shell->emit("ord", 3);
                              return G_SOURCE_REMOVE;
                          },
                          nullptr);
                      poll_page("return String(window.order.length === 4);", [next] {
                          eval("return JSON.stringify(window.order);", [next](std::string r) {
                              check(r == R"(["event 1","event 2","answer held","event 3"])",
                                    "answers and events reach the page in the order they were sent: " + r);
                              next();
                          });
                      });
                  });
         });
}

void step_events() {
    const std::string hostile = "</script><b onmouseover=alert(1)>x</b>'\"\\ ${1}";
    g_shell->emit("game_running", true);
    g_shell->emit("net", hostile);
    poll([](std::function<void(bool)> done) {
        eval("return String(window.seenEvents.length);", [done](std::string r) { done(r == "2"); });
    }, [hostile] {
        eval("return JSON.stringify(window.seenEvents);", [hostile](std::string r) {
            json seen = json::parse(r, nullptr, false);
            check(seen == json::array({json::array({"game_running", true}), json::array({"net", hostile})}),
                  "events reach the page as data: " + r);
            step_flood([] { step_order([] { step_events_released(step_navigation); }); });
        });
    });
}

// The folder pick: the task command opens the native chooser on the main thread; a cancel answers
// the status unchanged.
void step_pick_folder(std::function<void()> next) {
    eval(invoke_js("'pick_game_dir'"), [next](std::string r) {
        check(r.starts_with("ok|{") && r.find("\"game_found\":false") != std::string::npos,
              "a cancelled folder pick answers the status: " + r.substr(0, 80));
        next();
    });
    poll(
        [](std::function<void(bool)> done) {
            GList* windows = gtk_window_list_toplevels();
            GtkWidget* chooser = nullptr;
            for (GList* w = windows; w; w = w->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                    chooser = GTK_WIDGET(w->data);
            g_list_free(windows);
            if (chooser) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
            done(chooser != nullptr);
        },
        [] {});
}

void step_commands() {
    eval(invoke_js("'get_status', {}"), [](std::string r) {
        check(r.starts_with("ok|"), "get_status answers");
        json s = json::parse(r.substr(3), nullptr, false);
        check(s.is_object() && s.size() == 34 && s["launcher_version"] == "1.4.7" && s["busy"] == false,
              "the status snapshot has its 34 keys");
        eval(invoke_js("'Get_Status', {}"), [](std::string r) {
            check(r == "string|Command Get_Status not found", "an unknown command is rejected: " + r);
            eval(invoke_js("'set_tray_labels', {open: 'Öffnen'}"), [](std::string r) {
                check(r == "string|invalid args `quit` for command `set_tray_labels`: command set_tray_labels "
                           "missing required key quit",
                      "a missing argument is refused: " + r);
                eval(invoke_js("'set_tray_labels', {open: 'Öffnen', quit: 'Beenden', extra: 1}"), [](std::string r) {
                    check(r == "ok|null", "set_tray_labels answers null");
                    check(g_shell->tray_labels() == std::pair<std::string, std::string>("Öffnen", "Beenden"),
                          "the tray labels changed");
                    eval(invoke_js("'events_get'"), [](std::string r) {
                        check(r.starts_with("ok|{") && r.find("built-in") != std::string::npos,
                              "a task command answers from the pool: " + r);
                        step_pick_folder(step_events);
                    });
                });
            });
        });
    });
}

// With close_quits on, closing the window ends the launcher with exit code 0 at once.
void close_quits_checks() {
    if (g_started) return;
    g_started = true;
    std::printf("smoke: closing the window with close_quits on\n");
    std::fflush(stdout);
    gtk_window_close(GTK_WINDOW(g_shell->window()));
    // The close request is delivered from the main loop; the launcher must be gone well before this.
    g_timeout_add_seconds(20, [](gpointer) -> gboolean { failed("closing with close_quits on did not end the launcher"); },
                          nullptr);
}

void start_checks() {
    if (g_started) return;
    g_started = true;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(g_shell->window()), &w, &h);
    check(w == 1120 && h == 700, "the window is 1120 x 700 (" + std::to_string(w) + " x " + std::to_string(h) + ")");
    check(std::string(gtk_window_get_title(GTK_WINDOW(g_shell->window()))) == "Vorna Launcher", "the window's title");
    eval("return JSON.stringify({bridge: window.bridgeAtStart === true, inline: window.inlineScriptRan === true, "
         "state: document.getElementById('state').textContent, href: location.href});",
         [](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p["href"] == "vorna://app/index.html", "the page loads from the vorna scheme");
             check(p["state"] == "ready", "the page's own script ran");
             check(p["bridge"] == true, "the global object exists before the page's script");
             check(p["inline"] == false, "the content security policy refuses an inline script");
             step_commands();
         });
}

} // namespace

int main(int argc, char** argv) {
    vorna::install_builtins(vorna::loopback_builtins());
    vorna::set_launcher_icons(vorna::launcher_icon_assets());
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--close-quits") {
        vorna::Settings settings;
        settings.close_quits = true;
        if (!vorna::save_settings(vorna::data_dir(), settings)) failed("cannot write settings.json");
    }
    vorna::GtkShellOptions options;
    // A second start ("--second") never gets as far as a page: it hands over and ends.
    options.on_page_loaded = mode == "--close-quits" ? close_quits_checks : start_checks;
    options.console_to_stdout = true;
    static vorna::GtkShell shell(std::move(options));
    g_shell = &shell;
    static HoldingShell holding(shell);
    // A watchdog, so that a check that never completes fails the test instead of hanging it.
    g_timeout_add_seconds(240, [](gpointer) -> gboolean { failed("the checks did not finish"); }, nullptr);
    // Other tests on the machine start processes named like the game; this window sees no game.
    vorna::launcher_main(holding, vorna::shell_test_page_assets(), [] { return false; });
}
