"""One search, and what it found: score, fill, the verdict and the sub-pixel centre."""

from __future__ import annotations

import dataclasses
import functools
import math
import numbers
import warnings
from dataclasses import dataclass
from typing import (
    TYPE_CHECKING,
    Any,
    List,
    Literal,
    NamedTuple,
    Optional,
    Sequence,
    SupportsIndex,
    Tuple,
    Union,
    cast,
    get_args,
)

import numpy as np

import ringspot
from ringspot_tools import _native
from ringspot_tools._arguments import U32_MAX, Coordinate, guess_pair, whole
from ringspot_tools._frames import GreyRule, check_grey, crop, frame_view, grey_frame, nothing_counts_near
from ringspot_tools._measure import (
    Box,
    Crop,
    Measured,
    Quality,
    _spot_rule,
    background_outer,
    measure,
    ring_outer,
    scores,
    signal_level_of,
    signal_of,
)
from ringspot_tools._threshold import (
    LOCAL_K,
    LOCAL_REACH,
    Polarity,
    Threshold,
    check_local_k,
    check_polarity,
    check_threshold,
    counted,
    local_level,
    local_levels,
    otsu_level,
    pixel_noise,
)

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


# A disk holding less than this share of its full score is not a find. Chosen
# on the test sequences: noise and specks stay below 0.1, a spot searched with
# about its own radius holds 0.6 to 1.0 even blurred or half out of the window.
MIN_FILL = 0.4
# A find's ring (the pixels just outside the disk) may be at most this bright.
MAX_RING = 0.35
Centroid = Literal["auto", "binary", "iterated", "weighted"]
CENTROIDS: Tuple[str, ...] = get_args(Centroid)


@dataclass(frozen=True)
class Fit:
    """The answer of one search and what the winning disk holds.

    x, y       the winning centre, exactly what ringspot.circle_fit answers on the
               thresholded frame (x the column, y the row).
    score      the winning disk's weighted count: 4 for a counted pixel at the
               centre, 2 on the centre's row or column, 1 elsewhere in the disk.
    fill       score divided by the score of the same disk with every pixel
               counted (pixels outside the frame count as dark): 1.0 is a full disk.
    found      the verdict: fill >= min_fill; unless max_ring is None, the ring
               just outside the disk (radius 1.3 r to max(1.3 r + 1.5, 1.6 r)) has
               at most max_ring of its pixels counted, so that a disk inside a
               larger blob, or on the edge of one, is not a find; and the centre
               cx, cy lies within 0.3 r of the winner (of the middle of the tied
               plateau), which the disk holding most of a bright band or edge
               fails. Noise, specks and a spot mostly outside the disk fail too.
    cx, cy     the sub-pixel centre, NaN when nothing counted under the disk, by
               `centroid`:
               "weighted"  the grey levels above the background (a plane fitted
                           to the ring from 1.6 r to 2.2 r) within r + 1 of the
                           centre, the aperture moved onto the centre until it
                           moves less than 0.05 px;
               "binary"    the counted pixels under the winning disk;
               "iterated"  the counted pixels within r + 0.5 of the centre, the
                           aperture moved onto them until it moves less than
                           0.05 px, so no side of the spot is cut off;
               "auto"      weighted for grey frames with a threshold and a
                           disk of radius below 20; iterated for larger disks
                           (a grey-level centre leans by any tilt of the
                           background its plane misses, times a factor that
                           grows as the radius squared, and a clipped spot
                           leans away from the brighter side); binary for masks
                           and for uint8 frames counted at 255.
               When neighbours tie with the winner (a disk smaller than the
               spot, or larger), it is taken over the union of the disks of
               the whole tied plateau, so it is the blob's centre and not the
               greatest-x placement's. With no tie, a disk of radius 10 or
               more off the window's border and inside the frame: a centre
               more than 1.5 px from the disk's own sub-pixel centre (on each
               axis, the peak of the cone through the winner's score and its
               two neighbours') gives way to that, with an error of
               1 / sqrt(12) px on each axis: the counted pixels have lost part
               of the spot (a dim spot on the edge of broader light, whose
               local background took that part for its own) while the disk
               still fits it. Kept on a fit that is not found, to show what
               was there.
    radius     the disk's radius, as given.
    cx_err, cy_err   one standard deviation of cx, cy from the pixel noise. The
               noise's sigma is measured in the ring beyond the quality ring (out
               to 2.2 r), from the median absolute deviation. Grey-level centre:
               sigma * sqrt(sum dx^2) / sum w over the aperture's pixels. Binary
               centre: each pixel of the disk is counted with the chance p that
               the noise moves it across the threshold, var = sum p (1 - p) dx^2 / n^2;
               on a mask (no grey levels) a pixel on the border between counted
               and not counted is taken as a coin flip.
    at_edge    the winner lies on the border of the search window: the spot may
               lie beyond it.
    saturated  fill is 1.0 and neighbours tie: the disk is smaller than the spot.
    ring       the share of counted pixels in the ring just outside the disk.
    level      the threshold used (the level "otsu" or "local" chose), NaN when
               the frame was counted without one.
    """

    x: int
    y: int
    score: int
    fill: float
    found: bool
    cx: float
    cy: float
    radius: int
    cx_err: float = math.nan
    cy_err: float = math.nan
    at_edge: bool = False
    saturated: bool = False
    ring: float = 0.0
    level: float = math.nan


