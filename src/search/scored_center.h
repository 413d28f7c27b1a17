// A candidate centre with its score, and the one rule that combines two of them.
#pragma once

#include <cstdint>

namespace ringspot {

struct ScoredCenter {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int32_t score = 0;

  friend constexpr bool operator==(const ScoredCenter&, const ScoredCenter&) = default;
};

// Seeds every fold. Scores are never negative, so it is a left identity of
// better_of, but not a right one: it may only stand as the earlier operand.
inline constexpr ScoredCenter NO_CENTER{0, 0, 0};

// Keeps `earlier` only when its score is strictly higher; ties go to `later`.
// Associative, so folding a run in candidate order yields the last candidate
// with the highest score, whatever the grouping.
constexpr ScoredCenter better_of(ScoredCenter earlier, ScoredCenter later) {
  return earlier.score > later.score ? earlier : later;
}

}  // namespace ringspot
