"""Frames and sequences past one machine, on Dask: the same answers as fit() and
track() in one process, with the frames read on the workers.

Needs Dask: pip install 'ringspot[dask]'. Every function builds a lazy Dask
collection; it runs on whichever scheduler computes it: a LocalCluster, any
Client(address), or Dask's threads. A task reads its frames once, only the part
of them that its searches can reach where the store allows it (a Dask or Zarr
array chunked along rows and columns, a memory-mapped TIFF), and calls fit() or
track() itself on them, so that every number is the one a single process gives.
"""

from __future__ import annotations

import glob
import importlib
import math
import mmap
import operator
import os
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Literal, Optional, Sequence, SupportsIndex, Tuple, Union, get_args

import numpy as np

from ringspot_tools._arguments import Coordinate, guess_pair, whole
from ringspot_tools._fit import MAX_RING, MIN_FILL, Centroid, Fit, _axis, fit, margin_of, settings_of
from ringspot_tools._frames import GreyRule, check_frame, check_grey, is_colour
from ringspot_tools._readers import VideoFrames, video_error_text
from ringspot_tools._table import COLUMNS
from ringspot_tools._threshold import LOCAL_K, Polarity, Threshold
from ringspot_tools._track import (
    FIELDS,
    LossRule,
    Track,
    _plain_threshold,
    _seed,
    check_loss_rule,
    seed_pair,
    track,
)
from ringspot_tools._version import __version__

if TYPE_CHECKING:
    from numpy.typing import NDArray

HINT = "pip install 'ringspot[dask]'"
# Frames a task takes unless told: at ~4 ms a frame read and searched, a task of
# 32 frames lasts ~0.1 s, long enough that Dask's own cost per task (~1 ms) is small.
FRAMES_PER_TASK = 32
# Chunks of frames a chain reads ahead of the one it is tracking, unless told.
PREFETCH = 2
# How track_frames() follows a sequence: one chunk after another, or every chunk
# at once from a seed of its own, each checked against the chain and tracked
# again where it does not meet it.
Method = Literal["chain", "speculative"]
METHODS: Tuple[str, ...] = get_args(Method)
# Frames before its chunk that a speculative chunk tracks first, unless told, so
# that its seed has settled on the spot where the chain meets it.
OVERLAP = 8
# The search's thread pool is sized from these when a process first searches.
THREAD_SETTINGS = ("RINGSPOT_NUM_THREADS", "RINGSPOT_NUM_CPUS")
# A task's frames may carry at most this much data in their own graph: more
# means an array held by the client, which would be sent with every task.
MAX_GRAPH_BYTES = 4 << 20
# Seconds a Client waits for a scheduler that does not answer.
CONNECT_TIMEOUT = 10


def _need(module: str) -> Any:
    """An optional library, typed Any, or ImportError naming the extra."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"ringspot_tools.dask needs {module.split('.')[0]}: {HINT}") from None


da = _need("dask.array")
dd = _need("dask.dataframe")
dask = _need("dask")
pd = _need("pandas")


def one_search_thread() -> None:
    """Each task's searches on one thread, unless the worker's environment says
    otherwise: Dask runs one task a thread, and the pool is sized once, by the
    first search in a process, from RINGSPOT_NUM_THREADS (or RINGSPOT_NUM_CPUS)."""
    if not any(name in os.environ for name in THREAD_SETTINGS):
        os.environ["RINGSPOT_NUM_THREADS"] = "1"


class _Lazy:
    """A Dask array to be computed where it is used, not by the graph around it."""

    def __init__(self, array: Any) -> None:
        self.array = array

    def computed(self) -> NDArray[Any]:
        return np.asarray(self.array.compute(scheduler="synchronous"))


# Sources of frames: small, picklable descriptions read on the workers.


class _DaskFrames:
    """Frames [start, stop) of a Dask array, computed on the worker that reads them."""

    def __init__(self, array: Any) -> None:
        self.array = array

    def read(self, rows: Tuple[int, int], cols: Tuple[int, int]) -> NDArray[Any]:
        part = self.array[:, rows[0] : rows[1], cols[0] : cols[1]]
        return np.asarray(part.compute(scheduler="synchronous"))


class _SlicedFrames:
    """Frames [start, stop) of an array-like that is sliced where it is read (a Zarr array)."""

    def __init__(self, source: Any, start: int, stop: int) -> None:
        self.source = source
        self.start = start
        self.stop = stop

    def read(self, rows: Tuple[int, int], cols: Tuple[int, int]) -> NDArray[Any]:
        return np.asarray(self.source[self.start : self.stop, rows[0] : rows[1], cols[0] : cols[1]])


class _MappedFrames:
    """Frames [start, stop) of a C-ordered memory map, mapped again where they are read."""

    def __init__(self, path: str, offset: int, dtype: np.dtype[Any], shape: Tuple[int, ...], start: int, stop: int):
        self.path = path
        self.offset = offset
        self.dtype = dtype
        self.shape = shape
        self.start = start
        self.stop = stop

    def read(self, rows: Tuple[int, int], cols: Tuple[int, int]) -> NDArray[Any]:
        mapped = np.memmap(self.path, self.dtype, "r", self.offset, self.shape)
        return np.array(mapped[self.start : self.stop, rows[0] : rows[1], cols[0] : cols[1]])


class Stack:
    """The frames given, checked: their shape, dtype and chunks along the frames,
    and how to describe frames [start, stop) to a worker."""

    def __init__(self, frames: Any) -> None:
        self.frames = frames
        self.kind = _kind_of(frames)
        shape = tuple(operator.index(n) for n in frames.shape)
        if not (len(shape) == 3 or (len(shape) == 4 and shape[-1] in (3, 4))):
            raise ValueError(
                "frames must have 3 axes (frame, rows, columns), or 4 with colour last "
                f"(frame, rows, columns, 3 or 4); these have shape {shape}"
            )
        self.shape: Tuple[int, ...] = shape
        self.dtype = np.dtype(frames.dtype)
        self.chunks = _frame_chunks(frames, self.kind, shape[0])

    @property
    def count(self) -> int:
        return self.shape[0]

    def part(self, start: int, stop: int) -> Any:
        if self.kind == "dask":
            return _DaskFrames(self.frames[start:stop])
        if self.kind == "memmap":
            path, offset = _mapping_of(self.frames)
            return _MappedFrames(path, offset, self.dtype, self.shape, start, stop)
        return _SlicedFrames(self.frames, start, stop)

    def tasks(self, frames_per_task: int) -> List[Tuple[int, int]]:
        """[start, stop) of each task: whole chunks of the store, as many as make
        at least frames_per_task frames (a chunk larger than that alone), so
        that no chunk is read by two tasks."""
        spans: List[Tuple[int, int]] = []
        start = 0
        edge = 0
        for size in self.chunks:
            edge += size
            if edge - start >= frames_per_task:
                spans.append((start, edge))
                start = edge
        if start < edge:
            spans.append((start, edge))
        return spans


def _kind_of(frames: Any) -> str:
    if _is_dask(frames):
        return "dask"
    if isinstance(frames, np.memmap):
        return "memmap"
    if isinstance(frames, np.ndarray):
        raise TypeError(
            "frames are read on the workers: give a Dask or Zarr array, a memory map or read_tiffs(...), "
            "not a NumPy array held by the client"
        )
    if not hasattr(type(frames), "__getitem__") or not hasattr(frames, "shape") or not hasattr(frames, "dtype"):
        raise TypeError(
            "frames must be a Dask array, a Zarr array or another array-like with shape, dtype and slicing, "
            f"not {type(frames).__name__}"
        )
    return "sliced"


def _is_dask(value: Any) -> bool:
    return isinstance(value, da.Array)


def _frame_chunks(frames: Any, kind: str, count: int) -> Tuple[int, ...]:
    """The store's chunks along the frames (one frame each when it has none)."""
    if kind == "dask":
        return tuple(int(n) for n in frames.chunks[0])
    chunks = getattr(frames, "chunks", None)
    size = 1
    if isinstance(chunks, tuple) and chunks and isinstance(chunks[0], int) and chunks[0] > 0:
        size = chunks[0]
    return tuple(min(size, count - start) for start in range(0, count, size))