class Settings(NamedTuple):
    """fit()'s checked keyword arguments, as track() and find() pass them on."""

    threshold: Threshold
    dark: bool
    min_fill: float
    max_ring: Optional[float]
    centroid: str
    local_k: float


def settings_of(threshold: Any, polarity: Any, min_fill: Any, max_ring: Any, centroid: Any, local_k: Any) -> Settings:
    """The keyword arguments checked: TypeError or ValueError naming the bad one."""
    arguments = (threshold, polarity, min_fill, max_ring, centroid, local_k)
    try:
        return _checked_settings(*arguments)
    except TypeError:
        # An argument that cannot be a key (a list, an array) is checked
        # afresh, and raises what it should.
        return _check_settings(*arguments)


def _check_settings(
    threshold: Any, polarity: Any, min_fill: Any, max_ring: Any, centroid: Any, local_k: Any
) -> Settings:
    check_threshold(threshold)
    dark = check_polarity(polarity)
    if centroid not in CENTROIDS:
        raise ValueError(f"centroid must be one of {', '.join(CENTROIDS)}, not {centroid!r}")
    return Settings(
        threshold=threshold,
        dark=dark,
        min_fill=share(min_fill, "min_fill"),
        max_ring=None if max_ring is None else share(max_ring, "max_ring"),
        centroid=centroid,
        local_k=check_local_k(local_k),
    )


# The same arguments are checked once: frame after frame, fit() and track() are
# called with the settings of the first. Keys are typed, so that True is not
# taken for 1, nor 1 for 1.0.
_checked_settings = functools.lru_cache(maxsize=32, typed=True)(_check_settings)


def share(value: Any, name: str) -> float:
    """A number from 0 to 1."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number from 0 to 1, not {type(value).__name__}")
    number = float(value)
    if not 0.0 <= number <= 1.0:
        raise ValueError(f"{name} must be from 0 to 1, got {value!r}")
    return number


def margin_of(radius: int, search_space: int, settings: Settings) -> int:
    """How far past the window's candidates the crop reaches: the disks, the
    quality and background rings around any candidate, the local ring around the guess."""
    return _margin(
        radius,
        settings.max_ring is not None,
        settings.threshold is not None or settings.centroid == "weighted",
        settings.threshold == "local",
    )


@functools.lru_cache(maxsize=256)
def _margin(radius: int, ring: bool, background: bool, local: bool) -> int:
    reach = float(radius)
    if ring:
        reach = max(reach, ring_outer(radius))
    if background:
        reach = max(reach, background_outer(radius))
    if local:
        reach = max(reach, LOCAL_REACH * radius + 3)
    return int(math.ceil(reach))


def cut_region(
    source: Any,
    dtype: np.dtype[Any],
    settings: Settings,
    rows: Tuple[int, int],
    cols: Tuple[int, int],
    centre: Optional[Tuple[int, int]],
    radius: int,
    everywhere: bool = False,
) -> Crop:
    """The crop of source[rows, cols], thresholded by the settings' rule.
    "local" sets a level for each pixel from the light around it, and `centre`
    (crop coordinates) is where the crop's `level` is reported; with no centre
    it takes the whole crop's typical light instead, unless `everywhere` (the
    crop's `levels` then hold the level of each pixel)."""
    region = crop(source, dtype, rows, cols)
    threshold = settings.threshold
    level: Union[None, float, NDArray[np.float64]]
    if threshold is None or dtype == np.bool_:
        level = None
    elif threshold == "otsu":
        level = otsu_level(region, settings.dark)
    elif threshold == "local" and centre is None and not everywhere:
        # No last position to follow: the whole region's background.
        level = local_level(region, settings.dark, settings.local_k)
    elif threshold == "local":
        level = local_levels(region, radius, settings.dark, settings.local_k)
    else:
        level = float(threshold)
    bright = counted(region, level, settings.dark)
    if level is None and dtype == np.uint8 and not settings.dark:
        image = region
    else:
        # 0 and 1 negated in uint8 are 0 and 255, in one pass.
        image = np.negative(bright.view(np.uint8))
    if level is None:
        return Crop(image=image, signal=None, level=math.nan)
    return Crop(
        image=image,
        signal=signal_of(region, settings.dark),
        level=level if isinstance(level, float) else _level_near(level, centre),
        signal_level=signal_level_of(level, region.dtype, settings.dark),
        levels=None if isinstance(level, float) else level,
    )


