"""Frames: the rules a frame must meet, a colour frame made grey, and reading one
from an array or from a dataset read by slicing."""

from __future__ import annotations

import enum
import operator
from typing import TYPE_CHECKING, Any, Callable, Literal, NamedTuple, Optional, Tuple, get_args

import numpy as np

from ringspot_tools._threshold import check_threshold

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

# How fit() and track() take a colour frame (rows, columns, 3 or 4).
GreyRule = Literal["auto", "luma", "refuse"]
GREY_RULES: Tuple[str, ...] = get_args(GreyRule)
# ITU-R BT.601 luma in thousandths. Summed as whole numbers and divided once, a
# pixel whose channels are equal keeps its level exactly.
LUMA_WEIGHTS = (299.0, 587.0, 114.0)


class Problem(enum.Enum):
    """What can be wrong with a frame, in the order frame_problem looks."""

    COLOUR = "3 axes, the last of 3 or 4: a colour picture"
    AXES = "not 2 axes"
    MASK_WITH_THRESHOLD = "bools with a threshold"
    NOT_NUMBERS = "neither numbers nor bools"
    NEEDS_THRESHOLD = "numbers other than uint8 without a threshold"


def frame_problem(shape: Tuple[int, ...], dtype: np.dtype[Any], threshold: Any) -> Optional[Problem]:
    """The frame rules, once: a frame has 2 axes (rows, columns); with no threshold
    it is uint8 (255 counts) or bool (True counts); with one it holds numbers."""
    if len(shape) == 3 and shape[-1] in (3, 4):
        return Problem.COLOUR
    if len(shape) != 2:
        return Problem.AXES
    if dtype.kind == "b":
        return None if threshold is None else Problem.MASK_WITH_THRESHOLD
    if dtype.kind not in "uif":
        return Problem.NOT_NUMBERS
    if threshold is None and dtype != np.uint8:
        return Problem.NEEDS_THRESHOLD
    return None


def check_frame(shape: Tuple[int, ...], dtype: np.dtype[Any], threshold: Any) -> None:
    """The frame rules in the library's words: ValueError or TypeError."""
    problem = frame_problem(shape, dtype, threshold)
    if problem is Problem.COLOUR:
        raise ValueError(f"a colour frame (shape {shape}) is not accepted: convert it to grey first")
    if problem is Problem.AXES:
        raise ValueError(f"a frame must have 2 axes (rows, columns), this one has {len(shape)}")
    if problem is Problem.MASK_WITH_THRESHOLD:
        raise ValueError("a bool mask takes no threshold: True pixels count")
    if problem is Problem.NEEDS_THRESHOLD:
        raise TypeError(f"a {dtype} frame needs a threshold (pixels >= threshold count)")
    if problem is Problem.NOT_NUMBERS:
        raise TypeError(f"a frame must hold numbers or bools, not {dtype}")
    check_threshold(threshold)


def sliced_frame(frame: object) -> Optional[Tuple[Tuple[int, ...], np.dtype[Any]]]:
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


def frame_view(frame: ArrayLike, threshold: Any) -> Tuple[Any, Tuple[int, int], np.dtype[Any]]:
    """The frame as something to cut 2-axis crops from, with its shape and dtype,
    checked against the threshold it comes with."""
    source: Any
    sliced = sliced_frame(frame)
    if sliced is None:
        source = np.asarray(frame)
        shape, dtype = source.shape, source.dtype
    else:
        source = frame
        shape, dtype = sliced
    check_frame(shape, dtype, threshold)
    return source, (shape[0], shape[1]), dtype


def crop(
    source: Any, dtype: np.dtype[Any], rows: Tuple[int, int], columns: Tuple[int, int], channels: Optional[int] = None
) -> NDArray[Any]:
    """source[rows, columns] (half-open ranges) as an array, checked to be what a
    frame of `dtype` (and of `channels` colour channels, if given) gives."""
    (top, bottom), (left, right) = rows, columns
    region = np.asarray(source[top:bottom, left:right])
    shape: Tuple[int, ...] = (bottom - top, right - left)
    if channels is not None:
        shape += (channels,)
    if region.shape != shape or region.dtype != dtype:
        raise ValueError(
            f"frame[{top}:{bottom}, {left}:{right}] gave a {region.dtype} array of shape "
            f"{region.shape}, not {dtype} of shape {shape}"
        )
    return region


