// The background around a spot: a plane fitted to the pixels of a ring about
// it, robust to what else the ring holds (a neighbour spot, a speck, the
// spot's own skirt), so that a tilted background does not pull the centre.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "search/disk_moments.h"

namespace ringspot {

// level + slope_x * dx + slope_y * dy at the offset (dx, dy) from the point
// the plane is about, added left to right.
struct Plane {
  double level = 0;
  double slope_x = 0;
  double slope_y = 0;

  double at(double dx, double dy) const { return level + slope_x * dx + slope_y * dy; }
};

// The pixels (c, r) of the image with inner^2 < (c - x)^2 + (r - y)^2 <=
// outer^2, squares and sum in float64 as written: disk_moments' aperture
// test, so a negative outer bound holds nothing and a negative inner bound
// excludes nothing. Every field is finite.
struct BackgroundRing {
  double x = 0;
  double y = 0;
  double inner = 0;
  double outer = 0;
};

struct PlaneRule {
  double clip = 3;             // finite; pixels further than clip * noise from the median are left out
  std::uint64_t sample = 512;  // >= 1; about this many pixels give the median and the noise
  double min_spread = 0;       // finite; the noise is at least this
  bool plane = true;           // false: the noise alone, the plane the median with no slope
};

// A plane needs this many pixels; with fewer its level is the median alone.
inline constexpr std::int64_t PLANE_PIXELS = 12;

struct BackgroundPlane {
  std::int64_t count = 0;  // the ring's pixels
  Plane plane;             // about (x, y)
  double noise = std::numeric_limits<double>::quiet_NaN();
};

// The ring's pixels in row-major order (row by row, left to right); the
// sample is every k-th of them, the 0th first, k = max(1, count / sample).
// The median is the sample's (the mean of the two middle values for an even
// number of them), the noise max(1.4826 * the median of |v - median| over the
// sample, min_spread), where a NaN among the values whose median is taken
// makes that median NaN, and a NaN noise stays NaN. The kept pixels are the
// ring's with |v - median| <= clip * noise. The plane is the least-squares
// fit of v ~ level + slope_x (c - x) + slope_y (r - y) over them, from its
// 3x3 normal equations in float64; with fewer than PLANE_PIXELS kept, or
// equations whose determinant is 0 or not finite, it is the median with no
// slope. An empty ring gives count 0, the plane 0 and a NaN noise.
//
// Visits only the ring's bounding box cut to the image. Scratch memory (the
// sample and the ring's row spans) comes from the calling thread's; empty
// when that cannot be had.
std::optional<BackgroundPlane> fit_background_plane(const SampleView& samples, const BackgroundRing& ring,
                                                    const PlaneRule& rule);

}  // namespace ringspot