def _level_near(levels: NDArray[np.float64], centre: Optional[Tuple[int, int]]) -> float:
    """The level reported for a level of each pixel: the one where the search was
    centred, or at the crop's pixel nearest to it when the guess lies off the frame."""
    if centre is None or levels.size == 0:
        return math.nan
    row = min(max(centre[1], 0), levels.shape[0] - 1)
    col = min(max(centre[0], 0), levels.shape[1] - 1)
    return float(levels[row, col])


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
    reached: bool


def _axis(guess: int, search_space: int, radius: int, margin: int, size: int) -> _Axis:
    low = max(0, guess - search_space)
    high = min(U32_MAX, guess + search_space)
    start = min(size, max(0, low - margin))
    stop = max(start, min(size, high + margin + 1))
    # Whether a disk of the window reaches the frame at all.
    reached = low - radius < size and high + radius >= 0 and size > 0
    return _Axis(low, high, start, stop, guess + search_space > U32_MAX and start > 0, reached)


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


def _score_at(image: NDArray[np.uint8], radius: int, x: int, y: int) -> int:
    return int(scores(image, radius, Box(x, x, y, y))[0, 0])


def _clear_disks(image: NDArray[np.uint8], centres: Sequence[Tuple[int, int]], radius: int) -> NDArray[np.uint8]:
    """A copy of `image` with the pixels within radius + 1 of each centre made dark."""
    image = image.copy()
    rows, cols = image.shape
    reach = radius + 1
    for x, y in centres:
        top, left = max(0, y - reach), max(0, x - reach)
        bottom, right = min(rows, y + reach + 1), min(cols, x + reach + 1)
        if top >= bottom or left >= right:
            continue
        dx = np.arange(left, right) - x
        dy = np.arange(top, bottom) - y
        image[top:bottom, left:right][(dx[None, :] ** 2 + dy[:, None] ** 2) <= reach * reach] = 0
    return image


