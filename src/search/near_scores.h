// The scores of a few candidates around one, for a measurement that asks
// whether a winner's neighbours tie with it and which tie: read straight from
// the bits of the rows their disks reach, without the score map's copy of the
// mask.
#pragma once

#include <cstdint>

#include "search/image_view.h"
#include "search/score_map.h"

namespace ringspot {

// The maps and radii fill_near_scores takes: a row of the map's disks spans
// at most 64 columns, one 64-bit word of bits (cols + 2 radius <= 64), on at
// most NEAR_SCORES_MOST_ROWS rows of candidates, at a radius of at most 30.
inline constexpr std::int64_t NEAR_SCORES_WORD = 64;
inline constexpr std::int64_t NEAR_SCORES_MOST_ROWS = 64;
inline constexpr std::uint32_t NEAR_SCORES_MOST_RADIUS = 30;

// As fill_score_map (score_map.h), for such a map on a mask whose columns are
// adjacent bytes; false, with the cells untouched, for any other (or on a CPU
// without a bit-count instruction), for the caller to fill the map the general
// way. Needs no memory. Its work grows as the map's rows times its cells: for
// the few candidates around a winner, and the small plateaus of tied ones.
bool fill_near_scores(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                      const ScoreMapCells& map);

}  // namespace ringspot