class Words(NamedTuple):
    """How a message names the settings: the library's keywords or the command's options."""

    threshold: str  # the setting's name
    given: str  # the setting given a value, {} the value
    otsu: str  # the setting given "otsu"
    channel: str  # a channel picked, {} the index
    frame: str  # what a frame is called


API_WORDS = Words("a threshold", "threshold={}", 'threshold="otsu"', "channel={}", "frame")
COMMAND_WORDS = Words("--threshold", "--threshold {}", "--threshold otsu", "--channel {}", "image")


def check_grey(grey: Any, channel: Any) -> Optional[int]:
    """fit()'s and track()'s colour arguments checked; the channel's index or None."""
    if not isinstance(grey, str) or grey not in GREY_RULES:
        raise ValueError(f"grey must be one of {', '.join(GREY_RULES)}, not {grey!r}")
    if channel is None:
        return None
    if isinstance(channel, bool):
        raise TypeError("channel must be an integer, not bool")
    try:
        index = operator.index(channel)
    except TypeError:
        raise TypeError(f"channel must be an integer, not {type(channel).__name__}") from None
    if index < 0:
        raise ValueError(f"channel must be 0 or more, got {index}")
    if grey == "refuse":
        raise ValueError('channel= picks a channel of colour frames, which grey="refuse" refuses')
    return index


def is_colour(shape: Tuple[int, ...]) -> bool:
    return len(shape) == 3 and shape[-1] in (3, 4)


def channels_equal(pixels: NDArray[Any]) -> bool:
    """Whether red, green and blue are equal at every pixel (alpha is not looked at)."""
    first = pixels[..., 0]
    return bool(np.array_equal(first, pixels[..., 1]) and np.array_equal(first, pixels[..., 2]))


def luma(pixels: NDArray[Any]) -> NDArray[np.float64]:
    """0.299 R + 0.587 G + 0.114 B of a (rows, columns, 3 or 4) array, as float64; alpha is left out."""
    rgb = np.asarray(pixels[..., :3], dtype=np.float64)
    red, green, blue = LUMA_WEIGHTS
    total: NDArray[np.float64] = rgb[..., 0] * red
    total += rgb[..., 1] * green
    total += rgb[..., 2] * blue
    total /= 1000.0
    return total


class ConvertedFrame:
    """A frame read through a conversion (a colour frame made grey, a video's
    luma moved to the full range): every crop cut from it is converted as it is
    cut, so a search converts only the part it reads.

    It has what fit() reads a sliced frame by: a 2-axis shape, a dtype and
    2-axis slicing; np.asarray gives the whole frame converted.
    """

    ndim = 2

    def __init__(
        self,
        source: Any,
        shape: Tuple[int, int],
        dtype: np.dtype[Any],
        convert: Callable[[NDArray[Any]], NDArray[Any]],
    ) -> None:
        self._source = source
        self._convert = convert
        self.shape = shape
        self.dtype = dtype

    def __getitem__(self, key: Any) -> NDArray[Any]:
        return self._convert(np.asarray(self._source[key]))

    def __array__(self, dtype: Any = None, copy: Any = None) -> NDArray[Any]:
        whole = self[0 : self.shape[0], 0 : self.shape[1]]
        return whole if dtype is None else whole.astype(dtype)


def _colour_refusal(shape: Tuple[int, ...], words: Words) -> ValueError:
    return ValueError(
        f'a colour {words.frame} (shape {shape}) is refused (grey="refuse"): convert it to grey first, '
        f'or give grey="auto" or {words.channel.format("N")}'
    )


