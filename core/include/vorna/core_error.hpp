#pragma once
// The error of the sync engine, the mirror client's manifest fetch and the installed-state writer.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vorna {

struct CoreError {
    enum class Kind { Cancelled, Network, Disk, Other };
    Kind kind = Kind::Other;
    std::string text; // empty for Cancelled

    static CoreError cancelled() { return {Kind::Cancelled, {}}; }
    static CoreError network(std::string text) { return {Kind::Network, std::move(text)}; }
    static CoreError disk(std::string text) { return {Kind::Disk, std::move(text)}; }
    static CoreError other(std::string text) { return {Kind::Other, std::move(text)}; }

    bool operator==(const CoreError&) const = default;
};

template <class T> using CoreResult = std::expected<T, CoreError>;

// "Cancelled", "Network: {}", "Disk: {}" or the bare text.
std::string fmt_core_error(const CoreError& error);

// A file-system error as a Disk error with the operating system's text.
CoreError disk_error(const std::error_code& ec);
CoreError disk_error(int errno_value);
CoreError disk_error(std::string text);

// A write to the disk that failed (ENOSPC, EDQUOT, EROFS, EIO, EFBIG or any other error of a write): a
// Disk error naming `what` (the file being written, as the player knows it) and the system's text;
// for a full disk or quota also the free space the file needs, `needed` bytes: "{what}: {error} ({size}
// of free space is needed for it)". A write that fails is the disk's fault whichever source the bytes
// came from: it is never a reason to try another mirror or peer.
CoreError disk_write_error(std::string_view what, int errno_value, std::uint64_t needed);

} // namespace vorna
