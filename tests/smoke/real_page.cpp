// The real page (ui/, exactly what index.html loads) in the real window (GTK + WebKitGTK) on the X
// server in DISPLAY (a private one: the test runs under with-own-xvfb): the launcher's start-up
// linked with loopback built-in constants, a signed test catalogue and the mod's signed manifests on a
// loopback mirror, a fake online service, and a game folder. The page loads, refreshes the catalogue, is
// shown every view, installs the mod through its own Play button, and keeps answering while the
// players' chat floods; the test fails on any script error, unhandled promise rejection, failed resource
// or policy violation that the page reports, and keeps screenshots in the artefacts folder.
//
//   vorna-real-page --artefacts DIR          the test: the mirror, the window below, cleanup
//   vorna-real-page --window --mirror URL --artefacts DIR    the window itself (started by the test)
//   vorna-real-page --fit-screen --artefacts DIR    on a small screen whose panels leave a smaller work area
//                                                   (the test's own X server): the window opens inside it
//   vorna-real-page --desktop-language --artefacts DIR    a first start on a desktop whose message language
//                                                   (LANGUAGE) is German and LANG English: the page is German
//
// Test-only; never installed. Nothing but the X server and 127.0.0.1 is talked to.
#include "assets.hpp"
#include "fake_online_service.hpp"
#include "gtk_shell.hpp"
#include "gui_bench.hpp"
#include "loopback_mirror.hpp"
#include "manifest_writer.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"
#include "test_builtins.hpp"
#include "test_keys.hpp"
#include "vorna/fsutil.hpp"
#include "vorna/hash.hpp"
#include "window_steps.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using namespace vorna::smoke;

// ---- the window ---------------------------------------------------------------------------------

// Injected after the bridge, before the page's own scripts: everything the page reports as going
// wrong is kept in a list the test reads. An exception in an event handler is caught by the bridge
// and handed to console.error, so an Error given to console.error counts too.
constexpr const char* PROBLEM_WATCH = R"JS((function () {
  "use strict";
  var problems = [];
  Object.defineProperty(window, "__vornaPageProblems", { value: problems });
  function note(kind, text) { problems.push(kind + ": " + text); }
  function describe(x) {
    return x instanceof Error && x.stack ? String(x) + " | " + String(x.stack).split("\n").join(" | ") : String(x);
  }
  window.addEventListener("error", function (e) {
    var t = e.target;
    if (t && t !== window && (t.src || t.href)) note("resource failed", t.src || t.href);
    else note("script error", (e.message || describe(e.error)) + " at " + e.filename + ":" + e.lineno + ":" + e.colno);
  }, true);
  window.addEventListener("unhandledrejection", function (e) { note("unhandled rejection", describe(e.reason)); });
  document.addEventListener("securitypolicyviolation", function (e) {
    note("policy violation", e.violatedDirective + " " + e.blockedURI + " at " + e.sourceFile + ":" + e.lineNumber);
  });
  var original = console.error;
  console.error = function () {
    for (var i = 0; i < arguments.length; i++)
      if (arguments[i] instanceof Error) note("error reported", describe(arguments[i]));
    return original.apply(console, arguments);
  };
})();)JS";

fs::path g_artefacts;
bool g_started = false;

// Saves what the window shows as artefacts/NAME.png, then runs `next`.
void screenshot(const std::string& name, std::function<void()> next) {
    struct Shot {
        fs::path file;
        std::function<void()> next;
    };
    webkit_web_view_get_snapshot(
        g_shell->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string message = error ? error->message : "unknown";
                if (error) g_error_free(error);
                failed("no screenshot: " + message);
            }
            const cairo_status_t written = cairo_surface_write_to_png(surface, shot->file.c_str());
            cairo_surface_destroy(surface);
            check(written == CAIRO_STATUS_SUCCESS, "screenshot " + shot->file.string());
            shot->next();
        },
        new Shot{g_artefacts / (name + ".png"), std::move(next)});
}

// The page's own report; any entry fails the test.
void expect_no_problems(const std::string& when, std::function<void()> next) {
    eval("return JSON.stringify(window.__vornaPageProblems || ['the watch script did not run']);",
         [when, next](std::string r) {
             check(r == "[]", "the page reported no problem " + when + (r == "[]" ? "" : ": " + r));
             next();
         });
}

const std::string NATIVE_IDLE =
    "const s = await window.__VORNA__.core.invoke('get_status', {}); return String(!s.busy);";

void step_finish() {
    expect_no_problems("at the end", [] {
        std::printf("page: PASS\n");
        std::fflush(stdout);
        std::_Exit(0);
    });
}

// ---- a busy room ----------------------------------------------------------------------------------

// The online service of this window: thousands of messages in its history, and a flood on demand.
vorna::test::FakeOnlineService* g_service = nullptr;
constexpr int HISTORY = 3000;
// Key buttons the key editor's check tabs through (the list holds more).
constexpr int KEY_ROWS = 60;
constexpr int FLOOD_RATE = 100;
constexpr int FLOOD_SECONDS = 10;
std::uint64_t g_history_last = 0;
std::atomic<std::uint64_t> g_flood_last{0};
std::atomic<bool> g_flooding{false};

std::int64_t now_ms() {
    return g_get_monotonic_time() / 1000;
}

void step_service_gone(std::function<void()> next);

// After the flood, the chat holds the newest messages, one each, without a hole, drawn as a whole drawing
// draws them; once the room is quiet, the player (at the newest message) has the page's bounded window of
// rows again, not the rows the flood left.
void step_flood_after() {
    poll_page(
        "return String(CH.msgs.all[CH.msgs.all.length - 1].id === " + std::to_string(g_flood_last.load()) +
            " && !CH.frame && !CH.quiet);",
        [] {
            eval("window.__flood.on = false;"
                 "const ids = CH.msgs.all.map((m) => m.id);"
                 "const drawn = $('chMsgs').innerHTML;"
                 "const rows = [...document.querySelectorAll('#chMsgs .ch-m')].map((e) => "
                 "Number(e.dataset.id));"
                 "chRender(false);" // a whole drawing of the same rows
                 "return JSON.stringify({n: ids.length, rows: rows.length, same: $('chMsgs').innerHTML === "
                 "drawn,"
                 "  newest: rows.length > 0 && rows.length <= CH_WIN.size &&"
                 "    rows.every((id, i) => id === ids[ids.length - rows.length + i]),"
                 "  runs: ids.every((id, i) => i === 0 || id === ids[i - 1] + 1), gap: window.__flood.gap,"
                 "  drawn: rows.length, size: CH_WIN.size,"
                 "  slow: window.__flood.slow});",
                 [](std::string r) {
                     json f = json::parse(r, nullptr, false);
                     check(f.is_object() && f["runs"] == true && f["n"].get<int>() >= 500,
                           "after the flood the chat holds the newest messages without a hole: " + r);
                     check(f["newest"] == true,
                           "the newest of them are drawn, no more rows than a drawing of the newest draws: " +
                               r);
                     check(f["same"] == true,
                           "the list drawn message by message is what a whole drawing draws");
                     // Figures for the log only: the window shares a loaded machine with other work.
                     std::printf(
                         "page: during the flood the longest time between two frames was %.0f ms (tab "
                         "switches included); %d frames took over 100 ms\n",
                         f["gap"].get<double>(), f["slow"].get<int>());
                     expect_no_problems("after the flood", [] {
                         screenshot("real-page-flood", [] { step_service_gone(step_finish); });
                     });
                 });
        });
}

// Once the flood is well under way the player switches to the RU tab: its effect is drawn while the flood
// still runs.
void step_flood_click() {
    poll_page(
        "return String(CH.msgs.all[CH.msgs.all.length - 1].id > " +
            std::to_string(g_history_last + FLOOD_RATE) + ");",
        [] {
            const std::int64_t asked = now_ms();
            eval("document.querySelector('.ch-tab[data-room=\"ru\"]').click();"
                 "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
                 "const on = document.querySelector('.ch-tab[data-room=\"ru\"]').classList.contains('on');"
                 "return String(on && $('chMsgs').querySelector('.ch-empty') !== null);",
                 [asked](std::string r) {
                     const bool during = g_flooding.load();
                     std::printf("page: a tab click during the flood was drawn %lld ms after it was sent\n",
                                 static_cast<long long>(now_ms() - asked));
                     check(r == "true" && during, "a tab click is answered while the room floods");
                     eval("document.querySelector('.ch-tab[data-room=\"all\"]').click(); return 'back';",
                          [](std::string) {
                              poll([](std::function<void(bool)> done) { done(!g_flooding.load()); },
                                   step_flood_after);
                          });
                 });
        });
}

