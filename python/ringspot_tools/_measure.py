"""What a winning disk holds, measured on one crop of a frame: its score and
fill, the ring around it, ties with its neighbours, and the sub-pixel centre
with its uncertainty. Shared by fit() and find()."""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, NamedTuple, Optional, Tuple

import numpy as np

from ringspot_tools import _disk as disk
from ringspot_tools import _native
from ringspot_tools._threshold import MIN_SPREAD

if TYPE_CHECKING:
    from numpy.typing import NDArray

# The ring of the quality check: ring_inner(r) < d <= ring_outer(r). A disk
# inside a blob larger than this sees a bright ring, a disk on the edge of a
# large blob a half-bright one; the gap of 0.3 r leaves out the skirt that a
# blurred spot thresholded near its background shows just past its radius.
RING_GAP = 1.3
RING_FACTOR = 1.6
# The background of the grey-level centre is measured beyond that ring, out to this.
BACKGROUND_FACTOR = 2.2
# A find's centre lies within this many radii of the winner (or of the
# middle of the tied plateau).
MAX_OFFSET = 0.3
# An untied winner's centre (of its counted pixels or grey levels) further than
# this (pixels) from the disk's own sub-pixel centre, from its neighbours'
# scores, gives way to that: the counted pixels have lost part of the spot
# (a spot on the edge of broader light, whose background took that part for
# its own) while the disk still fits it.
CENTRE_AGREEMENT = 1.5
# ... for disks of this radius and more: the three scores across a smaller one
# place it too coarsely, and a small spot's stray centre is better refused.
AGREEMENT_RADIUS = 10
# The error of the disk's own centre on each axis: a pixel's spread.
DISK_CENTRE_ERROR = 1.0 / math.sqrt(12.0)
# The grey-level centre is iterated until it moves less than this (pixels).
CENTROID_TOLERANCE = 0.05
CENTROID_STEPS = 10
# The grey-level centre's aperture reaches this far past the disk's radius,
# so that the anti-aliased or blurred edge of a spot of about the disk's size
# is not cut off on one side.
WEIGHTED_MARGIN = 1.0
# Under centroid="auto", disks of this radius and more are centred by the
# iterated binary rule: a grey-level centre leans by the background's
# unmodelled tilt times sum dx^2 / sum w, which grows as the square of the
# radius (and a clipped spot leans away from the brighter side), while the
# sharp edge of the counted pixels hardly moves.
ITERATED_RADIUS = 20
# The iterated binary centre counts the pixels this far past the disk's radius.
ITERATED_MARGIN = 0.5
# Scores are mapped this far around a tied winner at first, then twice as far
# while the plateau reaches the map's border (never past the window).
PLATEAU_START = 4
# Pixels further than this many sigmas from the threshold flip with a chance
# below 1e-3, and are left out of the binary centre's error.
FLIP_REACH = 4.0
# A logistic curve this steep stands in for the normal distribution's CDF
# (largest difference 0.01) in the chance that noise flips a pixel.
LOGISTIC_SLOPE = 1.702
# Moments of the image with this offset count its 255 pixels once each and
# nothing else (a 0..255 grey frame of which only 255 counts, as much as a mask).
MASK_OFFSET = 254.0
NATIVE_DTYPES = (np.uint8, np.uint16, np.float32, np.float64)


def ring_inner(radius: int) -> float:
    return RING_GAP * radius


def ring_outer(radius: int) -> float:
    return max(ring_inner(radius) + 1.5, RING_FACTOR * radius)


def background_outer(radius: int) -> float:
    return max(ring_outer(radius) + 2.5, BACKGROUND_FACTOR * radius)


class Quality(NamedTuple):
    """The rules a fit is judged by (checked by the caller)."""

    min_fill: float
    max_ring: Optional[float]  # None: no ring check
    weighted: bool  # the grey-level centre (needs grey values)
    centroid: str = "auto"


class Box(NamedTuple):
    """Inclusive bounds of candidate centres, in crop coordinates."""

    x_lo: int
    x_hi: int
    y_lo: int
    y_hi: int


