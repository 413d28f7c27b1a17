"""The best few separated spots of a whole frame (or of a region of it)."""

from __future__ import annotations

import math
import operator
from typing import TYPE_CHECKING, Any, List, Optional, Sequence, SupportsIndex, Tuple

import numpy as np

from ringspot_tools import _disk as disk
from ringspot_tools._arguments import U32_MAX, whole
from ringspot_tools._fit import (
    MAX_RING,
    MIN_FILL,
    Centroid,
    Fit,
    Settings,
    _clear_disks,
    cut_region,
    fit_of,
    margin_of,
    measure_judged,
    settings_of,
)
from ringspot_tools._frames import frame_view
from ringspot_tools._measure import Box, scores
from ringspot_tools._threshold import LOCAL_K, Polarity, Threshold

if TYPE_CHECKING:
    from numpy.typing import ArrayLike

# Candidates looked at past the `count` kept, when some fail the quality rule.
EXTRA_TRIES = 8


def _region(value: Any, rows: int, cols: int) -> Tuple[int, int, int, int]:
    """(left, top, right, bottom), a half-open box of candidate centres cut to the frame."""
    if value is None:
        return 0, 0, cols, rows
    try:
        left, top, right, bottom = (operator.index(part) for part in value)
    except (TypeError, ValueError):
        raise TypeError("region must be four integers (left, top, right, bottom)") from None
    if not (0 <= left < right and 0 <= top < bottom):
        raise ValueError(f"region must have 0 <= left < right and 0 <= top < bottom, got {tuple(value)!r}")
    return left, top, min(right, cols), min(bottom, rows)


def find_with(
    frame: Any,
    radius: int,
    settings: Settings,
    count: int,
    min_separation: int,
    region: Any = None,
    exclude: Sequence[Tuple[int, int]] = (),
    everywhere: bool = False,
) -> List[Fit]:
    """find() on checked arguments; disks around `exclude` (frame coordinates) are
    made dark first. With `everywhere`, threshold="local" sets each pixel's
    level from the light around it, as fit() does, in place of the region's
    typical light, and each Fit's level is the one at its centre."""
    source, (rows, cols), dtype = frame_view(frame, settings.threshold)
    left, top, right, bottom = _region(region, rows, cols)
    if left >= right or top >= bottom or count == 0:
        return []
    margin = margin_of(radius, 0, settings)
    x0, y0 = max(0, left - margin), max(0, top - margin)
    x1, y1 = min(cols, right + margin), min(rows, bottom + margin)
    piece = cut_region(source, dtype, settings, (y0, y1), (x0, x1), None, radius, everywhere)
    if exclude:
        piece.image = _clear_disks(piece.image, [(x - x0, y - y0) for x, y in exclude], radius)
    window = Box(left - x0, right - 1 - x0, top - y0, bottom - 1 - y0)
    whole_map = scores(piece.image, radius, window)
    # No candidate under this score can pass the fill rule.
    floor = max(1, math.ceil(settings.min_fill * disk.full_score(radius)))
    work = whole_map.copy()
    kept: List[Fit] = []
    for _ in range(count + EXTRA_TRIES):
        best = int(work.max())
        if best < floor:
            break
        ys, xs = np.nonzero(work == best)
        # Ties go to the greatest (x, y), as circle_fit breaks them.
        last = int(np.lexsort((ys, xs))[-1])
        x, y = int(xs[last]) + window.x_lo, int(ys[last]) + window.y_lo
        got = measure_judged(piece, x, y, radius, window, settings)
        if got.found:
            level = piece.level if piece.levels is None else float(piece.levels[y, x])
            kept.append(fit_of(got, x, y, (x0, y0), radius, level))
            if len(kept) == count:
                break
        # Left out: every candidate within min_separation of the winner or of the
        # centre it measured (a tied plateau's greatest-x winner lies off the blob's centre).
        marked_columns = [x - window.x_lo]
        marked_rows = [y - window.y_lo]
        if not (math.isnan(got.cx) or math.isnan(got.cy)):
            marked_columns.append(int(round(got.cx)) - window.x_lo)
            marked_rows.append(int(round(got.cy)) - window.y_lo)
        work[
            max(0, min(marked_rows) - min_separation) : max(marked_rows) + min_separation + 1,
            max(0, min(marked_columns) - min_separation) : max(marked_columns) + min_separation + 1,
        ] = -1
    return kept


def find(
    frame: ArrayLike,
    radius: SupportsIndex,
    *,
    threshold: Threshold = None,
    count: SupportsIndex = 1,
    min_fill: float = MIN_FILL,
    min_separation: Optional[SupportsIndex] = None,
    region: Optional[Tuple[SupportsIndex, SupportsIndex, SupportsIndex, SupportsIndex]] = None,
    polarity: Polarity = "bright",
    max_ring: Optional[float] = MAX_RING,
    centroid: Centroid = "auto",
    local_k: float = LOCAL_K,
) -> List[Fit]:
    """The best `count` separated spots of the frame, best first, each a Fit that
    is found by the quality rule (see Fit); fewer when fewer pass.

    Every candidate centre of the frame (or of `region`, a half-open box
    (left, top, right, bottom) of candidate centres) is scored. The best by
    (score, x, y) is taken first, as circle_fit would answer on a window
    covering the frame; the next is the best more than `min_separation`
    (default 2 radius) pixels away along x or y from each one taken, and so on.
    A candidate that fails the rule is passed over and its neighbourhood left
    out too. The arguments are as in fit(), but threshold="local" has no
    last position to measure around: it takes the median of the whole region
    (and its margin) plus local_k times the spread of its grey levels (from
    their median absolute deviation), which finds a spot
    that stands out of the frame's typical light and not one that stands
    only out of its own neighbourhood. at_edge says a spot lies on the
    region's border.
    """
    radius = whole(radius, "radius")
    count = whole(count, "count")
    separation = 2 * radius if min_separation is None else whole(min_separation, "min_separation")
    settings = settings_of(threshold, polarity, min_fill, max_ring, centroid, local_k)
    return find_with(frame, radius, settings, count, min(separation, U32_MAX), region)
