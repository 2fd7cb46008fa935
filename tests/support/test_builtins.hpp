#pragma once
// The built-in constants of every test program: each outside host is a loopback IP literal, so no
// name is ever looked up and nothing leaves the machine.
#include "vorna/builtins.hpp"

namespace vorna {

BuiltIns loopback_builtins();

} // namespace vorna