@dataclass
class Crop:
    """One thresholded crop of a frame.

    image    uint8, 255 where a pixel counts: what circle_fit and the score map read.
    signal   the grey levels, turned so that the spot is brighter (negated for
             dark spots) in a dtype the native moments read; None for masks.
    level    the threshold the crop was cut at (NaN for a mask or 255-counting uint8);
    signal_level  the same level among the signal's values.
    levels   the threshold of every pixel, for a rule that sets one for each
             ("local"); else None.
    """

    image: NDArray[np.uint8]
    signal: Optional[NDArray[Any]]
    level: float
    signal_level: Any = math.nan  # a float, or one level for each pixel
    levels: Optional[NDArray[np.float64]] = None


class Measured(NamedTuple):
    score: int
    fill: float
    found: bool
    cx: float
    cy: float
    cx_err: float
    cy_err: float
    at_edge: bool
    saturated: bool
    ring: float


def signal_of(region: NDArray[Any], dark: bool) -> NDArray[Any]:
    """The crop's grey levels with the spot brighter than its background, as
    uint8, uint16, float32 or float64."""
    if dark:
        if region.dtype == np.uint8:
            inverted: NDArray[Any] = np.uint8(255) - region
            return inverted
        if region.dtype == np.uint16:
            inverted_deep: NDArray[Any] = np.uint16(65535) - region
            return inverted_deep
        return -np.asarray(region, dtype=np.float64)
    if region.dtype in NATIVE_DTYPES:
        return region
    return np.asarray(region, dtype=np.float64)


def signal_level_of(level: Any, dtype: np.dtype[Any], dark: bool) -> Any:
    """A threshold among the values signal_of() gives."""
    if not dark:
        return level
    if dtype == np.uint8:
        return 255.0 - level
    if dtype == np.uint16:
        return 65535.0 - level
    return -level


def scores(image: NDArray[np.uint8], radius: int, box: Box) -> NDArray[np.int64]:
    """The score of every candidate of `box` (rows y, columns x)."""
    out = np.empty((box.y_hi - box.y_lo + 1, box.x_hi - box.x_lo + 1), np.int64)
    _native.score_map(image, radius, box.x_lo, box.y_lo, out)
    return out


class Background(NamedTuple):
    """A plane level + slope_x dx + slope_y dy about a pixel, and the noise's sigma."""

    level: float
    slope_x: float
    slope_y: float
    noise: float

    def at(self, dx: Any, dy: Any) -> Any:
        return self.level + self.slope_x * dx + self.slope_y * dy


# Background pixels further than this many sigmas from the first plane are
# left out of the second (a neighbour spot, a speck, the spot's own skirt).
PLANE_CLIP = 3.0
# The median and spread of the background are taken on this many of its pixels.
ROBUST_SAMPLE = 512


def background_around(
    signal: NDArray[Any], x: int, y: int, radius: int, ring: Optional[Tuple[float, float]] = None
) -> Background:
    """The background beyond the quality ring around (x, y): a plane fitted by
    least squares to its pixels within PLANE_CLIP sigmas of their median (a
    neighbour spot, a speck or the spot's skirt left out), so that a tilted
    background does not pull the grey-level centre. The median and the sigma
    (from the median absolute deviation, at least MIN_SPREAD) are taken on at
    most about ROBUST_SAMPLE of the pixels, evenly spread. `ring` (inner,
    outer) replaces the ring's radii."""
    inner, outer = ring or (ring_outer(radius), background_outer(radius))
    count, level, slope_x, slope_y, noise = _native.background_plane(
        signal, x, y, inner, outer, PLANE_CLIP, ROBUST_SAMPLE, MIN_SPREAD
    )
    if count == 0:
        return Background(0.0, 0.0, 0.0, math.nan)
    return Background(level, slope_x, slope_y, noise)


def _plateau(
    image: NDArray[np.uint8], radius: int, x: int, y: int, best: int, window: Box
) -> Tuple[Box, NDArray[np.bool_]]:
    """The candidates tied with (x, y) at `best` and joined to it through tied
    neighbours (8-connected), within the window: their bounding box and mask."""
    reach = PLATEAU_START
    while True:
        box = Box(
            max(window.x_lo, x - reach),
            min(window.x_hi, x + reach),
            max(window.y_lo, y - reach),
            min(window.y_hi, y + reach),
        )
        tied = scores(image, radius, box) == best
        plateau = _connected(tied, x - box.x_lo, y - box.y_lo)
        rows, cols = np.nonzero(plateau)
        touches = (
            (box.x_lo > window.x_lo and cols.min() == 0)
            or (box.x_hi < window.x_hi and cols.max() == plateau.shape[1] - 1)
            or (box.y_lo > window.y_lo and rows.min() == 0)
            or (box.y_hi < window.y_hi and rows.max() == plateau.shape[0] - 1)
        )
        if not touches:
            return box, plateau
        reach *= 2


