from typing import Any, Optional, SupportsFloat, SupportsIndex, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = [
    "score_map",
    "disk_moments",
    "background_plane",
    "centre",
    "local_levels",
    "measure_spot",
    "fit_spot",
    "otsu_level",
]

_Real = Union[SupportsFloat, SupportsIndex]

def score_map(
    mask: npt.NDArray[np.uint8],
    radius: SupportsIndex,
    x0: SupportsIndex,
    y0: SupportsIndex,
    out: npt.NDArray[np.int64],
) -> None:
    """Writes the disk score of every candidate centre of a rectangle into `out`.

    out[j, i] becomes the score of the candidate (x, y) = (x0 + i, y0 + j), with x
    the column (the array's second axis) and y the row: the count of the mask's
    pixels of value exactly 255 within distance `radius` of it (a pixel at distance
    exactly `radius` is inside), weighing 4 for its own pixel, 2 for the other
    pixels on its row or column and 1 for every other pixel of the disk, the score
    ringspot.circle_fit maximises. Candidates may lie outside the mask; pixels
    outside it count 0.

    mask: a 2-axis uint8 array of any layout (strided, flipped, transposed,
    broadcast, read-only, empty), read in place and copied in full before `out` is
    written, so the two may share memory. radius: 0 to 4294967295. x0, y0: ints
    (or objects with __index__) from -2**62 to 2**62. out: a writable,
    C-contiguous, aligned 2-axis int64 array of any shape (h, w), h, w >= 0.

    Raises TypeError for a mask that is no 2-axis uint8 array or an `out` of
    another type or dtype, ValueError for an `out` with other than 2 axes or that
    is read-only or not C-contiguous, OverflowError for integers out of range and
    MemoryError when the mask's copy cannot be had. Holds the interpreter lock
    from start to end and runs on the calling thread.
    """

def disk_moments(
    values: npt.NDArray[Any],
    cx: _Real,
    cy: _Real,
    radius: _Real,
    inner: _Real,
    offset: _Real,
) -> Tuple[int, float, float, float, float, float, float]:
    """Sums over a circular aperture: (count, s0, sx, sy, sxx, syy, s2).

    Pixel (c, r) (column c, row r) has its centre at (c, r). The aperture holds the
    pixels inside the image whose centre lies at distance d from (cx, cy) with
    inner**2 < d**2 <= radius**2, squares and sum taken in float64 as written; a
    negative inner bound excludes nothing and a negative radius holds nothing.
    With v = max(value - offset, 0.0) in float64 (a NaN value stays NaN) and
    dx = c - cx, dy = r - cy over the aperture's pixels:

    count is their number, s0 = sum(v), sx = sum(v * dx), sy = sum(v * dy),
    sxx = sum(dx**2) and syy = sum(dy**2) (unweighted), s2 = sum(v**2).

    values: a 2-axis array of dtype uint8, uint16, float32 or float64 in native
    byte order, of any layout, read in place; only the rows and columns the
    aperture reaches are read. cx, cy, radius, inner, offset: real numbers (floats
    or ints), finite.

    Raises TypeError for other arrays or dtypes and for non-numbers, ValueError for
    a NaN or infinite number. Holds the interpreter lock from start to end.
    """

def background_plane(
    values: npt.NDArray[Any],
    x: _Real,
    y: _Real,
    inner: _Real,
    outer: _Real,
    clip: _Real,
    sample: SupportsIndex,
    min_spread: _Real,
) -> Tuple[int, float, float, float, float]:
    """The background plane of a ring about (x, y): (count, level, slope_x, slope_y, noise).

    The ring holds the pixels (c, r) inside the image with
    inner**2 < (c - x)**2 + (r - y)**2 <= outer**2, tested as disk_moments tests
    its aperture (a negative outer bound holds nothing, a negative inner bound
    excludes nothing); count is their number. The sample is every k-th of them in
    row-major order, the first included, with k = max(1, count // sample); the
    median is numpy.median of the sample's values in float64 and the noise is
    max(1.4826 * median(|v - median|) over the sample, min_spread), NaN when a
    value whose median is taken is NaN. The ring's pixels with
    |v - median| <= clip * noise are kept, and level, slope_x, slope_y are the
    least-squares plane v ~ level + slope_x * (c - x) + slope_y * (r - y) over
    them. With fewer than 12 kept, or normal equations whose determinant is 0 or
    not finite, the level is the median and both slopes 0. An empty ring gives
    (0, 0.0, 0.0, 0.0, nan).

    values: as for disk_moments; only the ring's bounding box is read. x, y,
    inner, outer, clip, min_spread: real numbers, finite. sample: an int (or
    object with __index__) from 1 to 2**62.

    Raises TypeError for other arrays or dtypes, non-numbers and non-integers,
    ValueError for a NaN or infinite number or a sample below 1, OverflowError
    for a sample past 2**62 and MemoryError when the ring's row spans and sample
    cannot be held. Holds the interpreter lock from start to end.
    """

