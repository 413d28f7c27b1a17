// The weighted disk score (disk.h) of one candidate centre, read from the
// image in place. Points outside the image add nothing; coordinates are exact
// in 64 bits.
#pragma once

#include <array>
#include <cstdint>

#include "search/bright_count.h"
#include "search/disk.h"
#include "search/image_view.h"

namespace ringspot {

// Scores candidates of one image at one radius. Built once per search and then
// shared read-only by every thread of it: it holds the view oriented so that
// the run of pixels along a disk row is as close to contiguous as the layout
// allows (the score is symmetric under a transpose), and the disk's half-width
// for each row offset of small radii.
class DiskScorer {
 public:
  DiskScorer(const ImageView& view, std::uint32_t radius);

  std::int64_t score(std::uint32_t x, std::uint32_t y) const;

  // Scores the candidates (x, y), (x, y + 1), ... of one column in turn,
  // updating the previous score by the pixels that enter and leave the disk
  // instead of counting it afresh: about 4r + 2 pixel reads a step.
  class ColumnCursor {
   public:
    ColumnCursor(const DiskScorer& scorer, std::uint32_t x, std::uint32_t y);
    std::int64_t score() const;
    // Moves to the next y; the caller keeps y below 2^32-1.
    void advance();

   private:
    void advance_along_rows();
    void advance_along_columns();

    const DiskScorer& scorer_;
    std::int64_t x_;  // in the scorer's oriented view
    std::int64_t y_;
    DiskScoreParts parts_;
  };

 private:
  static constexpr std::uint32_t TABLE_SIZE = 1024;

  // 1 for a 255 pixel at (col, row) of the oriented view, 0 elsewhere and outside.
  std::int64_t bright(std::int64_t col, std::int64_t row) const;
  // 255 pixels of one oriented row between two columns (inclusive), cut to the image.
  std::int64_t run_in_row(std::int64_t row, std::int64_t first_col, std::int64_t last_col) const;
  // 255 pixels of one oriented column between two rows (inclusive), cut to the image.
  std::int64_t run_in_column(std::int64_t col, std::int64_t first_row, std::int64_t last_row) const;

  std::uint64_t half_width(std::uint64_t row_offset) const;

  ImageView view_;  // rows are the lines counted as runs; swapped when transposed
  bool transposed_ = false;
  std::uint32_t radius_ = 0;
  BrightCountFunction counter_;
  std::array<std::uint32_t, TABLE_SIZE> half_widths_{};
};

// disk_score(view, x, y, r): the score of candidate (x, y), as DiskScorer gives it.
std::int64_t disk_score(const ImageView& view, std::uint32_t x, std::uint32_t y, std::uint32_t radius);

}  // namespace ringspot
