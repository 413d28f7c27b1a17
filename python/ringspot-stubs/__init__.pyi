from typing import SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["circle_fit"]

def circle_fit(
    img: npt.NDArray[np.uint8],
    initial_guess: Tuple[SupportsIndex, SupportsIndex],
    radius: SupportsIndex,
    search_space: SupportsIndex,
) -> Tuple[int, int]:
    """Finds the centre (x, y) of the brightest disk in a square window of candidates.

    Coordinates are x = column (the array's second axis), y = row (its first
    axis); pairs are always x first.

    Every candidate (x, y) with |x - x0| <= search_space and |y - y0| <= search_space
    around initial_guess = (x0, y0) is scored; the window is cut at 0 and at
    2**32 - 1 only, never at the image's edges. A candidate's score is a weighted
    count of the pixels of value exactly 255 within distance `radius` of it (a pixel
    at distance exactly `radius` is inside): 4 for its own pixel, 2 for the other
    pixels on its row or column, 1 for every other pixel of the disk. The highest
    score wins; among equal scores the greatest x wins, then the greatest y. When no
    disk holds a bright pixel the answer is
    (min(x0 + search_space, 2**32 - 1), min(y0 + search_space, 2**32 - 1)).

    img: a 2-axis uint8 array of any layout (strided, flipped, transposed,
    read-only, empty), read in place. The integers (Python ints or objects with
    __index__) are from 0 to 4294967295.

    Raises TypeError, ValueError or OverflowError for bad arguments, and
    InternalFailure (a BaseException, not an Exception) when the module itself
    fails. The call holds the interpreter lock from start to end; the search runs
    on the module's own pool of worker threads.
    """
