// The iteration of the grey-level centre over disk moments.

#include "search/grey_centre.h"

#include <cmath>
#include <limits>

namespace ringspot {
namespace {

struct TiltFreeMoments {
  double total, mx, my, sxx, syy;
};

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr GreyCentre NO_CENTRE{NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER};

// The aperture is symmetric about its centre, so a tilt adds slope * sum dx^2
// to sum v dx and nothing else: taken out again here. The offset is finite
// (the caller checks), as measure_disk_moments needs.
TiltFreeMoments moments_about(const SampleView& samples, double cx, double cy, double offset, const Plane& background,
                              double radius) {
  const DiskMoments m = measure_disk_moments(samples, {cx, cy, radius, -1.0, offset});
  return {m.s0, m.sx - background.slope_x * m.sxx, m.sy - background.slope_y * m.syy, m.sxx, m.syy};
}

}  // namespace

GreyCentre find_grey_centre(const SampleView& samples, double x, double y, const Plane& background,
                            const CentreRule& rule) {
  double cx = x, cy = y;
  TiltFreeMoments m = moments_about(samples, cx, cy, background.at(cx - x, cy - y), background, rule.radius);
  for (std::int64_t step = 0; step < rule.steps; ++step) {
    if (m.total <= 0) return NO_CENTRE;
    const double nx = cx + m.mx / m.total, ny = cy + m.my / m.total;
    const double moved = std::hypot(nx - cx, ny - cy);
    cx = nx;
    cy = ny;
    const double offset = background.at(cx - x, cy - y);
    // A NaN value in the aperture (a NaN total), or a centre thrown past the
    // largest double: no aperture can be taken there.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(offset)) return NO_CENTRE;
    m = moments_about(samples, cx, cy, offset, background, rule.radius);
    if (moved < rule.tolerance) break;
  }
  if (m.total <= 0) return NO_CENTRE;
  return {cx + m.mx / m.total, cy + m.my / m.total, m.total, m.sxx, m.syy};
}

}  // namespace ringspot
