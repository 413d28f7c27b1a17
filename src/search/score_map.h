// The score map: the weighted disk score (disk.h) of every candidate centre of
// a rectangle, written cell by cell, for callers that look at the whole
// landscape of scores instead of its best candidate alone.
#pragma once

#include <cstdint>
#include <span>

#include "search/image_view.h"

namespace ringspot {

// A row-major map: the cell of column i and row j is cells[j * cols + i].
// rows and cols are >= 0 and rows * cols cells exist.
struct ScoreMapCells {
  std::int64_t* cells = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

// The candidates' origin may lie anywhere within this of 0, in either
// coordinate: far enough past any image that every int64 sum stays exact.
inline constexpr std::int64_t SCORE_MAP_ORIGIN_LIMIT = std::int64_t{1} << 62;

// The map's cell (i, j) gets the exact score of the candidate (x0 + i, y0 + j)
// on `mask` at `radius`; pixels outside the mask count 0, so candidates far
// off it score 0. |x0|, |y0| <= SCORE_MAP_ORIGIN_LIMIT.
//
// The mask is copied (the rows and columns the candidates' disks reach, as
// per-column counts) before the first cell is written, so the cells may
// share memory with the mask. Scratch memory is the copy plus a few rows;
// no table is sized by the radius. Returns false, with the cells in an
// unspecified state, when that memory cannot be had. Runs on the calling
// thread alone; any number of threads may fill maps at once.
[[nodiscard]] bool fill_score_map(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                                  const ScoreMapCells& map);

// The same on one named path (cpu_paths.h), for the tests that hold every
// path to the same answer.
using ScoreMapFunction = bool (*)(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                                  const ScoreMapCells& map);
struct ScoreMapPath {
  const char* name;
  ScoreMapFunction fill;
};

// Every path compiled in that this CPU runs, narrowest first; fill_score_map
// uses the last.
std::span<const ScoreMapPath> runnable_score_map_paths();

}  // namespace ringspot
