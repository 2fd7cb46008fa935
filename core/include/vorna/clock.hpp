#pragma once
#include <cstdint>

namespace vorna {

// Unix time in whole seconds (0 before 1970), as dated folder names and logs use it.
std::int64_t unix_seconds_now();

} // namespace vorna
