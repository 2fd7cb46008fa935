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
#include <set>
#include <string>
#include <sys/stat.h>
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

// What the launcher and its web view made for themselves is the player's alone, although this run's umask
// lets everyone in (0000): every folder below the data folder and the web view's folders is 0700. Without
// a runtime folder the single instance lives in the data folder, and nothing is left in the temporary
// folder, where another user made the old name first.
void check_private_folders() {
    const auto env = [](const char* name) {
        return std::filesystem::path(std::getenv(name) ? std::getenv(name) : "");
    };
    std::vector<std::string> open;
    int seen = 0;
    for (const auto& top :
         {env("XDG_CONFIG_HOME") / "VornaLauncher", env("XDG_CACHE_HOME") / "vorna-launcher"}) {
        std::vector<std::filesystem::path> folders{top};
        for (const auto& e : std::filesystem::recursive_directory_iterator(top))
            if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path());
        for (const auto& f : folders) {
            struct stat st {};
            ++seen;
            if (::lstat(f.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) open.push_back(f.string());
        }
    }
    std::string list;
    for (const auto& f : open)
        list += " " + f;
    check(open.empty(), "every folder the launcher and its web view made is 0700 (" + std::to_string(seen) +
                            " folders under umask 0000)" + list);
    // The page's storage lives in the data folder; the local data folder's "vorna-launcher", where the setup
    // installs the program, holds only what the setup put there.
    check(std::filesystem::is_directory(env("XDG_CONFIG_HOME") / "VornaLauncher" / "webview"),
          "the web view keeps its data in the launcher's data folder");
    check(!std::filesystem::exists(env("XDG_DATA_HOME") / "vorna-launcher"),
          "nothing of the web view's is made where the setup installs the program");
    check(std::filesystem::path(g_shell->tray_icon()).parent_path() ==
              env("XDG_CONFIG_HOME") / "VornaLauncher",
          "without a runtime folder the single instance lives in the data folder: " + g_shell->tray_icon());
    std::string left;
    for (const auto& e : std::filesystem::directory_iterator(env("TMPDIR")))
        if (e.path().filename() != "vorna-instance-" + std::to_string(::getuid()))
            left += " " + e.path().string();
    check(left.empty(), "nothing is left in the temporary folder:" + left);
}

void step_quit() {
    check_private_folders();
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
    poll([](std::function<void(bool)> done) { done(!g_shell->window_visible()); },
         [] {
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
    g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer) {
            g_spawn_close_pid(child);
            check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second start ended with exit code 0");
            poll([](std::function<void(bool)> done) { done(g_shell->window_visible()); },
                 [] {
                     check(g_shell->window_visible(), "the second start brought the window back");
                     step_tray_open();
                 });
        },
        nullptr);
}

void step_close() {
    // close_quits is unset and the tray icon exists: closing hides the window, the launcher runs on.
    check(g_shell->has_tray(), "the tray icon exists");
    gtk_window_close(GTK_WINDOW(g_shell->window()));
    poll([](std::function<void(bool)> done) { done(!g_shell->window_visible()); },
         [] {
             check(!g_shell->window_visible(), "closing hides the window to the tray");
             g_timeout_add(
                 300,
                 [](gpointer) -> gboolean {
                     check(!g_shell->window_visible(), "the launcher runs on with its window hidden");
                     step_second_start();
                     return G_SOURCE_REMOVE;
                 },
                 nullptr);
         });
}

// The main frame shows the launcher's page only: another of its files, an unknown address of its own, the
// page itself asked for again and a reload are refused as any other address is (a dropped address or a
// menu's Reload asks for the same navigations), and the page the player was using stays as it was.
void step_own_addresses(std::shared_ptr<std::vector<std::pair<std::string, std::string>>> left,
                        std::function<void()> next) {
    if (left->empty()) return next();
    const auto [script, what] = left->front();
    left->erase(left->begin());
    const int mark = g_shell->blocked_navigations();
    eval("window.kept = 'kept'; " + script + "; return 'asked';", [=](std::string) {
        poll(
            [mark](std::function<void(bool)> done) {
                if (g_shell->blocked_navigations() > mark) return done(true);
                eval("return String(window.kept);", [done](std::string r) { done(r != "kept"); });
            },
            [=] {
                eval("return location.href + '|' + window.kept + '|' + "
                     "document.getElementById('state').textContent;",
                     [=](std::string r) {
                         check(r == "vorna://app/index.html|kept|ready", what + " is refused (" + r + ")");
                         step_own_addresses(left, next);
                     });
            });
    });
}

