// Acceptance of the `out` argument of score_map: the caller's own int64
// array, written in place.
#pragma once

#include "python/python_abi.h"

#include "python/pending_error.h"
#include "search/score_map.h"

namespace ringspot {

// The text naming what `out` must be, in "... cannot be converted to '{target}'".
inline constexpr const char* SCORE_MAP_CELLS_TARGET = "2-D int64 ndarray";

// The cells of `object`, a writable, C-contiguous, aligned two-axis ndarray
// (or subclass) of native-order 8-byte signed integers; else a TypeError
// for another type or dtype, a ValueError for the wrong number of axes, a
// read-only array or one laid out otherwise. The cells point into the
// caller's array and are only valid while no Python code runs: the entry
// accepts them last, just before it writes them.
Outcome<ScoreMapCells> accept_score_map_cells(PyObject* object);

}  // namespace ringspot
