#pragma once
// Results, not exceptions: an operation answers its value or a plain English error text.
#include <expected>
#include <string>

namespace vorna {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

} // namespace vorna