// ---- no browser menu -----------------------------------------------------------------------------

// Every emission of WebKit's context-menu signal is counted; a menu that reaches the handler below
// (connected after the shell's) would open: its actions are kept, and it is not shown.
struct MenuWatch {
    int asked = 0;
    std::vector<std::vector<int>> shown;
};
MenuWatch g_menus;

gboolean count_menu(GSignalInvocationHint*, guint, const GValue*, gpointer) {
    ++g_menus.asked;
    return TRUE;
}

gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<int> actions;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
        actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
    g_menus.shown.push_back(std::move(actions));
    return TRUE;
}

// A right-click at the middle of the page's element `id`, as the pointer gives it to the view.
void right_click(const std::string& id) {
    eval("const r = document.getElementById('" + id +
             "').getBoundingClientRect(); return (r.left + r.width / 2) + ',' + (r.top + r.height / 2);",
         [](std::string r) {
             const double x = std::stod(r), y = std::stod(r.substr(r.find(',') + 1));
             GtkWidget* view = GTK_WIDGET(g_shell->web_view());
             GdkWindow* window = gtk_widget_get_window(view);
             GdkDevice* pointer =
                 gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
             int rx = 0, ry = 0;
             gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &rx, &ry);
             for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
                 GdkEvent* e = gdk_event_new(type);
                 if (type == GDK_MOTION_NOTIFY) {
                     e->motion.window = GDK_WINDOW(g_object_ref(window));
                     e->motion.x = x, e->motion.y = y, e->motion.x_root = rx, e->motion.y_root = ry;
                 } else {
                     e->button.window = GDK_WINDOW(g_object_ref(window));
                     e->button.x = x, e->button.y = y, e->button.x_root = rx, e->button.y_root = ry;
                     e->button.button = 3;
                 }
                 gdk_event_set_device(e, pointer);
                 gtk_main_do_event(e);
                 gdk_event_free(e);
             }
         });
}

std::string action_list(const std::vector<int>& actions) {
    std::string out;
    for (int a : actions)
        out += " " + std::to_string(a);
    return out;
}

// Right-clicks open no browser menu (Back, Reload, Open Image in New Window, Save Image As ...): none on a
// picture, and in a text field only its editing commands, as players expect in the chat box.
void step_browser_menu(std::function<void()> next) {
    g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, count_menu, nullptr,
                               nullptr);
    g_signal_connect(g_shell->web_view(), "context-menu", G_CALLBACK(record_menu), nullptr);
    right_click("pic");
    poll([](std::function<void(bool)> done) { done(g_menus.asked >= 1); },
         [next] {
             check(g_menus.shown.empty(),
                   "a right-click on a picture opens no menu:" +
                       (g_menus.shown.empty() ? std::string() : action_list(g_menus.shown[0])));
             eval("document.getElementById('field').focus(); return 'ok';", [next](std::string) {
                 right_click("field");
                 poll([](std::function<void(bool)> done) { done(g_menus.asked >= 2); },
                      [next] {
                          check(g_menus.shown.size() == 1, "a right-click in a text field opens a menu");
                          const std::vector<int>& got = g_menus.shown[0];
                          const std::set<int> editing{
                              WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                              WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
                          const std::set<int> offered(got.begin(), got.end());
                          check(offered == editing && got.size() == editing.size(),
                                "the text field's menu holds Cut, Copy, Paste and Select All, nothing else:" +
                                    action_list(got));
                          next();
                      });
             });
         });
}

