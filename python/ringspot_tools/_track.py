"""Following a spot through a sequence of frames."""

from __future__ import annotations

import dataclasses
import math
import numbers
from collections import abc
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from ringspot_tools._arguments import U32_MAX, whole
from ringspot_tools._files import PathLike, write_atomic
from ringspot_tools._find import find_with
from ringspot_tools._fit import MAX_RING, MIN_FILL, Fit, Settings, fit_with, settings_of
from ringspot_tools._threshold import LOCAL_K, Threshold

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

LOSS_RULES = ("hold", "widen", "reacquire", "stop")
RECENTRE_STEPS = 16
# Spots looked for in the whole frame when on_loss="reacquire" has lost one.
REACQUIRE_COUNT = 5
CSV_COLUMNS = (
    "frame",
    "particle",
    "x",
    "y",
    "cx",
    "cy",
    "cx_err",
    "cy_err",
    "score",
    "fill",
    "found",
    "at_edge",
    "saturated",
)
INTEGER_COLUMNS = ("frame", "particle", "x", "y", "score")
FLAG_COLUMNS = ("found", "at_edge", "saturated")


@dataclass(frozen=True, eq=False)
class Track:
    """One row per frame searched and spot followed, as NumPy arrays of equal
    length: the rows of frame 0 for every particle, then frame 1, ...

    frame     the frame's index in the sequence.
    particle  which spot (the index of its guess; 0 when there is one).
    x, y      the integer centre; on a frame where the spot was lost, the
              position held from before (the guess that was searched around).
    cx, cy    the sub-pixel centre (see Fit), NaN where the spot was lost.
    cx_err, cy_err   their uncertainty (see Fit), NaN where lost.
    score, fill, found, at_edge, saturated   as in Fit, of the fit that was kept
              (a lost frame keeps the score and fill that failed the rule).
    radius    the disk's radius; first: the first frame, kept for plot_track.
    """

    frame: NDArray[np.int64]
    particle: NDArray[np.int64]
    x: NDArray[np.int64]
    y: NDArray[np.int64]
    cx: NDArray[np.float64]
    cy: NDArray[np.float64]
    cx_err: NDArray[np.float64]
    cy_err: NDArray[np.float64]
    score: NDArray[np.int64]
    fill: NDArray[np.float64]
    found: NDArray[np.bool_]
    at_edge: NDArray[np.bool_]
    saturated: NDArray[np.bool_]
    radius: int
    first: Optional[NDArray[Any]] = None

    def __len__(self) -> int:
        return len(self.frame)

    def to_csv(self, path: PathLike) -> None:
        """Writes the rows as CSV with a header line; flags are 1 or 0, NaN is written nan.

        The file is written beside `path` under a temporary name and renamed,
        so `path` is never left half-written.
        """
        text = "".join(line + "\n" for line in csv_lines(self, repr))

        def write(temporary: str) -> None:
            with open(temporary, "w", encoding="ascii", newline="") as out:
                out.write(text)

        write_atomic(path, write)


def csv_lines(track: Track, real: Callable[[float], str]) -> Iterator[str]:
    """The track as CSV lines (no line ends): the header, then a row per frame
    and particle, each real number written by `real` (NaN as nan), flags as 1 or 0."""
    yield ",".join(CSV_COLUMNS)
    columns = [getattr(track, name) for name in CSV_COLUMNS]
    writers: List[Callable[[Any], str]] = []
    for name in CSV_COLUMNS:
        if name in INTEGER_COLUMNS:
            writers.append(lambda value: str(int(value)))
        elif name in FLAG_COLUMNS:
            writers.append(lambda value: str(int(bool(value))))
        else:
            writers.append(lambda value: real(float(value)))
    for row in zip(*columns):
        yield ",".join(write(value) for write, value in zip(writers, row))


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


def _guesses(guess: Any, guesses: Any) -> List[Tuple[int, int]]:
    if (guess is None) == (guesses is None):
        raise TypeError("track() takes one guess (x, y) or guesses=[(x, y), ...], not both or neither")
    pairs = [guess] if guesses is None else list(guesses) if isinstance(guesses, abc.Iterable) else None
    if not pairs:
        raise TypeError("guesses must be a non-empty sequence of pairs (x, y)")
    seeds = []
    for pair in pairs:
        try:
            first_x, first_y = pair
        except (TypeError, ValueError):
            raise TypeError("guess must be a pair of numbers (x, y)") from None
        seeds.append((_seed(first_x, "guess x"), _seed(first_y, "guess y")))
    return seeds


def _next_guess(result: Fit) -> Tuple[int, int]:
    if math.isnan(result.cx) or math.isnan(result.cy):
        return result.x, result.y
    return _seed(result.cx, "cx"), _seed(result.cy, "cy")