def fit_with(
    frame: Any,
    gx: int,
    gy: int,
    radius: int,
    search_space: int,
    settings: Settings,
    exclude: Sequence[Tuple[int, int]] = (),
) -> Fit:
    """fit() on checked arguments; the disks around the `exclude` centres (frame
    coordinates, taken by other spots) are made dark before the search."""
    if not exclude and type(frame) is np.ndarray and frame.ndim == 2:
        # A frame that fit_spot takes meets every frame rule: 2 axes, and uint8
        # or uint16 with a number, or uint8 without.
        whole_fit = _one_call(frame, gx, gy, radius, search_space, settings)
        if whole_fit is not None:
            return whole_fit
    source, (rows, cols), dtype = frame_view(frame, settings.threshold)
    if settings.centroid == "weighted" and (settings.threshold is None or dtype == np.bool_):
        raise ValueError('centroid="weighted" needs grey levels: give a threshold')
    margin = margin_of(radius, search_space, settings)
    xs = _axis(gx, search_space, radius, margin, cols)
    ys = _axis(gy, search_space, radius, margin, rows)
    if not (xs.reached and ys.reached):
        # No disk of the window reaches the frame, so every candidate scores 0 and
        # circle_fit answers the window's last candidate (x_hi, y_hi).
        return Fit(
            x=xs.high, y=ys.high, score=0, fill=0.0, found=False, cx=math.nan, cy=math.nan, radius=radius, at_edge=True
        )

    piece = cut_region(
        source, dtype, settings, (ys.start, ys.stop), (xs.start, xs.stop), (gx - xs.start, gy - ys.start), radius
    )
    if exclude:
        piece = dataclasses.replace(
            piece, image=_clear_disks(piece.image, [(x - xs.start, y - ys.start) for x, y in exclude], radius)
        )
    image = piece.image

    windows = _windows(gx, gy, search_space, xs, ys)
    if len(windows) == 1:
        x, y = ringspot.circle_fit(image, (gx - xs.start, gy - ys.start), radius, search_space)
    else:
        # The best of the windows' answers by (score, x, y), in crop coordinates.
        best = (-1, 0, 0)
        for wx, wy, half in windows:
            found_x, found_y = ringspot.circle_fit(image, (wx - xs.start, wy - ys.start), radius, half)
            best = max(best, (_score_at(image, radius, found_x, found_y), found_x, found_y))
        _, x, y = best
    window = Box(xs.low - xs.start, xs.high - xs.start, ys.low - ys.start, ys.high - ys.start)
    got = measure_judged(piece, x, y, radius, window, settings)
    return fit_of(got, x, y, (xs.start, ys.start), radius, piece.level)


def measure_judged(piece: Crop, x: int, y: int, radius: int, window: Box, settings: Settings) -> Measured:
    """measure() of the crop's candidate (x, y) by the settings' rules. A crop
    cut at a level for each pixel ("local") whose winner holds enough and has
    a dark ring, but whose centre the background plane puts off the disk, is
    measured again over the light above the background that set each pixel's
    level: beside a bright region's edge, which no plane follows, that
    background is the one the threshold itself found."""
    quality = quality_of(settings, piece)
    got = measure(piece, x, y, radius, window, quality)
    if (
        got.found
        or piece.levels is None
        or piece.signal is None
        or got.fill < settings.min_fill
        or (settings.max_ring is not None and got.ring > settings.max_ring)
    ):
        return got
    again = measure(_above_local_background(piece, settings), x, y, radius, window, quality)
    return again if again.found else got


def _above_local_background(piece: Crop, settings: Settings) -> Crop:
    """The crop with its signal less the background under each pixel (its level
    less local_k spreads of the pixel noise, in the signal's values), so that
    the level among them is those local_k spreads everywhere."""
    signal = np.asarray(piece.signal, np.float64)
    bound = settings.local_k * pixel_noise(signal)
    level = np.asarray(piece.signal_level, np.float64)
    return dataclasses.replace(piece, signal=signal - (level - bound), signal_level=np.full(signal.shape, bound))


# A window whose candidates times the disk's radius is at most this is searched
# by fit_spot on the calling thread: the pool would not pay for itself.
ONE_CALL_WORK = 1 << 18
ONE_CALL_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16))


def _fits_in_one_call(dtype: np.dtype[Any], radius: int, search_space: int, settings: Settings) -> bool:
    """Whether fit_spot does it all, for a NumPy array: a small window of a uint8
    or uint16 array counted at a number or at the crop's Otsu level (or, for
    uint8, at 255, or 0 for dark spots, unless the centre is to weigh grey levels)."""
    threshold = settings.threshold
    return (
        dtype in ONE_CALL_DTYPES
        and (threshold is None or threshold == "otsu" or not isinstance(threshold, str))
        and (threshold is not None or (dtype == np.uint8 and settings.centroid != "weighted"))
        and (2 * search_space + 1) ** 2 * (radius + 1) <= ONE_CALL_WORK
    )