def _connected(cells: NDArray[np.bool_], col: int, row: int) -> NDArray[np.bool_]:
    """The 8-connected part of `cells` that holds (col, row), walked cell by cell
    (a plateau holds a few cells of a small box)."""
    tied = set(zip(*(index.tolist() for index in np.nonzero(cells))))
    reached = {(row, col)}
    frontier = [(row, col)]
    while frontier:
        r, c = frontier.pop()
        for dr in (-1, 0, 1):
            for dc in (-1, 0, 1):
                cell = (r + dr, c + dc)
                if cell in tied and cell not in reached:
                    reached.add(cell)
                    frontier.append(cell)
    grown = np.zeros_like(cells)
    rows, cols = zip(*reached)
    grown[list(rows), list(cols)] = True
    grown &= cells
    return grown


def _union_of_disks(
    plateau_box: Box, plateau: NDArray[np.bool_], radius: int, shape: Tuple[int, int]
) -> Tuple[Box, NDArray[np.bool_]]:
    """The pixels within `radius` of any plateau candidate, cut to the crop: box and mask."""
    rows, cols = shape
    box = Box(
        max(0, plateau_box.x_lo - radius),
        min(cols - 1, plateau_box.x_hi + radius),
        max(0, plateau_box.y_lo - radius),
        min(rows - 1, plateau_box.y_hi + radius),
    )
    # A pixel is in the union when its own disk holds a plateau candidate: the
    # score map of the plateau's marks, read at the pixels of the box.
    marks = plateau.view(np.uint8) * np.uint8(255)
    out = np.empty((box.y_hi - box.y_lo + 1, box.x_hi - box.x_lo + 1), np.int64)
    _native.score_map(marks, radius, box.x_lo - plateau_box.x_lo, box.y_lo - plateau_box.y_lo, out)
    return box, out > 0


def _flip_chance(levels: NDArray[np.float64], level: float, noise: float) -> NDArray[np.float64]:
    """The chance that noise of sigma `noise` puts a pixel on the other side of
    the threshold, for pixels observed at `levels`."""
    z = np.abs(levels - level) / noise
    chance: NDArray[np.float64] = 1.0 / (1.0 + np.exp(LOGISTIC_SLOPE * z))
    return chance


def _binary_error(
    offsets_x: NDArray[np.float64], offsets_y: NDArray[np.float64], flip: NDArray[np.float64], count: float
) -> Tuple[float, float]:
    """Each pixel in or out with its flip chance p: var(cx) = sum p (1 - p) dx^2 / n^2."""
    if count <= 0:
        return math.nan, math.nan
    spread = flip * (1.0 - flip)
    return (
        math.sqrt(float((spread * offsets_x**2).sum())) / count,
        math.sqrt(float((spread * offsets_y**2).sum())) / count,
    )


def _boundary_flips(inside: NDArray[np.bool_], bright: NDArray[np.bool_]) -> NDArray[np.float64]:
    """Without grey levels: a pixel of the aperture next to one of the other
    state (4-neighbours) is counted as a coin flip, the rest as certain."""
    padded = np.pad(bright, 1, mode="edge")
    centre = padded[1:-1, 1:-1]
    edge = (
        (padded[:-2, 1:-1] != centre)
        | (padded[2:, 1:-1] != centre)
        | (padded[1:-1, :-2] != centre)
        | (padded[1:-1, 2:] != centre)
    )
    flip: NDArray[np.float64] = np.where(edge & inside, 0.5, 0.0)
    return flip


def measure(crop: Crop, x: int, y: int, radius: int, window: Box, quality: Quality) -> Measured:
    """What the disk at candidate (x, y) of `window` holds (crop coordinates),
    in one native call; measure_in_python() is its reference, to within the
    order of float additions."""
    level = None
    if crop.signal is not None:
        level = crop.signal_level if isinstance(crop.signal_level, np.ndarray) else float(crop.signal_level)
    got = _native.measure_spot(
        crop.image, crop.signal, level, x, y, radius, *window, _spot_rule(radius, quality, crop.signal is not None)
    )
    return Measured(*got)


# The kinds of centre of the native measurement.
_BINARY, _ITERATED, _WEIGHTED = 0, 1, 2


