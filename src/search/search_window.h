// The square window of candidate centres around a guess.
#pragma once

#include <cstdint>
#include <limits>

namespace ringspot {

inline constexpr std::uint32_t COORDINATE_MAX = std::numeric_limits<std::uint32_t>::max();

// Inclusive ranges; never empty, since the guess always lies inside.
// A range may hold 2^32 values, so lengths and counts are 64-bit.
struct SearchWindow {
  std::uint32_t x_lo = 0;
  std::uint32_t x_hi = 0;
  std::uint32_t y_lo = 0;
  std::uint32_t y_hi = 0;

  friend constexpr bool operator==(const SearchWindow&, const SearchWindow&) = default;
};

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// The window is cut at 0 and at 2^32-1 only, never at the image's edges.
constexpr SearchWindow make_search_window(Point guess, std::uint32_t search_space) {
  auto low = [&](std::uint32_t v) { return search_space > v ? 0u : v - search_space; };
  auto high = [&](std::uint32_t v) { return search_space > COORDINATE_MAX - v ? COORDINATE_MAX : v + search_space; };
  return SearchWindow{low(guess.x), high(guess.x), low(guess.y), high(guess.y)};
}

}  // namespace ringspot