def _mapping_of(frames: Any) -> Tuple[str, int]:
    """The file and byte offset of a C-ordered memory map's first element."""
    path = getattr(frames, "filename", None)
    mapping = getattr(frames, "_mmap", None)
    if path is None or mapping is None or not frames.flags.c_contiguous:
        raise TypeError("frames: a memory map must be C-ordered and mapped from a file")
    # np.memmap maps from the offset rounded down to the allocation granularity.
    mapped_from = frames.offset - frames.offset % mmap.ALLOCATIONGRANULARITY
    start = np.frombuffer(mapping, np.uint8).ctypes.data
    return str(path), mapped_from + frames.ctypes.data - start


# A frame read in part.


class PartFrame:
    """One frame of which only the box rows x cols was read: it has the whole
    frame's shape and is sliced as the frame would be, so that fit() cuts it
    exactly where it cuts the frame. A slice past the box is a bug here."""

    def __init__(self, box: NDArray[Any], origin: Tuple[int, int], shape: Tuple[int, ...]) -> None:
        self._box = box
        self._origin = origin
        self.shape = shape
        self.dtype = box.dtype
        self.ndim = len(shape)

    def __getitem__(self, key: Any) -> NDArray[Any]:
        rows, cols = key
        top, left = self._origin
        bottom, right = top + self._box.shape[0], left + self._box.shape[1]
        if not (top <= rows.start <= rows.stop <= bottom and left <= cols.start <= cols.stop <= right):
            raise AssertionError(
                f"ringspot_tools.dask: fit() read rows {rows.start}:{rows.stop}, columns {cols.start}:{cols.stop}, "
                f"past the part read ({top}:{bottom}, {left}:{right})"
            )
        part: NDArray[Any] = self._box[rows.start - top : rows.stop - top, cols.start - left : cols.stop - left]
        return part


# Checked arguments.


class Options:
    """fit()'s keyword arguments, checked on the client so that a bad one fails
    before anything runs, and passed to fit() or track() as they were given."""

    def __init__(self, radius: Any, search_space: Any, **given: Any) -> None:
        self.radius = whole(radius, "radius")
        self.search_space = whole(search_space, "search_space")
        self.settings = settings_of(
            given["threshold"],
            given["polarity"],
            given["min_fill"],
            given["max_ring"],
            given["centroid"],
            given["local_k"],
        )
        check_grey(given["grey"], given["channel"])
        self.given = given

    def check_frames(self, stack: Stack) -> None:
        frame_shape = stack.shape[1:]
        if not is_colour(frame_shape):
            check_frame(frame_shape, stack.dtype, self.given["threshold"])

    def reads_whole(self, stack: Stack) -> bool:
        """A colour frame made grey by "auto" is compared channel by channel, whole."""
        return is_colour(stack.shape[1:]) and self.given["grey"] == "auto" and self.given["channel"] is None

    def fit_options(self) -> Dict[str, Any]:
        return dict(self.given)