// The player scrolls the common room back over two thousand messages; then the service sends 100 messages
// a second for 10 seconds through the event stream, and the page notes the longest time between two frames.
void step_flood() {
    // Should the history or the stream not come, the log says what the page holds.
    static bool started = false;
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
            if (!started)
                eval("return JSON.stringify({up: STREAM.up, n: (CH.msgs.all || []).length, full: CH.full,"
                     " reached: CH.reached, pin: CH.pin, top: $('chMsgs').scrollTop});",
                     [](std::string r) {
                         std::printf("page: a minute on, the flood has not started: %s\n", r.c_str());
                     });
            return G_SOURCE_REMOVE;
        },
        nullptr);
    poll_page("return String(STREAM.up === true && (CH.msgs.all || []).length >= 100);", [] {
        started = true;
        eval("while (CH.msgs.all[0].id > " + std::to_string(g_history_last - 2000) +
                 ") {"
                 "  const first = CH.msgs.all[0].id;"
                 "  await chLoad('all', 'older');"
                 "  if (CH.msgs.all[0].id === first) break;"
                 "}"
                 "chRender(true);"
                 // A switch to another view and back, with that history: what the player waits for.
                 "const frames = () => new Promise((r) => requestAnimationFrame(() => "
                 "requestAnimationFrame(r)));"
                 "const tab = (v) => document.querySelector(`header .tab[data-view=\"${v}\"]`);"
                 "const ms = [];"
                 "for (let i = 0; i < 3; i++) {"
                 "  tab('addons').click(); await frames();"
                 "  const t0 = performance.now(); tab('home').click(); await frames(); "
                 "ms.push(performance.now() - t0);"
                 "}"
                 "window.__flood = {last: performance.now(), gap: 0, slow: 0, on: true};"
                 "const tick = (t) => { const f = window.__flood; f.gap = Math.max(f.gap, t - f.last);"
                 "  if (t - f.last > 100) f.slow++;"
                 "  f.last = t; if (f.on) requestAnimationFrame(tick); };"
                 "requestAnimationFrame(tick);"
                 "return JSON.stringify({n: CH.msgs.all.length, rows: document.querySelectorAll('#chMsgs "
                 ".ch-m').length,"
                 "  max: CH_WIN.max, ms});",
             [](std::string r) {
                 json p = json::parse(r, nullptr, false);
                 check(p.is_object() && p["n"].get<int>() > 2000 &&
                           p["rows"].get<int>() <= p["max"].get<int>(),
                       "before the flood the common room holds over 2,000 messages and draws only the rows "
                       "near the "
                       "view: " +
                           r);
                 // Figures for the log only, as the flood's below.
                 std::printf(
                     "page: with that history a switch back to the home view took %s ms (click to the second "
                     "frame)\n",
                     p["ms"].dump().c_str());
                 g_flooding = true;
                 std::thread([] {
                     g_flood_last = g_service->flood_room("all", FLOOD_RATE, FLOOD_SECONDS).second;
                     g_flooding = false;
                 }).detach();
                 step_flood_click();
             });
    });
}

// The mod's large file comes over a slow line: this many bytes a second (about three seconds for it).
constexpr std::uint64_t SLOW_LINE = 512 * 1024;

// While the large file's bytes arrive, the footer's bar stands at several places inside it and its byte
// counter moves at least twice a second of the line's time (measured in the line's bytes, so a loaded
// machine slows the line and the drawings alike).
void check_install_progress(std::function<void()> next) {
    eval("const drawn = window.__drawn.filter((d) => d.text.includes('data.sga'));"
         "const inside = new Set(drawn.map((d) => d.bar).filter((w) => w !== '0%' && w !== '100%'));"
         "const counts = drawn.map((d) => Number(/([\\d.]+) MB/.exec(d.meta)?.[1])).filter((n) => "
         "!Number.isNaN(n));"
         "let widest = 0;"
         "for (let i = 1; i < counts.length; i++) widest = Math.max(widest, counts[i] - counts[i - 1]);"
         "return JSON.stringify({drawings: drawn.length, inside: inside.size, counts: counts.length, widest,"
         "  sample: drawn.slice(0, 3)});",
         [next](std::string r) {
             json p = json::parse(r, nullptr, false);
             const double bound = (SLOW_LINE / 2 + 16 * 1024) / 1e6 + 0.011;
             check(p.is_object() && p["inside"].get<int>() >= 3 && p["counts"].get<int>() >= 5 &&
                       p["widest"].get<double>() <= bound,
                   "the footer's bar and byte counter moved while the file's bytes arrived: " + r);
             next();
         });
}

// The player installs the mod with the Play button (nothing installed yet: it switches to the main
// channel, which runs the update); the window shows the installed version afterwards.
void step_install() {
    eval("window.__drawn = [];"
         "const note = () => window.__drawn.push({text: $('statusText').textContent,"
         "  meta: $('statusMeta').textContent, bar: $('barFill').style.width});"
         "const watch = new MutationObserver(note);"
         "for (const id of ['statusText', 'statusMeta'])"
         "  watch.observe($(id), {childList: true, characterData: true, subtree: true});"
         "watch.observe($('barFill'), {attributes: true});"
         "document.querySelector('header .tab[data-view=\"home\"]').click(); $('play').click(); return "
         "'clicked';",
         [](std::string) {
             poll_page("const s = await window.__VORNA__.core.invoke('get_status', {});"
                       "return String(s.installed_version === '1.0' && !s.busy && S.installed_version === "
                       "'1.0' && !S.busy);",
                       [] {
                           check(true, "the Play button installed the mod and the page shows it");
                           check_install_progress([] { screenshot("real-page-installed", step_flood); });
                       });
         });
}

// ---- the page as a player sees it in the smallest window ------------------------------------------

// Texts of the given parts that an ellipsis, a line clamp or a box too small hides in part: each text's line
// boxes must lie inside every ancestor that clips them (vertically, the glyphs' body only).
constexpr const char* CUT_TEXTS = R"JS(const cutTexts = (sel) => {
  const out = [];
  for (const root of document.querySelectorAll(sel)) {
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || el.closest('.hidden, [inert], svg')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      const half = 0.35 * parseFloat(getComputedStyle(el).fontSize);
      for (let a = el; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        const b = a.getBoundingClientRect();
        const l = b.left + a.clientLeft, t = b.top + a.clientTop;
        if (rects.some((r) => r.left < l - 1 || r.right > l + a.clientWidth + 1 ||
            (r.top + r.bottom) / 2 - half < t - 1 || (r.top + r.bottom) / 2 + half > t + a.clientHeight + 1)) {
          out.push(n.textContent.trim().slice(0, 60));
          break;
        }
      }
    }
  }
  return out;
};
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
)JS";

