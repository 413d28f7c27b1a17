// The copy of an image that one search reads: a 0/1 byte per pixel (1 for a
// 255 pixel) over only the part the disks of one window of candidates reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/scratch_memory.h"
#include "search/cpu_paths.h"
#include "search/disk.h"
#include "search/image_view.h"
#include "search/search_window.h"

namespace ringspot {

// The memory a region is laid out in (see ScratchMemory).
using RegionScratch = ScratchMemory;

// Everything about a region that follows from the image's shape and strides,
// the window and the radius, before any memory is touched: cheap, so a caller
// can look at bytes() and choose another way to search when it is too large.
//
// The region works in an oriented frame: the image itself, or its transpose
// when that makes the copy read contiguous bytes. Oriented coordinates are
// (col, row) with col the fast axis of the copy; in the transposed frame
// col = the image's row (candidate y) and row = the image's column (x).
struct RegionLayout {
  RegionLayout() = default;  // empty
  RegionLayout(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

  // Lanes of the widest search path: tiles are scanned in runs of this many
  // consecutive oriented cols, and the copy is padded for them.
  static constexpr std::int64_t LANES = WIDEST_LANES;
  // Zero (or, for the prefix, constant) elements on both sides of each
  // copied row: a run's lanes past its last candidate read them.
  static constexpr std::int64_t PAD = WIDEST_LANES;
  static_assert(PAD >= LANES, "a run of the widest path must stay inside a row's padding");
  // Up to this radius the centre row is counted directly; above, through
  // each row's prefix count.
  static constexpr std::uint32_t DIRECT_RADIUS_MAX = 12;

  ImageView view;  // oriented: rows and cols swapped when transposed
  bool transposed = false;
  std::uint32_t radius = 0;

  // The window of candidates in the oriented frame, cut to those whose disk
  // can touch the image (col <= cols - 1 + r, row <= rows - 1 + r). Empty
  // when no candidate of the window can touch it.
  bool empty = true;
  std::int64_t cand_col_lo = 0, cand_col_hi = -1;
  std::int64_t cand_row_lo = 0, cand_row_hi = -1;

  // Image rows first_row .. last_row and cols first_col .. last_col (oriented)
  // are copied: what the disks of those candidates reach, cut to the image;
  // when the disk fits the image's width, the cols also reach past the
  // image's left and right edges as far as the runs of candidates near them
  // read beyond the row's padding, those cols zeros.
  std::int64_t first_row = 0, last_row = -1;
  std::int64_t first_col = 0, last_col = -1;
  // Zero rows stored before first_row and after last_row, so that the disks
  // of candidates near the top or bottom edge read zeros past the image
  // instead of being clipped: every candidate's disk then lies in the copy.
  // Only when the disk fits the image's width (else no run is unclipped) and
  // the rows are not stored once.
  std::int64_t margin_above = 0;
  std::int64_t margin_below = 0;
  // Rows stored (margins included): 1 when every row of the image is the
  // same (a zero row stride), which then makes the row pitch 0.
  std::int64_t stored_rows = 0;
  std::int64_t pitch = 0;         // bytes between stored mask rows
  bool has_prefix = false;        // radius > DIRECT_RADIUS_MAX
  std::int64_t prefix_pitch = 0;  // bytes between stored prefix rows

  // Bytes of scratch the region uses (copy, prefix, tables).
  std::size_t bytes() const;
  // Bytes between stored rows of `width` copied cols, and of their prefix
  // counts, when the rows are not stored once.
  static std::int64_t mask_pitch(std::int64_t width);
  static std::int64_t prefix_row_pitch(std::int64_t width);

  std::size_t mask_bytes() const;
  std::size_t prefix_bytes() const;
  // Half-widths of the disk per offset 0 .. table_size - 1 (int32 each),
  // then, for a disk that fits the image, the 2r+1 step offsets (int64 each).
  std::int64_t half_width_count = 0;
  std::int64_t step_offset_count = 0;
};

// A filled (or being filled) region. Built on a scratch: the scratch must
// outlive it, and the scratch must not be reserved again while it is in use.
//
// Threading: construction sets up tables and must finish before any fill.
// fill_rows on disjoint ranges may run on different threads at once. Every
// row must be filled, and those fills must happen-before (e.g. through the
// join of the threads that did them) any search on the region; from then on
// the region is read-only and any number of threads may search it at once.
class MaskRegion {
 public:
  MaskRegion(const RegionLayout& layout, RegionScratch& scratch);

  const RegionLayout& layout() const { return layout_; }

  // Stored rows, the unit of fill_rows.
  std::int64_t row_count() const { return layout_.stored_rows; }

  // Copies stored rows [begin, end) from the image, with their zero padding
  // and, when the layout has one, their prefix counts.
  void fill_rows(std::int64_t begin, std::int64_t end);
  void fill() { fill_rows(0, row_count()); }

  // Read access for the searches.
  const std::uint8_t* mask() const { return mask_; }
  // Per stored row, element e = the 1s of mask elements 0 .. e-1, modulo 256:
  // a difference of two is exact over at most 255 elements.
  const std::uint8_t* prefix() const { return prefix_; }
  const std::int32_t* half_widths() const { return half_widths_; }
  const std::int64_t* step_offsets() const { return step_offsets_; }
  // disk_score_bound of the radius: what the searches size their lanes by,
  // worked out once per region instead of once per tile.
  std::int64_t score_bound() const { return score_bound_; }

 private:
  RegionLayout layout_;
  std::uint8_t* mask_ = nullptr;
  std::uint8_t* prefix_ = nullptr;
  std::int32_t* half_widths_ = nullptr;
  std::int64_t* step_offsets_ = nullptr;
  std::int64_t score_bound_ = 0;
};

// Filling one contiguous row of the copy: 1 in `body` for each 255 of the
// `n` bytes at `in`, 0 for any other, and in `counts[0 .. n]` their exclusive
// counts modulo 256. One function per CPU path this CPU runs, SSE2 first;
// the copy uses the last.
struct RowFillPath {
  const char* name;
  void (*fill)(std::uint8_t* body, std::uint8_t* counts, const std::uint8_t* in, std::int64_t n);
};
std::span<const RowFillPath> runnable_row_fills();

}  // namespace ringspot
