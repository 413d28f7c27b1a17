// The costs a search is planned by, and the plan.

#include "search/search_plan.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "runtime/scratch_memory.h"
#include "search/covering_disks.h"

namespace ringspot {
namespace {

// What the work costs, measured on the tile search (the AVX-512BW path, one
// thread, windows of 201 x 201 candidates at radii 0 to 300: 0.012-0.023 ns
// a candidate and disk row, and the runs' setup a share of it) and on the
// column cursor, and what a hand-off to the pool costs
// (parallel_for_overhead): a worker that is still looking joins within a few
// microseconds, so below a few hand-offs of work the calling thread searches
// alone, and a tile holds enough work to amortise the taking of it. Many
// tiles per thread let the threads that run fast (a busy machine slows some)
// take the tiles of those that do not.
// The fill's cost is PLAN_COSTS' (search_plan.h), which says why it is not
// the fill's own.
constexpr double MASK_NANOSECONDS_PER_CANDIDATE_ROW = PLAN_COSTS.search_per_candidate_row;
constexpr double MASK_NANOSECONDS_PER_CANDIDATE = PLAN_COSTS.search_per_candidate;
constexpr double FILL_NANOSECONDS_PER_BYTE = PLAN_COSTS.fill_per_byte;
constexpr double CURSOR_NANOSECONDS_PER_CANDIDATE_ROW = 1.5;
constexpr double INLINE_BELOW_NANOSECONDS = 15'000;
// A tile takes at most about this long, also on one thread, so that the
// calling thread, which asks between its tiles whether to stop, asks often
// enough; at this size the runs a tile restarts cost nothing measurable.
constexpr double LONGEST_TILE_NANOSECONDS = 20'000'000;
constexpr double TILE_NANOSECONDS = 3'000;
constexpr std::uint64_t TILES_PER_THREAD = 4;
// Work below this per thread leaves threads idle more than it helps them:
// each joining thread costs a hand-off (a worker that is still looking takes
// its first task 1-4 us after the caller starts, measured with 14 of them).
constexpr double THREAD_NANOSECONDS = 3'000;
// Threads that search one shared copy read what other cores filled, and
// each waits for the fill before its first tile: more work a thread pays
// (beside busy neighbours, 8 threads on 26 us of work ran 1.7x slower than
// one; on a quiet machine 2 threads ran 1.6x slower than one).
constexpr double SHARED_THREAD_NANOSECONDS = 15'000;
// The fill streams rows with no margin to share: one band a thread, and
// less work a thread pays.
constexpr double FILL_THREAD_NANOSECONDS = 6'000;
// A tile copies its own region when that copy costs at most OWN_COPY_SHARE
// of the tile's search, and when each thread's share of the tiles' searches
// and copies is at most OWN_COPIES_GAIN of what the calling thread alone
// spends on one copy and the whole search. Summed on one thread against one
// copy and search of the whole, the tiles of a 201 x 201 window came to 1.93x
// at radius 40 and 1.88x at radius 20 (on two threads no faster than one),
// and to 1.20x for many disks of radius 4 (1.64x faster on two).
constexpr double OWN_COPY_SHARE = 2.0;
constexpr double OWN_COPIES_GAIN = 0.8;
// Two threads on one shared copy: the second reads what the first filled
// from that core's cache (on a quiet machine two threads on one copy ran 1.6x
// slower than one, see SHARED_THREAD_NANOSECONDS). Below this much work, a
// guess well past the works where that was seen, the calling thread searches
// alone.
constexpr double SHARED_PAIR_NANOSECONDS = 200'000;
// Windows with fewer candidates than this are scored one by one even when
// their disks hold the whole image: the copy is as fast there.
constexpr double CLASS_SCORING_FROM_CANDIDATES = double(1 << 20);

std::uint64_t span(std::uint32_t lo, std::uint32_t hi) { return static_cast<std::uint64_t>(hi) - lo + 1; }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

TilePlan plan_tiles_per_thread(std::uint64_t width, std::uint64_t height, double work, std::uint64_t strip_multiple,
                               std::size_t thread_count, std::uint64_t tiles_per_thread,
                               double thread_nanoseconds = THREAD_NANOSECONDS) {
  TilePlan plan;
  plan.strip_width = width;
  plan.band_height = height;
  if (work < INLINE_BELOW_NANOSECONDS) return plan;

  const std::uint64_t most_threads = std::max<std::size_t>(thread_count, 1);
  const auto threads =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(work / thread_nanoseconds), 1, most_threads);
  const auto longest = static_cast<std::uint64_t>(std::min(work / LONGEST_TILE_NANOSECONDS, 1e18));
  // One thread searches the window as one tile (more would only restart
  // runs), unless that tile would be too long to stop between tiles.
  if (threads <= 1 && longest == 0) return plan;
  const auto by_work = static_cast<std::uint64_t>(work / TILE_NANOSECONDS);
  const std::uint64_t wanted = std::max(std::clamp<std::uint64_t>(by_work, 1, tiles_per_thread * threads), longest + 1);
  // Whole strips first, each a multiple of the scan width; bands across them
  // only when there are too few strips.
  const std::uint64_t units = ceil_div(width, strip_multiple);
  plan.strips = std::min(wanted, units);
  plan.strip_width = ceil_div(units, plan.strips) * strip_multiple;
  plan.strips = ceil_div(width, plan.strip_width);
  if (plan.strips < wanted) {
    // Of the band counts about wanted / strips, the one whose tiles fill
    // their last round of `threads` best (the more tiles when both do): 7
    // strips wanting 17 tiles on 15 threads take 14 tiles in one round, not
    // 21 in two.
    const auto cut = [&](std::uint64_t bands) {
      const std::uint64_t band_height = ceil_div(height, std::clamp<std::uint64_t>(bands, 1, height));
      return std::pair{band_height, ceil_div(height, band_height)};
    };
    const auto filled = [&](std::uint64_t bands) {
      const std::uint64_t tiles = plan.strips * bands;
      return static_cast<double>(tiles) / static_cast<double>(ceil_div(tiles, threads) * threads);
    };
    const auto fewer = cut(wanted / plan.strips);
    const auto more = cut(ceil_div(wanted, plan.strips));
    const bool take_fewer = filled(fewer.second) > filled(more.second);
    std::tie(plan.band_height, plan.bands) = take_fewer ? fewer : more;
  }
  // Fewer tiles than two a thread: one thread each where the pool has them,
  // so that no thread takes a second tile while others wait.
  const std::uint64_t seats = plan.tiles() < 2 * threads ? most_threads : threads;
  plan.threads = static_cast<std::size_t>(std::min<std::uint64_t>(seats, plan.tiles()));
  return plan;
}

// The cols and rows a copy of the region of one tile of `plan` holds: the
// tile's and the 2r of margin its disks reach, cut to the whole region's.
struct TileExtent {
  std::int64_t cols, rows;
};
TileExtent tile_extent(const RegionLayout& layout, const TilePlan& plan) {
  const auto margin = 2 * static_cast<std::int64_t>(layout.radius);
  return {std::min(static_cast<std::int64_t>(plan.strip_width) + margin, layout.last_col - layout.first_col + 1),
          std::min(static_cast<std::int64_t>(plan.band_height) + margin, layout.stored_rows)};
}

// The bytes a copy of the region of one tile takes, per stored row and col.
double tile_copy_bytes(const RegionLayout& layout, const TilePlan& plan) {
  const TileExtent tile = tile_extent(layout, plan);
  return static_cast<double>(tile.cols + 2 * RegionLayout::PAD) * static_cast<double>(tile.rows) *
         (layout.has_prefix ? 2.0 : 1.0);
}

// A tile's own copy past about a core's L2 is cut again, the same count of
// tiles nearer squares, when that brings it within: strips of a whole
// window's height copy 2r rows of margin for every band they could have
// been, and their scan fetches the copy's rows from further out. Of the ways
// to cut the count into strips and bands (strips a multiple of the scan
// width) that give exactly that count, the one whose largest tile copies
// least. A long search on 8 threads (4000 x 4000, r 60, s 1000): 32 strips of
// 64 columns, 1.05 MB copies, 841 us; 4 x 8 tiles, 0.55 MB, 737 us. Copies
// within the budget keep their strips: the same cut for a disk of radius 400
// in a window of 121 x 121 (1.6 MB copies either way) and for copies that
// fit already ran up to 1.3x slower, the scan's runs of 32 and 64 lanes
// fitting the strips' widths less well.
constexpr double OWN_COPY_CACHE_BYTES = 1 << 20;

TilePlan cached_tiles(const RegionLayout& layout, const TilePlan& tiles, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t count = tiles.tiles();
  TilePlan best = tiles;
  double least = tile_copy_bytes(layout, tiles);
  if (least <= OWN_COPY_CACHE_BYTES) return tiles;
  for (std::uint64_t strips = 1; strips <= count; ++strips) {
    if (count % strips != 0) continue;
    TilePlan cut = tiles;
    cut.strip_width = ceil_div(ceil_div(width, strips), RegionLayout::LANES) * RegionLayout::LANES;
    cut.strips = ceil_div(width, cut.strip_width);
    cut.band_height = ceil_div(height, std::min(count / strips, height));
    cut.bands = ceil_div(height, cut.band_height);
    if (cut.tiles() != count) continue;
    const double bytes = tile_copy_bytes(layout, cut);
    if (bytes < least) {
      least = bytes;
      best = cut;
    }
  }
  return least <= OWN_COPY_CACHE_BYTES ? best : tiles;
}

// The bytes a tile's own copy stores: its rows at their pitch, with the
// padding on both sides and the rounding to an odd count of cache lines.
double own_copy_bytes(const RegionLayout& layout, const TilePlan& plan) {
  const TileExtent tile = tile_extent(layout, plan);
  const std::int64_t row_bytes =
      RegionLayout::mask_pitch(tile.cols) + (layout.has_prefix ? RegionLayout::prefix_row_pitch(tile.cols) : 0);
  return static_cast<double>(row_bytes) * static_cast<double>(tile.rows);
}

// Own copies of narrow strips store each row's padding and pitch for few
// copied cols: at radius 4 a strip of 32 candidates stores 192 bytes a row
// for its 40. Bands of the whole width store them once a band and copy 2r
// rows of margin instead. The tiles go in bands when their copies store at
// most this share of the strips' in all, and none past a core's L2 where the
// strips' are within. Many disks of radius 4 in a window of 1025 x 1025 on 15
// threads: 6.6 MB in 66 strips' copies, 1.6 MB in 30 bands', the threads'
// copies at once 1.5 -> 0.8 MB. Where the bands save less (a radius of 40 or
// 60 copies its margins either way) the strips stay: their runs were
// measured there, the bands' not.
constexpr double BANDS_FROM_SHARE = 0.75;
// Bands a thread takes: each copies its 2r rows of margin, so fewer than the
// strips' tiles; two let a fast thread take a slow one's second. The many
// small disks on 8 and 15 threads: 45-52 us in 3 bands a thread, 44-45 and
// 38-39 in 2, 37-46 and 39-40 in 1, against 47-49 and 43-46 in strips.
constexpr std::uint64_t BANDS_PER_THREAD = 2;

TilePlan bands_where_they_store_less(const RegionLayout& layout, const TilePlan& strips, std::uint64_t width,
                                     std::uint64_t height) {
  if (strips.strips <= 1) return strips;
  TilePlan bands = strips;
  bands.strips = 1;
  bands.strip_width = width;
  const std::uint64_t wanted = std::min<std::uint64_t>(strips.tiles(), BANDS_PER_THREAD * strips.threads);
  bands.band_height = ceil_div(height, std::min(wanted, height));
  bands.bands = ceil_div(height, bands.band_height);
  bands.threads = static_cast<std::size_t>(std::min<std::uint64_t>(strips.threads, bands.tiles()));
  const double strip_copy = own_copy_bytes(layout, strips), band_copy = own_copy_bytes(layout, bands);
  const bool stores_less = band_copy * static_cast<double>(bands.tiles()) <=
                           BANDS_FROM_SHARE * strip_copy * static_cast<double>(strips.tiles());
  // Nor past a core's L2 where the strips are not.
  return stores_less && band_copy <= std::max(OWN_COPY_CACHE_BYTES, strip_copy) ? bands : strips;
}

// The copy strategies for a region that fits: a tile's own copy where its
// margins cost little beside its search, else one shared copy.
void plan_copy(SearchPlan& plan, std::size_t threads) {
  const RegionLayout& layout = plan.layout;
  const auto width = static_cast<std::uint64_t>(layout.cand_col_hi - layout.cand_col_lo + 1);
  const auto height = static_cast<std::uint64_t>(layout.cand_row_hi - layout.cand_row_lo + 1);
  const std::uint64_t disk_rows = std::min<std::uint64_t>(2 * std::uint64_t{layout.radius} + 1, layout.view.rows);
  const double work =
      static_cast<double>(width) * static_cast<double>(height) *
      (static_cast<double>(disk_rows) * MASK_NANOSECONDS_PER_CANDIDATE_ROW + MASK_NANOSECONDS_PER_CANDIDATE);
  // The margins every tile copies are work the calling thread alone does
  // not do: the threads must more than make up for them.
  const double alone = work + static_cast<double>(layout.bytes()) * FILL_NANOSECONDS_PER_BYTE;
  // Whether the threads of `tiles` more than make up for a copy of its tile's
  // region that each tile reads (its own, or its part of a shared one).
  const auto threads_pay = [&](const TilePlan& tiles) {
    const double tile_reads = tile_copy_bytes(layout, tiles) * FILL_NANOSECONDS_PER_BYTE;
    const double each = (work + tile_reads * static_cast<double>(tiles.tiles())) / static_cast<double>(tiles.threads);
    return each <= OWN_COPIES_GAIN * alone;
  };
  const auto one_thread = [&] {
    return plan_tiles_per_thread(width, height, work, RegionLayout::LANES, 1, TILES_PER_THREAD);
  };
  // On the pool's threads, or on fewer where more would cut tiles whose
  // margins cost more than the threads save (halving the seats until the
  // tiles pay, as the tiles per thread halve for each), two the last: from
  // 3 or 15 threads, halving alone would never try the pair that pays where
  // a tile's disks reach most of the region.
  const auto fewer_seats = [](std::size_t seats) { return seats > 2 ? std::max<std::size_t>(seats / 2, 2) : 1; };
  for (std::size_t seats = threads; seats >= 2; seats = fewer_seats(seats)) {
    for (std::uint64_t per_thread = TILES_PER_THREAD; per_thread >= 1; per_thread /= 2) {
      const TilePlan tiles = plan_tiles_per_thread(width, height, work, RegionLayout::LANES, seats, per_thread);
      if (tiles.threads <= 1) break;
      const double tile_work = work / static_cast<double>(tiles.tiles());
      const double tile_copy = tile_copy_bytes(layout, tiles) * FILL_NANOSECONDS_PER_BYTE;
      if (tile_copy > OWN_COPY_SHARE * tile_work || !threads_pay(tiles)) continue;
      plan.strategy = SearchStrategy::own_copies;
      plan.tiles = bands_where_they_store_less(layout, cached_tiles(layout, tiles, width, height), width, height);
      return;
    }
  }
  // A search on the calling thread alone reads what it filled itself: a fill
  // in parallel bands would leave most of the copy in other cores' caches.
  plan.tiles = plan_tiles_per_thread(width, height, work, RegionLayout::LANES, threads, TILES_PER_THREAD,
                                     SHARED_THREAD_NANOSECONDS);
  if (plan.tiles.threads == 2 && work < SHARED_PAIR_NANOSECONDS) plan.tiles = one_thread();
  // A tile of one shared copy reads its region from the caches of the cores
  // that filled it, which costs about what its own copy would: where the
  // disks reach far past the tiles, those reads come to more than the threads
  // save (disks of radius 300 in a window of 81 x 81, 12 tiles on 3 threads:
  // 2.0x slower than one thread).
  if (plan.tiles.threads > 1 && !threads_pay(plan.tiles)) plan.tiles = one_thread();
  if (plan.tiles.threads <= 1) {
    plan.strategy = SearchStrategy::calling_thread;
    return;
  }
  plan.strategy = SearchStrategy::shared_copy;
  const double fill_work = static_cast<double>(layout.bytes()) * FILL_NANOSECONDS_PER_BYTE;
  plan.fill = plan_tiles_per_thread(1, static_cast<std::uint64_t>(layout.stored_rows), fill_work, 1, threads, 1,
                                    FILL_THREAD_NANOSECONDS);
}

// Blocks of candidates whose copies fit `budget` bytes each: bands along the
// copy's rows, strips across them when one row of candidates would not fit
// at the full width. False when not even 32 candidates of one row fit.
bool cut_blocks(const RegionLayout& whole, double budget, TilePlan& blocks) {
  const auto width = static_cast<std::uint64_t>(whole.cand_col_hi - whole.cand_col_lo + 1);
  const auto height = static_cast<std::uint64_t>(whole.cand_row_hi - whole.cand_row_lo + 1);
  const auto margin = 2 * static_cast<std::uint64_t>(whole.radius);
  const double per_row_and_col = whole.has_prefix ? 2.0 : 1.0;
  const auto copied_width = static_cast<std::uint64_t>(whole.last_col - whole.first_col + 1);
  blocks = TilePlan{};
  blocks.strip_width = width;
  while (true) {
    // Bytes of one stored row at this strip width, padding and alignment included.
    const double copied_cols = static_cast<double>(std::min<std::uint64_t>(blocks.strip_width + margin, copied_width));
    const double row_bytes = (copied_cols + 2.0 * RegionLayout::PAD + 2.0 * 64) * per_row_and_col;
    const double rows = budget / row_bytes - static_cast<double>(margin) - 1.0;
    if (rows >= 1.0) {
      blocks.band_height = std::min<std::uint64_t>(height, static_cast<std::uint64_t>(rows));
      break;
    }
    if (blocks.strip_width <= static_cast<std::uint64_t>(RegionLayout::LANES)) return false;
    blocks.strip_width = ceil_div(ceil_div(blocks.strip_width, 2), RegionLayout::LANES) * RegionLayout::LANES;
  }
  blocks.strips = ceil_div(width, blocks.strip_width);
  blocks.bands = ceil_div(height, blocks.band_height);
  return true;
}

// The blocks of a region past the cap. The cap is shared by the threads
// that copy at once; a worker's share is at most what a thread keeps between
// calls, so no worker holds more after the call (the caller gives back its
// own). Fewer threads, with larger blocks, where a share would give bands
// shorter than their margins: the copy would then cost more than the
// threads save. False when nothing fits.
bool plan_bands(SearchPlan& plan, std::size_t threads) {
  const RegionLayout& whole = plan.layout;
  const auto height = static_cast<std::uint64_t>(whole.cand_row_hi - whole.cand_row_lo + 1);
  const auto margin = 2 * static_cast<std::uint64_t>(whole.radius);
  for (std::size_t sharing = std::max<std::size_t>(threads, 1); sharing >= 1; sharing /= 2) {
    const double cap = static_cast<double>(plan.max_region_bytes);
    const double share =
        sharing == 1 ? cap : std::min(cap / static_cast<double>(sharing), static_cast<double>(KEPT_SCRATCH_BYTES));
    TilePlan blocks;
    if (!cut_blocks(whole, share, blocks)) continue;
    if (sharing > 1 && blocks.band_height < std::min<std::uint64_t>(margin, height) && blocks.bands > 1) continue;
    blocks.threads = static_cast<std::size_t>(std::min<std::uint64_t>(sharing, blocks.tiles()));
    plan.strategy = SearchStrategy::bands;
    plan.tiles = blocks;
    return true;
  }
  return false;
}

// A copy searched by the calling thread alone that outgrows the cache budget
// goes in bands of it, one after another in the thread's one scratch: each
// is filled and then scanned while it is still cached, where a run down the
// whole copy fetches its rows, a page apart, from the shared cache or from
// memory. Measured (search_scaling, one thread): 1.02x-1.04x for a copy of
// 9 MiB, which the shared cache holds (1.10x beside busy neighbours); 2.3x
// for one of 72 MiB, past it. The scan itself works from the disk's rows in
// L1, so bands cut to L2 (1 MiB a core) gain nothing more and pay for their
// margins: the best budget lay between 3 and 8 MiB. Only blocks at least as
// tall and as wide as their margins: thinner ones copy the margins more often
// than the cache saves.
void plan_cache_bands(SearchPlan& plan) {
  const RegionLayout& whole = plan.layout;
  if (whole.bytes() <= plan.cache_region_bytes) return;
  TilePlan blocks;
  if (!cut_blocks(whole, static_cast<double>(plan.cache_region_bytes), blocks) || blocks.tiles() < 2) return;
  const auto width = static_cast<std::uint64_t>(whole.cand_col_hi - whole.cand_col_lo + 1);
  const auto height = static_cast<std::uint64_t>(whole.cand_row_hi - whole.cand_row_lo + 1);
  const auto margin = 2 * static_cast<std::uint64_t>(whole.radius);
  if (blocks.band_height < std::min(margin, height) || blocks.strip_width < std::min(margin, width)) return;
  blocks.threads = 1;
  plan.strategy = SearchStrategy::bands;
  plan.tiles = blocks;
}

}  // namespace

