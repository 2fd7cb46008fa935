#include "vorna/core_error.hpp"

namespace vorna {

std::string fmt_core_error(const CoreError& error) {
    switch (error.kind) {
    case CoreError::Kind::Cancelled:
        return "Cancelled";
    case CoreError::Kind::Network:
        return "Network: " + error.text;
    case CoreError::Kind::Disk:
        return "Disk: " + error.text;
    case CoreError::Kind::Other:
        break;
    }
    return error.text;
}

} // namespace vorna