def _guesses(guess: Any, count: int) -> Any:
    """One pair for every frame, a NumPy (n, 2) array, or a Dask (n, 2) array."""
    if _is_dask(guess):
        if guess.ndim != 2 or guess.shape[1] != 2 or guess.shape[0] != count:
            raise ValueError(f"guess: a Dask array of guesses must have shape ({count}, 2), not {guess.shape}")
        return guess
    array = np.asarray(guess, dtype=object) if not isinstance(guess, np.ndarray) else guess
    if array.ndim == 1 and array.shape == (2,):
        return guess_pair(tuple(array.tolist()))
    if array.ndim != 2 or array.shape[1] != 2:
        raise ValueError(f"guess must be one pair (x, y) or one pair for each of the {count} frames")
    if array.shape[0] != count:
        raise ValueError(f"guess gives {array.shape[0]} pairs for {count} frames")
    return np.array([guess_pair(tuple(pair)) for pair in array.tolist()], dtype=np.int64).reshape(-1, 2)


def _guesses_for(guesses: Any, start: int, stop: int) -> Any:
    if isinstance(guesses, tuple):
        return guesses
    if _is_dask(guesses):
        return _Lazy(guesses[start:stop])  # computed on the worker
    return guesses[start:stop]


def _graph_check(part: Any) -> None:
    """A task's share of a Dask array is computed on its worker, alone: its graph
    must need no cluster (no p2p shuffle) and carry no large data of the client's."""
    if isinstance(part, _DaskFrames):
        import pickle

        if any("p2p" in str(name) for name in part.array.__dask_graph__().layers):
            raise ValueError(
                "frames: this Dask array is rechunked through the cluster (p2p), which a task cannot compute "
                'alone: rechunk it with method="tasks", or not at all'
            )

        size = len(pickle.dumps(part.array, protocol=pickle.HIGHEST_PROTOCOL))
        if size > MAX_GRAPH_BYTES:
            raise ValueError(
                f"frames: a task's share of this Dask array's graph holds {size >> 20} MiB, data held by the "
                "client that would be sent with every task; keep the frames where the workers read them "
                "(Zarr, TIFF files through read_tiffs, HDF5 through dask.array.from_array on each worker)"
            )


# Tables.


def _meta(parameters: Dict[str, Any]) -> Any:
    """An empty table with Track.to_dataframe()'s columns and dtypes."""
    frame = pd.DataFrame({column.name: np.zeros(0, column.kind) for column in COLUMNS})
    frame.attrs.update(parameters)
    return frame


def _fits_table(fits: List[Fit], start: int, parameters: Dict[str, Any]) -> Any:
    """fit()'s answers as rows of to_dataframe(), indexed by frame."""
    values = {
        "frame": np.arange(start, start + len(fits), dtype=np.int64),
        "particle": np.zeros(len(fits), np.int64),
    }
    for column in COLUMNS:
        if column.name not in values:
            values[column.name] = np.array([getattr(one, column.field) for one in fits], column.kind)
    table = pd.DataFrame(values, index=pd.RangeIndex(start, start + len(fits)))
    table.attrs.update(parameters)
    return table


# fit_frames.


def _reach(guesses: NDArray[np.int64], frame_shape: Tuple[int, ...], options: Options) -> Optional[Tuple[int, ...]]:
    """(top, bottom, left, right): the box holding every part that fit() reads
    for these guesses (from fit()'s own axes and margin), or None if it reads none."""
    rows, cols = frame_shape[0], frame_shape[1]
    margin = margin_of(options.radius, options.search_space, options.settings)
    box: Optional[List[int]] = None
    for gx, gy in guesses.tolist():
        xs = _axis(gx, options.search_space, options.radius, margin, cols)
        ys = _axis(gy, options.search_space, options.radius, margin, rows)
        if not (xs.reached and ys.reached):
            continue
        if box is None:
            box = [ys.start, ys.stop, xs.start, xs.stop]
        else:
            box = [min(box[0], ys.start), max(box[1], ys.stop), min(box[2], xs.start), max(box[3], xs.stop)]
    return None if box is None else tuple(box)


def _fit_task(
    part: Any,
    guesses: Any,
    start: int,
    count: int,
    frame_shape: Tuple[int, ...],
    whole_frame: bool,
    options: Options,
    parameters: Dict[str, Any],
) -> Any:
    one_search_thread()
    if isinstance(guesses, _Lazy):
        guesses = guesses.computed()
    pairs = np.tile(np.array(guesses, np.int64), (count, 1)) if isinstance(guesses, tuple) else guesses
    pairs = np.array([guess_pair(tuple(pair)) for pair in np.asarray(pairs).tolist()], np.int64).reshape(-1, 2)
    box = (0, frame_shape[0], 0, frame_shape[1]) if whole_frame else _reach(pairs, frame_shape, options)
    if box is None:
        box = (0, 0, 0, 0)
    pixels = part.read((box[0], box[1]), (box[2], box[3]))
    fits = []
    with warnings.catch_warnings():
        # A worker's warnings reach no one; the answers say what was found.
        warnings.simplefilter("ignore")
        for index in range(count):
            # An array-like that fit() slices, as it slices a Zarr frame.
            frame: Any = PartFrame(pixels[index], (box[0], box[2]), frame_shape)
            gx, gy = pairs[index].tolist()
            fits.append(fit(frame, (gx, gy), options.radius, options.search_space, **options.fit_options()))
    return _fits_table(fits, start, parameters)