def _centre_kind(radius: int, quality: Quality, grey: bool) -> int:
    if quality.centroid == "iterated" or (quality.centroid == "auto" and radius >= ITERATED_RADIUS):
        return _ITERATED
    if quality.weighted and grey:
        return _WEIGHTED
    return _BINARY


@functools.lru_cache(maxsize=64)
def _spot_rule(radius: int, quality: Quality, grey: bool) -> Tuple[float, ...]:
    """The numbers of the native measurement's rule, in its order."""
    kind = _centre_kind(radius, quality, grey)
    aperture = radius + (ITERATED_MARGIN if kind == _ITERATED else WEIGHTED_MARGIN)
    return (
        float(disk.full_score(radius)),
        quality.min_fill,
        math.nan if quality.max_ring is None else quality.max_ring,
        ring_inner(radius),
        ring_outer(radius),
        background_outer(radius),
        PLANE_CLIP,
        ROBUST_SAMPLE,
        MIN_SPREAD,
        kind,
        aperture,
        CENTROID_TOLERANCE,
        CENTROID_STEPS,
        FLIP_REACH,
        LOGISTIC_SLOPE,
        MAX_OFFSET,
        PLATEAU_START,
        int(quality.weighted and grey),
        CENTRE_AGREEMENT if radius >= AGREEMENT_RADIUS else math.nan,
    )


def measure_in_python(
    crop: Crop,
    x: int,
    y: int,
    radius: int,
    window: Box,
    quality: Quality,
    map_around: Optional[Callable[[Box], NDArray[np.int64]]] = None,
) -> Measured:
    """measure() step by step in NumPy and the native parts. map_around(box)
    gives the scores of a box of candidates when the caller has them already;
    else they are scored here."""
    image = crop.image
    rows, cols = image.shape
    full = disk.full_score(radius)
    score_box = map_around or (lambda box: scores(image, radius, box))
    near = Box(max(window.x_lo, x - 1), min(window.x_hi, x + 1), max(window.y_lo, y - 1), min(window.y_hi, y + 1))
    around = score_box(near)
    score = int(around[y - near.y_lo, x - near.x_lo])
    fill = score / full
    at_edge = x in (window.x_lo, window.x_hi) or y in (window.y_lo, window.y_hi)
    if score == 0:
        return Measured(0, 0.0, False, math.nan, math.nan, math.nan, math.nan, at_edge, False, 0.0)
    tied = int((around == score).sum()) > 1

    count, bright, _, _, _, _, _ = _native.disk_moments(
        image, x, y, ring_outer(radius), ring_inner(radius), MASK_OFFSET
    )
    ring = bright / count if count else 0.0
    found = fill >= quality.min_fill and (quality.max_ring is None or ring <= quality.max_ring)

    # The aperture the centre is taken over: the winning disk, or, when its
    # neighbours tie with it, the union of the disks of the whole tied plateau,
    # so that the centre is the blob's and not the greatest-x placement's.
    union: Optional[Tuple[Box, NDArray[np.bool_]]] = None
    if tied:
        plateau_box, plateau = _plateau(image, radius, x, y, score, window)
        if int(plateau.sum()) > 1:
            union = _union_of_disks(plateau_box, plateau, radius, (rows, cols))
    saturated = union is not None and score == full

    # The background beyond the quality ring, around the winner or, for a
    # plateau, around the plateau's middle and beyond the union's reach.
    background = Background(0.0, 0.0, 0.0, math.nan)
    origin = (x, y)
    if crop.signal is not None and union is None:
        background = background_around(crop.signal, x, y, radius)
    elif crop.signal is not None:
        cells_y, cells_x = np.nonzero(plateau)
        middle_x, middle_y = float(cells_x.mean()) + plateau_box.x_lo, float(cells_y.mean()) + plateau_box.y_lo
        origin = (int(round(middle_x)), int(round(middle_y)))
        reach = radius + float(
            np.hypot(cells_x + plateau_box.x_lo - origin[0], cells_y + plateau_box.y_lo - origin[1]).max()
        )
        inner = reach + ring_outer(radius) - radius
        background = background_around(
            crop.signal, origin[0], origin[1], radius, (inner, inner + background_outer(radius) - ring_outer(radius))
        )
    noise = background.noise

    if union is not None:
        cx, cy, cx_err, cy_err = _centre_over(crop, union, quality.weighted, origin[0], origin[1], background)
    elif quality.centroid == "iterated" or (quality.centroid == "auto" and radius >= ITERATED_RADIUS):
        cx, cy, cx_err, cy_err = _iterated_centre(crop, x, y, radius, noise)
    elif quality.weighted and crop.signal is not None:
        cx, cy, cx_err, cy_err = _weighted_centre(crop.signal, x, y, radius + WEIGHTED_MARGIN, background)
    else:
        cx, cy, cx_err, cy_err = _binary_centre(crop, x, y, radius, noise)
    reach = radius + 1
    inside = reach <= x < cols - reach and reach <= y < rows - reach
    if radius >= AGREEMENT_RADIUS and union is None and inside and not at_edge and not math.isnan(cx):
        disk_x, disk_y = disk_score_centre(around, near, x, y)
        if not math.hypot(cx - disk_x, cy - disk_y) <= CENTRE_AGREEMENT:
            cx, cy, cx_err, cy_err = disk_x, disk_y, DISK_CENTRE_ERROR, DISK_CENTRE_ERROR
    # A spot's centre lies near the disk that holds it (or the middle of the
    # tied plateau); the disk that holds the most of a bright band or edge
    # has its counted pixels off to one side.
    if found and not (math.isnan(cx) or math.hypot(cx - origin[0], cy - origin[1]) <= MAX_OFFSET * max(radius, 1)):
        found = False
    return Measured(score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring)


