// Parsing unsigned decimal text, shared by the settings and the control files.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace ringspot {

// Decimal digits only, at most 2^64-1; nothing for anything else.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace ringspot
