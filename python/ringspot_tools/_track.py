"""Following a spot through a sequence of frames."""

from __future__ import annotations

import copy
import dataclasses
import math
import numbers
import operator
import os
import warnings
from collections import abc
from dataclasses import dataclass
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Iterable,
    Iterator,
    List,
    Literal,
    NamedTuple,
    Optional,
    Sequence,
    SupportsIndex,
    Tuple,
    Union,
    get_args,
    overload,
)

import numpy as np

from ringspot_tools._arguments import U32_MAX, Coordinate, whole
from ringspot_tools._files import PathLike
from ringspot_tools._find import find_with
from ringspot_tools._fit import MAX_RING, MIN_FILL, Centroid, Fit, Settings, fit_with, settings_of
from ringspot_tools._frames import ConvertedFrame, GreyRule, check_grey, grey_frame, nothing_counts
from ringspot_tools._readers import path_frames
from ringspot_tools._table import summary, summary_html, to_dataframe, to_xarray, write_csv
from ringspot_tools._threshold import LOCAL_K, Polarity, Threshold
from ringspot_tools._version import __version__

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

LossRule = Literal["hold", "widen", "reacquire", "stop"]
LOSS_RULES: Tuple[str, ...] = get_args(LossRule)
RECENTRE_STEPS = 16
# Spots looked for in the whole frame when on_loss="reacquire" has lost one.
REACQUIRE_COUNT = 5
# The Track's arrays, in the order of a row.
FIELDS = (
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
INTEGER_FIELDS = ("frame", "particle", "x", "y", "score")
FLAG_FIELDS = ("found", "at_edge", "saturated")


class TrackRow(NamedTuple):
    """One row of a Track (one frame, one spot) as Python numbers, named as the
    Track's arrays and Fit's fields are: x, y the integer centre, cx, cy the
    sub-pixel one."""

    frame: int
    particle: int
    x: int
    y: int
    cx: float
    cy: float
    cx_err: float
    cy_err: float
    score: int
    fill: float
    found: bool
    at_edge: bool
    saturated: bool
    radius: int


@dataclass(frozen=True, eq=False, repr=False)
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
    parameters  track()'s arguments as searched (radius, search_space, guesses
              rounded and clamped, threshold, polarity, grey, channel, min_fill,
              max_ring, centroid, local_k, on_loss, max_search_space) and the
              ringspot_version that tracked: a dict that json.dumps takes.

    A Track is a sequence of its rows: len(track) rows, track[i] the i-th as a
    TrackRow (with one spot, row i is frame i), iteration over TrackRows.
    track[a:b], track[mask] (a boolean array, such as track.found or
    track.particle == 1) and track[[i, j, ...]] give a Track of those rows, with
    the same radius, first frame and parameters.

    to_dataframe(), to_xarray(), to_csv() give the rows as tables whose columns
    take trackpy's names: x, y there are the sub-pixel centre (cx, cy here) and
    x_int, y_int the integer one.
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
    parameters: Dict[str, Any] = dataclasses.field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.frame)

    @overload
    def __getitem__(self, key: Union[int, np.integer[Any]]) -> TrackRow: ...

    @overload
    def __getitem__(self, key: Union[slice, Sequence[int], Sequence[bool], NDArray[Any]]) -> Track: ...

    def __getitem__(self, key: Any) -> Union[TrackRow, Track]:
        if isinstance(key, slice):
            return self._rows_at(key)
        if isinstance(key, (list, np.ndarray)):
            return self._rows_at(_row_selection(key, len(self)))
        if isinstance(key, (bool, np.bool_)):
            raise TypeError(_INDEX_TYPES + f", not {type(key).__name__}")
        try:
            index = operator.index(key)
        except TypeError:
            raise TypeError(_INDEX_TYPES + f", not {type(key).__name__}") from None
        rows = len(self)
        if not -rows <= index < rows:
            raise IndexError(f"row {index} is out of range for a Track of {rows} rows")
        index %= rows
        return TrackRow._make([*(getattr(self, name)[index].item() for name in FIELDS), self.radius])

    def __iter__(self) -> Iterator[TrackRow]:
        columns = [getattr(self, name).tolist() for name in FIELDS]
        for values in zip(*columns):
            yield TrackRow._make([*values, self.radius])

    def _rows_at(self, selection: Union[slice, NDArray[np.intp]]) -> Track:
        arrays = {name: getattr(self, name)[selection] for name in FIELDS}
        return dataclasses.replace(self, parameters=copy.deepcopy(self.parameters), **arrays)

    def __repr__(self) -> str:
        """One line: frames, particles, the share of rows found, the radius and the key parameters."""
        return summary(self)

    def _repr_html_(self) -> str:
        return summary_html(self)

    def to_dataframe(self) -> Any:
        """The rows as a pandas DataFrame (needs pandas: pip install 'ringspot[tables]').

        Columns, with trackpy's names where trackpy has one:
          frame, particle        int64
          x, y                   float64, the sub-pixel centre (cx, cy), NaN where lost
          cx_err, cy_err         float64
          x_int, y_int           int64, the integer centre (x, y), the position held where lost
          score                  int64
          fill                   float64
          found, at_edge, saturated   bool
        df.attrs holds a copy of `parameters`. trackpy's functions (tp.msd,
        tp.emsd, tp.compute_drift ...) take the frame as it is.
        """
        return to_dataframe(self)

    def to_xarray(self) -> Any:
        """The rows as an xarray Dataset (needs xarray) on the dims (frame, particle):
        coordinates frame (the frames' indices) and particle, a variable for
        every column of to_dataframe() but those two (x, y the sub-pixel centre,
        x_int, y_int the integer one), each with a long_name saying what it is,
        and ds.attrs a copy of `parameters` (for netCDF, which takes only
        numbers and strings as attributes, store json.dumps(track.parameters)).
        A (frame, particle) with no row (a Track cut by a mask) is NaN, False
        in the flags, and the integer variables are then float64.
        """
        return to_xarray(self)

    def to_csv(self, path: PathLike) -> None:
        """Writes the rows as CSV: a header line of to_dataframe()'s columns, then a
        row per frame and particle; real numbers written exactly, NaN as nan,
        flags as True or False, so pandas.read_csv(path) gives to_dataframe()
        back. Beside it, `path` + ".json" (track.csv.json) holds the parameters,
        the ringspot version that wrote it and the columns' dtypes.

        Both files are written beside their names under temporary ones and
        renamed, so neither is left half-written; a folder in the way of either
        is refused (IsADirectoryError) before anything is written.
        """
        write_csv(self, path)