def _one_call(frame: Any, gx: int, gy: int, radius: int, search_space: int, settings: Settings) -> Optional[Fit]:
    """fit_with() by fit_spot, or None when it is not for fit_spot."""
    threshold = settings.threshold
    # What of the threshold the plan depends on: none, a word, or a number.
    kind = threshold if threshold is None or isinstance(threshold, str) else 0.0
    plan = _one_call_plan(
        frame.dtype, radius, search_space, kind, settings.min_fill, settings.max_ring, settings.centroid
    )
    if plan is None:
        return None
    margin, rule = plan
    level: Optional[float] = None
    if threshold == "otsu":
        # The level of the crop the search reads, as cut_region takes it; a
        # crop that is not there, or of one value, is the general path's.
        xs = _axis(gx, search_space, radius, margin, frame.shape[1])
        ys = _axis(gy, search_space, radius, margin, frame.shape[0])
        if not (xs.reached and ys.reached) or xs.moved_cut or ys.moved_cut:
            return None
        level = otsu_level(frame[ys.start : ys.stop, xs.start : xs.stop], settings.dark)
        if not math.isfinite(level):
            return None
    elif threshold is not None:
        level = float(threshold)
    got = _native.fit_spot(frame, gx, gy, radius, search_space, margin, level, settings.dark, rule)
    return None if got is None else _fit_of_one_call(got, radius, level)


@functools.lru_cache(maxsize=256)
def _one_call_plan(
    dtype: np.dtype[Any],
    radius: int,
    search_space: int,
    kind: Union[None, str, float],
    min_fill: float,
    max_ring: Optional[float],
    centroid: str,
) -> Optional[Tuple[int, Tuple[float, ...]]]:
    """The crop's margin and the rule fit_spot measures by, for a frame of this
    dtype; None when fit_spot does not take the search. `kind` is the
    threshold: None, its word, or 0.0 for any number, so that one plan serves
    every level."""
    settings = Settings(
        threshold=cast(Threshold, kind),
        dark=False,
        min_fill=min_fill,
        max_ring=max_ring,
        centroid=centroid,
        local_k=LOCAL_K,
    )
    if not _fits_in_one_call(dtype, radius, search_space, settings):
        return None
    return margin_of(radius, search_space, settings), _one_call_rule(radius, settings)


def _one_call_rule(radius: int, settings: Settings) -> Tuple[float, ...]:
    grey = settings.threshold is not None
    return _rule_of(radius, settings.min_fill, settings.max_ring, settings.centroid, grey)


@functools.lru_cache(maxsize=64)
def _rule_of(radius: int, min_fill: float, max_ring: Optional[float], centroid: str, grey: bool) -> Tuple[float, ...]:
    weighted = centroid == "weighted" or (centroid == "auto" and grey)
    return _spot_rule(radius, Quality(min_fill, max_ring, weighted, centroid), grey)


_new_object = object.__new__
_set_attribute = object.__setattr__


def _fit_of_one_call(got: Tuple[Any, ...], radius: int, counted_at: Optional[float]) -> Fit:
    x, y, score, fill, found, cx, cy, cx_err, cy_err, at_edge, saturated, ring, reached = got
    # What Fit(...) makes, at once: its __init__ sets the fields one by one
    # through object.__setattr__, as a frozen dataclass must.
    made: Fit = _new_object(Fit)
    _set_attribute(
        made,
        "__dict__",
        {
            "x": x,
            "y": y,
            "score": score,
            "fill": fill,
            "found": found,
            "cx": cx,
            "cy": cy,
            "radius": radius,
            "cx_err": cx_err,
            "cy_err": cy_err,
            "at_edge": at_edge,
            "saturated": saturated,
            "ring": ring,
            "level": math.nan if counted_at is None or not reached else counted_at,
        },
    )
    return made


def quality_of(settings: Settings, piece: Crop) -> Quality:
    """The rules a fit of this crop is judged by."""
    weighted = settings.centroid == "weighted" or (settings.centroid == "auto" and piece.signal is not None)
    return Quality(settings.min_fill, settings.max_ring, weighted, settings.centroid)


def fit_of(got: Measured, x: int, y: int, origin: Tuple[int, int], radius: int, level: float) -> Fit:
    """The Fit of what was measured at crop candidate (x, y), the crop's corner at `origin` of the frame."""
    return Fit(
        x=x + origin[0],
        y=y + origin[1],
        score=got.score,
        fill=got.fill,
        found=got.found,
        cx=got.cx + origin[0],
        cy=got.cy + origin[1],
        radius=radius,
        cx_err=got.cx_err,
        cy_err=got.cy_err,
        at_edge=got.at_edge,
        saturated=got.saturated,
        ring=got.ring,
        level=level,
    )