ReachableWindow reachable_part(const ImageView& view, const SearchWindow& window, std::uint32_t radius) {
  if (view.rows == 0 || view.cols == 0) return {};
  // Disks reach columns x - r .. x + r: the image's columns 0 .. cols - 1 are
  // reachable from x <= cols - 1 + r (every x >= 0 reaches back far enough).
  const std::uint64_t x_last = std::min<std::uint64_t>(window.x_hi, view.cols - 1 + radius);
  const std::uint64_t y_last = std::min<std::uint64_t>(window.y_hi, view.rows - 1 + radius);
  if (window.x_lo > x_last || window.y_lo > y_last) return {};
  return ReachableWindow{false, SearchWindow{window.x_lo, static_cast<std::uint32_t>(x_last), window.y_lo,
                                             static_cast<std::uint32_t>(y_last)}};
}

TilePlan plan_tiles(std::uint64_t width, std::uint64_t height, double work, std::uint64_t strip_multiple,
                    std::size_t thread_count) {
  return plan_tiles_per_thread(width, height, work, strip_multiple, thread_count, TILES_PER_THREAD);
}

SearchPlan plan_search(const ImageView& view, const SearchWindow& window, std::uint32_t radius, std::size_t threads,
                       SearchMethod method, std::size_t max_region_bytes, std::size_t cache_region_bytes) {
  SearchPlan plan;
  plan.max_region_bytes = max_region_bytes;
  plan.cache_region_bytes = cache_region_bytes;
  plan.reachable = reachable_part(view, window, radius);
  if (plan.reachable.empty) return plan;
  plan.layout = RegionLayout(view, window, radius);

  const SearchWindow& reachable = plan.reachable.window;
  const double candidates = static_cast<double>(span(reachable.x_lo, reachable.x_hi)) *
                            static_cast<double>(span(reachable.y_lo, reachable.y_hi));
  if (method == SearchMethod::automatic && candidates >= CLASS_SCORING_FROM_CANDIDATES &&
      window_has_covering_disks(view, reachable, radius)) {
    plan.strategy = SearchStrategy::by_class;
    return plan;
  }
  if (method != SearchMethod::in_place && !plan.layout.empty) {
    if (plan.layout.bytes() <= max_region_bytes) {
      plan_copy(plan, threads);
      if (plan.strategy == SearchStrategy::calling_thread) plan_cache_bands(plan);
      return plan;
    }
    if (plan_bands(plan, threads)) return plan;
  }
  plan.strategy = SearchStrategy::in_place;
  const std::uint64_t width = span(reachable.x_lo, reachable.x_hi);
  const std::uint64_t height = span(reachable.y_lo, reachable.y_hi);
  const std::uint64_t disk_rows = std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(radius) + 1, view.rows);
  const double work = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(disk_rows) *
                      CURSOR_NANOSECONDS_PER_CANDIDATE_ROW;
  plan.tiles = plan_tiles(width, height, work, 1, threads);
  return plan;
}

}  // namespace ringspot