// What the page says of what it cannot do or know, laid out by WebKit at 900 x 600: a long game folder path
// breaks only between its folders (in Settings and in the footer), the notice covers neither the version
// list's entries nor the chat's sign-in nor the footer's controls, and a locked Play says why when clicked.
void step_says_so(std::function<void()> next) {
    eval(R"JS(
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const saved = {...S};
      const dir = '/home/player/.local/share/Steam/steamapps/common/Dawn of War II - Retribution/Vorna Mod Installations/Current Release Candidate';
      const out = {};
      S.game_dir = dir;
      S.last_error = 'Disk: no space left on device';
      render();
      document.querySelector('header .tab[data-view="settings"]').click();
      document.querySelector('.set-tab[data-set="setMain"]').click();
      await frames();
      for (const sel of ['#gameDir', '#statusMeta']) {
        const segs = [...document.querySelector(sel).querySelectorAll('.seg')];
        out[sel] = {split: segs.filter((x) => x.getClientRects().length !== 1).map((x) => x.textContent),
          lines: new Set(segs.map((x) => Math.round(x.getBoundingClientRect().top))).size, whole: document.querySelector(sel).textContent.endsWith(dir)};
      }
      window.__shotWanted = 'path';
      await new Promise((r) => { window.__shot = r; });
      Object.assign(S, saved);
      render();
      document.querySelector('header .tab[data-view="home"]').click();
      chMe();
      $('chLoginRow').classList.remove('hidden');
      verOpen(true);
      toast('Done: 3 file(s) updated, downloaded 12.40 MB. '.repeat(6), false);
      await frames();
      const box = (el) => el.getBoundingClientRect();
      const tb = box($('toast')), foot = box(document.querySelector('footer'));
      const keep = [...document.querySelectorAll('#verList .ver-row, #chIn2, #play, #verBtn')].filter((el) => el.getClientRects().length);
      out.covered = keep.filter((el) => { const b = box(el); return tb.left < b.right && b.left < tb.right && tb.top < b.bottom && b.top < tb.bottom; })
        .map((el) => el.id || el.className);
      out.kept = keep.length;
      out.inFooter = tb.top >= foot.top && tb.bottom <= foot.bottom;
      window.__shotWanted = 'notice';
      await new Promise((r) => { window.__shot = r; });
      verOpen(false);
      $('toast').classList.add('hidden');
      S.busy = true;
      render();
      $('play').click();
      out.why = [$('toast').textContent, t('whyBusy'), $('play').title];
      S.busy = false;
      S.launcher_installing = true;
      render();
      $('toast').classList.add('hidden');
      $('play').click();
      out.launcherWhy = [$('toast').textContent, t('whyLauncher'), $('play').title, $('repair').dataset.why];
      Object.assign(S, saved);
      render();
      $('toast').classList.add('hidden');
      return JSON.stringify(out);)JS",
         [next](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p.is_object(), "the checks of what the page says ran: " + r);
             for (const char* sel : {"#gameDir", "#statusMeta"}) {
                 const json& q = p[sel];
                 check(q["whole"] == true && q["split"].empty() &&
                           (std::string(sel) == "#statusMeta" || q["lines"] > 1),
                       std::string("the game folder's path in ") + sel +
                           " breaks only between folders at 900x600: " + q.dump());
             }
             check(
                 p["kept"].get<int>() >= 5 && p["covered"].empty() && p["inFooter"] == true,
                 "the notice keeps to the footer, clear of the version list, the chat's sign-in and Play: " +
                     r);
             const json& why = p["why"];
             check(why[0] == why[1] && why[2] == why[1] && !why[0].get<std::string>().empty(),
                   "a locked Play says why when clicked and on hover: " + why.dump());
             const json& launcher = p["launcherWhy"];
             check(launcher[0] == launcher[1] && launcher[2] == launcher[1] && launcher[3] == launcher[1] &&
                       !launcher[0].get<std::string>().empty(),
                   "while the launcher installs its update, Play and Repair say why they wait: " +
                       launcher.dump());
             next();
         });
    poll_page("return String(window.__shotWanted === 'path');", [] {
        screenshot("real-page-path-900x600", [] {
            eval("window.__shotWanted = false; window.__shot(); return 'ok';", [](std::string) {});
            poll_page("return String(window.__shotWanted === 'notice');", [] {
                screenshot("real-page-notice-900x600", [] {
                    eval("window.__shotWanted = false; window.__shot(); return 'ok';", [](std::string) {});
                });
            });
        });
    });
}

// The online service stops (the fake service of the flood ends): within 5 s the chat says so above its
// messages and the Online block says so instead of listing anyone as online now, with no count.
void step_service_gone(std::function<void()> next) {
    const std::int64_t stopped = now_ms();
    g_service->stop();
    poll_page("return String(!$('svcOff').classList.contains('hidden') && $('onTotal').textContent === '' && "
              "!!document.querySelector('#onGroups .on-stale, #onGroups .on-empty'));",
              [stopped, next] {
                  const std::int64_t took = now_ms() - stopped;
                  std::printf("page: the stopped online service showed %lld ms after it stopped\n",
                              static_cast<long long>(took));
                  check(took < 5000, "a lost online service shows within 5 s");
                  eval("return JSON.stringify({bar: $('svcOff').textContent, note: "
                       "document.querySelector('#onGroups "
                       ".on-stale, #onGroups .on-empty').textContent, svc: t('svcOff'), nobody: "
                       "!!document.querySelector('#onGroups .on-empty') && document.querySelector('#onGroups "
                       ".on-empty').textContent === t('onNobody')});",
                       [next](std::string r) {
                           json p = json::parse(r, nullptr, false);
                           check(p.is_object() && p["bar"] == p["svc"] && p["note"] == p["svc"] &&
                                     p["nobody"] == false,
                                 "the chat and the Online block say that the service is out of reach: " + r);
                           screenshot("real-page-service-gone", next);
                       });
              });
}

// A state of the header's banners and the events slider, drawn over the real status in a language.
struct FitState {
    std::string name;
    std::string lang;
    std::string setup; // page script that sets the state before the drawing
};

const std::vector<FitState>& fit_states() {
    static const std::string lu = "LU = {version: '1.4.12', installing: false, pct: ''};";
    static const std::string fwd = R"JS(
      FWD = {closed: 1, median_ms: 42, problem: true, relays_ms: [40, -1, 250], stream_ok: true, why: ''};
      S.components = [...S.components, {id: 'zelgo_fwd', name: 'Forwarding', enabled: false, installed: '',
        latest: '1.0.0', options: [], conflicts: [], category: 'network', description: null, home: false}];)JS";
    static const std::string link =
        "S.launcher_update = {version: '1.4.12', text: null, url: 'https://127.0.0.1/dl'};";
    static const std::vector<FitState> states = {
        {"in-game-folder", "de", "S.in_game_dir = true;"},
        {"in-game-folder", "ru", "S.in_game_dir = true;"},
        {"launcher-link", "fr", link},
        {"launcher-offer", "fr", lu},
        {"launcher-updating", "es", "LU = {version: '1.4.12', installing: true, pct: '100%'};"},
        {"forwarding", "de", lu + fwd},
        {"forwarding", "en", fwd},
    };
    return states;
}

void step_fit_state(std::size_t i, std::function<void()> next) {
    if (i == fit_states().size()) return next();
    const FitState& st = fit_states()[i];
    const std::string script =
        std::string(CUT_TEXTS) + "LU = null; FWD = null; S.in_game_dir = false; S.launcher_update = null;" +
        "S.lang = '" + st.lang + "';" + st.setup +
        "render(); await frame(); await frame(); return JSON.stringify(cutTexts('header, #evBox'));";
    eval(script, [i, st, next](std::string r) {
        const std::string what = st.name + " (" + st.lang + ")";
        check(r == "[]", "the header and the events slider show their texts whole at 900x600: " + what +
                             (r == "[]" ? "" : ": " + r));
        screenshot("real-page-" + st.name + "-" + st.lang + "-900x600",
                   [i, next] { step_fit_state(i + 1, next); });
    });
}

// Whether fontconfig offers a colour font with the regional indicator letters: the page should find the same.
bool system_draws_flags() {
    FILE* p = popen("fc-list ':charset=1f1e9 1f1ea:color=True' family 2>/dev/null", "r");
    if (!p) failed("cannot run fc-list");
    char buffer[256];
    bool any = false;
    while (std::fgets(buffer, sizeof buffer, p))
        any = any || buffer[0] != '\n';
    pclose(p);
    return any;
}

