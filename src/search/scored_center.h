// A candidate centre with its score, and the rules that combine two of them.
#pragma once

#include <cstdint>

namespace ringspot {

struct ScoredCenter {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::int64_t score = 0;  // exact: a disk can hold more than 2^31 weighted pixels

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

// The winner of a window is the maximum of the key (score, x, y): the highest
// score, then the greatest x, then the greatest y. It is the same candidate
// that better_of folds to in candidate order (x outer, y inner), and it
// combines partial results of any shape in any order.
constexpr bool key_less(const ScoredCenter& a, const ScoredCenter& b) {
  if (a.score != b.score) return a.score < b.score;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

constexpr ScoredCenter best_by_key(ScoredCenter a, ScoredCenter b) { return key_less(a, b) ? b : a; }

}  // namespace ringspot
