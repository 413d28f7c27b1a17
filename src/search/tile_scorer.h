// The exact best candidate of a rectangular tile of a window, scored on a
// filled MaskRegion many candidates at a time. One dispatch point picks the
// widest path this CPU runs; every runnable path is listed for the tests.
#pragma once

#include <cstdint>
#include <span>

#include "search/mask_region.h"
#include "search/scored_center.h"
#include "search/search_window.h"

namespace ringspot {

using TileSearchFunction = ScoredCenter (*)(const MaskRegion& region, const SearchWindow& tile);

struct TileSearchPath {
  const char* name;
  TileSearchFunction search;
};

// search_tile(region, tile): the maximum by (score, x, y) over every candidate
// of `tile`, at the region's radius, on the selected path.
//
// The caller guarantees: `tile` lies inside the window the region's layout
// was made for, and every row of the region is filled (see MaskRegion). The
// tile may reach past the image or past the candidates whose disks can touch
// it; those score 0 and are not visited, yet still take part in the order
// (so a tile of only such candidates returns its corner (x_hi, y_hi) with
// score 0). Any tile shape works; the work goes in runs of consecutive
// oriented cols (x, or y when layout().transposed), so tiles long along
// oriented rows and a multiple of 32 wide along oriented cols waste least.
// Read-only on the region: any number of threads may search one region.
ScoredCenter search_tile(const MaskRegion& region, const SearchWindow& tile);

// The path search_tile uses, chosen once per process: the widest the CPU
// runs (AVX-512BW, AVX2, SSE2 on x86-64), else the scalar path.
const TileSearchPath& selected_tile_path();

// Every path compiled in that this CPU can run, the scalar one first.
std::span<const TileSearchPath> runnable_tile_paths();

}  // namespace ringspot
