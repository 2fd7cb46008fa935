// vorna-bench-launcher-window: the launcher's real start-up, GTK window and page (ui/), linked with
// the loopback built-in constants of the tests (never the shipped program). It prints "ready" once
// the first get_status call of the page has been answered and then keeps running, so that its
// memory can be read; it ends when its standard input closes. The line says whether the status held
// a catalogue ("ready catalogue" / "ready no-catalogue"), so that the benchmark knows which start it
// measured. Benchmark-only; never installed.
#include "assets.hpp"
#include "gtk_shell.hpp"
#include "startup.hpp"
#include "test_builtins.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>

namespace {

// The GTK shell, unchanged, behind a shell that watches the page's command calls: the first answer
// to get_status is reported on standard output after it was handed to the page. Every other call
// goes straight to the GTK shell.
class TimingShell final : public vorna::ForwardingShell {
  public:
    explicit TimingShell(vorna::GtkShell& inner) : ForwardingShell(inner) {}

    vorna::Status run(const vorna::AppContext& context, vorna::ShellHooks hooks) override {
        auto dispatch = std::move(hooks.dispatch);
        hooks.dispatch = [this, dispatch](const std::string& name, nlohmann::json args,
                                          vorna::Responder reply) {
            if (name != "get_status" || reported_.load())
                return dispatch(name, std::move(args), std::move(reply));
            vorna::Responder watched([this, reply](vorna::Result<nlohmann::json> result) {
                const char* line = !result                                 ? "ready refused: "
                                   : result->value("config_loaded", false) ? "ready catalogue"
                                                                           : "ready no-catalogue";
                std::string text = line + (result ? std::string() : result.error());
                reply.answer(std::move(result));
                // The shell posts the answer to the main thread; this runs right after it.
                post_to_main([this, text = std::move(text)] {
                    if (reported_.exchange(true)) return;
                    std::printf("%s\n", text.c_str());
                    std::fflush(stdout);
                });
            });
            return dispatch(name, std::move(args), std::move(watched));
        };
        return ForwardingShell::run(context, std::move(hooks));
    }

  private:
    std::atomic<bool> reported_{false};
};

gboolean stdin_closed(GIOChannel*, GIOCondition, gpointer) {
    char buf[256];
    if (::read(0, buf, sizeof buf) <= 0) std::_Exit(0);
    return G_SOURCE_CONTINUE;
}

} // namespace

int main() {
    vorna::install_builtins(vorna::loopback_builtins());
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdin_closed, nullptr);
    static vorna::GtkShell gtk;
    static TimingShell shell(gtk);
    vorna::launcher_main(shell, vorna::ui_assets());
}