def _parameters(options: Options) -> Dict[str, Any]:
    """What fit_frames() searched with, as track() records its parameters."""
    settings = options.settings
    return {
        "radius": options.radius,
        "search_space": options.search_space,
        "threshold": _plain_threshold(settings.threshold),
        "polarity": "dark" if settings.dark else "bright",
        "grey": options.given["grey"],
        "channel": options.given["channel"],
        "min_fill": settings.min_fill,
        "max_ring": settings.max_ring,
        "centroid": settings.centroid,
        "local_k": settings.local_k,
        "ringspot_version": __version__,
    }


def _frames_per_task(value: Any) -> int:
    count = whole(value, "frames_per_task")
    if count < 1:
        raise ValueError("frames_per_task must be 1 or more")
    return count


def _empty(meta: Any) -> Any:
    return dd.from_pandas(meta, npartitions=1)


def fit_frames(
    frames: Any,
    guess: Any,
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
    frames_per_task: int = FRAMES_PER_TASK,
    crop: bool = True,
) -> Any:
    """fit() on every frame, as a Dask DataFrame with the columns of
    Track.to_dataframe() (particle 0; x, y the sub-pixel centre, kept where the
    fit is not found, as fit() gives it), indexed by frame, one partition a task.

    frames   a Dask array (frames, rows, columns), or 4 axes with colour last; or
             a Zarr array or another array-like with shape, dtype and slicing that
             pickles; or a memory map (np.memmap, tifffile.memmap): mapped again
             on the workers. Never a NumPy array held by the client.
    guess    one (x, y) for every frame, an (n, 2) array of them, or a Dask
             (n, 2) array, each pair as fit() takes it.
    threshold, polarity, min_fill, max_ring, centroid, local_k, grey, channel
             as in fit(), passed to it.
    frames_per_task   frames a task reads and fits at least: whole chunks of the
             store are taken, so that no chunk is read twice.
    crop     read only the part of each task's frames that its searches reach
             (the box around every window's disks and rings), where the store is
             chunked along rows and columns or memory-mapped; False reads whole
             frames. The answers are the same either way.

    Nothing runs until the table is computed; every argument but the Dask
    guesses is checked here (TypeError, ValueError).
    """
    options = Options(
        radius,
        search_space,
        threshold=threshold,
        polarity=polarity,
        min_fill=min_fill,
        max_ring=max_ring,
        centroid=centroid,
        local_k=local_k,
        grey=grey,
        channel=channel,
    )
    stack = Stack(frames)
    options.check_frames(stack)
    guesses = _guesses(guess, stack.count)
    per_task = _frames_per_task(frames_per_task)
    parameters = _parameters(options)
    meta = _meta(parameters)
    spans = stack.tasks(per_task)
    if not spans:
        return _empty(meta)
    whole_frame = not crop or options.reads_whole(stack)
    parts = []
    fitted = dask.delayed(_fit_task, pure=True)
    for start, stop in spans:
        part = stack.part(start, stop)
        _graph_check(part)
        parts.append(
            fitted(
                part,
                _guesses_for(guesses, start, stop),
                start,
                stop - start,
                stack.shape[1:],
                whole_frame,
                options,
                parameters,
                dask_key_name=f"ringspot-fit-{dask.base.tokenize(frames, guesses, options.given)}-{start}",
            )
        )
    divisions = [start for start, _ in spans] + [spans[-1][1] - 1]
    return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)


# track_frames and track_many: one chain of tasks a sequence.


class _Chain:
    """Where a chain stands between two chunks: the next guess, or None once
    on_loss="stop" has ended it; and the parameters its first chunk recorded."""

    def __init__(self, guess: Optional[Tuple[int, int]], parameters: Optional[Dict[str, Any]]) -> None:
        self.guess = guess
        self.parameters = parameters


def _read_task(part: Any, frame_shape: Tuple[int, ...], gate: object) -> NDArray[Any]:
    """A chunk's whole frames (the chain's next guesses are not known yet); `gate`
    is the chain's state some chunks back, so that reading waits for it."""
    pixels: NDArray[Any] = part.read((0, frame_shape[0]), (0, frame_shape[1]))
    return pixels


def _track_task(
    pixels: NDArray[Any], chain: _Chain, start: int, particle: int, options: Options, track_options: Dict[str, Any]
) -> Tuple[Any, _Chain]:
    one_search_thread()
    if chain.guess is None or len(pixels) == 0:
        return _meta(chain.parameters or {}), chain
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        piece = track(
            pixels, chain.guess, options.radius, options.search_space, **options.fit_options(), **track_options
        )
    parameters = chain.parameters if chain.parameters is not None else piece.parameters
    table = piece.to_dataframe()
    table["frame"] += start
    table["particle"] = np.int64(particle)
    table.index = pd.RangeIndex(start, start + len(table))
    table.attrs.clear()
    table.attrs.update(parameters)
    stopped = len(piece) < len(pixels) or (track_options["on_loss"] == "stop" and not bool(piece.found[-1]))
    return table, _Chain(None if stopped else _next_guess_of(piece), parameters)


def _next_guess_of(piece: Track) -> Tuple[int, int]:
    """The guess track() takes into the frame after the last: the sub-pixel
    centre where the spot was found, else the position held (the row's x, y)."""
    found, cx, cy = bool(piece.found[-1]), float(piece.cx[-1]), float(piece.cy[-1])
    if found and not (math.isnan(cx) or math.isnan(cy)):
        return _seed(cx, "cx"), _seed(cy, "cy")
    return int(piece.x[-1]), int(piece.y[-1])