_INDEX_TYPES = "a Track is indexed by a row number, a slice, a boolean mask or an array of row numbers"


def _row_selection(key: Any, rows: int) -> NDArray[np.intp]:
    """The row numbers a boolean mask or a sequence of row numbers selects."""
    selection = np.asarray(key)
    if selection.size == 0:
        return np.zeros(0, np.intp)
    if selection.ndim != 1:
        raise TypeError(f"{_INDEX_TYPES}: a mask or array of row numbers has one axis, this one has {selection.ndim}")
    if selection.dtype == np.bool_:
        if len(selection) != rows:
            raise IndexError(f"a boolean mask of {len(selection)} values for a Track of {rows} rows")
        return np.flatnonzero(selection)
    if selection.dtype.kind not in "iu":
        raise TypeError(f"{_INDEX_TYPES}, not an array of {selection.dtype}")
    # Unsigned numbers are compared as they are, never wrapped round to negative ones.
    outside = selection >= rows if selection.dtype.kind == "u" else (selection < -rows) | (selection >= rows)
    if outside.any():
        raise IndexError(f"row {selection[outside][0]} is out of range for a Track of {rows} rows")
    rows_picked: NDArray[np.intp] = np.asarray(selection, np.intp) % max(rows, 1)
    return rows_picked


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


def _is_path(item: object) -> bool:
    return isinstance(item, (str, os.PathLike))


def _stack_shape(frames: object) -> Optional[Tuple[int, ...]]:
    """The shape of a stack read by indexing it (a NumPy array, or anything with
    a shape and indexing: an HDF5 or Zarr dataset, a Dask array, an xarray
    DataArray), or None."""
    if isinstance(frames, np.ndarray):
        return tuple(frames.shape)
    if isinstance(frames, (list, tuple)) or not hasattr(type(frames), "__getitem__"):
        return None
    try:
        return tuple(operator.index(n) for n in getattr(frames, "shape"))
    except (AttributeError, TypeError):
        return None


