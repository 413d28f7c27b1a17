"""Following a spot through a sequence of frames."""

from __future__ import annotations

import math
import numbers
from collections import abc
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, List, Optional, Tuple, Union

import numpy as np

from ringspot_tools._arguments import U32_MAX, check_threshold, whole
from ringspot_tools._files import PathLike, write_atomic
from ringspot_tools._fit import Fit, fit

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

LOSS_RULES = ("hold", "widen", "stop")
RECENTRE_STEPS = 16
CSV_COLUMNS = ("frame", "x", "y", "cx", "cy", "score", "fill", "found")


@dataclass(frozen=True, eq=False)
class Track:
    """One row per frame searched, as NumPy arrays of equal length.

    frame    the frame's index in the sequence.
    x, y     the integer centre; on a frame where nothing was found, the position
             held from the frame before (the guess that was searched around).
    cx, cy   the sub-pixel centre (centroid of the bright pixels under the disk),
             NaN where nothing was found.
    score, fill, found   as in Fit; score 0, fill 0.0, found False on a lost frame.
    radius   the disk's radius; first: the first frame, kept for plot_track.
    """

    frame: NDArray[np.int64]
    x: NDArray[np.int64]
    y: NDArray[np.int64]
    cx: NDArray[np.float64]
    cy: NDArray[np.float64]
    score: NDArray[np.int64]
    fill: NDArray[np.float64]
    found: NDArray[np.bool_]
    radius: int
    first: Optional[NDArray[Any]] = None

    def __len__(self) -> int:
        return len(self.frame)

    def to_csv(self, path: PathLike) -> None:
        """Writes the rows as CSV with a header line; found is 1 or 0, NaN is written nan.

        The file is written beside `path` under a temporary name and renamed,
        so `path` is never left half-written.
        """
        text = "".join(line + "\n" for line in csv_lines(self, repr))

        def write(temporary: str) -> None:
            with open(temporary, "w", encoding="ascii", newline="") as out:
                out.write(text)

        write_atomic(path, write)


def csv_lines(track: Track, real: Callable[[float], str]) -> Iterator[str]:
    """The track as CSV lines (no line ends): the header, then a row per frame, each
    real number written by `real` (NaN as nan), found as 1 or 0."""
    yield ",".join(CSV_COLUMNS)
    for row in zip(track.frame, track.x, track.y, track.cx, track.cy, track.score, track.fill, track.found):
        index, x, y, cx, cy, score, fill, found = row
        yield (
            f"{int(index)},{int(x)},{int(y)},{real(float(cx))},{real(float(cy))},"
            f"{int(score)},{real(float(fill))},{int(bool(found))}"
        )


def _seed(value: Any, name: str) -> int:
    """A position rounded half up and clamped to 0 .. 2^32 - 1, for the next guess."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    number = float(value)
    if math.isnan(number):
        raise ValueError(f"{name} must not be NaN")
    if math.isinf(number):
        return 0 if number < 0 else U32_MAX
    if isinstance(value, numbers.Integral):
        whole = int(value)
    else:
        whole = math.floor(number + 0.5)
    return min(max(whole, 0), U32_MAX)


def _sequence(frames: Union[ArrayLike, Iterable[ArrayLike]]) -> Tuple[Iterator[Any], Optional[int]]:
    if isinstance(frames, np.ndarray):
        if frames.ndim != 3:
            raise ValueError(f"a stack of frames must have 3 axes (frame, rows, columns), this one has {frames.ndim}")
        return iter(frames), len(frames)
    if not isinstance(frames, abc.Iterable):
        raise TypeError(f"frames must be a 3-axis array or an iterable of frames, not {type(frames).__name__}")
    return iter(frames), len(frames) if isinstance(frames, abc.Sized) else None


def track(
    frames: Union[ArrayLike, Iterable[ArrayLike]],
    guess: Tuple[float, float],
    radius: int,
    search_space: int,
    *,
    threshold: Optional[float] = None,
    on_loss: str = "hold",
    max_search_space: Optional[int] = None,
    progress: bool = False,
    callback: Optional[Callable[[int, Fit], object]] = None,
) -> Track:
    """Fits every frame in turn, each answer seeding the next frame's guess.

    frames     a 3-axis array (frame, rows, columns), a sequence of frames or any
               iterable of them (a generator reading a video, for example); each
               frame as fit() takes it.
    guess      (x, y) for the first frame; numbers, rounded and clamped at 0.
    The sub-pixel centre of each frame where something was found, rounded and
    clamped at 0, is the next frame's guess. On a frame where nothing is found:
      on_loss="hold"   keep the last position and go on;
      on_loss="widen"  search the same frame again with the half-width doubled,
                       up to max_search_space (default: the frame's larger side),
                       until something is found, then again with the first
                       half-width around what was found while the score grows;
                       hold if nothing was found;
      on_loss="stop"   record the frame as lost and end the track there.
    progress=True shows a progress bar on standard error (needs tqdm).
    callback(index, fit) is called after each frame with the fit that was kept.
    """
    if on_loss not in LOSS_RULES:
        raise ValueError(f"on_loss must be one of {', '.join(LOSS_RULES)}, not {on_loss!r}")
    try:
        first_x, first_y = guess
    except (TypeError, ValueError):
        raise TypeError("guess must be a pair of numbers (x, y)") from None
    gx, gy = _seed(first_x, "guess x"), _seed(first_y, "guess y")
    radius = whole(radius, "radius")
    search_space = whole(search_space, "search_space")
    if max_search_space is not None:
        max_search_space = whole(max_search_space, "max_search_space")
    check_threshold(threshold)
    source, total = _sequence(frames)
    if progress:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True needs tqdm: pip install 'ringspot[cli]'") from None
        source = iter(tqdm(source, total=total, unit="frame"))

    rows: List[Tuple[int, int, int, float, float, int, float, bool]] = []
    first: Optional[NDArray[Any]] = None
    for index, frame in enumerate(source):
        array = np.asarray(frame)
        if first is None:
            first = array
        result = fit(array, (gx, gy), radius, search_space, threshold=threshold)
        if not result.found and on_loss == "widen":
            limit = max_search_space if max_search_space is not None else max(array.shape + (search_space,))
            width = search_space
            while not result.found and width < limit:
                width = min(limit, max(1, 2 * width))
                result = fit(array, (gx, gy), radius, width, threshold=threshold)
            # A wide window finds the spot first at its edge, often only partly under
            # the disk: search again around what was found while the score grows.
            for _ in range(RECENTRE_STEPS if result.found else 0):
                centred = (_seed(result.cx, "cx"), _seed(result.cy, "cy"))
                again = fit(array, centred, radius, search_space, threshold=threshold)
                if again.score <= result.score:
                    break
                result = again
        if result.found:
            gx, gy = _seed(result.cx, "cx"), _seed(result.cy, "cy")
            rows.append((index, result.x, result.y, result.cx, result.cy, result.score, result.fill, True))
        else:
            rows.append((index, gx, gy, math.nan, math.nan, 0, 0.0, False))
        if callback is not None:
            callback(index, result)
        if not result.found and on_loss == "stop":
            break

    columns = list(zip(*rows)) if rows else [()] * len(CSV_COLUMNS)
    return Track(
        frame=np.array(columns[0], np.int64),
        x=np.array(columns[1], np.int64),
        y=np.array(columns[2], np.int64),
        cx=np.array(columns[3], np.float64),
        cy=np.array(columns[4], np.float64),
        score=np.array(columns[5], np.int64),
        fill=np.array(columns[6], np.float64),
        found=np.array(columns[7], np.bool_),
        radius=radius,
        first=first,
    )
