// The range drive, the split policy and the leaves of the parallel search.
//
// Every piece is a run of consecutive candidates in candidate order, and every
// place where two partial results meet combines them with better_of, the
// earlier run first. better_of is associative, so any split yields the
// sequential answer. NO_CENTER enters only as an earlier operand.

#include "search/parallel_search.h"

#include <algorithm>
#include <cstddef>

#include "runtime/worker_pool.h"

namespace ringspot {
namespace {

// A half-open run [start, end) along one axis, end <= 2^32-1.
struct Piece {
  std::uint32_t start;
  std::uint32_t end;
  std::size_t budget;  // how often the piece may still be halved
  bool moved;
};

class ParallelSearch {
 public:
  ParallelSearch(WorkerPool& pool, const DiskScorer& scorer, const SearchWindow& window)
      : pool_(pool), scorer_(scorer), y_lo_(window.y_lo), y_hi_(window.y_hi), threads_(pool.thread_count()) {}

  ScoredCenter x_range(std::uint32_t lo, std::uint32_t hi) {
    return drive(lo, hi, [this](Piece piece) { return split(piece, XLeaf{this}); },
                 [this] { return column(COORDINATE_MAX); });
  }

 private:
  struct XLeaf {
    ParallelSearch* search;
    ScoredCenter operator()(std::uint32_t start, std::uint32_t end) const {
      if (start == end) return NO_CENTER;
      ScoredCenter previous = search->column(start);
      for (std::uint32_t x = start + 1; x < end; ++x) previous = better_of(previous, search->column(x));
      return previous;
    }
  };

  struct YLeaf {
    ParallelSearch* search;
    std::uint32_t x;
    ScoredCenter operator()(std::uint32_t start, std::uint32_t end) const {
      ScoredCenter accumulated = NO_CENTER;
      if (start == end) return accumulated;
      DiskScorer::ColumnCursor cursor(search->scorer_, x, start);
      for (std::uint32_t y = start;; ++y) {
        accumulated = better_of(accumulated, ScoredCenter{x, y, cursor.score()});
        if (y + 1 == end) break;
        cursor.advance();
      }
      return accumulated;
    }
  };

  // Every column starts afresh, with budget T, wherever its x lies.
  ScoredCenter column(std::uint32_t x) {
    return drive(y_lo_, y_hi_, [this, x](Piece piece) { return split(piece, YLeaf{this, x}); },
                 [this, x] { return better_of(NO_CENTER, ScoredCenter{x, COORDINATE_MAX, scorer_.score(x, COORDINATE_MAX)}); });
  }

  // An inclusive range lo..hi. One ending at 2^32-1 cannot be one half-open
  // piece, so its last value is searched as a task of its own.
  template <class SearchPiece, class SearchLast>
  ScoredCenter drive(std::uint32_t lo, std::uint32_t hi, SearchPiece search_piece, SearchLast search_last) {
    if (hi < COORDINATE_MAX) return search_piece(Piece{lo, hi + 1, threads_, false});
    auto [left, right] = pool_.fork_join(
        [&](bool) { return search_piece(Piece{lo, COORDINATE_MAX, threads_, false}); },
        [&](bool) { return search_last(); });
    return better_of(left, right);
  }

  template <class Leaf>
  ScoredCenter split(Piece piece, const Leaf& leaf) {
    const std::uint32_t length = piece.end - piece.start;
    if (length >= 2) {
      std::size_t budget = 0;
      bool halve = true;
      if (piece.moved) {
        budget = std::max(threads_, piece.budget / 2);
      } else if (piece.budget == 0) {
        halve = false;
      } else {
        budget = piece.budget / 2;
      }
      if (halve) {
        const std::uint32_t middle = piece.start + length / 2;
        auto [left, right] = pool_.fork_join(
            [&](bool moved) { return split(Piece{piece.start, middle, budget, moved}, leaf); },
            [&](bool moved) { return split(Piece{middle, piece.end, budget, moved}, leaf); });
        return better_of(left, right);
      }
    }
    return leaf(piece.start, piece.end);
  }

  WorkerPool& pool_;
  const DiskScorer& scorer_;
  std::uint32_t y_lo_;
  std::uint32_t y_hi_;
  std::size_t threads_;
};

}  // namespace

ScoredCenter search_best_center_parallel(WorkerPool& pool, const DiskScorer& scorer, const SearchWindow& window) {
  return ParallelSearch(pool, scorer, window).x_range(window.x_lo, window.x_hi);
}

ScoredCenter search_best_center_parallel(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  // Asking for the pool first creates it, also for a one-candidate window.
  WorkerPool& pool = WorkerPool::instance();
  const DiskScorer scorer(view, radius);
  return search_best_center_parallel(pool, scorer, window);
}

}  // namespace ringspot