def _sequence(
    frames: Any, grey: str, channel: Optional[int], threshold: Threshold
) -> Tuple[Iterable[Any], Optional[int]]:
    """track()'s frames, to be read one at a time, each made grey by fit()'s
    colour rule; and how many there are (None when that is not known)."""
    if _is_path(frames) or (isinstance(frames, (list, tuple)) and frames and all(_is_path(f) for f in frames)):
        files = path_frames([frames] if _is_path(frames) else list(frames), grey, channel, threshold)
        return files, files.total

    def grey_of(item: Any) -> Any:
        if isinstance(item, ConvertedFrame):
            return item  # made grey already
        if _is_path(item):
            raise TypeError("frames mixes file names with other frames: give a list of file names, or of frames")
        return grey_frame(np.asarray(item), grey, channel, threshold)

    shape = _stack_shape(frames)
    if shape is not None:
        if not (len(shape) == 3 or (len(shape) == 4 and shape[-1] in (3, 4))):
            raise ValueError(
                "a stack of frames must have 3 axes (frame, rows, columns), or 4 with colour last "
                f"(frame, rows, columns, 3 or 4), this one has shape {shape}"
            )
        # One frame indexed at a time: a dataset, a memory map or a lazy array is never read whole.
        stack: Any = frames
        items = iter(stack) if isinstance(stack, np.ndarray) else (stack[index] for index in range(shape[0]))
        return (grey_of(item) for item in items), shape[0]
    if not isinstance(frames, abc.Iterable):
        raise TypeError(
            "frames must be a 3-axis array, an array-like stack, an iterable of frames or file names, "
            f"not {type(frames).__name__}"
        )
    total = len(frames) if isinstance(frames, abc.Sized) else operator.length_hint(frames) or None
    return (grey_of(item) for item in frames), total


def _guesses(guess: Any, guesses: Any) -> List[Tuple[int, int]]:
    if (guess is None) == (guesses is None):
        raise TypeError("track() takes one guess (x, y) or guesses=[(x, y), ...], not both or neither")
    pairs = [guess] if guesses is None else list(guesses) if isinstance(guesses, abc.Iterable) else None
    if not pairs:
        raise TypeError("guesses must be a non-empty sequence of pairs (x, y)")
    return [seed_pair(pair) for pair in pairs]


def seed_pair(pair: Any) -> Tuple[int, int]:
    """One guess (x, y) as track() starts from it: numbers, rounded and clamped at 0."""
    try:
        first_x, first_y = pair
    except (TypeError, ValueError):
        raise TypeError("guess must be a pair of numbers (x, y)") from None
    return _seed(first_x, "guess x"), _seed(first_y, "guess y")


def check_loss_rule(on_loss: Any) -> None:
    if on_loss not in LOSS_RULES:
        raise ValueError(f"on_loss must be one of {', '.join(LOSS_RULES)}, not {on_loss!r}")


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
            if not candidates and self.settings.threshold == "local":
                # Nothing stands out of the frame's typical light: look where
                # something stands out of its own neighbourhood, as fit() does.
                candidates = find_with(
                    frame,
                    self.radius,
                    self.settings,
                    REACQUIRE_COUNT,
                    2 * self.radius,
                    exclude=exclude,
                    everywhere=True,
                )
            if candidates:
                result = min(candidates, key=lambda c: (c.cx - self.gx) ** 2 + (c.cy - self.gy) ** 2)
        if result.found:
            self.gx, self.gy = _next_guess(result)
        self.score = result.score if result.found else 0
        return result


def _plain_threshold(threshold: Threshold) -> Union[None, int, float, str]:
    """The threshold as JSON writes it: None, a word, or a Python number."""
    if threshold is None or isinstance(threshold, str):
        return threshold
    return int(threshold) if isinstance(threshold, numbers.Integral) else float(threshold)


