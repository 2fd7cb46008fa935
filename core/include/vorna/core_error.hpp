#pragma once
// The error of the sync engine, the manifest fetch and the installed-state writer.
#include <string>

namespace vorna {

struct CoreError {
    enum class Kind { Cancelled, Network, Disk, Other };
    Kind kind;
    std::string text;
};

// "Cancelled", "Network: {}", "Disk: {}" or the bare text.
std::string fmt_core_error(const CoreError& error);

} // namespace vorna