def _chain(
    stack: Stack,
    seed: Tuple[int, int],
    particle: int,
    options: Options,
    track_options: Dict[str, Any],
    per_task: int,
    prefetch: int,
) -> List[Any]:
    """The partitions of one chain: chunk k is read once the chain has tracked
    chunk k - prefetch - 1, so that at most `prefetch` chunks wait read ahead."""
    token = dask.base.tokenize(stack.frames, seed, particle, options.given, track_options, per_task, prefetch)
    reader = dask.delayed(_read_task, pure=True)
    tracker = dask.delayed(_track_task, pure=True, nout=2)
    states: List[Any] = [_Chain(seed, None)]
    parts = []
    for index, (start, stop) in enumerate(stack.tasks(per_task)):
        part = stack.part(start, stop)
        _graph_check(part)
        gate = states[index - prefetch] if index - prefetch >= 0 else None
        pixels = reader(part, stack.shape[1:], gate, dask_key_name=f"ringspot-read-{token}-{start}")
        table, state = tracker(
            pixels, states[-1], start, particle, options, track_options, dask_key_name=f"ringspot-track-{token}-{start}"
        )
        states.append(state)
        parts.append(table)
    return parts


class _Guessed:
    """A chunk tracked before the chain reached it: its table and the state it
    left, and the guess it entered its first frame with (None: it stopped before)."""

    def __init__(self, table: Any, entering: Optional[Tuple[int, int]], leaving: Optional[Tuple[int, int]]) -> None:
        self.table = table
        self.entering = entering
        self.leaving = leaving