def track(
    frames: Union[ArrayLike, Iterable[ArrayLike]],
    guess: Optional[Tuple[Coordinate, Coordinate]] = None,
    radius: Optional[SupportsIndex] = None,
    search_space: Optional[SupportsIndex] = None,
    *,
    guesses: Optional[Sequence[Tuple[Coordinate, Coordinate]]] = None,
    threshold: Threshold = None,
    polarity: Polarity = "bright",
    min_fill: float = MIN_FILL,
    max_ring: Optional[float] = MAX_RING,
    centroid: Centroid = "auto",
    local_k: float = LOCAL_K,
    on_loss: LossRule = "hold",
    max_search_space: Optional[SupportsIndex] = None,
    progress: bool = False,
    callback: Optional[Callable[[int, Fit], object]] = None,
    grey: GreyRule = "auto",
    channel: Optional[SupportsIndex] = None,
) -> Track:
    """Fits every frame in turn, each answer seeding the next frame's guess.

    frames     the frames, read one at a time, each as fit() takes it:
               - a 3-axis array (frame, rows, columns), or 4-axis with colour
                 last; or anything with such a shape and indexing (an HDF5 or
                 Zarr dataset, a Dask array, an xarray DataArray, np.memmap),
                 read as frames[0], frames[1], ..., never whole;
               - a sequence of frames or any iterable of them (a generator
                 reading a video, for example);
               - a file name (str or os.PathLike), or a list or tuple of them:
                 each file's frames in order. Pictures (PNG, TIFF, ...: every
                 page of a multi-page TIFF, every frame of an animated GIF;
                 needs Pillow), .npy files (a frame, a 3-axis stack or a 4-axis
                 colour stack, memory-mapped) and videos (.mp4, .avi, .mov, .mkv,
                 .webm, ...: needs PyAV, pip install 'ringspot[video]'; read as
                 FFmpeg's 8-bit grey, or as 8-bit RGB when channel is given or
                 grey is not "auto"). A video that FFmpeg reports damaged, or
                 that ends short of the frame count its header gives, raises
                 ValueError rather than skip frames.
    grey, channel   how a colour frame is made grey, as in fit(); each frame is
               judged on its own.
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
                           if any passes the rule; with threshold="local" and
                           none passing, look again with every pixel's level
                           set from the light around it, as fit() sets it;
                           else keep the last position;
      on_loss="stop"       record the frame as lost and end the track there.
    Without a threshold, the first uint8 frame on which nothing counted though
    it holds pixels above 0 and below 255 (below 255 and above 0 for dark
    spots) gets a NothingCounts warning (a UserWarning) naming threshold:
    once a track.
    progress=True shows a progress bar on standard error (needs tqdm); its
    total is the number of frames where it is known.
    callback(index, fit) is called after each frame with the fit that was kept
    (with several spots, with the first spot's).
    """
    check_loss_rule(on_loss)
    seeds = _guesses(guess, guesses)
    if radius is None or search_space is None:
        raise TypeError("track() needs radius and search_space")
    radius = whole(radius, "radius")
    search_space = whole(search_space, "search_space")
    if max_search_space is not None:
        max_search_space = whole(max_search_space, "max_search_space")
    settings = settings_of(threshold, polarity, min_fill, max_ring, centroid, local_k)
    picked = check_grey(grey, channel)
    source, total = _sequence(frames, grey, picked, threshold)
    if progress:
        try:
            from tqdm import tqdm
        except ImportError:
            raise ImportError("progress=True needs tqdm: pip install 'ringspot[cli]'") from None
        source = iter(tqdm(source, total=total, unit="frame"))

    followers = [_Follower(seed, radius, search_space, settings, on_loss, max_search_space) for seed in seeds]
    rows: List[Tuple[Any, ...]] = []
    first: Optional[NDArray[Any]] = None
    # Whether a frame where nothing counted is still looked at for the warning.
    watch_counting = threshold is None
    for index, frame in enumerate(source):
        array = frame  # a NumPy array or ConvertedFrame, made grey by _sequence
        if first is None:
            first = np.asarray(array)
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
        if watch_counting and array.dtype == np.uint8 and all(r is not None and r.score == 0 for r in results):
            warning = nothing_counts(np.asarray(array), settings.dark)
            if warning is not None:
                warnings.warn(warning, stacklevel=2)
                watch_counting = False
        if callback is not None:
            kept = results[0]
            assert kept is not None
            callback(index, kept)
        if on_loss == "stop" and not all(r is not None and r.found for r in results):
            break

    rows.sort(key=lambda row: (row[0], row[1]))
    columns = list(zip(*rows)) if rows else [()] * len(FIELDS)
    arrays: Dict[str, NDArray[Any]] = {}
    for name, values in zip(FIELDS, columns):
        kind = np.int64 if name in INTEGER_FIELDS else np.bool_ if name in FLAG_FIELDS else np.float64
        arrays[name] = np.array(values, kind)
    parameters = {
        "radius": radius,
        "search_space": search_space,
        "guesses": [list(seed) for seed in seeds],
        "threshold": _plain_threshold(settings.threshold),
        "polarity": "dark" if settings.dark else "bright",
        "grey": grey,
        "channel": picked,
        "min_fill": settings.min_fill,
        "max_ring": settings.max_ring,
        "centroid": settings.centroid,
        "local_k": settings.local_k,
        "on_loss": on_loss,
        "max_search_space": max_search_space,
        "ringspot_version": __version__,
    }
    return Track(radius=radius, first=first, parameters=parameters, **arrays)
