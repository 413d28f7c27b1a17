// The grey-level centre of a spot: the centroid of what a circular aperture
// holds above a background plane, the aperture moved onto it until it moves
// less than a tolerance.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "search/background_plane.h"
#include "search/disk_moments.h"

namespace ringspot {

// The most moves a caller may ask for.
inline constexpr std::int64_t MOST_CENTRE_STEPS = 1000;

struct CentreRule {
  double radius = 0;       // finite; the aperture's
  double tolerance = 0;    // finite; a move shorter than this is the last
  std::int64_t steps = 0;  // 0 .. MOST_CENTRE_STEPS moves at most
};

// The last aperture's centroid and what it held.
struct GreyCentre {
  double cx = 0;
  double cy = 0;
  double total = 0;   // sum of the values above the plane
  double sum_xx = 0;  // sum of dx^2 over the aperture's pixels, unweighted
  double sum_yy = 0;
};

// From (cx, cy) = (x, y), with the moments of the aperture of `rule.radius`
// about (cx, cy) (measure_disk_moments, no inner bound) at the offset
// background.at(cx - x, cy - y), total = s0 and the plane's tilt taken out
// of the first moments (mx = sx - slope_x * sxx, my = sy - slope_y * syy):
// up to rule.steps times, the centre moves to (cx + mx / total, cy + my /
// total) and the moments are taken there, ending after the first move
// shorter than rule.tolerance (hypot of the move). The result is the last
// aperture's centroid (cx + mx / total, cy + my / total) with its total,
// sxx and syy. Every field is NaN when the total is <= 0 before a move or
// at the end, or when a move leaves the centre or the plane's level there
// not finite (a NaN total does, a NaN value being in the aperture); with no
// move asked for, a NaN total gives a NaN centre and total beside the
// aperture's sxx and syy. x, y and the plane are finite.
GreyCentre find_grey_centre(const SampleView& samples, double x, double y, const Plane& background,
                            const CentreRule& rule);

// What an aperture about (cx, cy) holds, its plane's tilt taken out.
struct TiltFreeMoments {
  double total, mx, my, sxx, syy;
};

// The iteration of find_grey_centre over any moments: `moments_at(cx, cy)`
// gives the aperture's about (cx, cy), and `offset_at(cx, cy)` the plane's
// level there (which must stay finite for an aperture to be taken).
template <class MomentsAt, class OffsetAt>
GreyCentre iterate_centre(double x, double y, const CentreRule& rule, const MomentsAt& moments_at,
                          const OffsetAt& offset_at) {
  constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
  constexpr GreyCentre NO_CENTRE{NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER};
  double cx = x, cy = y;
  TiltFreeMoments m = moments_at(cx, cy);
  for (std::int64_t step = 0; step < rule.steps; ++step) {
    if (m.total <= 0) return NO_CENTRE;
    const double nx = cx + m.mx / m.total, ny = cy + m.my / m.total;
    const double moved = std::hypot(nx - cx, ny - cy);
    cx = nx;
    cy = ny;
    // A NaN value in the aperture (a NaN total), or a centre thrown past the
    // largest double: no aperture can be taken there.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(offset_at(cx, cy))) return NO_CENTRE;
    m = moments_at(cx, cy);
    if (moved < rule.tolerance) break;
  }
  if (m.total <= 0) return NO_CENTRE;
  return {cx + m.mx / m.total, cy + m.my / m.total, m.total, m.sxx, m.syy};
}

}  // namespace ringspot
