"""One search, and what it found: score, fill and the sub-pixel centre."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, NamedTuple, Optional, Tuple

import numpy as np

import ringspot
from ringspot_tools import _disk as disk
from ringspot_tools._arguments import U32_MAX, guess_pair, whole
from ringspot_tools._frames import crop, frame_view

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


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
    return [(x, y, half) for x in _centres(xs.low, xs.high, half) for y in _centres(ys.low, ys.high, half)]


def _under_disk(bright: NDArray[np.bool_], x: int, y: int, radius: int) -> Tuple[int, float, float]:
    """Score and centroid of the bright pixels within `radius` of (x, y), in crop coordinates."""
    rows, cols = bright.shape
    top, bottom = max(0, y - radius), min(rows - 1, y + radius)
    left, right = max(0, x - radius), min(cols - 1, x + radius)
    if top > bottom or left > right:
        return 0, math.nan, math.nan
    dx = np.arange(left - x, right - x + 1, dtype=np.int64)
    dy = np.arange(top - y, bottom - y + 1, dtype=np.int64)
    counted = bright[top : bottom + 1, left : right + 1] & disk.inside(dx, dy, radius)
    score = int((disk.weights(dx, dy) * counted).sum())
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
    gx, gy = guess_pair(guess)
    radius = whole(radius, "radius")
    search_space = whole(search_space, "search_space")
    source, (rows, cols), dtype = frame_view(frame, threshold)
    xs = _axis(gx, search_space, radius, cols)
    ys = _axis(gy, search_space, radius, rows)
    if xs.start == xs.stop or ys.start == ys.stop:
        # No disk of the window reaches the frame, so every candidate scores 0 and
        # circle_fit answers the window's last candidate (x_hi, y_hi).
        return Fit(x=xs.high, y=ys.high, score=0, fill=0.0, found=False, cx=math.nan, cy=math.nan, radius=radius)

    region = crop(source, dtype, (ys.start, ys.stop), (xs.start, xs.stop))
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
        found_score, found_cx, found_cy = _under_disk(bright, found_x, found_y, radius)
        if (found_score, found_x, found_y) > (score, x, y):
            score, x, y, cx, cy = found_score, found_x, found_y, found_cx, found_cy
    return Fit(
        x=x + xs.start,
        y=y + ys.start,
        score=score,
        fill=score / disk.full_score(radius),
        found=score > 0,
        cx=cx + xs.start,
        cy=cy + ys.start,
        radius=radius,
    )