def grey_frame(frame: Any, grey: str, channel: Optional[int], threshold: Any, words: Words = API_WORDS) -> Any:
    """The frame as the search reads it: a grey frame as it is; a colour frame
    (rows, columns, 3 or 4) by fit()'s colour rule (`grey`, `channel`, checked by
    check_grey).

    The answer is a NumPy array, the sliced frame given, or ConvertedFrame over
    either. Raises ValueError or TypeError, in `words`, for a colour frame the
    rule refuses and for a channel that the frame does not have.
    """
    sliced = sliced_frame(frame)
    source: Any
    if sliced is None:
        source = np.asarray(frame)
        shape, dtype = source.shape, source.dtype
    else:
        source = frame
        shape, dtype = sliced
    if not is_colour(shape):
        if channel is not None and len(shape) == 2:
            raise ValueError(
                f"{words.channel.format(channel)} picks a channel of a colour {words.frame}, and this one is grey"
            )
        return source
    if grey == "refuse" and channel is None:
        raise _colour_refusal(shape, words)
    if dtype.kind not in "biuf":
        raise TypeError(f"a frame must hold numbers or bools, not {dtype}")
    rows, cols, channels = shape
    if channel is not None:
        if channel >= channels:
            raise ValueError(
                f"{words.channel.format(channel)} is past the {channels} channels of this {words.frame} "
                f"(0 to {channels - 1})"
            )
        if sliced is None:
            return source[..., channel]
        return ConvertedFrame(source, (rows, cols), dtype, lambda pixels: pixels[..., channel])
    if grey == "auto":
        # Decided on the whole frame, so that a frame is one kind of frame
        # wherever it is searched: a sliced frame is read whole here.
        pixels = source if sliced is None else crop(source, dtype, (0, rows), (0, cols), channels)
        if channels_equal(pixels):
            return pixels[..., 0]
        source = pixels
    if threshold is None:
        picked = words.channel.format("N")
        raise TypeError(
            f"a colour {words.frame} whose channels differ is read as its luma (0.299 R + 0.587 G + 0.114 B, "
            f"in floating point), which needs {words.threshold} (pixels >= it count); or give {picked} "
            "to read one channel"
        )
    return ConvertedFrame(source, (rows, cols), np.dtype(np.float64), luma)


class NothingCounts(UserWarning):
    """A uint8 frame searched without a threshold, in which nothing counts
    (only 255 does; 0 for dark spots) though it holds brighter pixels (darker
    ones for dark spots): a threshold was most likely forgotten."""

    def __init__(self, extreme: int, dark: bool) -> None:
        self.extreme = extreme
        self.dark = dark
        super().__init__(self.text(API_WORDS))

    def text(self, words: Words) -> str:
        if self.dark:
            seen = f"only pixels of 0 count for dark spots, and the darkest here is {self.extreme}"
        else:
            seen = f"only pixels of 255 count, and the brightest here is {self.extreme}"
        if self.extreme == 1 and not self.dark:
            hint = f"for a 0/1 mask give {words.given.format(1)}"
        else:
            hint = f"give {words.given.format('T')} (pixels {'<=' if self.dark else '>='} T count) or {words.otsu}"
        return f"nothing counts in this uint8 {words.frame} without {words.threshold}: {seen}; {hint}"


def nothing_counts(region: Any, dark: bool) -> Optional[NothingCounts]:
    """The warning for a uint8 region (a NumPy array) in which nothing counts
    without a threshold though some pixel is brighter than 0 (darker than 255
    for dark spots), or None."""
    if region.dtype != np.uint8 or region.size == 0:
        return None
    extreme = int(region.min() if dark else region.max())
    return NothingCounts(extreme, dark) if 0 < extreme < 255 else None


def nothing_counts_near(frame: Any, x: int, y: int, reach: int, dark: bool) -> Optional[NothingCounts]:
    """nothing_counts() over the pixels of a grey frame within `reach` of (x, y)
    each way: the part that a search there reads."""
    sliced = sliced_frame(frame)
    source = np.asarray(frame) if sliced is None else frame
    shape, dtype = (source.shape, source.dtype) if sliced is None else sliced
    if dtype != np.uint8 or len(shape) != 2:
        return None
    rows = (min(shape[0], max(0, y - reach)), min(shape[0], max(0, y + reach + 1)))
    cols = (min(shape[1], max(0, x - reach)), min(shape[1], max(0, x + reach + 1)))
    if rows[0] >= rows[1] or cols[0] >= cols[1]:
        return None
    return nothing_counts(crop(source, dtype, rows, cols), dark)