def centre(
    values: npt.NDArray[Any],
    x: _Real,
    y: _Real,
    radius: _Real,
    level: _Real,
    slope_x: _Real,
    slope_y: _Real,
    tolerance: _Real,
    steps: SupportsIndex,
) -> Tuple[float, float, float, float, float]:
    """The iterated grey-level centre above a background plane: (cx, cy, total, sum_xx, sum_yy).

    moments(cx, cy) are disk_moments(values, cx, cy, radius, -1, offset) with the
    plane's offset = level + slope_x * (cx - x) + slope_y * (cy - y): total = s0,
    and the tilt taken out of the first moments, mx = sx - slope_x * sxx and
    my = sy - slope_y * syy. From (cx, cy) = (x, y), up to `steps` times: the
    centre moves to (cx + mx / total, cy + my / total) and the moments are taken
    there, the iteration ending after the first move shorter than `tolerance`.
    Returns the last aperture's centroid (cx + mx / total, cy + my / total), its
    total, sxx and syy; all five are NaN when the total is <= 0 before a move or
    at the end, or when a move takes the centre or the plane's level there out
    of the finite numbers (as a NaN value in the aperture does).

    values: as for disk_moments. x, y, radius, level, slope_x, slope_y,
    tolerance: real numbers, finite. steps: an int (or object with __index__)
    from 0 to 1000.

    Raises TypeError for other arrays or dtypes, non-numbers and non-integers,
    ValueError for a NaN or infinite number or steps out of range. Holds the
    interpreter lock from start to end.
    """

def local_levels(
    values: npt.NDArray[Any],
    radius: SupportsIndex,
    dark: bool,
    k: _Real,
    out: npt.NDArray[np.float64],
) -> None:
    """Writes a threshold for every pixel of `values` into `out`: its background plus k spreads.

    With v the values in float64 (negated when `dark`) and r the radius: the region
    is cut into blocks of b = max(1, r // 4) pixels square from its top left (the
    last ones cut to it), a block's sum added row by row. Each block's background
    is the mean of the middle two (of three: the middle one; of one: it) of the
    means of four strips beside it, cut to the region, a strip with no pixels left
    out. With inner = (r + 1) // b and outer = ceil((2 r + 2) / b), the left and
    right strips are the block columns inner + 1 .. outer away on that side over
    the block rows -outer .. outer, the strips above and below the block rows
    inner + 1 .. outer away over the block columns -inner .. inner. They are
    summed as differences of prefix sums (down the columns, then along the rows),
    so that a NaN or an infinite value reaches every strip whose bottom right
    corner lies below and right of it, not only those that hold it (as in NumPy's
    cumsum). The noise is 1.4826 / sqrt(2) times the median absolute
    deviation of the differences of neighbours along rows 0, s, 2 s, ... with
    s = max(1, rows // max(1, 4096 // (columns - 1))) (medians as numpy.median,
    NaN when any value is), at least 1.0 (a NaN stays NaN), and 1.0 for fewer
    than 2 columns or 4 pixels. A block whose background is NaN (no strip, or only
    NaN ones) takes the median of every v. The pixels with v - background < k *
    noise are kept and the backgrounds taken again over them alone (v * kept, so
    a NaN pixel still adds NaN), a block whose second background is NaN keeping
    its first. Every pixel's level is its block's background + k * noise, negated
    when `dark`: what ringspot_tools._threshold.local_levels_reference gives, to
    within the rounding of float values' block sums.

    values: as for disk_moments, read in place; read before `out` is written, so
    the two may share memory. radius: an int (or object with __index__) from 0 to
    4294967295. dark: True or False. k: a real number, finite. out: a writable,
    C-contiguous, aligned 2-axis float64 array of the shape of `values`.

    Raises TypeError for other arrays or dtypes, a non-bool `dark`, non-numbers and
    non-integers, ValueError for a radius out of range, a NaN or infinite k, and an
    `out` with other than 2 axes, another shape, read-only or not C-contiguous,
    OverflowError for a radius past 2**62, and MemoryError when the block grids
    cannot be held. Holds the interpreter lock from start to end.
    """

