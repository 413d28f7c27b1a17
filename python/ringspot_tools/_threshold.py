"""Which pixels count: the threshold rules (a level, "otsu", "local") and the
polarity, turned into a level for one crop of one frame."""

from __future__ import annotations

import math
import numbers
from typing import TYPE_CHECKING, Any, Literal, SupportsFloat, Tuple, Union, get_args

import numpy as np

from ringspot_tools import _native

if TYPE_CHECKING:
    from numpy.typing import NDArray

THRESHOLD_WORDS = ("otsu", "local")
Polarity = Literal["bright", "dark"]
POLARITIES: Tuple[str, ...] = get_args(Polarity)
# A threshold of "local" sits this many spreads past the background.
LOCAL_K = 4.0
# threshold="local" takes the background under every pixel as the light that
# a disk this many radii wide fits under (a grey opening): a spot, which such
# a disk does not fit in, leaves it, and broader light, even with steep edges,
# stays in it.
LOCAL_OPEN = 1.8
# The opening is taken on the means of blocks of r / LOCAL_BLOCKS pixels (at
# least 2 from radius 4 on), so that for large radii it is cheap and for all
# it is not the noise's minimum.
LOCAL_BLOCKS = 4
# The crop that "local" reads reaches this many radii (and 3 pixels) past the
# window's candidates.
LOCAL_REACH = 3
# The pixel noise is measured on about this many differences of neighbours.
NOISE_SAMPLE = 4096
# The spread of a flat background is taken as at least this many grey levels,
# so that a noiseless frame does not count every pixel a level above it.
MIN_SPREAD = 1.0
# The median absolute deviation of Gaussian noise times this is its sigma.
MAD_TO_SIGMA = 1.4826

# A level (any real number, NumPy scalars too) or the rule that sets one.
Threshold = Union[None, SupportsFloat, Literal["otsu", "local"]]


def check_threshold(value: Any) -> None:
    """None, a real number that is not NaN, or one of the words."""
    if value is None or type(value) is int:
        return
    if isinstance(value, str):
        if value not in THRESHOLD_WORDS:
            raise ValueError(f"threshold must be a number or one of {', '.join(THRESHOLD_WORDS)}, not {value!r}")
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(
            f"threshold must be a number or one of {', '.join(THRESHOLD_WORDS)}, not {type(value).__name__}"
        )
    if not isinstance(value, numbers.Integral) and math.isnan(value):
        raise ValueError("threshold: expected a number, got NaN")


def check_polarity(value: Any) -> bool:
    """True for dark spots."""
    if not isinstance(value, str) or value not in POLARITIES:
        raise ValueError(f"polarity must be one of {', '.join(POLARITIES)}, not {value!r}")
    return value == "dark"


