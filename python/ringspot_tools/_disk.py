"""The weighted disk, said once: which pixels it holds and what each one weighs.

A candidate centre's score is the sum of four counts of bright pixels: those in the
disk, those in the disk's part of the centre's row, those in its part of the
centre's column, and the centre pixel itself. A pixel off both centre lines is in
one of the four (weight 1), a pixel on one of them in two (weight 2), and the
centre pixel in all four (weight 4).
"""

from __future__ import annotations

import functools
import math
from typing import TYPE_CHECKING, Any, List

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray


def score(disk: Any, centre_row: Any, centre_column: Any, own_pixel: Any) -> Any:
    """The score from its four counts (integers, or arrays of them alike)."""
    return disk + centre_row + centre_column + own_pixel


REST_WEIGHT: int = score(1, 0, 0, 0)
CENTRE_LINE_WEIGHT: int = score(1, 1, 0, 0)
OWN_PIXEL_WEIGHT: int = score(1, 1, 1, 1)

# Up to this radius the pixels of a disk are counted exactly; past it the count
# of lattice points in a circle is taken as pi r^2 (relative error below 1e-8).
EXACT_AREA_RADIUS = 2**22


def half_width(radius: int, offset: int) -> int:
    """The largest dx with dx^2 + offset^2 <= radius^2: the disk's row `offset` away
    from the centre spans dx = -half_width .. half_width. Needs |offset| <= radius."""
    return math.isqrt(radius * radius - offset * offset)


def half_widths(radius: int) -> List[int]:
    """half_width(radius, offset) for offset = 0 .. radius."""
    # (2^32 - 1)^2 still fits in 64 unsigned bits, so the squares are exact.
    offsets = np.arange(radius + 1, dtype=np.uint64)
    return list(map(math.isqrt, (np.uint64(radius * radius) - offsets * offsets).tolist()))


def pixel_count(radius: int) -> int:
    """The pixels of the disk: 2 w + 1 in the row of each offset -radius .. radius."""
    if radius > EXACT_AREA_RADIUS:
        return int(round(math.pi * radius * radius))
    # The rows at +offset and -offset alike, the centre row (width 2 radius + 1) once.
    return 4 * sum(half_widths(radius)) + 1


@functools.lru_cache(maxsize=64)
def full_score(radius: int) -> int:
    """The score of the disk when every one of its pixels is bright."""
    line = 2 * radius + 1
    return int(score(pixel_count(radius), line, line, 1))


def inside(dx: NDArray[np.int64], dy: NDArray[np.int64], radius: int) -> NDArray[np.bool_]:
    """For the grid of column offsets `dx` by row offsets `dy` (rows, columns), which
    offsets lie in the disk. Every |dy| must be at most radius."""
    half = np.array([half_width(radius, int(offset)) for offset in dy], np.int64)
    within: NDArray[np.bool_] = np.abs(dx)[None, :] <= half[:, None]
    return within


def weights(dx: NDArray[np.int64], dy: NDArray[np.int64]) -> NDArray[np.int64]:
    """The weight of each offset of the grid `dx` by `dy` (rows, columns), were it in the disk."""
    on_row = (dy == 0).astype(np.int64)[:, None]
    on_column = (dx == 0).astype(np.int64)[None, :]
    grid: NDArray[np.int64] = score(1, on_row, on_column, on_row & on_column)
    return grid
