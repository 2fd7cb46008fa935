// vorna-bench-launcher-window: the launcher's real start-up, GTK window and page (ui/), linked with
// the loopback built-in constants of the tests (never the shipped program). It prints "ready" once
// the page has drawn its first status (the page's first refresh call follows that drawing) and then
// keeps running, so that its memory can be read; it ends when its standard input closes. The line says
// whether the status held a catalogue ("ready catalogue" / "ready no-catalogue"), so that the benchmark
// knows which start it measured. After it comes "page-work MS": how long after the page's navigation began
// (its performance.timeOrigin) the page was drawn. Benchmark-only; never installed.
//
//   vorna-bench-launcher-window [--server URL]... [--slow-page MICROSECONDS]
//
// --server (loopback only) replaces the built-in online servers; --slow-page makes the page spend that much
// longer on each community event, as a page that falls behind a busy event stream.
//
// A line "malloc" on its standard input is answered with the allocator's figures of this process:
// "malloc in_use=KiB free=KiB mapped=KiB arenas=N" (the memory benchmarks show where resident memory is).
// A line "eval BODY" runs BODY as the body of an async function in the page and is answered with
// "eval " and the text it returns (or "eval error: ..."), on one line; the benchmarks measure the page with
// it.
#include "assets.hpp"
#include "gtk_shell.hpp"
#include "startup.hpp"
#include "test_builtins.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

void report_page_work(double ready_ms);

// The GTK shell, unchanged, behind a shell that watches the page's command calls: once the page has
// drawn its first status, that is reported on standard output. Every other call goes straight to the
// GTK shell.
class TimingShell final : public vorna::ForwardingShell {
  public:
    explicit TimingShell(vorna::GtkShell& inner) : ForwardingShell(inner) {}

    vorna::Status run(const vorna::AppContext& context, vorna::ShellHooks hooks) override {
        auto dispatch = std::move(hooks.dispatch);
        hooks.dispatch = [this, dispatch](const std::string& name, nlohmann::json args,
                                          vorna::Responder reply) {
            // The page reads the catalogue right after it drew its first status: that call marks the
            // whole window drawn.
            if (name == "refresh" && !line_.empty()) report(line_);
            if (name != "get_status" || seen_status_.exchange(true))
                return dispatch(name, std::move(args), std::move(reply));
            vorna::Responder watched([this, reply](vorna::Result<nlohmann::json> result) {
                const char* line = !result                                 ? "ready refused: "
                                   : result->value("config_loaded", false) ? "ready catalogue"
                                                                           : "ready no-catalogue";
                std::string text = line + (result ? std::string() : result.error());
                reply.answer(std::move(result));
                // The shell posts the answer to the main thread; this runs right after it. A refused
                // status is never drawn: say so at once.
                post_to_main([this, text = std::move(text)] {
                    if (text.starts_with("ready refused"))
                        report(text);
                    else
                        line_ = text;
                });
            });
            return dispatch(name, std::move(args), std::move(watched));
        };
        return ForwardingShell::run(context, std::move(hooks));
    }

  private:
    // Main thread only.
    void report(const std::string& text) {
        if (reported_) return;
        reported_ = true;
        const double ready = static_cast<double>(g_get_real_time()) / 1000.0;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (!text.starts_with("ready refused")) report_page_work(ready);
    }

    std::atomic<bool> seen_status_{false};
    std::string line_;
    bool reported_ = false;
};

// The main arena and every thread's: what the program holds, what is free but kept, what is mapped
// apart, and how many arenas there are.
void print_malloc_figures() {
    const struct mallinfo2 m = ::mallinfo2();
    std::size_t arenas = 0;
    char* text = nullptr;
    std::size_t size = 0;
    if (FILE* f = ::open_memstream(&text, &size)) {
        ::malloc_info(0, f);
        std::fclose(f);
        for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++arenas)
            rest.remove_prefix(rest.find("<heap nr=") + 1);
        std::free(text);
    }
    std::printf("malloc in_use=%zu free=%zu mapped=%zu arenas=%zu\n", m.uordblks / 1024, m.fordblks / 1024,
                m.hblkhd / 1024, arenas);
    std::fflush(stdout);
}

vorna::GtkShell* g_gtk = nullptr;

void eval_in_page(const std::string& body) {
    webkit_web_view_call_async_javascript_function(
        g_gtk->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                result, &error);
            std::string out;
            if (v) {
                char* text = jsc_value_to_string(v);
                out = text ? text : "";
                g_free(text);
                g_object_unref(v);
            } else {
                out = std::string("error: ") + (error ? error->message : "unknown");
            }
            if (error) g_error_free(error);
            for (char& c : out)
                if (c == '\n') c = ' ';
            std::printf("eval %s\n", out.c_str());
            std::fflush(stdout);
        },
        nullptr);
}

// "page-work MS": the page's drawing came `ready_ms` (wall clock, ms) after its navigation began.
void report_page_work(double ready_ms) {
    webkit_web_view_call_async_javascript_function(
        g_gtk->web_view(), "return performance.timeOrigin;", -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<double> ready(static_cast<double*>(data));
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                result, nullptr);
            if (!v) return;
            // The window runs in the player's locale (GTK sets it), where printf would write a decimal comma.
            char ms[32];
            const auto end = std::to_chars(ms, ms + sizeof ms, *ready - jsc_value_to_double(v),
                                           std::chars_format::fixed, 1)
                                 .ptr;
            std::printf("page-work %.*s\n", static_cast<int>(end - ms), ms);
            std::fflush(stdout);
            g_object_unref(v);
        },
        new double(ready_ms));
}

gboolean stdin_readable(GIOChannel*, GIOCondition, gpointer) {
    static std::string pending;
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) std::_Exit(0);
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (pending.compare(0, nl, "malloc") == 0) print_malloc_figures();
        if (pending.compare(0, 5, "eval ") == 0) eval_in_page(pending.substr(5, nl - 5));
        pending.erase(0, nl + 1);
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    vorna::BuiltIns builtins = vorna::loopback_builtins();
    std::vector<std::string> servers;
    vorna::GtkShellOptions options;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view name = argv[i], value = i + 1 < argc ? argv[i + 1] : "";
        if (name == "--server" && value.starts_with("http://127.")) {
            servers.emplace_back(value);
        } else if (name == "--slow-page" && !value.empty() &&
                   value.find_first_not_of("0123456789") == std::string::npos) {
            options.test_user_script =
                "window.__VORNA__.event.listen('c_ev', function () { var end = performance.now() + " +
                std::string(value) + " / 1000; while (performance.now() < end) {} });";
        } else {
            std::fprintf(stderr, "usage: vorna-bench-launcher-window [--server http://127.x.x.x:PORT]... "
                                 "[--slow-page MICROSECONDS]\n");
            return 2;
        }
    }
    if (!servers.empty()) builtins.default_servers = std::move(servers);
    vorna::install_builtins(std::move(builtins));
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdin_readable, nullptr);
    static vorna::GtkShell gtk(std::move(options));
    g_gtk = &gtk;
    static TimingShell shell(gtk);
    vorna::launcher_main(shell, vorna::ui_assets());
}