def measure_spot(
    mask: npt.NDArray[np.uint8],
    signal: Optional[npt.NDArray[Any]],
    level: Union[None, _Real, npt.NDArray[np.float64]],
    x: SupportsIndex,
    y: SupportsIndex,
    radius: SupportsIndex,
    x_lo: SupportsIndex,
    x_hi: SupportsIndex,
    y_lo: SupportsIndex,
    y_hi: SupportsIndex,
    rule: Tuple[float, ...],
) -> Tuple[int, float, bool, float, float, float, float, bool, bool, float]:
    """What the disk at candidate (x, y) holds: (score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring).

    The measurement of ringspot_tools._measure.measure_in_python, the window
    x_lo .. x_hi, y_lo .. y_hi (inclusive, crop coordinates) holding the
    candidates a tied plateau may take. mask: the crop, 255 where a
    pixel counts. signal: its grey levels with the spot brighter (as
    disk_moments takes them, of the mask's shape), or None for a mask. level:
    the threshold among the signal's values, a number or a float64 array of
    the mask's shape (None without a signal). rule: the 19 numbers
    (full_score, min_fill, max_ring, ring_inner, ring_outer, background_outer,
    plane_clip, plane_sample, min_spread, centre, aperture, tolerance, steps,
    flip_reach, logistic_slope, max_offset, plateau_start, union_weighted,
    agreement), max_ring NaN for no ring check, centre 0 (binary), 1
    (iterated) or 2 (weighted), union_weighted 0 or 1, agreement NaN for a
    centre that never gives way to the disk's; measure()'s _spot_rule makes
    them.

    Raises TypeError for arrays or numbers of the wrong kind and a rule that is
    no 19-tuple, ValueError for a candidate outside the window, shapes that
    differ, a number that must be finite and is not, or a whole number out of
    range, OverflowError for coordinates past 2**62 and MemoryError when the
    scores' or the background's scratch cannot be had. Holds the interpreter
    lock from start to end.
    """

def fit_spot(
    frame: npt.NDArray[Any],
    gx: SupportsIndex,
    gy: SupportsIndex,
    radius: SupportsIndex,
    search_space: SupportsIndex,
    margin: SupportsIndex,
    level: Optional[_Real],
    dark: bool,
    rule: Tuple[float, ...],
) -> Optional[Tuple[int, int, int, float, bool, float, float, float, float, bool, bool, float, bool]]:
    """One fit of a spot: (x, y, score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring, reached).

    The window of candidates gx +- search_space, gy +- search_space (cut at 0
    and 2**32 - 1) of `frame`, a 2-axis uint8 or uint16 array of any layout read
    in place: the crop reaching `margin` (at least the radius) past the
    window's candidates is counted at `level` (pixels >= level count, <= level
    when `dark`; None, for uint8 only, counts the pixels of 255, or of 0 when
    `dark`, and reads no grey levels; a dark spot's grey levels are read as
    the type's largest value less each), searched on
    the calling thread, and its winner x, y (frame coordinates, what
    ringspot.circle_fit answers on the counted frame) measured as measure_spot
    measures it, cx, cy in frame coordinates. A window none of whose disks
    reaches the frame gives its last candidate, score 0, at_edge True and
    reached False. None when the general path must do it: a window cut at
    2**32 - 1 whose crop starts past 0.

    Raises TypeError for another array or dtype, a level of no number or None
    for uint16, a `dark` that is not True or False, and a rule that is no 19-tuple; ValueError for a guess outside 0
    .. 2**32 - 1, a margin below the radius and a level that is not finite;
    OverflowError for a radius or search_space past 2**32 - 1; MemoryError when
    the crop's mask or scratch cannot be had. Holds the interpreter lock from
    start to end.
    """

def otsu_level(values: npt.NDArray[np.uint8], dark: bool) -> float:
    """Otsu's level of a byte image, as ringspot_tools._threshold.otsu_level_reference gives it.

    Over the 256 bins of the values, with w_low, w_high the counts at or below a
    split and above it and m_low, m_high their means (float64, as NumPy's
    cumsum and division give them): the split of the largest
    w_low * w_high * (m_low - m_high) ** 2, splits with an empty class left out,
    among equal ones the lowest (the highest when `dark`). Returns the split + 1
    (the split when `dark`) as a float; inf (-inf when `dark`) for an empty image
    or one of a single value.

    values: a 2-axis uint8 array of any layout, read in place. dark: True or
    False. Raises TypeError for other arrays, dtypes and a non-bool `dark`.
    Holds the interpreter lock from start to end.
    """
