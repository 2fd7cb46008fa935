#pragma once
// STAND-IN, to be deleted when the shared records land: the one record type the key-binding code
// needs before the records branch is merged. Keep it identical to the records' definition so both
// can coexist until then (an identical alias may be declared twice).
#include <map>
#include <string>

namespace vorna {

// Ordered text-to-text map (keys in byte order).
using StringMap = std::map<std::string, std::string>;

} // namespace vorna
