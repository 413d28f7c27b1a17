"""A Track as the tables users bring: one set of columns for the CSV (and its
JSON sidecar of parameters), the JSON lines, pandas and xarray.

The columns take trackpy's names for what they mean there: `frame`, `particle`,
and `x`, `y` the sub-pixel centre (the Track's cx, cy), so that trackpy and
other tools reading positions from x and y get the sub-pixel ones. The integer
centre is `x_int`, `y_int`.
"""

from __future__ import annotations

import copy
import errno
import html
import importlib
import json
import math
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple, Tuple

import numpy as np

from ringspot_tools._files import Outputs, PathLike
from ringspot_tools._version import __version__

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ringspot_tools._track import Track

TABLES_HINT = "pip install 'ringspot[tables]'"
# The sidecar of parameters is the CSV's name with this added: track.csv.json.
SIDECAR_SUFFIX = ".json"
# The parameters a Track's summary shows, after its radius.
SUMMARY_PARAMETERS = ("search_space", "threshold", "polarity", "on_loss")


class Column(NamedTuple):
    name: str  # in every table
    field: str  # the Track's array it is taken from
    kind: str  # its NumPy dtype: int64, float64 or bool
    meaning: str


COLUMNS: Tuple[Column, ...] = (
    Column("frame", "frame", "int64", "the frame's index in the sequence"),
    Column("particle", "particle", "int64", "which spot: the index of its guess"),
    Column("x", "cx", "float64", "the sub-pixel centre's column, NaN where the spot was lost"),
    Column("y", "cy", "float64", "the sub-pixel centre's row, NaN where the spot was lost"),
    Column("cx_err", "cx_err", "float64", "one standard deviation of x from the pixel noise"),
    Column("cy_err", "cy_err", "float64", "one standard deviation of y from the pixel noise"),
    Column("x_int", "x", "int64", "the winning integer centre's column; where lost, the position held"),
    Column("y_int", "y", "int64", "the winning integer centre's row; where lost, the position held"),
    Column("score", "score", "int64", "the winning disk's weighted count"),
    Column("fill", "fill", "float64", "score over the score of the same disk with every pixel counted"),
    Column("found", "found", "bool", "the verdict of the quality rule"),
    Column("at_edge", "at_edge", "bool", "the winner lies on the border of the search window"),
    Column("saturated", "saturated", "bool", "fill is 1 and neighbours tie: the disk is smaller than the spot"),
)
# Each row's own place in the grid of frames and particles that to_xarray() builds.
GRID_COLUMNS = ("frame", "particle")


def table_arrays(track: Track) -> Dict[str, NDArray[Any]]:
    """The table's columns by name, each a new array of its dtype."""
    return {column.name: np.array(getattr(track, column.field), dtype=column.kind) for column in COLUMNS}


def _rows(track: Track) -> Iterator[Tuple[Any, ...]]:
    """The rows as tuples of Python numbers, in the order of COLUMNS."""
    arrays = table_arrays(track)
    return zip(*(arrays[column.name].tolist() for column in COLUMNS))


def csv_lines(track: Track, real: Callable[[float], str]) -> Iterator[str]:
    """The track as CSV lines (no line ends): the header, then a row per frame
    and particle; integers in decimal, each real number written by `real` (NaN
    as nan, which pandas reads as NaN), flags as True or False (which pandas
    reads as bool)."""
    yield ",".join(column.name for column in COLUMNS)
    writers: List[Callable[[Any], str]] = []
    for column in COLUMNS:
        if column.kind == "int64":
            writers.append(str)
        elif column.kind == "bool":
            writers.append(lambda flag: "True" if flag else "False")
        else:
            writers.append(real)
    for row in _rows(track):
        yield ",".join(write(value) for write, value in zip(writers, row))


def json_lines(track: Track) -> Iterator[str]:
    """One JSON object a row, with the CSV's columns as keys and NaN as null."""
    names = [column.name for column in COLUMNS]
    for row in _rows(track):
        record = {
            name: None if isinstance(value, float) and math.isnan(value) else value for name, value in zip(names, row)
        }
        yield json.dumps(record, allow_nan=False)


def sidecar_path(path: PathLike) -> str:
    """Where the CSV's parameters go: beside it, its name and .json."""
    return _path_text(path) + SIDECAR_SUFFIX


def sidecar_text(track: Track) -> str:
    """The JSON sidecar: the version that wrote it, the track's parameters and the columns' dtypes."""
    document = {
        "ringspot_version": __version__,
        "parameters": track.parameters,
        "columns": {column.name: column.kind for column in COLUMNS},
    }
    return json.dumps(document, indent=2, allow_nan=False) + "\n"