// The lobby view without a server: a card with flags drawn as this system can, and the stand-ins for the host
// of the pictures and links (the built-in servers) before any server answered.
void step_lobby_flags(std::function<void()> next) {
    eval(R"JS(
      // The view shown without its refresh, whose failing list read would replace the card.
      for (const v of document.querySelectorAll('.view')) v.classList.toggle('hidden', v.id !== 'rooms');
      for (const x of document.querySelectorAll('header .tab')) x.classList.toggle('on', x.dataset.view === 'rooms');
      RM.host = '';
      // As before any server answered (the fake service of the flood step may have answered already).
      const answered = LIVE.host;
      LIVE.host = '';
      $('roomsList').innerHTML = '<div class="rooms-grid">' + roomCard({id: 1, name: 'Flags', mode: '2v2',
        game: 'vorna', map: '4p_city_ruins', players: [{name: 'Ann', country: 'de', rating: 1510.5, host: true},
        {name: 'Bob', country: 'ru', team: 1}, {name: 'Cy', country: 'fr', team: 1}]}) + '</div>';
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return JSON.stringify({flags: flagsDrawn(), boxes: /[\u{1F1E6}-\u{1F1FF}]/u.test($('roomsList').textContent),
        letters: [...document.querySelectorAll('#roomsList .flag')].map((f) => f.textContent),
        host: LIVE.host, links: onHost(), pictures: roomsAssets(), servers: S.builtin_servers,
        restored: (LIVE.host = answered, true)});)JS",
         [next](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p.is_object(), "the lobby card is drawn: " + r);
             const bool system = system_draws_flags();
             check(p["flags"] == system, std::string("the page finds that this system ") +
                                             (system ? "draws" : "does not draw") + " flags");
             if (!system) {
                 check(p["boxes"] == false && p["letters"] == json::array({"DE", "RU", "FR"}),
                       "without flags the countries' letters show, never boxes: " + r);
             }
             const json& servers = p["servers"];
             check(servers.is_array() && servers.size() >= 2 && p["host"] == "",
                   "no server answered; two built-in servers: " + r);
             check(p["links"] == servers[0] &&
                       p["pictures"] == servers[1].get<std::string>() + "/vorna/assets/",
                   "links use the first built-in server, pictures the second");
             screenshot("real-page-lobby-flags-900x600", next);
         });
}

// ---- texts from outside, the Play label and the Online block, as WebKit lays them out
// -------------------------

// Draws 300-character words and titles from outside in the home view (announcements, news, events, an add-on,
// the Online block with a match) over the real status, in a language, and reports what a player would find
// wrong: a list scrolling sideways, a list squeezed out of reach, the Online block's arrows past its list,
// and the Play label (each of its states) outside its button.
constexpr const char* OUTSIDE_TEXTS = R"JS(
  const W = (tag) => (tag + 'W').repeat(300).slice(0, 300);
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const now = Math.floor(Date.now() / 1000);
  const iso = (min) => new Date(Date.now() + min * 60000).toISOString();
  const bad = [];
  document.querySelector('header .tab[data-view="home"]').click();
  S.lang = LANG;
  S.config = {...S.config, announcements: [{id: 'w1', style: 'accent', text: W('Ann'), until: null}, {id: 'w2', text: W('Two'), until: null}],
    news: [{date: '2025-05-30', title: W('Title'), text: W('Text'), url: null}],
    events: [{id: 'e1', title: W('Event'), start: iso(-30), end: iso(120), place: W('Place')}, {id: 'e2', title: 'Short', start: iso(45)}]};
  S.components = S.components.map((c) => ({...c, name: W('Addon'), home: true}));
  onLive({now, host: '', users: {1: {name: W('Seeker')}, 2: {name: 'Busy'}, 3: {name: 'Other'}, 4: {name: W('Idle')}},
    searching: [{steam: '1', mode: W('Mode'), race: 'orks', since: now - 60}],
    ingame: [{id: 'm', mode: W('Match'), map: '4p_' + W('map'), state: 'playing', started: now - 600,
      team1: [{steam: '2', race: 'eldar'}], team2: [{steam: '3', race: 'orks'}], watchers: ['4']}],
    launcher: [{steam: '4', state: 'menu'}]});
  render();
  onRender();
  await frames();
  for (const el of document.querySelectorAll('#news, #chMsgs, #onGroups, #components, #announcements, .col-mid, .col-right')) {
    if (el.scrollWidth > el.clientWidth + 1) bad.push('scrolls sideways: ' + (el.id || el.className));
  }
  const high = {news: 80, chMsgs: 100, onGroups: 56};
  for (const [id, min] of Object.entries(high)) if ($(id).clientHeight < min) bad.push(id + ' is ' + $(id).clientHeight + ' px high');
  const list = $('onGroups').getBoundingClientRect();
  for (const c of document.querySelectorAll('#onGroups .on-gh > .chev')) {
    const r = c.getBoundingClientRect();
    if (r.right > list.left + $('onGroups').clientLeft + $('onGroups').clientWidth - 1) bad.push('an Online arrow runs past its list');
  }
  await shot();
  const saved = {...S};
  for (const [state, over] of Object.entries({play: {}, install: {installed_version: ''}, updating: {busy: true}, running: {game_running: true}})) {
    Object.assign(S, saved, over);
    render();
    await frames();
    const b = $('play');
    const cs = getComputedStyle(b);
    const range = document.createRange();
    range.selectNodeContents(b);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    const box = b.getBoundingClientRect();
    const left = box.left + b.clientLeft + parseFloat(cs.paddingLeft), right = box.left + b.clientLeft + b.clientWidth - parseFloat(cs.paddingRight);
    const lines = new Set(rects.map((r) => Math.round(r.top))).size;
    if (lines > 2 || rects.some((r) => r.left < left - 0.5 || r.right > right + 0.5 || r.top < box.top + 4 || r.bottom > box.bottom - 4)) {
      bad.push('the Play label "' + b.textContent + '" leaves its button');
    }
  }
  Object.assign(S, saved);
  render();
  return JSON.stringify(bad);)JS";

void step_outside_texts(std::size_t i, std::function<void()> next) {
    static const std::vector<std::pair<int, std::string>> runs = {
        {900, "en"},  {900, "ru"},  {900, "es"},  {900, "fr"},  {900, "de"},
        {1120, "en"}, {1120, "ru"}, {1120, "es"}, {1120, "fr"}, {1120, "de"}};
    if (i == runs.size()) return next();
    const auto& [width, lang] = runs[i];
    const std::string size = width == 900 ? "900x600" : "1120x700";
    const auto run = [i, lang, size, next] {
        const std::string shot = "real-page-outside-texts-" + lang + "-" + size;
        eval(
            "const LANG = '" + lang +
                "';"
                // The screenshot is taken by the test once the script has drawn the long texts (its `shot`).
                "const shot = () => new Promise((r) => { window.__shot = r; window.__shotWanted = true; });" +
                std::string(OUTSIDE_TEXTS),
            [i, lang, size, next](std::string r) {
                check(r == "[]",
                      "outside texts keep to their boxes, the Play label to its button and the Online "
                      "arrows to their list at " +
                          size + " (" + lang + ")" + (r == "[]" ? "" : ": " + r));
                step_outside_texts(i + 1, next);
            });
        // Waits for the script's drawing, takes the screenshot, and lets the script go on.
        poll_page("return String(window.__shotWanted === true);", [shot] {
            screenshot(shot, [] {
                eval("window.__shotWanted = false; window.__shot(); return 'ok';", [](std::string) {});
            });
        });
    };
    if (i > 0 && runs[i - 1].first == width) return run();
    gtk_window_resize(GTK_WINDOW(g_shell->window()), width, width == 900 ? 600 : 700);
    poll_page("return String(innerWidth === " + std::to_string(width) + ");", run);
}

// A first start without the game in the smallest window, with long announcements: the chat's messages stay in
// view below the setup guide; the announcements give way first (down to a line of their own, which scrolls).
void low_window_check(std::function<void()> next);

void step_low_window(std::function<void()> next) {
    // The common room's history is drawn first: the player is at its newest message.
    poll_page("return String((CH.msgs.all || []).length >= 100 && CH.shown);",
              [next] { low_window_check(next); });
}

