"""One search, and what it found: score, fill and the sub-pixel centre."""

from __future__ import annotations

import functools
import math
import numbers
import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional, Tuple

import numpy as np

import ringspot

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

U32_MAX = 2**32 - 1

# Up to this radius the largest score of a disk is counted exactly; past it the
# count of lattice points in a circle is taken as pi r^2 (relative error below 1e-8).
_EXACT_AREA_RADIUS = 2**22


@dataclass(frozen=True)
class Fit:
    """The answer of one search and what the winning disk holds.

    x, y     the winning centre, exactly what ringspot.circle_fit answers on the
             thresholded frame (x the column, y the row).
    score    the winning disk's weighted count: 4 for a bright pixel at the centre,
             2 on the centre's row or column, 1 elsewhere in the disk.
    fill     score divided by the score of the same disk with every pixel bright
             (pixels outside the frame count as dark): 1.0 is a full disk.
    found    score > 0: some bright pixel lies under the winning disk. When it is
             False, x and y are only the window's last candidate.
    cx, cy   the centroid of the bright pixels under the winning disk, each pixel
             counted once, pixel (c, r) having its centre at (c, r); NaN when
             nothing was found.
    radius   the disk's radius, as given.
    """

    x: int
    y: int
    score: int
    fill: float
    found: bool
    cx: float
    cy: float
    radius: int


