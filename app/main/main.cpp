// The launcher's entry point: the shipped built-in constants, the GTK shell and the page from ui/.
#include "assets.hpp"
#include "gtk_shell.hpp"
#include "startup.hpp"
#include "vorna/builtins.hpp"

namespace vorna {
BuiltIns shipped_builtins();
}

int main() {
    vorna::install_builtins(vorna::shipped_builtins());
    static vorna::GtkShell shell;
    vorna::launcher_main(shell, vorna::ui_assets());
}