def disk_score_centre(around: NDArray[np.int64], near: Box, x: int, y: int) -> Tuple[float, float]:
    """The disk's sub-pixel centre from the scores `around` (of the candidates
    of `near`, which holds the winner (x, y)): along each axis the peak of the
    cone through the winner's score s0 and its neighbours' s- and s+,
    q / (1 + |q|) with q = (s+ - s-) / (2 s0 - s+ - s-), a disk's score falling
    about linearly with its offset from the spot; no move on an axis without
    both neighbours or where s0 is not above them."""

    def peak(before: int, here: int, after: int) -> float:
        if not (here > before and here > after):
            return 0.0
        q = (after - before) / (2 * here - before - after)
        return q / (1.0 + abs(q))

    i, j = x - near.x_lo, y - near.y_lo
    here = int(around[j, i])
    dx = peak(int(around[j, i - 1]), here, int(around[j, i + 1])) if near.x_lo < x < near.x_hi else 0.0
    dy = peak(int(around[j - 1, i]), here, int(around[j + 1, i])) if near.y_lo < y < near.y_hi else 0.0
    return x + dx, y + dy


def _binary_centre(crop: Crop, x: int, y: int, radius: int, noise: float) -> Tuple[float, float, float, float]:
    _, total, sum_x, sum_y, _, _, _ = _native.disk_moments(crop.image, x, y, radius, -1.0, MASK_OFFSET)
    cx, cy = x + sum_x / total, y + sum_y / total
    rows, cols = crop.image.shape
    top, left = max(0, y - radius), max(0, x - radius)
    bottom, right = min(rows, y + radius + 1), min(cols, x + radius + 1)
    dx = np.arange(left, right, dtype=np.float64) - x
    dy = np.arange(top, bottom, dtype=np.float64) - y
    inside = (dx[None, :] ** 2 + dy[:, None] ** 2) <= radius * radius
    box = (slice(top, bottom), slice(left, right))
    error = _box_error(crop, box, inside, left, top, cx, cy, total, noise)
    return cx, cy, error[0], error[1]


def _iterated_centre(crop: Crop, x: int, y: int, radius: int, noise: float) -> Tuple[float, float, float, float]:
    """The centroid of the counted pixels within radius + ITERATED_MARGIN of the
    centre, the disk moved onto it until it moves less than the tolerance: the
    whole spot inside, so no side of it is cut off."""
    reach = radius + ITERATED_MARGIN
    cx, cy, total, _, _ = _native.centre(
        crop.image, x, y, reach, MASK_OFFSET, 0.0, 0.0, CENTROID_TOLERANCE, CENTROID_STEPS
    )
    if math.isnan(total):
        return math.nan, math.nan, math.nan, math.nan
    rows, cols = crop.image.shape
    top, left = max(0, int(math.ceil(cy - reach))), max(0, int(math.ceil(cx - reach)))
    bottom, right = min(rows, int(math.floor(cy + reach)) + 1), min(cols, int(math.floor(cx + reach)) + 1)
    dx = np.arange(left, right, dtype=np.float64) - cx
    dy = np.arange(top, bottom, dtype=np.float64) - cy
    inside = (dx[None, :] ** 2 + dy[:, None] ** 2) <= reach * reach
    error = _box_error(crop, (slice(top, bottom), slice(left, right)), inside, left, top, cx, cy, total, noise)
    return cx, cy, error[0], error[1]