void low_window_check(std::function<void()> next) {
    eval(R"JS(
      const shot = () => new Promise((r) => { window.__shot = r; window.__shotWanted = true; });
      const saved = {found: S.game_found, config: S.config};
      const long = 'A long announcement of the maker about the coming season, its tournaments and the rules that change with it. ';
      LU = null;
      FWD = null; // a first start: no banner in the header
      S.game_found = false;
      S.config = {...S.config, announcements: [{id: 'a1', text: long.repeat(3)}, {id: 'a2', text: long}, {text: 'One more'}]};
      for (const v of document.querySelectorAll('.view')) v.classList.toggle('hidden', v.id !== 'home');
      for (const x of document.querySelectorAll('header .tab')) x.classList.toggle('on', x.dataset.view === 'home');
      render();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const col = document.querySelector('.col-mid').getBoundingClientRect();
      const seen = (el) => { const r = el.getBoundingClientRect(); return Math.max(0, Math.min(r.bottom, col.bottom, innerHeight) - Math.max(r.top, col.top)); };
      const shown = [...document.querySelectorAll('#chMsgs .ch-m')].filter((el) => {
        const r = el.getBoundingClientRect(), box = $('chMsgs').getBoundingClientRect();
        return r.height > 0 && r.top >= Math.max(box.top, col.top) - 1 && r.bottom <= Math.min(box.bottom, col.bottom) + 1;
      });
      const rows = shown.length;
      const all = CH.msgs.all;
      const newest = shown.some((el) => Number(el.dataset.id) === Number(all[all.length - 1].id));
      const ann = $('announcements');
      const out = {width: innerWidth, height: innerHeight, setup: seen($('setup')), messages: seen($('chMsgs')), rows, newest,
        announcements: ann.clientHeight, announcementsWhole: ann.scrollHeight};
      await shot();
      S.game_found = saved.found;
      S.config = saved.config;
      render();
      return JSON.stringify(out);)JS",
         [next](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p.is_object() && p["width"] == 900 && p["setup"].get<double>() > 100,
                   "a first start without the game at 900x600 shows the setup guide: " + r);
             check(p["messages"].get<double>() >= 100 && p["rows"].get<int>() >= 2 && p["newest"] == true,
                   "below it the chat's messages stay in view, the newest among them: " + r);
             check(p["announcements"].get<int>() < p["announcementsWhole"].get<int>() &&
                       p["announcements"].get<int>() >= 40,
                   "the long announcements gave way first, down to a line of their own: " + r);
             next();
         });
    poll_page("return String(window.__shotWanted === true);", [] {
        screenshot("real-page-no-game-900x600", [] {
            eval("window.__shotWanted = false; window.__shot(); return 'ok';", [](std::string) {});
        });
    });
}

// The window at its smallest size: the header's banners in each state, the events slider, a lobby card.
void step_fit() {
    gtk_window_resize(GTK_WINDOW(g_shell->window()), 900, 600);
    poll_page("return String(innerWidth === 900);", [] {
        eval(R"JS(
          EVENTS = [{id: 'a', title: 'Weekend cup', start: new Date(Date.now() - 1800000).toISOString(),
            end: new Date(Date.now() + 7200000).toISOString(), place: 'EU', url: 'https://127.0.0.1/cup'},
            {id: 'b', title: '2v2 night', start: new Date(Date.now() + 2700000).toISOString(), info: ['Sign up']}];
          document.querySelector('header .tab[data-view="home"]').click();
          return 'ok';)JS",
             [](std::string) {
                 step_fit_state(0, [] {
                     step_low_window([] {
                         step_lobby_flags([] {
                             step_says_so([] {
                                 step_outside_texts(0, [] {
                                     eval("LU = null; FWD = null; EVENTS = []; await reload(); onRefresh(); "
                                          "return 'ok';",
                                          [](std::string) { step_install(); });
                                 });
                             });
                         });
                     });
                 });
             });
    });
}

// Links from outside open only as web pages, in WebKit as in Chromium: the page's rule, and an event
// whose link is a steam:// command gets no link button beside one with a web page.
void step_links(std::function<void()> next) {
    eval(
        R"JS(
      const rule = ['steam://run/56400//-dev +exec evil.cfg/', 'https://e.example/a\n--new-window', 'http://x y',
        'https://e.example/' + 'a'.repeat(9000), 'javascript:alert(1)', 'https://127.0.0.1/cup', 'http://x.test/ü'].map(webUrl);
      const start = new Date(Date.now() + 3600000).toISOString();
      EVENTS = [{id: 's', title: 'steam', start, url: 'steam://run/56400//-dev +exec evil.cfg/'},
        {id: 'w', title: 'web', start, url: 'https://127.0.0.1/cup'}];
      document.querySelector('header .tab[data-view="home"]').click();
      renderEvents();
      const links = [...document.querySelectorAll('#evBox .ev-card')].map((c) => !!c.querySelector('.ev-link'));
      EVENTS = [];
      renderEvents();
      return JSON.stringify({rule, links});)JS",
        [next](std::string r) {
            check(
                r ==
                    R"({"rule":["","","","","","https://127.0.0.1/cup","http://x.test/ü"],"links":[false,true]})",
                "only web pages are links from outside text: " + r);
            next();
        });
}

// ---- the key editor by keyboard ----------------------------------------------------------------

// A key as the window's keyboard gives it: press and release through GTK to the web view, with the key's
// hardware code from the keymap (the page reads KeyboardEvent.code from it).
void press_key(guint keyval) {
    GtkWidget* view = GTK_WIDGET(g_shell->web_view());
    gtk_widget_grab_focus(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(g_shell->window())));
        e->key.time = GDK_CURRENT_TIME;
        e->key.keyval = keyval;
        e->key.hardware_keycode = code;
        gdk_event_set_device(e, keyboard);
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}

// Tabs down the key list: every key button the focus reaches lies whole above the sticky Save bar.
void step_keys_tab(int left, std::string last, std::function<void()> next) {
    if (left == 0) {
        next();
        return;
    }
    press_key(GDK_KEY_Tab);
    poll_page("return String((document.activeElement.dataset.k || '') !== " + json(last).dump() + ");",
              [left, next] {
                  eval("const f = document.activeElement, a = f.getBoundingClientRect();"
                       "const bar = document.querySelector('.hk-foot').getBoundingClientRect();"
                       "const box = $('hotkeys').getBoundingClientRect();"
                       "return JSON.stringify({k: f.dataset.k || '', top: a.top, bottom: a.bottom, bar: "
                       "bar.top, box: box.top,"
                       "  scrolled: $('hotkeys').scrollTop});",
                       [left, next](std::string r) {
                           json p = json::parse(r, nullptr, false);
                           if (!p.is_object() || p["k"].get<std::string>().empty())
                               failed("Tab reaches the next key button: " + r);
                           if (p["bottom"].get<double>() > p["bar"].get<double>() ||
                               p["top"].get<double>() < p["box"].get<double>())
                               failed("a key button reached by Tab lies under the Save bar: " + r);
                           if (left == 1)
                               check(p["scrolled"].get<double>() > 0,
                                     "each of " + std::to_string(KEY_ROWS) +
                                         " key buttons reached by Tab lies clear of the Save bar as the list "
                                         "scrolls: " +
                                         r);
                           step_keys_tab(left - 1, p["k"].get<std::string>(), next);
                       });
              });
}

// The focus by key in WebKit as in Chromium: each entry puts the focus on a control (which must match
// `at_start`: its name as a screen reader reads it), presses keys through GTK and waits, after each, until
// the focus is on the element the page tests say. A wait that never ends fails the test through the watchdog.
struct KeyCase {
    const char* what;
    const char* start;           // page script: the focus put on the control
    const char* at_start;        // the control then focused
    std::vector<guint> keys;     // pressed in turn, each once the previous one's focus is there
    std::vector<const char*> at; // for each key, the element that then holds the focus (a selector)
};

