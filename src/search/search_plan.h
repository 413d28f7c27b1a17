// What a search will do, decided before any memory is touched: a pure
// function of the image's shape and strides, the window, the radius, the
// thread count, the memory cap and the cache budget, returning a plain plan
// that the runners in parallel_search.cpp carry out. The measured costs
// behind the choices live beside it, in search_plan.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/image_view.h"
#include "search/mask_region.h"
#include "search/search_window.h"

namespace ringspot {

// The candidates of `window` whose disk can reach the image: at most r beyond
// its last row or column. Empty for an empty image or a window wholly outside.
struct ReachableWindow {
  bool empty = true;
  SearchWindow window;
};
ReachableWindow reachable_part(const ImageView& view, const SearchWindow& window, std::uint32_t radius);

// How a window is split: strips along the scan's columns (each a multiple
// of the scan width), then bands along its rows, and how many threads take
// them. One tile, on one thread, when the work is too small to pay for a
// hand-off to the pool.
struct TilePlan {
  std::uint64_t strip_width = 1;
  std::uint64_t band_height = 1;
  std::uint64_t strips = 1;
  std::uint64_t bands = 1;
  std::size_t threads = 1;
  std::uint64_t tiles() const { return strips * bands; }
};
TilePlan plan_tiles(std::uint64_t width, std::uint64_t height, double work_nanoseconds, std::uint64_t strip_multiple,
                    std::size_t thread_count);

// The copy is the fast way; reading the image in place is kept for when no
// scratch at all can be had, and for the tests that compare the two.
// Automatic also scores by class the candidates whose disk holds the whole
// image, when a window holds many of them; `copy` scores every candidate on
// the copy (or in bands of it).
enum class SearchMethod { automatic, copy, in_place };

// The most scratch one copy of a region takes; a larger region is searched
// in bands that each fit. Tests and benchmarks lower it to reach the bands
// on small images.
inline constexpr std::size_t MAX_REGION_BYTES = std::size_t{1} << 29;

// The most scratch one copy searched by the calling thread alone takes
// before the search goes in bands of it, each filled and then searched while
// it is still in cache: a few times the L2 of a core, a small share of the
// shared cache (see search_plan.cpp). Tests lower it as they do the cap.
inline constexpr std::size_t CACHE_REGION_BYTES = std::size_t{4} << 20;

// What the plan takes a copy's search and fill to cost, in nanoseconds
// (bench/plan_costs measures them on the machine at hand). The search's are
// its own, measured on one thread: within 0.7x-1.3x of what it takes. The
// fill's is three to four times what a thread pays for a copy (0.02-0.03 ns
// a byte, also with two threads filling copies at once): it also stands for
// what a plan of more tiles costs beyond their fills, which the plan does not
// count otherwise. With the fill's own cost the plan cut more tiles, which
// ran slower on 2 threads (a disk of radius 90 in a window of 121 x 121:
// 29 -> 39 us, of radius 400: 106 -> 178 us).
struct PlanCosts {
  double search_per_candidate_row;  // a candidate and one row of its disk
  double search_per_candidate;      // a candidate, whatever its disk
  double fill_per_byte;             // a byte of the copy, counts included
};
inline constexpr PlanCosts PLAN_COSTS{0.013, 0.08, 0.08};

enum class SearchStrategy {
  outside,         // no candidate's disk reaches the image: the window's corner
  by_class,        // covering disks by class, the rest in boxes (each planned again)
  calling_thread,  // one copy, filled and searched by the calling thread alone
  shared_copy,     // one copy, filled in parallel bands, searched in parallel tiles
  own_copies,      // each tile copies what its own disks reach, on its thread
  bands,           // past the cap or, on one thread, the cache budget: blocks that each fit
  in_place,        // the image read in place by column cursors
};

struct SearchPlan {
  SearchStrategy strategy = SearchStrategy::outside;
  ReachableWindow reachable;
  RegionLayout layout;  // of the whole reachable part
  // The candidates' tiles (oriented as the layout), or for bands the blocks.
  TilePlan tiles;
  // The fill of a shared copy in bands of stored rows.
  TilePlan fill;
  std::size_t max_region_bytes = MAX_REGION_BYTES;
  std::size_t cache_region_bytes = CACHE_REGION_BYTES;
};

SearchPlan plan_search(const ImageView& view, const SearchWindow& window, std::uint32_t radius, std::size_t threads,
                       SearchMethod method = SearchMethod::automatic, std::size_t max_region_bytes = MAX_REGION_BYTES,
                       std::size_t cache_region_bytes = CACHE_REGION_BYTES);

}  // namespace ringspot
