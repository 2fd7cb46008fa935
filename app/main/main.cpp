// The launcher's entry point: the shipped built-in constants, the GTK shell and the page from ui/.
#include "app_context.hpp"
#include "assets.hpp"
#include "gtk_shell.hpp"
#include "startup.hpp"
#include "vorna/builtins.hpp"

namespace vorna {
BuiltIns shipped_builtins();
}

int main() {
    vorna::install_builtins(vorna::shipped_builtins());
    vorna::set_launcher_icons(vorna::launcher_icon_assets());
    static vorna::GtkShell shell;
    vorna::launcher_main(shell, vorna::ui_assets());
}
