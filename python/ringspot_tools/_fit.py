"""One search, and what it found: score, fill and the sub-pixel centre."""

from __future__ import annotations

import functools
import math
import numbers
import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, NamedTuple, Optional, Tuple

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


def _threshold(value: Optional[float]) -> None:
    """A threshold is a real number, not NaN (no pixel is >= NaN), or None."""
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"threshold must be a number, not {type(value).__name__}")
    if not isinstance(value, numbers.Integral) and math.isnan(value):
        raise ValueError("threshold: expected a number, got NaN")


def _sliced_frame(frame: object) -> Optional[Tuple[Tuple[int, ...], np.dtype[Any]]]:
    """Shape and dtype of a frame that is read by slicing it, or None.

    A frame that is not a NumPy array but has a shape, a NumPy dtype and
    indexing (an HDF5 or Zarr dataset, say) is read one crop at a time, so that
    only the reachable part of it is ever loaded. Anything else is taken whole
    by np.asarray (for a NumPy array, a view).
    """
    if isinstance(frame, np.ndarray) or not hasattr(type(frame), "__getitem__"):
        return None
    try:
        shape = tuple(operator.index(n) for n in getattr(frame, "shape"))
        dtype = np.dtype(getattr(frame, "dtype"))
    except (AttributeError, TypeError):
        return None
    return shape, dtype


def _frame(frame: ArrayLike, threshold: Optional[float]) -> Tuple[Any, Tuple[int, int], np.dtype[Any]]:
    """The frame as something to cut 2-axis crops from, with its shape and dtype,
    checked against the threshold it comes with."""
    source: Any
    sliced = _sliced_frame(frame)
    if sliced is None:
        source = np.asarray(frame)
        shape, dtype = source.shape, source.dtype
    else:
        source = frame
        shape, dtype = sliced
    if len(shape) == 3 and shape[-1] in (3, 4):
        raise ValueError(
            f"a colour frame (shape {shape}) is not accepted: convert it to grey first"
        )
    if len(shape) != 2:
        raise ValueError(f"a frame must have 2 axes (rows, columns), this one has {len(shape)}")
    kind = dtype.kind
    if kind == "b":
        if threshold is not None:
            raise ValueError("a bool mask takes no threshold: True pixels count")
    elif kind in "uif":
        if threshold is None and dtype != np.uint8:
            raise TypeError(f"a {dtype} frame needs a threshold (pixels >= threshold count)")
    else:
        raise TypeError(f"a frame must hold numbers or bools, not {dtype}")
    _threshold(threshold)
    return source, (shape[0], shape[1]), dtype


class _Axis(NamedTuple):
    """One axis of the search: the window's candidates low..high (cut at 0 and
    2^32 - 1) and the frame's [start, stop) that their disks reach (empty when
    none does). The crop is searched with coordinates moved by -start."""

    low: int
    high: int
    start: int
    stop: int
    # The window is cut at 2^32 - 1 and the crop starts past 0: a window moved by
    # -start would no longer be cut there and would take candidates past 2^32 - 1.
    moved_cut: bool


def _axis(guess: int, search_space: int, radius: int, size: int) -> _Axis:
    low = max(0, guess - search_space)
    high = min(U32_MAX, guess + search_space)
    start = min(size, max(0, low - radius))
    stop = max(start, min(size, high + radius + 1))
    return _Axis(low, high, start, stop, guess + search_space > U32_MAX and start > 0)


def _centres(low: int, high: int, half: int) -> List[int]:
    """Centres of windows of half-width `half` that together cover low..high, none past it."""
    last = high - half
    return list(range(low + half, last, 2 * half + 1)) + [last]


def _windows(gx: int, gy: int, search_space: int, xs: _Axis, ys: _Axis) -> List[Tuple[int, int, int]]:
    """(x, y, half-width) of circle_fit windows, in frame coordinates, whose
    candidates together are exactly the window around (gx, gy), each cut in crop
    coordinates exactly where the frame's window is.

    Mostly that is the window itself. When a window cut at 2^32 - 1 has to be
    moved, it is searched as uncut squares inside it instead: a cut axis keeps at
    least search_space + 1 candidates, so this takes at most 9 squares.
    """
    if not (xs.moved_cut or ys.moved_cut):
        return [(gx, gy, search_space)]
    half = min(xs.high - xs.low, ys.high - ys.low) // 2
    return [
        (x, y, half)
        for x in _centres(xs.low, xs.high, half)
        for y in _centres(ys.low, ys.high, half)
    ]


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
    thresholded, at every edge of the window (0 and 2^32 - 1 alike); the answer is
    the same as ringspot.circle_fit on the whole thresholded frame. A frame that is
    not a NumPy array but has shape, dtype and 2-axis slicing (an HDF5 or Zarr
    dataset, say) is sliced, so only that part of it is loaded. Raises TypeError
    or ValueError for bad arguments, a NaN threshold among them.
    """
    gx, gy = _guess(guess)
    radius = _whole(radius, "radius")
    search_space = _whole(search_space, "search_space")
    source, (rows, cols), dtype = _frame(frame, threshold)
    xs = _axis(gx, search_space, radius, cols)
    ys = _axis(gy, search_space, radius, rows)
    if xs.start == xs.stop or ys.start == ys.stop:
        # No disk of the window reaches the frame, so every candidate scores 0 and
        # circle_fit answers the window's last candidate (x_hi, y_hi).
        return Fit(x=xs.high, y=ys.high, score=0, fill=0.0, found=False, cx=math.nan, cy=math.nan, radius=radius)

    region = np.asarray(source[ys.start : ys.stop, xs.start : xs.stop])
    if region.shape != (ys.stop - ys.start, xs.stop - xs.start) or region.dtype != dtype:
        raise ValueError(
            f"frame[{ys.start}:{ys.stop}, {xs.start}:{xs.stop}] gave a {region.dtype} array of shape "
            f"{region.shape}, not {dtype} of shape {(ys.stop - ys.start, xs.stop - xs.start)}"
        )
    bright: NDArray[np.bool_]
    if dtype == np.bool_:
        bright = region
    elif threshold is None:
        bright = region == 255
    else:
        bright = region >= threshold
    image = region if threshold is None and dtype == np.uint8 else bright.astype(np.uint8) * np.uint8(255)

    # The best of the windows' answers by (score, x, y), in crop coordinates.
    score, x, y, cx, cy = -1, 0, 0, math.nan, math.nan
    for wx, wy, half in _windows(gx, gy, search_space, xs, ys):
        found_x, found_y = ringspot.circle_fit(image, (wx - xs.start, wy - ys.start), radius, half)
        found_score, found_cx, found_cy = _disk(bright, found_x, found_y, radius)
        if (found_score, found_x, found_y) > (score, x, y):
            score, x, y, cx, cy = found_score, found_x, found_y, found_cx, found_cy
    return Fit(
        x=x + xs.start,
        y=y + ys.start,
        score=score,
        fill=score / full_disk_score(radius),
        found=score > 0,
        cx=cx + xs.start,
        cy=cy + ys.start,
        radius=radius,
    )