def _seed_in(frame: NDArray[Any], fallback: Tuple[int, int], options: Options) -> Tuple[int, int]:
    """The best spot of the whole frame by fit()'s rule, rounded as track() rounds
    a centre; the fallback where none is found."""
    rows, cols = frame.shape[:2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best = fit(frame, (cols // 2, rows // 2), options.radius, max(rows, cols), **options.fit_options())
    if best.found and not (math.isnan(best.cx) or math.isnan(best.cy)):
        return _seed(best.cx, "cx"), _seed(best.cy, "cy")
    return fallback


def _guess_task(
    part: Any,
    frame_shape: Tuple[int, ...],
    lead: int,
    start: int,
    particle: int,
    options: Options,
    track_options: Dict[str, Any],
    fallback: Tuple[int, int],
) -> _Guessed:
    """Frames [start - lead, stop) read once: a seed from the first, the `lead`
    frames before the chunk tracked from it, then the chunk itself."""
    one_search_thread()
    pixels = part.read((0, frame_shape[0]), (0, frame_shape[1]))
    entering: Optional[Tuple[int, int]] = _seed_in(pixels[0], fallback, options)
    if lead:
        _, before = _track_task(pixels[:lead], _Chain(entering, None), 0, particle, options, track_options)
        entering = before.guess
    if entering is None:
        return _Guessed(None, None, None)
    table, after = _track_task(pixels[lead:], _Chain(entering, None), start, particle, options, track_options)
    return _Guessed(table, entering, after.guess)


def _verify_task(
    guessed: _Guessed,
    chain: _Chain,
    part: Any,
    frame_shape: Tuple[int, ...],
    start: int,
    particle: int,
    options: Options,
    track_options: Dict[str, Any],
) -> Tuple[Any, _Chain]:
    """The chunk as the chain tracks it. track() carries nothing from frame to
    frame but the next guess, so a chunk that entered its first frame with the
    guess the chain ends the chunk before with has exactly the chain's rows;
    any other is read and tracked again from where the chain stands."""
    if chain.guess is None:
        return _meta(chain.parameters or {}), chain
    if guessed.table is not None and guessed.entering == chain.guess:
        table = guessed.table
        table.attrs.clear()
        table.attrs.update(chain.parameters or {})
        return table, _Chain(guessed.leaving, chain.parameters)
    pixels = part.read((0, frame_shape[0]), (0, frame_shape[1]))
    return _track_task(pixels, chain, start, particle, options, track_options)


def _speculative_chain(
    stack: Stack,
    seed: Tuple[int, int],
    particle: int,
    options: Options,
    track_options: Dict[str, Any],
    per_task: int,
    overlap: int,
) -> List[Any]:
    """The partitions of one sequence tracked speculatively: the first chunk from
    the seed; every later one at once, from the best spot of the frame `overlap`
    frames before it, then checked in order against the chain (cheap where they
    meet: nothing is read again)."""
    token = dask.base.tokenize(stack.frames, seed, particle, options.given, track_options, per_task, overlap)
    reader = dask.delayed(_read_task, pure=True)
    tracker = dask.delayed(_track_task, pure=True, nout=2)
    guesser = dask.delayed(_guess_task, pure=True)
    verifier = dask.delayed(_verify_task, pure=True, nout=2)
    states: List[Any] = []
    parts = []
    for index, (start, stop) in enumerate(stack.tasks(per_task)):
        part = stack.part(start, stop)
        _graph_check(part)
        if index == 0:
            pixels = reader(part, stack.shape[1:], None, dask_key_name=f"ringspot-read-{token}-{start}")
            table, state = tracker(
                pixels,
                _Chain(seed, None),
                start,
                particle,
                options,
                track_options,
                dask_key_name=f"ringspot-track-{token}-{start}",
            )
        else:
            first = max(0, start - overlap)
            ahead = stack.part(first, stop)
            _graph_check(ahead)
            guessed = guesser(
                ahead,
                stack.shape[1:],
                start - first,
                start,
                particle,
                options,
                track_options,
                seed,
                dask_key_name=f"ringspot-guess-{token}-{start}",
            )
            table, state = verifier(
                guessed,
                states[-1],
                part,
                stack.shape[1:],
                start,
                particle,
                options,
                track_options,
                dask_key_name=f"ringspot-verify-{token}-{start}",
            )
        states.append(state)
        parts.append(table)
    return parts


def _track_options(on_loss: Any, max_search_space: Any) -> Dict[str, Any]:
    check_loss_rule(on_loss)
    if max_search_space is not None:
        max_search_space = whole(max_search_space, "max_search_space")
    return {"on_loss": on_loss, "max_search_space": max_search_space}


def _prefetch(value: Any) -> int:
    return whole(value, "prefetch")


def track_frames(
    frames: Any,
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
    on_loss: LossRule = "hold",
    max_search_space: Optional[SupportsIndex] = None,
    grey: GreyRule = "auto",
    channel: Optional[SupportsIndex] = None,
    frames_per_task: int = FRAMES_PER_TASK,
    prefetch: int = PREFETCH,
    method: Method = "chain",
    overlap: SupportsIndex = OVERLAP,
) -> Any:
    """track() of one spot on the cluster, as a Dask DataFrame: the rows of
    track(frames, guess, ...).to_dataframe(), indexed by frame, one partition a
    chunk of frames.

    method="chain": the chunks are tracked in order, each from where the one
    before ended (one chain of tasks), by track() itself, so the rows are
    track()'s. Whole frames are read (where the spot will be is not known
    before), each chunk once, up to `prefetch` chunks ahead of the one being
    tracked, in parallel.

    method="speculative": every chunk after the first is tracked at once, in
    parallel, from a seed of its own: the best spot that fit() finds in the
    whole frame `overlap` frames before the chunk (else `guess`), tracked
    through those frames and then through the chunk. Then, in order, each
    chunk is checked against the chain: track() carries nothing from one frame
    to the next but the guess, so a chunk that entered its first frame with the
    guess the chain left the chunk before with holds exactly track()'s rows; a
    chunk that did not (its seed took another spot, or lost it) is read again
    and tracked from where the chain stands. The answer is track()'s either
    way; the speed is the chain's where seeds go wrong (a brighter decoy, a
    spot that is often lost) and up to the workers' count times it where they
    do not. Each chunk's `overlap` frames before it are read twice; prefetch
    does not apply (every chunk is read by its own task, at once).

    frames, frames_per_task as in fit_frames(); the other arguments as in
    track(), for one guess (follow several spots in one sequence with track()).
    """
    options = Options(
        radius,
        search_space,
        threshold=threshold,
        polarity=polarity,
        min_fill=min_fill,
        max_ring=max_ring,
        centroid=centroid,
        local_k=local_k,
        grey=grey,
        channel=channel,
    )
    track_options = _track_options(on_loss, max_search_space)
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    lead = whole(overlap, "overlap")
    stack = Stack(frames)
    options.check_frames(stack)
    seed = seed_pair(guess)
    per_task, ahead = _frames_per_task(frames_per_task), _prefetch(prefetch)
    meta = _meta({})
    if method == "speculative":
        parts = _speculative_chain(stack, seed, 0, options, track_options, per_task, lead)
    else:
        parts = _chain(stack, seed, 0, options, track_options, per_task, ahead)
    if not parts:
        return _empty(meta)
    spans = stack.tasks(per_task)
    divisions = [start for start, _ in spans] + [spans[-1][1] - 1]
    return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)


def track_many(
    sequences: Sequence[Any],
    guesses: Sequence[Tuple[Coordinate, Coordinate]],
    radius: SupportsIndex,
    search_space: SupportsIndex,
    *,
    threshold: Threshold = None,
    polarity: Polarity = "bright",
    min_fill: float = MIN_FILL,
    max_ring: Optional[float] = MAX_RING,
    centroid: Centroid = "auto",
    local_k: float = LOCAL_K,
    on_loss: LossRule = "hold",
    max_search_space: Optional[SupportsIndex] = None,
    grey: GreyRule = "auto",
    channel: Optional[SupportsIndex] = None,
    frames_per_task: int = FRAMES_PER_TASK,
    prefetch: int = PREFETCH,
) -> Any:
    """track_frames() of each sequence from its own guess, the chains side by
    side: one Dask DataFrame whose `particle` is the sequence's index (rows of
    sequence i are track(sequences[i], guesses[i], ...)'s, particle i)."""
    options = Options(
        radius,
        search_space,
        threshold=threshold,
        polarity=polarity,
        min_fill=min_fill,
        max_ring=max_ring,
        centroid=centroid,
        local_k=local_k,
        grey=grey,
        channel=channel,
    )
    track_options = _track_options(on_loss, max_search_space)
    stacks = [Stack(frames) for frames in sequences]
    seeds = [seed_pair(guess) for guess in guesses]
    if len(seeds) != len(stacks) or not stacks:
        raise ValueError(f"track_many() takes one guess for each sequence: {len(seeds)} for {len(stacks)}")
    for stack in stacks:
        options.check_frames(stack)
    per_task, ahead = _frames_per_task(frames_per_task), _prefetch(prefetch)
    parts = []
    for particle, (stack, seed) in enumerate(zip(stacks, seeds)):
        parts += _chain(stack, seed, particle, options, track_options, per_task, ahead)
    meta = _meta({})
    if not parts:
        return _empty(meta)
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def to_track(table: Any, radius: Optional[int] = None) -> Track:
    """A table of fit_frames(), track_frames() or track_many() (a Dask DataFrame,
    computed here, or a pandas one) as a Track; its radius and parameters from
    the table's attrs (`radius` when they have none)."""
    computed = table.compute() if hasattr(table, "compute") else table
    parameters = dict(getattr(computed, "attrs", {}) or {})
    if radius is None:
        radius = parameters.get("radius")
    if radius is None:
        raise ValueError("to_track(): the table holds no radius: give radius=")
    arrays = {column.field: np.asarray(computed[column.name], column.kind) for column in COLUMNS}
    order = np.lexsort((arrays["particle"], arrays["frame"]))
    return Track(
        radius=whole(radius, "radius"),
        parameters=parameters,
        **{name: np.ascontiguousarray(arrays[name][order]) for name in FIELDS},
    )


# TIFF files.


def _frames_asked(key: Any, count: int) -> Tuple[int, int, Tuple[Any, ...], bool]:
    """A stack's key as frames [start, stop), the key's rest (rows, columns,
    ...), and whether one frame was asked for by an integer."""
    key = key if isinstance(key, tuple) else (key,)
    one = not isinstance(key[0], slice)
    picked = slice(key[0], key[0] + 1) if one else key[0]
    start, stop, _ = picked.indices(count)
    return start, stop, tuple(key[1:]), one


def _stacked(
    frames: List[NDArray[Any]], shape: Tuple[int, ...], dtype: np.dtype[Any], rest: Tuple[Any, ...], one: bool
) -> NDArray[Any]:
    """The frames read for a key, each already cut by `rest`, as the stack's slice."""
    if not frames:
        empty: NDArray[Any] = np.zeros((0,) + shape[1:], dtype)[(slice(None),) + rest]
        return empty
    stacked: NDArray[Any] = np.stack(frames)
    return stacked[0] if one else stacked


class TiffStack:
    """The pages of TIFF files in order, as one stack sliced (frames, rows,
    columns[, channels]) where it is read: a page stored whole and uncompressed
    is memory-mapped, so that only the rows and columns asked for are read."""

    def __init__(self, paths: Sequence[str]) -> None:
        tifffile = _tifffile()
        self.paths = list(paths)
        self.counts: List[int] = []
        shape: Optional[Tuple[int, ...]] = None
        dtype: Optional[np.dtype[Any]] = None
        for path in self.paths:
            with tifffile.TiffFile(path) as tif:
                self.counts.append(len(tif.pages))
                page = tif.pages[0]
                page_shape, page_dtype = tuple(page.shape), np.dtype(page.dtype).newbyteorder("=")
            if shape is None:
                shape, dtype = page_shape, page_dtype
            elif (page_shape, page_dtype) != (shape, dtype):
                raise ValueError(f"{path}: pages of {page_dtype} {page_shape}, the first file's are {dtype} {shape}")
        if shape is None or dtype is None:
            raise ValueError("read_tiffs() needs at least one file")
        self.starts = np.cumsum([0] + self.counts)
        self.shape = (int(self.starts[-1]),) + shape
        self.dtype = dtype
        self.ndim = len(self.shape)

    def __getitem__(self, key: Any) -> NDArray[Any]:
        start, stop, rest, one = _frames_asked(key, self.shape[0])
        tifffile = _tifffile()
        pages = []
        index = start
        while index < stop:
            file = int(np.searchsorted(self.starts, index, side="right")) - 1
            last = min(stop, int(self.starts[file + 1]))
            with tifffile.TiffFile(self.paths[file]) as tif:
                for page_index in range(index - int(self.starts[file]), last - int(self.starts[file])):
                    page = tif.pages[page_index]
                    if page.is_memmappable:
                        dtype = np.dtype(page.dtype).newbyteorder(tif.byteorder)
                        offset = page.dataoffsets[0]
                        pixels = np.memmap(self.paths[file], dtype, "r", offset, tuple(page.shape))
                    else:
                        pixels = page.asarray()
                    pages.append(np.asarray(pixels[rest], dtype=self.dtype))
            index = last
        return _stacked(pages, self.shape, self.dtype, rest, one)


def _tifffile() -> Any:
    try:
        return importlib.import_module("tifffile")
    except ImportError:
        raise ImportError(f"read_tiffs() needs tifffile: {HINT}") from None


def read_tiffs(
    paths: Union[str, os.PathLike[str], Sequence[Union[str, os.PathLike[str]]]], frames_per_chunk: int
) -> Any:
    """The pages of TIFF files as one Dask array (frames, rows, columns[, channels]),
    frames_per_chunk frames a chunk whichever files they are in, so that many
    small files make few tasks. `paths` is a list of files in order, a folder
    (its .tif and .tiff files in name order) or a glob pattern. Every page must
    have the first's shape and dtype. Headers are read here; pixels where the
    chunks are computed, only the rows and columns asked for from pages that
    are stored uncompressed."""
    _tifffile()
    if isinstance(paths, (str, os.PathLike)):
        text = os.fspath(paths)
        if os.path.isdir(text):
            files = sorted(str(p) for p in Path(text).iterdir() if p.suffix.lower() in (".tif", ".tiff"))
        else:
            files = sorted(glob.glob(text))
    else:
        files = [os.fspath(path) for path in paths]
    if not files:
        raise ValueError(
            f"read_tiffs(): no TIFF files in {os.fspath(paths) if isinstance(paths, (str, os.PathLike)) else 'the list'}"
        )
    per_chunk = whole(frames_per_chunk, "frames_per_chunk")
    if per_chunk < 1:
        raise ValueError("frames_per_chunk must be 1 or more")
    stack = TiffStack(files)
    stamps = [(path, os.stat(path).st_mtime_ns) for path in files]
    chunks = (per_chunk,) + stack.shape[1:]
    return da.from_array(
        stack, chunks=chunks, asarray=False, fancy=False, name=f"ringspot-tiffs-{dask.base.tokenize(stamps)}"
    )


class VideoStack:
    """The frames of one video file as one stack sliced (frames, rows, columns[,
    channels]) where it is read, each slice of frames decoded from the key
    frame at or before its first: the frames are known by their presentation
    times, read from the file's packets once here (no frame is decoded), and
    each slice checks that it decoded exactly the frames of its times. The
    frames are the ones track(path) reads, converted by FFmpeg alike."""

    def __init__(self, path: str, rgb: bool) -> None:
        self.path = path
        reader = VideoFrames(Path(path), rgb)
        self.format = reader.format
        with reader.av.open(path) as container:
            stream = container.streams.video[0]
            times = [packet.pts for packet in container.demux(stream) if packet.size]
            rows, cols = stream.codec_context.height, stream.codec_context.width
        if not times:
            raise ValueError(f"{path}: the video holds no frames")
        if any(time is None for time in times) or len(set(times)) != len(times):
            raise ValueError(f"{path}: its frames carry no presentation times of their own, so it cannot be cut")
        self.times: List[int] = sorted(times)
        self.shape: Tuple[int, ...] = (len(self.times), rows, cols) + ((3,) if self.format == "rgb24" else ())
        self.dtype = np.dtype(np.uint8)
        self.ndim = len(self.shape)

    def _decoded(self, start: int, stop: int, seek: bool) -> Optional[List[NDArray[Any]]]:
        """Frames [start, stop), or None when what was decoded is not those frames."""
        wanted = self.times[start:stop]
        frames: List[NDArray[Any]] = []
        with importlib.import_module("av").open(self.path) as container:
            stream = container.streams.video[0]
            stream.codec_context.thread_type = "AUTO"
            if seek:
                container.seek(wanted[0], stream=stream, backward=True, any_frame=False)
            for frame in container.decode(stream):
                if frame.pts is None:
                    return None
                if frame.pts < wanted[0]:
                    continue
                if frame.pts > wanted[-1]:
                    break
                if len(frames) == len(wanted) or frame.pts != wanted[len(frames)]:
                    return None
                frames.append(np.asarray(frame.to_ndarray(format=self.format)))
        return frames if len(frames) == len(wanted) else None

    def __getitem__(self, key: Any) -> NDArray[Any]:
        start, stop, rest, one = _frames_asked(key, self.shape[0])
        if start >= stop:
            return _stacked([], self.shape, self.dtype, rest, one)
        try:
            # From the key frame before `start`, else (a seek that lands past it) from the first frame.
            frames = self._decoded(start, stop, True) if start else None
            if frames is None:
                frames = self._decoded(start, stop, False)
        except Exception as error:
            raise ValueError(f"{self.path}: the video is damaged (FFmpeg: {video_error_text(error)})") from None
        if frames is None:
            raise ValueError(
                f"{self.path}: the video is damaged (frames {start} to {stop - 1} do not decode as listed)"
            )
        return _stacked([frame[rest] for frame in frames], self.shape, self.dtype, rest, one)


def read_video(path: Union[str, os.PathLike[str]], frames_per_chunk: int, *, rgb: bool = False) -> Any:
    """The frames of a video file as one Dask array (frames, rows, columns), or
    (frames, rows, columns, 3) with rgb=True (8-bit RGB unless the video is
    grey), frames_per_chunk frames a chunk: the frames track(path) reads, as
    FFmpeg's 8-bit grey. Each chunk is decoded where it is computed, from the
    key frame at or before its first frame, so chunks of a long video are read
    in parallel and no frame is read by the client. Needs PyAV (pip install
    'ringspot[video]'). A video whose packets carry no presentation times
    (some AVI files) cannot be cut and is refused; track() reads it whole."""
    text = os.fspath(path)
    per_chunk = whole(frames_per_chunk, "frames_per_chunk")
    if per_chunk < 1:
        raise ValueError("frames_per_chunk must be 1 or more")
    stack = VideoStack(text, rgb)
    chunks = (per_chunk,) + stack.shape[1:]
    token = dask.base.tokenize(text, os.stat(text).st_mtime_ns, stack.format)
    return da.from_array(stack, chunks=chunks, asarray=False, fancy=False, name=f"ringspot-video-{token}")


# Clusters.


def local_cluster(workers: Optional[int] = None, **kwargs: Any) -> Any:
    """A LocalCluster of `workers` processes (default: one a CPU) of one thread
    each, as the searches run best: RINGSPOT_NUM_THREADS=1 in each (unless set
    here already), and without Dask's MALLOC_TRIM_THRESHOLD_=65536, under which
    glibc maps and unmaps every decompression buffer (it doubled the CPU time
    of reading Zarr frames). kwargs go to LocalCluster."""
    distributed = _need("distributed")
    environment = {name: os.environ[name] for name in THREAD_SETTINGS if name in os.environ} or {
        "RINGSPOT_NUM_THREADS": "1"
    }
    settings = dict(n_workers=workers, threads_per_worker=1, processes=True, env=environment)
    settings.update(kwargs)
    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        return distributed.LocalCluster(**settings)


def connect(address: str, timeout: float = CONNECT_TIMEOUT) -> Tuple[Any, Optional[Any]]:
    """(client, cluster) for "local", "local:N" (a local_cluster() of N workers,
    closed with the client by the caller) or a scheduler's address; a
    scheduler that does not answer within `timeout` seconds raises
    ConnectionError naming it."""
    distributed = _need("distributed")
    if address == "local" or address.startswith("local:"):
        count = address.partition(":")[2]
        if count and not count.isdigit() or count == "0":
            raise ValueError(f"local:N needs a number of workers of 1 or more, not {count!r}")
        cluster = local_cluster(int(count) if count else None, dashboard_address=None)
        return distributed.Client(cluster), cluster
    try:
        return distributed.Client(address, timeout=timeout), None
    except (OSError, TimeoutError) as error:
        raise ConnectionError(f"cannot reach the Dask scheduler at {address}: {error}") from None
