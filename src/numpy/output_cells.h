// Acceptance of the `out` arguments of score_map and local_levels: the
// caller's own 8-byte array (int64 scores, float64 levels), written in place.
#pragma once

#include "python/python_abi.h"

#include "python/pending_error.h"
#include "search/local_levels.h"
#include "search/score_map.h"

namespace ringspot {

// The texts naming what `out` must be, in "... cannot be converted to '{target}'".
inline constexpr const char* SCORE_MAP_CELLS_TARGET = "2-D int64 ndarray";
inline constexpr const char* LEVEL_CELLS_TARGET = "2-D float64 ndarray";

// The cells of `object`, a writable, C-contiguous, aligned two-axis ndarray
// (or subclass) of native-order 8-byte signed integers (score_map) or floats
// (local_levels); else a TypeError for another type or dtype, a ValueError
// for the wrong number of axes, a read-only array or one laid out otherwise.
// The cells point into the caller's array and are only valid while no Python
// code runs: the entries accept them last, just before they write them.
Outcome<ScoreMapCells> accept_score_map_cells(PyObject* object);
Outcome<LevelCells> accept_level_cells(PyObject* object);

}  // namespace ringspot
