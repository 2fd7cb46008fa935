// The launcher's entry point.
#include <cstdio>

#include "vorna/builtins.hpp"

namespace vorna {
BuiltIns shipped_builtins();
}

int main() {
    vorna::install_builtins(vorna::shipped_builtins());
    std::printf("Vorna Launcher %s\n", vorna::builtins().version.c_str());
    return 0;
}