def fit(
    frame: ArrayLike,
    guess: Tuple[Coordinate, Coordinate],
    radius: SupportsIndex,
    search_space: SupportsIndex,
    *,
    threshold: Threshold = None,
    polarity: Polarity = "bright",
    min_fill: float = MIN_FILL,
    max_ring: Optional[float] = MAX_RING,
    centroid: Centroid = "auto",
    local_k: float = LOCAL_K,
    grey: GreyRule = "auto",
    channel: Optional[SupportsIndex] = None,
) -> Fit:
    """Searches the window around `guess` for the best disk and says what it holds.

    frame        a 2-axis array: uint8 (pixels of 255 count), bool (True counts), or
                 any grey frame of numbers with `threshold`; or a colour frame
                 (rows, columns, 3 or 4: RGB or RGBA), made grey by `grey`.
    guess        (x, y), x the column and y the row, from 0 to 2^32 - 1: integers,
                 or real numbers rounded half up (a sub-pixel centre as it is).
    radius       the disk's radius; a pixel at distance exactly radius is inside.
    search_space the half-width of the square window of candidate centres.
    threshold    None; a number (pixels >= it count); "otsu" (the level that best
                 splits the grey levels of the part of the frame the search reads
                 in two, per frame); or "local" (each pixel's background plus
                 local_k times the pixel noise, the background being the light
                 that a disk of 1.8 r fits under, on blocks of about r / 4
                 pixels, per frame: a spot is not in its own background, a
                 bright region beside it is, and it follows a spot over uneven
                 background when each guess is the last position).
    polarity     "bright" or "dark": for dark spots (a pupil) pixels <= threshold
                 count (0 on uint8 without a threshold, False on a mask).
    min_fill, max_ring   the rule for `found` (see Fit); max_ring=None turns the
                 ring check off.
    centroid     "auto", "binary", "iterated" or "weighted" (see Fit).
    grey         how a colour frame is made grey:
                 "auto"   a frame whose red, green and blue are equal at every
                          pixel is read as one of them, exactly (a uint8 frame
                          still counts 255 without a threshold); any other as
                          its luma, as "luma" does;
                 "luma"   its luma 0.299 R + 0.587 G + 0.114 B (ITU-R BT.601;
                          alpha is left out) in float64, so it needs a threshold:
                          a luma of 8-bit channels is not 8-bit (a saturated
                          red spot is 76.2), and rounding it would make 255
                          count only where every channel is 255 or nearly;
                 "refuse" ValueError for any colour frame.
    channel      instead, read colour frames as this one channel (0 red, 1
                 green, 2 blue, 3 alpha), exactly. OpenCV's VideoCapture and
                 imread give BGR: there 0 is blue and 2 red. ValueError for a
                 grey frame and for a channel the frame does not have.

    Without a threshold, a uint8 search in which nothing counted though the
    part of the frame it read holds pixels above 0 and below 255 (below 255
    and above 0 for dark spots) gets a NothingCounts warning (a UserWarning)
    naming threshold: threshold=1 for a 0/1 mask.

    Only the part of the frame that the window's disks and rings can reach is
    read and thresholded, at every edge of the window (0 and 2^32 - 1 alike); x, y
    are the same as ringspot.circle_fit on the whole thresholded frame. A frame
    that is not a NumPy array but has shape, dtype and 2-axis slicing (an HDF5 or
    Zarr dataset, say) is sliced, so only that part of it is loaded; a colour
    one too with channel= or grey="luma" (under "auto" it is read whole, to
    compare its channels). Raises TypeError or ValueError for bad arguments, a
    NaN threshold among them.
    """
    gx, gy = guess_pair(guess)
    radius = whole(radius, "radius")
    search_space = whole(search_space, "search_space")
    settings = settings_of(threshold, polarity, min_fill, max_ring, centroid, local_k)
    picked = check_grey(grey, channel)
    if not (type(frame) is np.ndarray and frame.ndim == 2 and picked is None):
        frame = grey_frame(frame, grey, picked, threshold)
    result = fit_with(frame, gx, gy, radius, search_space, settings)
    if result.score == 0 and threshold is None:
        warning = nothing_counts_near(frame, gx, gy, radius + search_space, settings.dark)
        if warning is not None:
            warnings.warn(warning, stacklevel=2)
    return result