def _box_error(
    crop: Crop,
    box: Tuple[slice, slice],
    inside: NDArray[np.bool_],
    left: int,
    top: int,
    cx: float,
    cy: float,
    count: float,
    noise: float,
) -> Tuple[float, float]:
    """The binary centre's error over the aperture `inside` of the crop's `box`
    (its corner at left, top): each pixel's flip chance (see _binary_error),
    from its grey level when there is one, else from the border of the mask.
    Only pixels within FLIP_REACH sigmas of the threshold can flip enough to
    matter, so only they are weighed."""
    if crop.signal is not None and not math.isnan(noise):
        levels = crop.signal[box]
        level = crop.signal_level if np.ndim(crop.signal_level) == 0 else crop.signal_level[box]
        near = inside & (np.abs(levels - level) < FLIP_REACH * noise)
        rows, cols = np.nonzero(near)
        chosen = levels[rows, cols].astype(np.float64)
        flip = _flip_chance(chosen, level if np.ndim(level) == 0 else level[rows, cols], noise)
    else:
        rows, cols = np.nonzero(_boundary_flips(inside, crop.image[box] == 255) > 0)
        flip = np.full(len(rows), 0.5)
    return _binary_error(cols + (left - cx), rows + (top - cy), flip, count)


def _weighted_centre(
    signal: NDArray[Any], x: int, y: int, radius: float, background: Background
) -> Tuple[float, float, float, float]:
    """The background-subtracted grey-level centroid over the disk of `radius`
    around the centre, the disk moved to the centroid until it moves less than
    the tolerance. The background is the plane about (x, y): its level at the
    disk's centre is subtracted from every pixel (clipped at 0), and its tilt
    taken out of the first moments (the aperture being symmetric, the tilt
    adds slope * sum dx^2 to sum w dx and nothing else). The error is
    noise * sqrt(sum dx^2) / sum w over the aperture's pixels."""
    cx, cy, total, sum_xx, sum_yy = _native.centre(
        signal,
        x,
        y,
        radius,
        background.level,
        background.slope_x,
        background.slope_y,
        CENTROID_TOLERANCE,
        CENTROID_STEPS,
    )
    if math.isnan(total):
        return math.nan, math.nan, math.nan, math.nan
    noise = background.noise
    return cx, cy, noise * math.sqrt(sum_xx) / total, noise * math.sqrt(sum_yy) / total


def _centre_over(
    crop: Crop, union: Tuple[Box, NDArray[np.bool_]], weighted: bool, x: int, y: int, background: Background
) -> Tuple[float, float, float, float]:
    """The centre of what the union of tied disks holds: grey-level (above the
    background plane about (x, y)) or binary."""
    box, inside = union
    cut = (slice(box.y_lo, box.y_hi + 1), slice(box.x_lo, box.x_hi + 1))
    xs = np.arange(box.x_lo, box.x_hi + 1, dtype=np.float64)[None, :]
    ys = np.arange(box.y_lo, box.y_hi + 1, dtype=np.float64)[:, None]
    noise = background.noise
    if weighted and crop.signal is not None:
        above = crop.signal[cut].astype(np.float64) - background.at(xs - x, ys - y)
        weight = np.where(inside, np.maximum(above, 0.0), 0.0)
        total = float(weight.sum())
        if total <= 0:
            return _centre_over(crop, union, False, x, y, background)
        cx, cy = float((weight * xs).sum()) / total, float((weight * ys).sum()) / total
        sum_xx = float((inside * (xs - cx) ** 2).sum())
        sum_yy = float((inside * (ys - cy) ** 2).sum())
        return cx, cy, noise * math.sqrt(sum_xx) / total, noise * math.sqrt(sum_yy) / total
    bright = (crop.image[cut] == 255) & inside
    count = int(bright.sum())
    cx, cy = float((bright * xs).sum()) / count, float((bright * ys).sum()) / count
    error = _box_error(crop, cut, inside, box.x_lo, box.y_lo, cx, cy, count, noise)
    return cx, cy, error[0], error[1]
