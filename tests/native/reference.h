// The definitions that the shipped code is tested against: the literal disk
// score, the sequential search in candidate order, and a view of the borrow
// registry's counts. Test code only.
#pragma once

#include <cstdint>
#include <optional>

#include "borrow/borrow_map.h"
#include "search/disk_score.h"
#include "search/image_view.h"
#include "search/scored_center.h"
#include "search/search_window.h"

namespace ringspot {

// The definition itself, kept for tests: every offset pair (i, j) in the
// (r+1)^2 square, four sample points each, coinciding ones included.
inline std::int64_t disk_score_literal(const ImageView& view, std::uint32_t x, std::uint32_t y, std::uint32_t radius) {
  const std::uint64_t r = radius;
  const std::uint64_t r2 = r * r;  // below 2^64 for every 32-bit radius
  std::int64_t count = 0;
  auto sample = [&](std::int64_t col, std::int64_t row) {
    auto value = view.pixel(row, col);
    if (value && *value == 255) ++count;
  };
  for (std::uint64_t i = 0; i <= r; ++i) {
    for (std::uint64_t j = 0; j <= r; ++j) {
      if (i * i > r2 - j * j) continue;  // i^2 + j^2 > r^2, without the sum's extra bit
      const auto xi = static_cast<std::int64_t>(x), yi = static_cast<std::int64_t>(y);
      const auto di = static_cast<std::int64_t>(i), dj = static_cast<std::int64_t>(j);
      sample(xi + di, yi + dj);
      sample(xi - di, yi + dj);
      sample(xi + di, yi - dj);
      sample(xi - di, yi - dj);
    }
  }
  return count;
}

// The same definition read from the image's side, for radii too large for the
// offset loop: each 255 pixel within r of the centre adds 1, doubled on the
// centre's column and again on its row (four sample points fall on it there).
inline std::int64_t disk_score_by_pixels(const ImageView& view, std::uint32_t x, std::uint32_t y,
                                         std::uint32_t radius) {
  const std::uint64_t r2 = static_cast<std::uint64_t>(radius) * radius;
  std::int64_t count = 0;
  for (std::uint64_t row = 0; row < view.rows; ++row) {
    for (std::uint64_t col = 0; col < view.cols; ++col) {
      const auto value = view.pixel(static_cast<std::int64_t>(row), static_cast<std::int64_t>(col));
      if (!value || *value != 255) continue;
      const std::uint64_t dx = col > x ? col - x : x - col;
      const std::uint64_t dy = row > y ? row - y : y - row;
      // dx, dy < 2^33 here: compare without the sum's overflow.
      if (dx * dx > r2 || dy * dy > r2 - dx * dx) continue;
      count += (dx == 0 ? 2 : 1) * (dy == 0 ? 2 : 1);
    }
  }
  return count;
}

// Candidate order: x from x_lo up to x_hi outside, y from y_lo up to y_hi
// inside, each including its last value (also 2^32-1). Every candidate is
// scored; the result is the last candidate with the highest score.
inline ScoredCenter search_best_center(const DiskScorer& scorer, const SearchWindow& window) {
  ScoredCenter best = NO_CENTER;
  // Loops written so that a range ending at 2^32-1 stops after its last value.
  std::uint32_t x = window.x_lo;
  while (true) {
    std::uint32_t y = window.y_lo;
    DiskScorer::ColumnCursor cursor(scorer, x, y);
    while (true) {
      best = better_of(best, ScoredCenter{x, y, cursor.score()});
      if (y == window.y_hi) break;
      cursor.advance();
      ++y;
    }
    if (x == window.x_hi) break;
    ++x;
  }
  return best;
}

inline ScoredCenter search_best_center(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  return search_best_center(DiskScorer(view, radius), window);
}

struct BorrowRegistryProbe {
  static std::optional<std::int64_t> count(const BorrowRegistry& registry, const void* owner, const RegionKey& key) {
    auto found = registry.owners_.find(owner);
    if (found == registry.owners_.end()) return std::nullopt;
    auto same = found->second.find(key);
    if (same == found->second.end()) return std::nullopt;
    return same->second;
  }
  static bool empty(const BorrowRegistry& registry) { return registry.owners_.empty(); }
  static std::size_t owner_count(const BorrowRegistry& registry) { return registry.owners_.size(); }
};

}  // namespace ringspot
