// vorna-bench-baseline-window: the baseline of the window benchmarks. A minimal GTK 3 window of the
// launcher's size with an empty WebKitGTK 4.1 web view: it loads an empty document, runs one script
// call in it (so the web process is up and answering, as the launcher's page is when it answers
// get_status), prints "ready", then "page-work MS" (how long after the document's navigation began the
// call came back) and then waits. It ends when its standard input closes.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

gboolean stdin_closed(GIOChannel*, GIOCondition, gpointer) {
    char buf[256];
    if (::read(0, buf, sizeof buf) <= 0) std::_Exit(0);
    return G_SOURCE_CONTINUE;
}

void script_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* v =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!v) {
        std::fprintf(stderr, "baseline: script failed: %s\n", error ? error->message : "unknown");
        std::_Exit(1);
    }
    const double ready = static_cast<double>(g_get_real_time()) / 1000.0;
    const double navigation = jsc_value_to_double(v); // the document's performance.timeOrigin
    g_object_unref(v);
    // GTK has set the player's locale, where printf would write a decimal comma.
    char ms[32];
    const auto end = std::to_chars(ms, ms + sizeof ms, ready - navigation, std::chars_format::fixed, 1).ptr;
    std::printf("ready\n");
    std::printf("page-work %.*s\n", static_cast<int>(end - ms), ms);
    std::fflush(stdout);
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    static bool done = false;
    if (event != WEBKIT_LOAD_FINISHED || done) return;
    done = true;
    webkit_web_view_call_async_javascript_function(view, "return performance.timeOrigin;", -1, nullptr,
                                                   nullptr, nullptr, nullptr, script_done, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "baseline: cannot open the display\n");
        return 1;
    }
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdin_closed, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "baseline");
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 700);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
}
