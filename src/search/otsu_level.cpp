// The histogram, its running sums, and the best split.

#include "search/otsu_level.h"

#include <array>
#include <cstdint>
#include <limits>

namespace ringspot {

// Bins the bytes by value, turns the counts into running weights and masses, and scores all 256
// splits from those sums without rereading the image. The best score is found first and the split
// holding it second, so that the tie rule can depend on the kind of spot.
double otsu_level_of_bytes(const ImageView& values, bool dark) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  const double none = dark ? -INF : INF;
  std::array<std::uint64_t, 256> counts{};
  for (std::uint64_t row = 0; row < values.rows; ++row) {
    const std::uint8_t* line = values.data + static_cast<std::int64_t>(row) * values.row_stride;
    if (values.col_stride == 1) {
      for (std::uint64_t col = 0; col < values.cols; ++col) ++counts[line[col]];
    } else {
      for (std::uint64_t col = 0; col < values.cols; ++col) {
        ++counts[line[static_cast<std::int64_t>(col) * values.col_stride]];
      }
    }
  }
  // Running sums in float64 as cumsum adds them, left to right.
  std::array<double, 256> weight_low{}, mass_low{};
  double weight = 0, mass = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    const auto count = static_cast<double>(counts[b]);
    weight += count;
    mass += count * static_cast<double>(b);
    weight_low[b] = weight;
    mass_low[b] = mass;
  }
  const double total = weight_low[255], total_mass = mass_low[255];
  constexpr double TINY = 1e-300;
  std::array<double, 256> between{};
  double best = -INF;
  for (std::size_t b = 0; b < 256; ++b) {
    const double low = weight_low[b], high = total - low;
    // Weights are whole numbers, so an empty class compares equal to 0 exactly. Its -1 ranks below
    // every real score, which is a product of non-negative factors.
    if (low == 0 || high == 0) {
      between[b] = -1.0;
    } else {
      const double mean_low = mass_low[b] / (low > TINY ? low : TINY);
      const double mean_high = (total_mass - mass_low[b]) / (high > TINY ? high : TINY);
      const double gap = mean_low - mean_high;
      between[b] = low * high * (gap * gap);
    }
    if (between[b] > best) best = between[b];
  }
  std::size_t split = 0;
  bool taken = false;
  for (std::size_t b = 0; b < 256; ++b) {
    // Empty bins repeat the sums before them, so ties are exact. Bytes 10, 10, 20 score 2 * 1 *
    // 10^2 = 200 at splits 10 to 19: bright stops at 10 and returns 11, dark runs on to 19 and
    // returns 19.
    if (between[b] != best) continue;
    if (!dark) {
      split = b;
      taken = true;
      break;
    }
    split = b;
    taken = true;
  }
  // A best of -1 means that no split had two occupied classes.
  if (!taken || between[split] < 0) return none;
  return dark ? static_cast<double>(split) : static_cast<double>(split + 1);
}

}  // namespace ringspot
