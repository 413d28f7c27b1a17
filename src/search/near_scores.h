// The scores of the few candidates around one, for a measurement that asks
// whether a winner's neighbours tie with it: read straight from the bits of
// the rows their disks reach, without the score map's copy of the mask.
#pragma once

#include <cstdint>

#include "search/image_view.h"
#include "search/score_map.h"

namespace ringspot {

// The largest map and radius fill_near_scores takes: the disks of a row of
// three candidates then span at most 63 columns, one 64-bit word of bits.
inline constexpr std::int64_t NEAR_SCORES_SIDE = 3;
inline constexpr std::uint32_t NEAR_SCORES_MOST_RADIUS = 30;

// As fill_score_map (score_map.h), for a map of at most 3 x 3 candidates at
// a radius of at most 30 on a mask whose columns are adjacent bytes; false,
// with the cells untouched, for any other (or on a CPU without a bit-count
// instruction), for the caller to fill the map the general way. Needs no
// memory.
bool fill_near_scores(const ImageView& mask, std::uint32_t radius, std::int64_t x0, std::int64_t y0,
                      const ScoreMapCells& map);

}  // namespace ringspot