class _Follower:
    """One spot's state through the frames, and the rules it is followed by."""

    def __init__(
        self,
        guess: Tuple[int, int],
        radius: int,
        search_space: int,
        settings: Settings,
        on_loss: str,
        max_search_space: Optional[int],
    ) -> None:
        self.gx, self.gy = guess
        self.radius = radius
        self.search_space = search_space
        self.settings = settings
        self.on_loss = on_loss
        self.max_search_space = max_search_space
        self.score = 0

    def _recentred(self, frame: Any, result: Fit, exclude: Sequence[Tuple[int, int]]) -> Fit:
        """A winner on the window's border, or found by a wide window, may be
        only partly under the disk: search again around it while the score grows."""
        for _ in range(RECENTRE_STEPS):
            centre = _next_guess(result) if result.score > 0 else (result.x, result.y)
            again = fit_with(frame, centre[0], centre[1], self.radius, self.search_space, self.settings, exclude)
            if again.score <= result.score:
                break
            result = again
            if not result.at_edge:
                break
        return result

    def follow(self, frame: Any, exclude: Sequence[Tuple[int, int]]) -> Fit:
        result = fit_with(frame, self.gx, self.gy, self.radius, self.search_space, self.settings, exclude)
        if result.at_edge and result.score > 0:
            result = self._recentred(frame, result, exclude)
        if not result.found and self.on_loss == "widen":
            rows, cols = np.shape(frame)[:2]
            limit = self.max_search_space if self.max_search_space is not None else max(rows, cols, self.search_space)
            width = self.search_space
            while not result.found and width < limit:
                width = min(limit, max(1, 2 * width))
                result = fit_with(frame, self.gx, self.gy, self.radius, width, self.settings, exclude)
            if result.found:
                result = self._recentred(frame, result, exclude)
        elif not result.found and self.on_loss == "reacquire":
            candidates = find_with(frame, self.radius, self.settings, REACQUIRE_COUNT, 2 * self.radius, exclude=exclude)
            if candidates:
                result = min(candidates, key=lambda c: (c.cx - self.gx) ** 2 + (c.cy - self.gy) ** 2)
        if result.found:
            self.gx, self.gy = _next_guess(result)
        self.score = result.score if result.found else 0
        return result


def track(
    frames: Union[ArrayLike, Iterable[ArrayLike]],
    guess: Optional[Tuple[float, float]] = None,
    radius: Optional[int] = None,
    search_space: Optional[int] = None,
    *,
    guesses: Optional[Sequence[Tuple[float, float]]] = None,
    threshold: Threshold = None,
    polarity: str = "bright",
    min_fill: float = MIN_FILL,
    max_ring: Optional[float] = MAX_RING,
    centroid: str = "auto",
    local_k: float = LOCAL_K,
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
    guesses    instead of guess, one (x, y) for each of several spots: each frame
               is read once, and the spots are fitted best first, each with the
               disks that the spots before it took made dark, so two spots never
               take the same candidate. The Track's `particle` says which is which.
    threshold, polarity, min_fill, max_ring, centroid, local_k   as in fit(); "otsu"
               and "local" are measured again on every frame, "local" around the
               spot's last position.
    The sub-pixel centre of each frame where the spot was found, rounded and
    clamped at 0, is the next frame's guess. A winner on the window's border is
    searched again around itself while its score grows. On a frame where the
    spot is not found:
      on_loss="hold"       keep the last position and go on;
      on_loss="widen"      search the same frame again with the half-width doubled,
                           up to max_search_space (default: the frame's larger
                           side), until it is found, then around what was found;
      on_loss="reacquire"  look for the best 5 separated spots of the whole frame
                           (find()) and take the one nearest the last position,
                           if any passes the rule; else keep the last position;
      on_loss="stop"       record the frame as lost and end the track there.
    progress=True shows a progress bar on standard error (needs tqdm).
    callback(index, fit) is called after each frame with the fit that was kept
    (with several spots, with the first spot's).
    """
    if on_loss not in LOSS_RULES:
        raise ValueError(f"on_loss must be one of {', '.join(LOSS_RULES)}, not {on_loss!r}")
    seeds = _guesses(guess, guesses)
    if radius is None or search_space is None:
        raise TypeError("track() needs radius and search_space")
    radius = whole(radius, "radius")
    search_space = whole(search_space, "search_space")
    if max_search_space is not None:
        max_search_space = whole(max_search_space, "max_search_space")
    settings = settings_of(threshold, polarity, min_fill, max_ring, centroid, local_k)
    source, total = _sequence(frames)
    if progress:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True needs tqdm: pip install 'ringspot[cli]'") from None
        source = iter(tqdm(source, total=total, unit="frame"))

    followers = [_Follower(seed, radius, search_space, settings, on_loss, max_search_space) for seed in seeds]
    rows: List[Tuple[Any, ...]] = []
    first: Optional[NDArray[Any]] = None
    for index, frame in enumerate(source):
        array = np.asarray(frame)
        if first is None:
            first = array
        # The spot that held the best score last frame claims its candidate first.
        order = sorted(range(len(followers)), key=lambda p: -followers[p].score) if len(followers) > 1 else [0]
        taken: List[Tuple[int, int]] = []
        results: List[Optional[Fit]] = [None] * len(followers)
        for particle in order:
            follower = followers[particle]
            held = (follower.gx, follower.gy)
            result = follower.follow(array, taken)
            results[particle] = result
            if result.found:
                taken.append((result.x, result.y))
            else:
                result = dataclasses.replace(
                    result, x=held[0], y=held[1], cx=math.nan, cy=math.nan, cx_err=math.nan, cy_err=math.nan
                )
            rows.append(
                (
                    index,
                    particle,
                    result.x,
                    result.y,
                    result.cx,
                    result.cy,
                    result.cx_err,
                    result.cy_err,
                    result.score,
                    result.fill,
                    result.found,
                    result.at_edge,
                    result.saturated,
                )
            )
        if callback is not None:
            kept = results[0]
            assert kept is not None
            callback(index, kept)
        if on_loss == "stop" and not all(r is not None and r.found for r in results):
            break

    rows.sort(key=lambda row: (row[0], row[1]))
    columns = list(zip(*rows)) if rows else [()] * len(CSV_COLUMNS)
    arrays: Dict[str, NDArray[Any]] = {}
    for name, values in zip(CSV_COLUMNS, columns):
        kind = np.int64 if name in INTEGER_COLUMNS else np.bool_ if name in FLAG_COLUMNS else np.float64
        arrays[name] = np.array(values, kind)
    return Track(radius=radius, first=first, **arrays)