def check_local_k(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"local_k must be a number, not {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0):
        raise ValueError(f"local_k must be a positive number, got {value!r}")
    return number


def robust_level(values: NDArray[Any]) -> Tuple[float, float]:
    """Median and spread (sigma from the median absolute deviation) of `values`;
    (NaN, NaN) when there are none."""
    flat = np.asarray(values, dtype=np.float64).ravel()
    if flat.size == 0:
        return math.nan, math.nan
    median = float(np.median(flat))
    spread = MAD_TO_SIGMA * float(np.median(np.abs(flat - median)))
    return median, spread


def otsu_level(region: NDArray[Any], dark: bool) -> float:
    """The level that splits the region's grey values into two classes of the
    largest between-class variance (Otsu's rule): the lowest value of the
    upper class for bright spots, the highest of the lower class for dark ones.
    A region of one value gives a level past it, so nothing counts. A 2-axis
    uint8 region is split by ringspot_tools._native, as otsu_level_reference
    splits it."""
    if region.dtype == np.uint8 and region.ndim == 2:
        level: float = _native.otsu_level(region, dark)
        return level
    return otsu_level_reference(region, dark)


def otsu_level_reference(region: NDArray[Any], dark: bool) -> float:
    """otsu_level in NumPy, for every dtype."""
    flat = region.ravel()
    if flat.size == 0:
        return math.inf if not dark else -math.inf
    if region.dtype == np.uint8:
        counts = np.bincount(flat, minlength=256).astype(np.float64)
        edges = np.arange(257, dtype=np.float64)
    else:
        finite = flat[np.isfinite(flat)] if region.dtype.kind == "f" else flat
        if finite.size == 0:
            return math.inf if not dark else -math.inf
        low, high = float(finite.min()), float(finite.max())
        if low == high:
            return math.inf if not dark else -math.inf
        binned, edges = np.histogram(finite, bins=256, range=(low, high))
        counts = binned.astype(np.float64)
    centres = edges[:-1]
    weight_low = np.cumsum(counts)
    total = weight_low[-1]
    weight_high = total - weight_low
    mass_low = np.cumsum(counts * centres)
    mean_low = mass_low / np.maximum(weight_low, 1e-300)
    mean_high = (mass_low[-1] - mass_low) / np.maximum(weight_high, 1e-300)
    between = weight_low * weight_high * (mean_low - mean_high) ** 2
    between[(weight_low == 0) | (weight_high == 0)] = -1.0
    # Among equal splits (empty bins between the classes) bright spots take the
    # lowest and dark ones the highest, so that a dark spot is cut exactly as
    # the bright spot of the inverted frame is.
    best = np.flatnonzero(between == between.max())
    split = int(best[-1] if dark else best[0])
    if between[split] < 0:
        return math.inf if not dark else -math.inf
    # Bins 0 .. split are the lower class.
    if region.dtype == np.uint8:
        return float(split + 1) if not dark else float(split)
    return float(edges[split + 1]) if not dark else float(edges[split + 1])


def pixel_noise(data: NDArray[np.float64]) -> float:
    """The sigma of the pixel noise, from the differences of neighbours along
    rows (their median absolute deviation over sqrt 2): smooth light and the
    edges of a few spots hardly move it. At least MIN_SPREAD."""
    if data.shape[1] < 2 or data.size < 4:
        return MIN_SPREAD
    # Rows evenly spread, about NOISE_SAMPLE differences in all.
    rows, cols = data.shape
    stride = max(1, rows // max(1, NOISE_SAMPLE // (cols - 1)))
    steps = np.diff(data[::stride], axis=1).ravel()
    spread = MAD_TO_SIGMA * float(np.median(np.abs(steps - np.median(steps)))) / math.sqrt(2.0)
    return max(spread, MIN_SPREAD)


def _block_sums(data: NDArray[np.float64], block: int) -> NDArray[np.float64]:
    """Sums over blocks of block x block pixels (the last ones cut to the array)."""
    if block == 1:
        return data
    rows, cols = data.shape
    down = np.add.reduceat(data, np.arange(0, rows, block), axis=0)
    sums: NDArray[np.float64] = np.add.reduceat(down, np.arange(0, cols, block), axis=1)
    return sums


def _spread_blocks(coarse: NDArray[np.float64], block: int, shape: Tuple[int, ...]) -> NDArray[np.float64]:
    """Each block's value at each of its pixels."""
    if block == 1:
        return coarse
    fine: NDArray[np.float64] = np.repeat(np.repeat(coarse, block, axis=0), block, axis=1)[: shape[0], : shape[1]]
    return fine


# The element types the native local levels read in place; others are made float64 first.
NATIVE_SAMPLE_TYPES = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.float32, np.float64))


def local_levels(region: NDArray[Any], radius: int, dark: bool, k: float) -> NDArray[np.float64]:
    """A threshold for every pixel of the region, as local_levels_reference
    defines it (and to within rounding of its sums for float values), computed
    by ringspot_tools._native."""
    values = np.asarray(region)
    if values.dtype not in NATIVE_SAMPLE_TYPES:
        values = values.astype(np.float64)
    levels = np.empty(values.shape, np.float64)
    _native.local_levels(values, radius, bool(dark), k, levels)
    return levels


