#pragma once
// Steps of the tests that drive the real window from inside its own main loop: checks that print one
// line each, a script run in the page, and a wait on a condition. A failed check ends the program at
// once with exit code 1; the caller's watchdog bounds every wait.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "gtk_shell.hpp"

namespace vorna::smoke {

inline GtkShell* g_shell = nullptr;
// The first word of every line the checks print ("smoke: ok ...").
inline std::string g_tag = "smoke";

[[noreturn]] inline void failed(const std::string& what) {
    std::printf("%s: FAIL %s\n", g_tag.c_str(), what.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

inline void check(bool ok, const std::string& what) {
    if (!ok) failed(what);
    std::printf("%s: ok %s\n", g_tag.c_str(), what.c_str());
    std::fflush(stdout);
}

// Runs an async function body in the page; `next` gets the string it returns.
inline void eval(const std::string& body, std::function<void(std::string)> next) {
    auto* cb = new std::function<void(std::string)>(std::move(next));
    webkit_web_view_call_async_javascript_function(
        g_shell->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> next(static_cast<std::function<void(std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!v) {
                std::string message = error ? error->message : "unknown";
                if (error) g_error_free(error);
                failed("script error: " + message);
            }
            char* text = jsc_value_to_string(v);
            std::string out = text ? text : "";
            g_free(text);
            g_object_unref(v);
            (*next)(out);
        },
        cb);
}

// Asks `probe` every 50 ms until it reports true, then runs `next` (the overall watchdog bounds the
// wait).
struct Poll {
    std::function<void(std::function<void(bool)>)> probe;
    std::function<void()> next;
};

inline void poll_once(Poll* p) {
    p->probe([p](bool done) {
        if (done) {
            auto next = std::move(p->next);
            delete p;
            next();
            return;
        }
        g_timeout_add(50, [](gpointer data) -> gboolean {
            poll_once(static_cast<Poll*>(data));
            return G_SOURCE_REMOVE;
        }, p);
    });
}

inline void poll(std::function<void(std::function<void(bool)>)> probe, std::function<void()> next) {
    poll_once(new Poll{std::move(probe), std::move(next)});
}

// Waits until the page script `condition` (an async function body) returns the text "true".
inline void poll_page(const std::string& condition, std::function<void()> next) {
    poll([condition](std::function<void(bool)> done) { eval(condition, [done](std::string r) { done(r == "true"); }); },
         std::move(next));
}

} // namespace vorna::smoke
