/*
 * Turns system error codes into disk errors that carry their text, and errors of each kind into a
 * message.
 */
#include "vorna/core_error.hpp"

#include "vorna/fsutil.hpp"
#include "vorna/text.hpp"

#include <cerrno>

namespace vorna {

std::string fmt_core_error(const CoreError& error) {
    switch (error.kind) {
    case CoreError::Kind::Cancelled: return "Cancelled";
    case CoreError::Kind::Network: return "Network: " + error.text;
    case CoreError::Kind::Disk: return "Disk: " + error.text;
    case CoreError::Kind::Other: return error.text;
    }
    // Reached only when kind holds none of the listed values; without it the function could end
    // without returning a string.
    return error.text;
}

CoreError disk_error(const std::error_code& ec) { return CoreError::disk(error_code_text(ec)); }

CoreError disk_error(int errno_value) { return CoreError::disk(system_error_text(errno_value)); }

CoreError disk_error(std::string text) { return CoreError::disk(std::move(text)); }

CoreError disk_write_error(std::string_view what, int errno_value, std::uint64_t needed) {
    std::string text = std::string(what) + ": " + system_error_text(errno_value);
    // Only a full disk or an exhausted quota names the space needed: freeing space would not cure
    // other failures.
    if (errno_value == ENOSPC || errno_value == EDQUOT)
        text += " (" + size_text(needed) + " of free space is needed for it)";
    return CoreError::disk(std::move(text));
}

} // namespace vorna
