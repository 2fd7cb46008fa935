#pragma once
// The error of the sync engine, the mirror client's manifest fetch and the installed-state writer.
#include <expected>
#include <string>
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

} // namespace vorna