void step_navigation() {
    int before = g_shell->blocked_navigations();
    eval("return String(window.open('http://127.0.0.1:47999/popup') === null);", [before](std::string r) {
        check(r == "true", "a new window is refused");
        check(g_shell->blocked_navigations() > before, "the refused window was seen by the shell");
        int mark = g_shell->blocked_navigations();
        eval("window.location.href = 'http://127.0.0.1:47999/elsewhere'; return 'asked';", [mark](
                                                                                               std::string) {
            poll([mark](std::function<void(bool)> done) { done(g_shell->blocked_navigations() > mark); },
                 [] {
                     eval(
                         "return location.href + '|' + document.getElementById('state').textContent;",
                         [](std::string r) {
                             check(r == "vorna://app/index.html|ready",
                                   "navigation to another origin is blocked (" + r + ")");
                             const char* uri = webkit_web_view_get_uri(g_shell->web_view());
                             check(uri && std::string(uri) == "vorna://app/index.html",
                                   "the main frame still shows the page");
                             auto own = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
                                 std::vector<std::pair<std::string, std::string>>{
                                     {"location.href = 'vorna://app/page.css'",
                                      "another of the launcher's files"},
                                     {"location.href = 'vorna://app/nowhere.html'",
                                      "an unknown address of the launcher's"},
                                     {"location.href = 'vorna://app/index.html'", "the page asked for again"},
                                     {"location.reload()", "a reload"},
                                 });
                             step_own_addresses(own, [] { step_browser_menu(step_close); });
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
    poll(
        [](std::function<void(bool)> done) {
            eval("return String(window.seenEvents.length);", [done](std::string r) { done(r == "2"); });
        },
        [hostile] {
            eval("return JSON.stringify(window.seenEvents);", [hostile](std::string r) {
                json seen = json::parse(r, nullptr, false);
                check(seen ==
                          json::array({json::array({"game_running", true}), json::array({"net", hostile})}),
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
        check(s.is_object() && s.size() == 38 && s["launcher_version"] == "1.4.7" && s["busy"] == false,
              "the status snapshot has its 38 keys");
        eval(invoke_js("'Get_Status', {}"), [](std::string r) {
            check(r == "string|Command Get_Status not found", "an unknown command is rejected: " + r);
            eval(invoke_js("'set_tray_labels', {open: 'Öffnen'}"), [](std::string r) {
                check(r ==
                          "string|invalid args `quit` for command `set_tray_labels`: command set_tray_labels "
                          "missing required key quit",
                      "a missing argument is refused: " + r);
                eval(invoke_js("'set_tray_labels', {open: 'Öffnen', quit: 'Beenden', extra: 1}"),
                     [](std::string r) {
                         check(r == "ok|null", "set_tray_labels answers null");
                         check(g_shell->tray_labels() ==
                                   std::pair<std::string, std::string>("Öffnen", "Beenden"),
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
    g_timeout_add_seconds(
        20, [](gpointer) -> gboolean { failed("closing with close_quits on did not end the launcher"); },
        nullptr);
}

void start_checks() {
    if (g_started) return;
    g_started = true;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(g_shell->window()), &w, &h);
    check(w == 1120 && h == 700,
          "the window is 1120 x 700 (" + std::to_string(w) + " x " + std::to_string(h) + ")");
    check(std::string(gtk_window_get_title(GTK_WINDOW(g_shell->window()))) == "Vorna Launcher",
          "the window's title");
    eval("return JSON.stringify({bridge: window.bridgeAtStart === true, inline: window.inlineScriptRan === "
         "true, "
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
    if (mode.empty()) {
        // Everyone may enter what this run makes unless the launcher sees to it; there is no runtime
        // folder, and another user made the single instance's old name in the temporary folder first
        // (see check_private_folders). The second start inherits all of it.
        ::umask(0);
        ::unsetenv("XDG_RUNTIME_DIR");
        const std::filesystem::path tmp = std::filesystem::path(std::getenv("HOME")) / "tmp";
        const std::filesystem::path taken = tmp / ("vorna-instance-" + std::to_string(::getuid()));
        std::filesystem::create_directories(taken);
        ::chmod(tmp.c_str(), 01777);
        ::chmod(taken.c_str(), 0777);
        if (::getuid() == 0 && ::chown(taken.c_str(), 65534, 65534) != 0)
            failed("cannot give a folder to another user");
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    if (mode == "--close-quits") {
        vorna::Settings settings;
        settings.close_quits = true;
        if (!vorna::save_settings(vorna::data_dir().value(), settings)) failed("cannot write settings.json");
    }
    vorna::GtkShellOptions options;
    // A second start ("--second") never gets as far as a page: it hands over and ends.
    options.on_page_loaded = mode == "--close-quits" ? close_quits_checks : start_checks;
    options.console_to_stdout = true;
    static vorna::GtkShell shell(std::move(options));
    g_shell = &shell;
    static HoldingShell holding(shell);
    // A watchdog, so that a check that never completes fails the test instead of hanging it.
    g_timeout_add_seconds(
        240, [](gpointer) -> gboolean { failed("the checks did not finish"); }, nullptr);
    // Other tests on the machine start processes named like the game; this window sees no game.
    vorna::launcher_main(holding, vorna::shell_test_page_assets(), [] { return false; });
}