def local_levels_reference(region: NDArray[Any], radius: int, dark: bool, k: float) -> NDArray[np.float64]:
    """The definition of local_levels, in NumPy; the tests hold the native one to it.

    A threshold for every pixel of the region: its background plus k spreads
    (minus, for dark spots). The region is cut into blocks of
    b = max(1, r // LOCAL_BLOCKS, min(2, r // 2)) pixels from its top left (the
    last ones cut to it), and the background of a block is the grey opening of
    the blocks' means by a
    disk of radius LOCAL_OPEN r / b blocks (the blocks (di, dj) away with
    di^2 + dj^2 <= that squared): each block's erosion is the least mean of the
    blocks of its disk, its opening the greatest erosion of the blocks of its
    disk, the disks cut to the region's blocks and NaN means passed over
    (np.fmin, np.fmax). So a bright spot of radius r, whose blocks a disk of
    LOCAL_OPEN r cannot fit in, is not in its own background, while a broad
    region of brighter light, ramps and steep edges included, is. The spread
    is the noise of the pixels (pixel_noise)."""
    data = np.asarray(region, dtype=np.float64)
    if dark:
        data = -data
    if data.size == 0:
        return np.empty(data.shape)
    block = local_block(radius)
    means = _block_sums(data, block) / _block_sums(np.ones_like(data), block)
    opened = _opening(means, LOCAL_OPEN * radius / block)
    levels: NDArray[np.float64] = _spread_blocks(opened, block, data.shape) + k * pixel_noise(data)
    return -levels if dark else levels


def local_block(radius: int) -> int:
    """The side of the blocks that threshold="local" takes the light on."""
    return max(1, radius // LOCAL_BLOCKS, min(2, radius // 2))


def _opening(cells: NDArray[np.float64], reach: float) -> NDArray[np.float64]:
    """The grey opening of a grid by the disk of offsets (di, dj) with
    di^2 + dj^2 <= reach^2, the disk cut to the grid and NaNs passed over."""
    n = int(math.floor(reach))
    offsets = [(di, dj) for di in range(-n, n + 1) for dj in range(-n, n + 1) if di * di + dj * dj <= reach * reach]
    height, width = cells.shape

    def sweep(values: NDArray[np.float64], outside: float, pick: Any) -> NDArray[np.float64]:
        padded = np.full((height + 2 * n, width + 2 * n), outside)
        padded[n : n + height, n : n + width] = values
        out = np.full((height, width), outside)
        for di, dj in offsets:
            pick(out, padded[n + di : n + di + height, n + dj : n + dj + width], out=out)
        return out

    opened: NDArray[np.float64] = sweep(sweep(cells, math.inf, np.fmin), -math.inf, np.fmax)
    return opened


def local_level(values: NDArray[Any], dark: bool, k: float) -> float:
    """The median of `values` plus (minus, for dark spots) k spreads, the spread
    from their median absolute deviation: uneven light widens it, so that
    only what stands out of the frame's typical light counts."""
    median, spread = robust_level(values)
    if math.isnan(median):
        return math.inf if not dark else -math.inf
    spread = max(spread, MIN_SPREAD)
    return median - k * spread if dark else median + k * spread


def counted(region: NDArray[Any], level: Union[None, float, NDArray[np.float64]], dark: bool) -> NDArray[np.bool_]:
    """The pixels that count: >= level (<= level for dark spots; a level for
    the whole region or one for each pixel); with no level,
    True of a bool mask (False when dark) and 255 of uint8 (0 when dark)."""
    if level is None:
        if region.dtype == np.bool_:
            mask: NDArray[np.bool_] = ~region if dark else region
            return mask
        equal: NDArray[np.bool_] = region == (0 if dark else 255)
        return equal
    result: NDArray[np.bool_] = region <= level if dark else region >= level
    return result