const std::vector<KeyCase>& key_cases() {
    static const std::vector<KeyCase> cases = {
        {"the version list opened by Enter takes the focus to its first version; Escape gives it back to the "
         "button",
         "document.querySelector('header .tab[data-view=\"home\"]').click(); $('verBtn').focus();",
         "#verBtn",
         {GDK_KEY_Return, GDK_KEY_Escape},
         {"#verList .ver-row:first-of-type", "#verBtn[aria-expanded=\"false\"]"}},
        {"the add-on \"?\" opened by Enter takes the focus into its popover, named by the add-on; Escape "
         "gives it back",
         "document.querySelector('#components .a-info').focus();",
         "#components .a-info[aria-expanded=\"false\"]",
         {GDK_KEY_Return, GDK_KEY_Escape},
         {"#pop[aria-label=\"Kampfanzeige\"]", "#components .a-info[aria-expanded=\"false\"]"}},
        // The chat holds the fake service's history (its newest rows drawn) by now; the wait is bounded all the same.
        {"the chat's list is one Tab stop, its newest author; Up goes to the author before, Enter opens the player "
         "menu with the focus on its first entry, Escape gives it back, and Tab goes on past the list",
         "document.querySelector('header .tab[data-view=\"home\"]').click();"
         "for (let i = 0; i < 600 && !document.querySelector('#chMsgs .ch-av[role=\"button\"]'); i++)"
         "  await new Promise((r) => setTimeout(r, 50));"
         "$('sendLogsHome').focus();",
         "#sendLogsHome",
         {GDK_KEY_Tab, GDK_KEY_Up, GDK_KEY_Return, GDK_KEY_Escape, GDK_KEY_Tab},
         {"#chMsgs > .ch-m:last-child .ch-av[role=\"button\"][tabindex=\"0\"]",
          "#chMsgs > .ch-m:nth-last-child(2 of .ch-m) .ch-av[tabindex=\"0\"]",
          "#pop .nick-menu button:first-child",
          "#chMsgs > .ch-m:nth-last-child(2 of .ch-m) .ch-av[tabindex=\"0\"][aria-expanded=\"false\"]",
          "#chText, #chIn2"}},
        // The window speaks German here.
        {"a key button is named by its action and its key, and keeps the focus through Enter and the key "
         "pressed",
         "document.querySelector('header .tab[data-view=\"settings\"]').click();"
         "document.querySelector('.set-tab[data-set=\"hotkeys\"]').click();"
         "document.querySelector('.hk-key[data-k=\":ignite\"]').focus();",
         ".hk-key[data-k=\":ignite\"][aria-label=\"Ignite: I\"]",
         {GDK_KEY_Return, GDK_KEY_q},
         {".hk-key.wait[data-k=\":ignite\"][aria-label=\"Ignite: Taste drücken…\"]",
          ".hk-key:not(.wait)[data-k=\":ignite\"][aria-label=\"Ignite: Q\"]"}},
    };
    return cases;
}

std::string focus_on(const char* selector) {
    return "return String(!!document.activeElement && document.activeElement.matches(" +
           json(selector).dump() + "));";
}

void step_key_case(std::size_t i, std::size_t k, std::function<void()> next) {
    const KeyCase& c = key_cases()[i];
    if (k == c.keys.size()) {
        check(true, c.what);
        next();
        return;
    }
    press_key(c.keys[k]);
    poll_page(focus_on(c.at[k]), [i, k, next] { step_key_case(i, k + 1, next); });
}

void step_key_cases(std::size_t i, std::function<void()> next) {
    const auto& cases = key_cases();
    if (i == cases.size()) {
        next();
        return;
    }
    eval(std::string(cases[i].start) + " return 'ok';", [i, next](std::string) {
        poll_page(focus_on(key_cases()[i].at_start),
                  [i, next] { step_key_case(i, 0, [i, next] { step_key_cases(i + 1, next); }); });
    });
}

// The page by keyboard alone in the real window, once the key editor has read the game's bindings: the cases
// above, the last of which leaves the focus on a key button; then Tab from there down the list.
void step_keys(std::function<void()> next) {
    poll_page("return String(!!document.querySelector('.hk-key[data-k=\":ignite\"]'));", [next] {
        step_key_cases(0, [next] {
            step_keys_tab(KEY_ROWS, ":ignite", [next] {
                eval("hkPending = {}; renderHotkeys(); return 'ok';",
                     [next](std::string) { screenshot("real-page-keys", next); });
            });
        });
    });
}

// Every view and every settings panel is drawn once. What made a view's first opening costly in the web
// view's compositor is not drawn: a box that scrolls has square corners (a rounded one is clipped through a
// mask of its own), and a box shown ticked does not start its check mark's animation.
constexpr const char* VIEW_COSTS = R"JS(const costly = () => {
  const out = [];
  for (const el of document.querySelectorAll('main *, main')) {
    const cs = getComputedStyle(el);
    if (!el.getClientRects().length) continue;
    const scrolls = /auto|scroll/.test(cs.overflowY) && el.scrollHeight > el.clientHeight + 1;
    const round = ['TopLeft', 'TopRight', 'BottomLeft', 'BottomRight'].some((c) => parseFloat(cs['border' + c + 'Radius']));
    if (scrolls && round && el.tagName !== 'TEXTAREA') out.push('a rounded scrolling box: ' + (el.id || el.className));
    if (el.matches('input[type=checkbox]:checked') && getComputedStyle(el, '::after').animationName !== 'none')
      out.push('a ticked box animates as it is shown: ' + (el.id || el.className));
  }
  return out;
};
)JS";

void step_views() {
    eval(std::string(VIEW_COSTS) + "const frame = () => new Promise((r) => requestAnimationFrame(() => r()));"
                                   "const tabs = [...document.querySelectorAll('header .tab'), "
                                   "...document.querySelectorAll('.set-tab')];"
                                   "const found = new Set();"
                                   "for (const tab of tabs) {"
                                   "  if (tab.classList.contains('set-tab')) document.querySelector('header "
                                   ".tab[data-view=\"settings\"]').click();"
                                   "  tab.click(); await frame(); await frame();"
                                   "  for (const c of costly()) found.add(c);"
                                   "}"
                                   "return JSON.stringify({tabs: tabs.length, costly: [...found]});",
         [](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p.is_object() && p["tabs"].get<int>() > 0, "every view was shown: " + r);
             WebKitSettings* settings = webkit_web_view_get_settings(g_shell->web_view());
             check(webkit_settings_get_hardware_acceleration_policy(settings) ==
                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                   "the page is drawn in software, without the GPU compositor");
             check(p["costly"].empty(), "no view draws what made its first opening costly: " + r);
             expect_no_problems("after every view was shown", [] {
                 screenshot("real-page-settings", [] { step_keys([] { step_links(step_fit); }); });
             });
         });
}

// The player's own mirror does not answer (it is tried first) and the maker's does: while the catalogue is
// read the footer says that the mirror is not responding, and once the read's answer is drawn the footer
// shows the catalogue's links. The page is busy when the read's first mirror line comes, so that the lines
// after it wait for the page: they still reach it before the read's answer, never after it over the line that
// answer drew.
void step_mirror_down(std::function<void()> next) {
    eval(R"JS(
      const seen = [];
      const busy = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} };
      const stop = await window.__VORNA__.event.listen('net', (e) => {
        if (!seen.length) busy(1000);
        seen.push(String(e.payload).split('\t')[0]);
      });
      $('mirror').value = 'http://127.0.0.1:9/';
      await saveMirror();
      while (!seen.includes('fail')) await new Promise((r) => setTimeout(r, 20));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const shown = (el) => el.getClientRects().length > 0;
      const after = {seen, status: $('statusText').textContent, error: S.last_error,
        links: shown($('footLinks')) ? $('footLinks').textContent : null};
      stop();
      $('mirror').value = '';
      await saveMirror();
      return JSON.stringify(after);)JS",
         [next](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p.is_object() && p["error"] == "" && p["seen"].dump().find("fail") != std::string::npos,
                   "the player's mirror failed and the maker's answered the catalogue read: " + r);
             check(p["status"] == "" && p["links"] == "Rules",
                   "after the read the footer shows the catalogue's links, not the mirror's failure: " + r);
             next();
         });
}

