// One fit of a spot in a grey frame, in one call: the crop the window's disks
// and rings reach, counted at a threshold, searched on the calling thread,
// and the winner measured (spot_measure.h). For small windows of integer
// frames, where handing the parts to and fro costs more than the parts.
#pragma once

#include <cstdint>
#include <optional>

#include "search/disk_moments.h"
#include "search/spot_measure.h"

namespace ringspot {

struct SpotFitRequest {
  SampleView frame;             // uint8 or uint16
  std::int64_t gx = 0, gy = 0;  // the guess, 0 .. 2^32 - 1
  std::uint32_t radius = 0;
  std::uint32_t search_space = 0;
  // How far past the window's candidates the crop reaches (>= radius).
  std::int64_t margin = 0;
  // With grey levels, pixels >= level count and the centre may weigh them;
  // without (a uint8 frame), pixels of 255 count and nothing else is read.
  // For dark spots pixels <= level count (0 without grey levels), and the
  // grey levels are turned (the type's largest value less each).
  bool grey = true;
  bool dark = false;
  double level = 0;  // finite
  SpotRule rule;
};

struct SpotFit {
  std::int64_t x = 0, y = 0;  // the winner, in frame coordinates
  SpotMeasure measure;        // cx, cy in frame coordinates
  bool reached = true;        // false: no disk of the window reaches the frame
};

enum class SpotFitOutcome {
  fitted,
  // For the caller's general path: a window cut at 2^32 - 1 whose crop starts
  // past 0.
  elsewhere,
  no_memory,
};

struct SpotFitResult {
  SpotFitOutcome outcome = SpotFitOutcome::fitted;
  SpotFit fit;
};

// The window of candidates gx +- s, gy +- s cut at 0 and 2^32 - 1; x, y the
// best by (score, x, y) on the frame counted at the level, as circle_fit
// answers it; a window none of whose disks reaches the frame answers its
// last candidate with score 0 and `reached` false, at its edge.
SpotFitResult fit_spot(const SpotFitRequest& request);

}  // namespace ringspot