def _whole(value: Any, name: str) -> int:
    """An integer argument from 0 to 2^32 - 1, as circle_fit takes it."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= number <= U32_MAX:
        raise ValueError(f"{name} must be from 0 to {U32_MAX}, got {number}")
    return number


def _guess(value: Any) -> Tuple[int, int]:
    try:
        gx, gy = value
    except (TypeError, ValueError):
        raise TypeError("guess must be a pair of integers (x, y)") from None
    return _whole(gx, "guess x"), _whole(gy, "guess y")


def _frame(frame: ArrayLike, threshold: Optional[float]) -> NDArray[Any]:
    """The frame as a 2-axis array, checked against the threshold it comes with."""
    array = np.asarray(frame)
    if array.ndim == 3 and array.shape[-1] in (3, 4):
        raise ValueError(
            f"a colour frame (shape {array.shape}) is not accepted: convert it to grey first"
        )
    if array.ndim != 2:
        raise ValueError(f"a frame must have 2 axes (rows, columns), this one has {array.ndim}")
    kind = array.dtype.kind
    if kind == "b":
        if threshold is not None:
            raise ValueError("a bool mask takes no threshold: True pixels count")
    elif kind in "uif":
        if threshold is None and array.dtype != np.uint8:
            raise TypeError(f"a {array.dtype} frame needs a threshold (pixels >= threshold count)")
    else:
        raise TypeError(f"a frame must hold numbers or bools, not {array.dtype}")
    if threshold is not None and (
        isinstance(threshold, bool) or not isinstance(threshold, numbers.Real)
    ):
        raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
    return array


def _span(guess: int, search_space: int, radius: int, size: int) -> Tuple[int, int]:
    """The slice [start, stop) of one axis that the window's disks reach.

    The search is run on the crop with the guess moved by -start. The window is
    cut at 0 in frame coordinates, so the crop starts no later than the window's
    low end and the moved window is cut exactly where the original was. When the
    window is cut at 2^32 - 1, moving it would let candidates past that cut in,
    so that axis is not moved (start 0).
    """
    low = max(0, guess - search_space)
    high = guess + search_space
    start = 0 if high > U32_MAX else max(0, low - radius)
    stop = min(size, min(high, U32_MAX) + radius + 1)
    return start, max(start, stop)


@functools.lru_cache(maxsize=64)
def full_disk_score(radius: int) -> int:
    """The score of a disk of this radius whose every pixel is bright.

    Each offset (i, j) with i, j >= 0 and i^2 + j^2 <= r^2 stands for four
    samples, which gives the centre 4, its row and column 2, the rest 1.
    """
    if radius <= _EXACT_AREA_RADIUS:
        i = np.arange(radius + 1, dtype=np.int64)
        rest = radius * radius - i * i
        half = np.floor(np.sqrt(rest.astype(np.float64))).astype(np.int64)
        half -= half * half > rest
        half += (half + 1) * (half + 1) <= rest
        return int(4 * (half + 1).sum())
    # A disk of N pixels weighs N + 4r + 3: its row and column count twice more, its centre once more.
    return int(round(math.pi * radius * radius)) + 4 * radius + 3


def _disk(
    bright: NDArray[np.bool_], x: int, y: int, radius: int
) -> Tuple[int, float, float]:
    """Score and centroid of the bright pixels within `radius` of (x, y), in crop coordinates."""
    rows, cols = bright.shape
    top, bottom = max(0, y - radius), min(rows - 1, y + radius)
    left, right = max(0, x - radius), min(cols - 1, x + radius)
    if top > bottom or left > right:
        return 0, math.nan, math.nan
    squared = radius * radius
    half = np.array([math.isqrt(squared - (row - y) ** 2) for row in range(top, bottom + 1)], np.int64)
    dx = np.arange(left - x, right - x + 1, dtype=np.int64)
    dy = np.arange(top - y, bottom - y + 1, dtype=np.int64)
    counted = bright[top : bottom + 1, left : right + 1] & (np.abs(dx)[None, :] <= half[:, None])
    on_column = (dx == 0)[None, :]
    on_row = (dy == 0)[:, None]
    weight = 1 + on_column.astype(np.int64) + on_row + (on_column & on_row)
    score = int((weight * counted).sum())
    if score == 0:
        return 0, math.nan, math.nan
    hit_rows, hit_cols = np.nonzero(counted)
    return score, float(hit_cols.mean()) + left, float(hit_rows.mean()) + top


def fit(
    frame: ArrayLike,
    guess: Tuple[int, int],
    radius: int,
    search_space: int,
    *,
    threshold: Optional[float] = None,
) -> Fit:
    """Searches the window around `guess` for the brightest disk and says what it holds.

    frame        a 2-axis array: uint8 (pixels of 255 count), bool (True counts), or
                 any grey frame of numbers with `threshold` (pixels >= threshold
                 count). Colour frames are refused: convert them to grey first.
    guess        (x, y), x the column and y the row, integers from 0 to 2^32 - 1.
    radius       the disk's radius; a pixel at distance exactly radius is inside.
    search_space the half-width of the square window of candidate centres.

    Only the part of the frame that the window's disks can reach is read and
    thresholded; the answer is the same as ringspot.circle_fit on the whole
    thresholded frame. Raises TypeError or ValueError for bad arguments.
    """
    gx, gy = _guess(guess)
    radius = _whole(radius, "radius")
    search_space = _whole(search_space, "search_space")
    array = _frame(frame, threshold)
    rows, cols = array.shape
    col_start, col_stop = _span(gx, search_space, radius, cols)
    row_start, row_stop = _span(gy, search_space, radius, rows)
    region = array[row_start:row_stop, col_start:col_stop]

    bright: NDArray[np.bool_]
    if array.dtype == np.bool_:
        bright = region
    elif threshold is None:
        bright = region == 255
    else:
        bright = region >= threshold
    image = region if threshold is None and array.dtype == np.uint8 else bright.astype(np.uint8) * np.uint8(255)

    x, y = ringspot.circle_fit(image, (gx - col_start, gy - row_start), radius, search_space)
    score, cx, cy = _disk(bright, x, y, radius)
    return Fit(
        x=x + col_start,
        y=y + row_start,
        score=score,
        fill=score / full_disk_score(radius),
        found=score > 0,
        cx=cx + col_start,
        cy=cy + row_start,
        radius=radius,
    )