void step_loaded() {
    eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
         "const shown = (el) => el.getClientRects().length > 0;"
         "return JSON.stringify({ver: $('hdrVer').textContent, play: $('play').textContent, "
         "error: S.last_error, config: S.config_loaded, game: S.game_found, lang: "
         "document.documentElement.lang,"
         "status: $('statusText').textContent, links: shown($('footLinks')) ? $('footLinks').textContent : "
         "null,"
         "meta: shown($('statusMeta'))});",
         [](std::string r) {
             json p = json::parse(r, nullptr, false);
             check(p.is_object() && p["config"] == true,
                   "the signed catalogue was fetched from the mirror: " + r);
             check(p["error"] == "", "no error after the refresh");
             check(p["game"] == true, "the game folder is known");
             check(p["ver"] == "v1.4.7", "the header shows the launcher's version");
             check(p["play"].is_string() && !p["play"].get<std::string>().empty(),
                   "the Play button has its text");
             // A first start in German: the status line is empty once the catalogue is in, so the footer
             // shows the catalogue's links in its place, not the game folder's path.
             check(p["lang"] == "de" && p["status"] == "",
                   "a first start in German, with nothing to say in the footer");
             check(p["links"] == "Rules" && p["meta"] == false,
                   "the footer shows the catalogue's links: " + r);
             expect_no_problems("after the start",
                                [] { screenshot("real-page-start", [] { step_mirror_down(step_views); }); });
         });
}

void start_checks() {
    if (g_started) return;
    g_started = true;
    eval("return location.href;", [](std::string href) {
        check(href == "vorna://app/index.html", "the real page loads from the vorna scheme");
        // The page's start-up: the first status read, the catalogue refresh, and whatever it starts
        // by itself after that.
        poll_page("return String(typeof S !== 'undefined' && S !== null && S.config_loaded === true);",
                  [] { poll_page(NATIVE_IDLE, step_loaded); });
    });
}

// The launcher's start-up in the real window, with the page's problems watched; `on_loaded` runs each time
// the page has loaded. A check that never completes within `watchdog` seconds fails the test instead of
// hanging it.
[[noreturn]] void run_launcher_window(void (*on_loaded)(), unsigned watchdog) {
    vorna::GtkShellOptions options;
    options.on_page_loaded = on_loaded;
    options.console_to_stdout = true;
    options.test_user_script = PROBLEM_WATCH;
    static vorna::GtkShell shell(std::move(options));
    g_shell = &shell;
    g_timeout_add_seconds(
        watchdog, [](gpointer) -> gboolean { failed("the checks did not finish"); }, nullptr);
    // Other tests on the machine may run processes named like the game.
    vorna::launcher_main(shell, vorna::ui_assets(), [] { return false; });
    failed("the launcher ended");
}

[[noreturn]] void run_window(const std::string& mirror) {
    g_tag = "page";
    vorna::BuiltIns b = vorna::loopback_builtins();
    if (!mirror.starts_with("http://127.")) failed("the mirror must be a loopback address: " + mirror);
    b.default_mirrors = {mirror};
    // The online service, with a long history in the common room.
    static vorna::test::FakeOnlineService service;
    service.serve_stream();
    g_history_last = service.seed_room("all", HISTORY).second;
    g_service = &service;
    // A second built-in server that never answers: the lobby pictures' stand-in host before any answer.
    b.default_servers = {service.base_url(), "http://127.0.0.1:9"};
    vorna::install_builtins(std::move(b));
    run_launcher_window(start_checks, 360);
}

// Runs the window (this program with `args`) in a private home on the X server `display`, passes its lines
// on, and answers 0 once it passed, 1 once it failed; a window that ends or goes silent for `silence` fails
// the test.
int run_window_child(const std::vector<std::string>& args, const fs::path& home, const char* display,
                     std::chrono::seconds silence, const std::vector<std::string>& extra_env = {}) {
    using namespace vorna::bench;
    std::vector<std::string> overrides = {"ASAN_OPTIONS=detect_leaks=0"};
    overrides.insert(overrides.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> env = window_environment(home, display);
    std::erase_if(env, [&](const std::string& e) {
        return std::any_of(overrides.begin(), overrides.end(),
                           [&](const std::string& o) { return o.substr(0, o.find('=')) == e.substr(0, e.find('=')); });
    });
    env.insert(env.end(), overrides.begin(), overrides.end());
    Child window(args, env);
    for (;;) {
        auto line = window.read_line_starting("", silence);
        if (!line) die("the window ended or went silent before its checks were done");
        std::printf("%s\n", line->c_str());
        std::fflush(stdout);
        if (*line == "page: PASS") return 0;
        if (line->starts_with("page: FAIL")) return 1;
    }
}

// ---- a small screen ------------------------------------------------------------------------------

// The work area the fit test announces on its screen, as a window manager with a top panel does (EWMH).
constexpr int AREA_X = 0, AREA_Y = 40, AREA_W = 900, AREA_H = 560;

// The window on a small screen: once the page is drawn, the window and everything of the page lie inside the
// work area, Play whole among them.
void fit_checks() {
    poll_page("return String(typeof S !== 'undefined' && S !== null && innerWidth > 0);", [] {
        GtkWindow* win = GTK_WINDOW(g_shell->window());
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(win, &x, &y);
        gtk_window_get_size(win, &w, &h);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gtk_widget_get_window(g_shell->window()), &frame);
        std::printf("page: the window opened at %d,%d, %dx%d (frame %d,%d %dx%d)\n", x, y, w, h, frame.x,
                    frame.y, frame.width, frame.height);
        check(frame.x >= AREA_X && frame.y >= AREA_Y && frame.x + frame.width <= AREA_X + AREA_W &&
                  frame.y + frame.height <= AREA_Y + AREA_H,
              "the window opens inside the work area " + std::to_string(AREA_W) + "x" +
                  std::to_string(AREA_H) + "+" + std::to_string(AREA_X) + "+" + std::to_string(AREA_Y));
        eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
             "const b = document.getElementById('play').getBoundingClientRect();"
             "return JSON.stringify({w: innerWidth, h: innerHeight, play: [b.left, b.top, b.right, "
             "b.bottom]});",
             [w, h](std::string r) {
                 json p = json::parse(r, nullptr, false);
                 check(p.is_object() && p["w"] == w && p["h"] == h, "the page fills the window: " + r);
                 const json& b = p["play"];
                 check(b[0].get<double>() >= 0 && b[1].get<double>() >= 0 && b[2].get<double>() <= w &&
                           b[3].get<double>() <= h && b[2].get<double>() > b[0].get<double>(),
                       "Play lies whole inside the window: " + r);
                 screenshot("real-page-small-screen", step_finish);
             });
    });
}

// The window with the loopback built-ins alone (no mirror, no online service); `checks` run once the page has
// loaded.
void (*g_plain_checks)() = nullptr;

[[noreturn]] void run_plain_window(void (*checks)()) {
    g_tag = "page";
    g_plain_checks = checks;
    vorna::install_builtins(vorna::loopback_builtins());
    run_launcher_window(
        [] {
            if (g_started) return;
            g_started = true;
            g_plain_checks();
        },
        240);
}

// Announces a work area smaller than the screen on the X server in DISPLAY, as a window manager does: a check
// window naming itself, the hints it supports, and the work area of the one desktop. GDK reads these (and
// only with the check window in place) as the monitor's work area.
void announce_workarea(Display* x) {
    const Window root = DefaultRootWindow(x);
    const Window check = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom wm_check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom supported = XInternAtom(x, "_NET_SUPPORTED", False);
    const Atom workarea = XInternAtom(x, "_NET_WORKAREA", False);
    const Atom desktop = XInternAtom(x, "_NET_CURRENT_DESKTOP", False);
    const Atom wm_name = XInternAtom(x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
    auto set_window = [&](Window on) {
        const unsigned long id = check;
        XChangeProperty(x, on, wm_check, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&id), 1);
    };
    set_window(check);
    set_window(root);
    const char name[] = "vorna-test-panel";
    XChangeProperty(x, check, wm_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(name),
                    sizeof name - 1);
    const unsigned long hints[] = {wm_check, supported, workarea, desktop};
    XChangeProperty(x, root, supported, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 4);
    const long area[] = {AREA_X, AREA_Y, AREA_W, AREA_H};
    XChangeProperty(x, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    const long current = 0;
    XChangeProperty(x, root, desktop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&current), 1);
    XSync(x, False);
}

