// What the winning disk of a search holds, measured on one crop in one call:
// its score and fill, the share of the ring just outside it that counts, the
// background beyond that ring, and the sub-pixel centre with its
// uncertainty; for a winner tied with its neighbours, over the union of the
// disks of the whole tied plateau.
//
// Every rule's number comes from the caller (the companion's constants live
// once, in Python); this file only carries them out.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "search/disk_moments.h"
#include "search/image_view.h"

namespace ringspot {

enum class CentreKind : std::int64_t {
  binary = 0,    // the counted pixels under the winning disk
  iterated = 1,  // the counted pixels within `aperture`, moved onto them
  weighted = 2,  // the grey levels above the background plane within `aperture`, moved onto them
};

struct SpotRule {
  double full_score = 1;  // the score of the disk with every pixel counted
  double min_fill = 0;
  double max_ring = std::numeric_limits<double>::quiet_NaN();  // NaN: no ring check
  double ring_inner = 0, ring_outer = 0;                       // the quality ring: ring_inner < d <= ring_outer
  double background_outer = 0;  // the background ring: ring_outer < d <= background_outer
  double plane_clip = 3;
  std::uint64_t plane_sample = 512;
  double min_spread = 0;
  CentreKind centre = CentreKind::binary;
  double aperture = 0;  // the iterated and weighted centres' aperture radius
  double tolerance = 0.05;
  std::int64_t steps = 10;
  double flip_reach = 4;  // pixels further than this many sigmas from the level cannot flip
  double logistic_slope = 1.702;
  double max_offset = 0.3;  // in radii: a find's centre lies this near the winner
  // A tied winner's plateau is scored this far around it at first.
  std::int64_t plateau_start = 4;
  // The centre over a tied plateau's union of disks weighs grey levels.
  bool union_weighted = false;
  // An untied winner's centre further than this (pixels) from the disk's own
  // sub-pixel centre gives way to that; NaN: never.
  double agreement = std::numeric_limits<double>::quiet_NaN();
};

// Inclusive bounds of the window's candidates, in crop coordinates.
struct CandidateBox {
  std::int64_t x_lo = 0, x_hi = -1, y_lo = 0, y_hi = -1;
};

struct SpotCrop {
  ImageView mask;                                           // 255 where a pixel counts
  std::optional<SampleView> signal;                         // the grey levels, the spot brighter; none for a mask
  double level = std::numeric_limits<double>::quiet_NaN();  // the threshold among the signal's values
  std::optional<SampleView> levels;                         // or one for each pixel of the signal, of its shape
};

struct SpotMeasure {
  std::int64_t score = 0;
  double fill = 0;
  bool found = false;
  double cx = std::numeric_limits<double>::quiet_NaN();
  double cy = std::numeric_limits<double>::quiet_NaN();
  double cx_err = std::numeric_limits<double>::quiet_NaN();
  double cy_err = std::numeric_limits<double>::quiet_NaN();
  bool at_edge = false;
  bool saturated = false;  // fill 1 with tied neighbours: the disk is smaller than the spot
  double ring = 0;
};

enum class SpotOutcome { measured, no_memory };

struct SpotResult {
  SpotOutcome outcome = SpotOutcome::measured;
  SpotMeasure measure;
};

// The disk's sub-pixel centre from the scores about the winner: along each
// axis, from the winner's score s0 and its two neighbours' s- and s+ (all
// three in the window, s0 above both), the peak of the cone through them,
// d = q / (1 + |q|) with q = (s+ - s-) / (2 s0 - s+ - s-), in -1/2 .. 1/2 (a
// disk's score falls about linearly with its offset from the spot); 0 on an
// axis whose neighbours are not both there. `cells` are the scores of `near`
// (row-major), which holds (x, y).
struct DiskCentre {
  double cx, cy;
};
DiskCentre disk_score_centre(const std::int64_t* cells, const CandidateBox& near, std::int64_t x, std::int64_t y);

// The error given to a disk's sub-pixel centre: a pixel's spread, 1 / sqrt(12).
inline constexpr double DISK_CENTRE_ERROR = 0.28867513459481287;

// The disk of `radius` at candidate (x, y) of `window` (inside the mask's
// bounds as candidates go; x, y within the window):
//   score, fill = score / rule.full_score, at_edge on the window's border;
//   ring = counted share of the quality ring (0 when it holds no pixel);
//   found = fill >= min_fill, ring <= max_ring unless NaN, and a centre that
//           is not NaN lying within max_offset * max(radius, 1) of (x, y);
//   the background (with a signal) the plane of the background ring about
//   (x, y), its noise sigma the error's;
//   the centre by rule.centre, its error from the pixel noise: grey-level
//   noise * sqrt(sum dx^2) / sum w; binary sqrt(sum p (1 - p) dx^2) / n, p
//   the chance that noise flips a pixel across the level (a logistic in
//   |v - level| / noise), or 1/2 for a pixel of the aperture next to one of
//   the other state (within the aperture's box) when there is no noise.
// An untied winner off the window's border whose disk and its neighbours' lie
// inside the mask: a centre further than rule.agreement from the disk's own
// sub-pixel centre (disk_score_centre) is replaced by that, with an error of
// DISK_CENTRE_ERROR on each axis: the counted pixels have lost part of the
// spot (under a background that took it for its own, say) while the disk
// still fits it. The offset check takes the centre reported.
// When neighbours tie with the winner: the plateau of candidates tied with it
// (8-connected, within the window) and the union of their disks; the centre
// is the union's (grey-level above the background plane about the plateau's
// middle, measured beyond the union's reach, when union_weighted; else its
// counted pixels), the offset check is about the middle with a signal, and
// saturated is fill 1. `no_memory` when scratch for the scores, the
// plateau or the background's sample cannot be had.
SpotResult measure_spot(const SpotCrop& crop, std::int64_t x, std::int64_t y, std::uint32_t radius,
                        const CandidateBox& window, const SpotRule& rule);

}  // namespace ringspot
