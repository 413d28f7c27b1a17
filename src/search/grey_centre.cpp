// The iteration of the grey-level centre over disk moments.

#include "search/grey_centre.h"

#include <cmath>
#include <limits>

namespace ringspot {

GreyCentre find_grey_centre(const SampleView& samples, double x, double y, const Plane& background,
                            const CentreRule& rule) {
  const auto offset_at = [&](double cx, double cy) { return background.at(cx - x, cy - y); };
  // The aperture is symmetric about its centre, so a tilt adds slope * sum
  // dx^2 to sum v dx and nothing else: taken out again here. The offset is
  // finite (the iteration checks), as measure_disk_moments needs.
  const auto moments_at = [&](double cx, double cy) {
    const DiskMoments m = measure_disk_moments(samples, {cx, cy, rule.radius, -1.0, offset_at(cx, cy)});
    return TiltFreeMoments{m.s0, m.sx - background.slope_x * m.sxx, m.sy - background.slope_y * m.syy, m.sxx, m.syy};
  };
  return iterate_centre(x, y, rule, moments_at, offset_at);
}

}  // namespace ringspot