int run_fit_test(const fs::path& artefacts) {
    using namespace vorna::bench;
    own_children();
    try {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) die("no X server: run under tests/support/with-own-xvfb");
        Display* x = XOpenDisplay(display);
        if (!x) die(std::string("cannot open the X server ") + display);
        const int screen_w = DisplayWidth(x, DefaultScreen(x)), screen_h = DisplayHeight(x, DefaultScreen(x));
        if (screen_w < AREA_X + AREA_W || screen_h < AREA_Y + AREA_H || (screen_w >= 1120 && screen_h >= 700))
            die("the screen must be small and hold the work area: " + std::to_string(screen_w) + "x" +
                std::to_string(screen_h));
        announce_workarea(x); // kept while this connection stays open
        TempDir root;
        fs::create_directories(artefacts);
        return run_window_child({"/proc/self/exe", "--window-fit", "--artefacts", artefacts.string()},
                                root.path() / "home", display, std::chrono::seconds(300));
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "real page: %s\n", e.what());
        return 1;
    }
}

// ---- the desktop's language -----------------------------------------------------------------------

// A first start (no language chosen yet) on a desktop whose message language is German while LANG says
// English (LANGUAGE=de, LANG=en_US.UTF-8): the page's first language is German, as the window's own texts'.
void language_checks() {
    poll_page("return String(typeof S !== 'undefined' && S !== null && document.documentElement.lang !== '');", [] {
        eval("return JSON.stringify({languages: navigator.languages, lang: document.documentElement.lang,"
             "  chosen: S.lang, tab: document.querySelector('header .tab[data-view=\"home\"]').textContent,"
             "  german: T.de.home});",
             [](std::string r) {
                 const json p = json::parse(r, nullptr, false);
                 check(p.is_object() && p["languages"].is_array() && !p["languages"].empty() &&
                           p["languages"][0] == "de",
                       "the page is told the desktop's message language first: " + r);
                 check(p["chosen"] == "" && p["lang"] == "de" && p["tab"] == p["german"],
                       "a first start draws the page in German: " + r);
                 screenshot("real-page-desktop-language", step_finish);
             });
    });
}

int run_language_test(const fs::path& artefacts) {
    using namespace vorna::bench;
    own_children();
    try {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) die("no X server: run under tests/support/with-own-xvfb");
        TempDir root;
        fs::create_directories(artefacts);
        // GLib's order: LANGUAGE, then LC_ALL, LC_MESSAGES, LANG (the empty ones count as unset).
        return run_window_child({"/proc/self/exe", "--window-language", "--artefacts", artefacts.string()},
                                root.path() / "home", display, std::chrono::seconds(300),
                                {"LANGUAGE=de", "LANG=en_US.UTF-8", "LC_ALL=", "LC_MESSAGES="});
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "real page: %s\n", e.what());
        return 1;
    }
}

// ---- the test around it -------------------------------------------------------------------------

void put(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    if (!vorna::write_file_atomic(file, content)) vorna::bench::die("cannot write " + file.string());
}

// The mod's large file: content that does not repeat, so that it is fetched whole.
const std::string& data_sga() {
    static const std::string content = [] {
        std::string s(1536 * 1024, '\0');
        std::uint32_t x = 2463534242u;
        for (char& c : s) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        return s;
    }();
    return content;
}

// What the maker publishes: the mod's version 1.0 and one add-on, each with its signed manifest and
// content, and the signed catalogue naming them (with texts in several languages and an option, so
// that the views have something to draw).
void publish(const fs::path& trees, const fs::path& served) {
    put(trees / "1.0" / "Vorna.module", "module 1.0");
    put(trees / "1.0" / "Vorna" / "data.sga", data_sga());
    put(trees / "hud-1" / "Vorna_DLLs" / "Hud.dll", "hud library");
    vorna::publish_version(trees / "1.0", served, "1.0");
    vorna::publish_version(trees / "hud-1", served, "hud-1");
    const std::string catalogue =
        json{
            {"schema", 1},
            {"channels",
             {{{"id", "stable"},
               {"name", {{"en", "Vorna 1.0"}, {"ru", "Vorna 1.0"}}},
               {"version", "1.0"},
               {"default", true}},
              {{"id", "beta"}, {"name", "Vorna 2.0 beta"}, {"version", "2.0"}, {"badge", {{"en", "Beta"}}}}}},
            {"components",
             {{{"id", "hud"},
               {"name", {{"en", "Battle HUD"}, {"de", "Kampfanzeige"}}},
               {"description", "A clearer interface in battle."},
               {"version", "hud-1"},
               {"default", true},
               {"home", true},
               {"inject", "Hud.dll"},
               {"options",
                {{{"id", "big"},
                  {"name", "Big icons"},
                  {"ini", "Vorna_DLLs/Hud.ini"},
                  {"section", "Hud"},
                  {"key", "Big"},
                  {"default", true}}}}}}},
            {"announcements",
             {{{"id", "welcome"},
               {"text", {{"en", "Welcome to the test <b>catalogue</b>"}}},
               {"until", "2999-12-31"}}}},
            {"links", {{{"title", "Rules"}, {"url", "https://127.0.0.1/rules"}}}},
        }
            .dump();
    put(served / "launcher.json", catalogue);
    put(served / "launcher.json.sig", vorna::test::sign_with_test_key(catalogue));
}

int run_test(const fs::path& artefacts) {
    using namespace vorna::bench;
    own_children();
    try {
        TempDir root;
        const fs::path home = root.path() / "home", served = root.path() / "served";
        const fs::path game = root.path() / "Dawn of War II - Retribution";
        publish(root.path() / "trees", served);
        put(game / "DOW2.exe", "MZ");
        put(game / "Vorna.launchconfig", "Program=DOW2.exe\r\nInjectedFiles=\r\n");
        // The game folder remembered from an earlier start, and the language chosen then (nothing else: no
        // catalogue, no installed version).
        // The game's key bindings: Ignite on I and enough other keys of one race that the editor's list
        // scrolls.
        std::string keys = "bindings =\n{\n\t-- Space Marine --\n\tignite = \"I\",\n";
        for (int i = 1; i < KEY_ROWS + 20; ++i)
            keys += "\tdrill_" + std::to_string(100 + i) + " = \"Alt+" +
                    std::string(1, static_cast<char>('A' + i % 26)) + "\",\n";
        put(home / "Documents" / "My Games" / "Dawn of War II - Retribution" / "Settings" /
                "_keydefaults.lua",
            keys + "}\n");
        put(home / "config" / "VornaLauncher" / "settings.json",
            json{{"game_dir", game.string()}, {"lang", "de"}}.dump());
        fs::create_directories(artefacts);
        vorna::test::LoopbackMirror mirror(served);
        mirror.set_rule("blobs/" + vorna::sha256_hex(data_sga()),
                        {.bytes_per_second = SLOW_LINE, .block_size = 16 * 1024});

        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) die("no X server: run under tests/support/with-own-xvfb");
        return run_window_child(
            {"/proc/self/exe", "--window", "--mirror", mirror.base_url(), "--artefacts", artefacts.string()},
            home, display, std::chrono::seconds(400));
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "real page: %s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string mirror;
    fs::path artefacts;
    bool window = false, fit = false, fit_window = false, language = false, language_window = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--window") {
            window = true;
        } else if (a == "--fit-screen") {
            fit = true;
        } else if (a == "--window-fit") {
            fit_window = true;
        } else if (a == "--desktop-language") {
            language = true;
        } else if (a == "--window-language") {
            language_window = true;
        } else if (a == "--mirror" && i + 1 < argc) {
            mirror = argv[++i];
        } else if (a == "--artefacts" && i + 1 < argc) {
            artefacts = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: vorna-real-page [--window --mirror URL | --fit-screen | --desktop-language] "
                         "--artefacts DIR\n");
            return 2;
        }
    }
    if (artefacts.empty()) return 2;
    g_artefacts = artefacts;
    if (fit_window) run_plain_window(fit_checks);
    if (fit) return run_fit_test(artefacts);
    if (language_window) run_plain_window(language_checks);
    if (language) return run_language_test(artefacts);
    if (window) run_window(mirror);
    return run_test(artefacts);
}