def stage_csv(outputs: Outputs, track: Track, path: PathLike) -> None:
    """Stages the CSV at `path` (real numbers written exactly) and its sidecar beside it."""
    text = "".join(line + "\n" for line in csv_lines(track, repr))
    sidecar = sidecar_text(track)

    def write_table(temporary: str) -> None:
        with open(temporary, "w", encoding="ascii", newline="") as out:
            out.write(text)

    def write_sidecar(temporary: str) -> None:
        with open(temporary, "w", encoding="utf-8", newline="") as out:
            out.write(sidecar)

    outputs.stage(path, write_table)
    outputs.stage(sidecar_path(path), write_sidecar)


def write_csv(track: Track, path: PathLike) -> None:
    """Track.to_csv(): the CSV and its sidecar, both or neither."""
    targets = (_path_text(path), sidecar_path(path))
    # A folder in the way is refused before either file is written.
    for target in targets:
        if os.path.isdir(target):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    with Outputs(reasons=False) as outputs:
        stage_csv(outputs, track, path)
        outputs.commit()


def _path_text(path: Any) -> str:
    text = os.fspath(path) if isinstance(path, (str, os.PathLike)) else None
    if not isinstance(text, str):
        raise TypeError(f"path must be a str or an os.PathLike of str, not {type(path).__name__}")
    return text


def _optional(module: str, purpose: str) -> Any:
    """An optional library, imported when it is first needed (as a module typed Any,
    so that the type check does not depend on which are installed)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{purpose} needs {module}: {TABLES_HINT}") from None


def to_dataframe(track: Track) -> Any:
    pd = _optional("pandas", "Track.to_dataframe()")
    frame = pd.DataFrame(table_arrays(track))
    frame.attrs.update(copy.deepcopy(track.parameters))
    return frame


def to_xarray(track: Track) -> Any:
    xr = _optional("xarray", "Track.to_xarray()")
    arrays = table_arrays(track)
    frames, frame_at = np.unique(arrays["frame"], return_inverse=True)
    particles, particle_at = np.unique(arrays["particle"], return_inverse=True)
    frame_at, particle_at = frame_at.reshape(-1), particle_at.reshape(-1)
    cells = frame_at * len(particles) + particle_at
    kept, counts = np.unique(cells, return_counts=True)
    if kept.size and counts.max() > 1:
        twice = int(kept[np.argmax(counts)])
        raise ValueError(
            f"to_xarray() needs at most one row for each frame and particle; frame "
            f"{frames[twice // len(particles)]} has particle {particles[twice % len(particles)]} {counts.max()} times"
        )
    shape = (len(frames), len(particles))
    complete = len(cells) == shape[0] * shape[1]
    variables: Dict[str, Any] = {}
    for column in COLUMNS:
        if column.name in GRID_COLUMNS:
            continue
        if column.kind == "bool":
            grid = np.zeros(shape, np.bool_)
        elif column.kind == "int64" and complete:
            grid = np.zeros(shape, np.int64)
        else:
            grid = np.full(shape, math.nan)
        grid[frame_at, particle_at] = arrays[column.name]
        variables[column.name] = (GRID_COLUMNS, grid, {"long_name": column.meaning})
    return xr.Dataset(
        variables,
        coords={"frame": frames.astype(np.int64), "particle": particles.astype(np.int64)},
        attrs=copy.deepcopy(track.parameters),
    )


def _counts(track: Track) -> Tuple[int, int, int, int]:
    """(frames, particles, rows, rows found)."""
    return (
        len(np.unique(track.frame)),
        len(np.unique(track.particle)),
        len(track.frame),
        int(np.count_nonzero(track.found)),
    )


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _found_text(found: int, rows: int) -> str:
    share = f" ({100.0 * found / rows:.1f}%)" if rows else ""
    return f"{found} of {_plural(rows, 'row')}{share}"


def _settings_text(track: Track) -> str:
    shown = [f"radius={track.radius}"]
    shown += [f"{name}={track.parameters[name]!r}" for name in SUMMARY_PARAMETERS if name in track.parameters]
    return ", ".join(shown)


def summary(track: Track) -> str:
    """One line: the counts, the share found, the radius and the key parameters."""
    frames, particles, rows, found = _counts(track)
    return (
        f"Track({_plural(frames, 'frame')}, {_plural(particles, 'particle')}, "
        f"found in {_found_text(found, rows)}; {_settings_text(track)})"
    )


def summary_html(track: Track) -> str:
    """The summary as a small HTML table, for notebooks."""
    frames, particles, rows, found = _counts(track)
    cells = [
        ("frames", str(frames)),
        ("particles", str(particles)),
        ("found", _found_text(found, rows)),
        ("settings", _settings_text(track)),
    ]
    body = "".join(f"<tr><th>{name}</th><td>{html.escape(value)}</td></tr>" for name, value in cells)
    return f"<table><caption>Track</caption>{body}</table>"
