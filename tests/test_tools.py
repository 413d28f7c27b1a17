"""ringspot_tools.fit and track: the same answer as circle_fit on the whole
thresholded frame, the score, fill and centroid of the winning disk, and the
frame-to-frame loop with its loss rules."""

import argparse
import csv
import importlib.util
import math
import os
import re
import subprocess
import sys
import tracemalloc
import warnings
from pathlib import Path

import numpy as np
import pytest

from ringspot import circle_fit
from ringspot_tools import NothingCounts, Track, draw_fit, fit, plot_track, track
from ringspot_tools._fit import MAX_RING, MIN_FILL
from ringspot_tools._measure import MAX_OFFSET, background_outer
from ringspot_tools.cli import number
from support import U32_MAX

ROWS, COLS = 23, 31


def grey_frame():
    """A small grey frame: two bright blobs (one cut by the right edge), specks, 254s."""
    rng = np.random.default_rng(13)
    frame = rng.integers(0, 200, size=(ROWS, COLS)).astype(np.uint8)
    rows, cols = np.mgrid[:ROWS, :COLS]
    frame[(cols - 9) ** 2 + (rows - 8) ** 2 <= 9] = 255
    frame[(cols - 29) ** 2 + (rows - 16) ** 2 <= 12] = 250
    frame[rng.random((ROWS, COLS)) < 0.04] = 255
    frame[rng.random((ROWS, COLS)) < 0.04] = 254
    return frame


GREY = grey_frame()

# (name, frame, threshold, the pixels that count)
SOURCES = [
    ("uint8: 255 counts", GREY, None, GREY == 255),
    ("bool mask", GREY >= 230, None, GREY >= 230),
    ("uint8 with threshold", GREY, 230, GREY >= 230),
    ("threshold 0: everything counts", GREY, 0, np.ones_like(GREY, bool)),
    ("threshold past 255: nothing counts", GREY, 256, np.zeros_like(GREY, bool)),
    ("uint16 with threshold", GREY.astype(np.uint16) * 257, 250 * 257, GREY >= 250),
    ("float with threshold", GREY / 255.0, 0.9, GREY / 255.0 >= 0.9),
]

# (name, guess, radius, search_space)
WINDOWS = [
    ("inside", (15, 11), 3, 4),
    ("past the left and top edges", (2, 1), 4, 6),
    ("past the right and bottom edges", (29, 21), 3, 5),
    ("guess beyond the corner, disks reach in", (34, 26), 3, 4),
    ("window far outside: nothing scores", (200, 300), 2, 3),
    ("window cut at 2^32-1", (U32_MAX - 1, U32_MAX), 5, 3),
    ("huge radius from the far column", (U32_MAX, 10), U32_MAX, 2),
    ("huge radius from the far corner", (U32_MAX, U32_MAX), U32_MAX, 1),
    ("radius larger than the frame", (10, 10), 40, 2),
    ("window larger than the frame", (12, 9), 2, 40),
    ("search_space 0", (7, 5), 2, 0),
    ("radius 0", (20, 9), 0, 3),
]


def layouts(frame):
    """The same logical frame in several memory layouts."""
    yield "C", np.ascontiguousarray(frame)
    yield "Fortran", np.asfortranarray(frame)
    yield "flipped", np.ascontiguousarray(frame[::-1, ::-1])[::-1, ::-1]
    yield "transposed twice", np.ascontiguousarray(frame.T).T
    wide = np.zeros((frame.shape[0] * 2, frame.shape[1] * 3), frame.dtype)
    wide[::2, ::3] = frame
    yield "strided", wide[::2, ::3]
    frozen = np.array(frame)
    frozen.flags.writeable = False
    yield "read-only", frozen


def disk_oracle(bright, x, y, radius):
    """(score, cx, cy) from every bright pixel of the whole frame, with Python ints."""
    score, hits = 0, []
    for row, col in zip(*np.nonzero(bright)):
        col, row = int(col), int(row)
        if (col - x) ** 2 + (row - y) ** 2 <= radius * radius:
            score += 1 + (col == x) + (row == y) + (col == x and row == y)
            hits.append((col, row))
    if not hits:
        return 0, math.nan, math.nan
    return score, sum(c for c, _ in hits) / len(hits), sum(r for _, r in hits) / len(hits)


def full_disk(radius):
    return sum(
        1 + (i == 0) + (j == 0) + (i == 0 and j == 0)
        for i in range(-radius, radius + 1)
        for j in range(-radius, radius + 1)
        if i * i + j * j <= radius * radius
    )


@pytest.mark.parametrize("guess, radius, search_space", [w[1:] for w in WINDOWS], ids=[w[0] for w in WINDOWS])
@pytest.mark.parametrize("frame, threshold, bright", [s[1:] for s in SOURCES], ids=[s[0] for s in SOURCES])
def test_fit_matches_circle_fit_on_the_whole_thresholded_frame(frame, threshold, bright, guess, radius, search_space):
    mask = np.where(bright, 255, 0).astype(np.uint8)
    x, y = circle_fit(mask, guess, radius, search_space)
    score, cx, cy = disk_oracle(bright, x, y, radius)
    # When a neighbour in the window ties, the centre is taken over the tied plateau (test_quality).
    low = [max(0, g - search_space) for g in guess]
    high = [min(U32_MAX, g + search_space) for g in guess]
    tied = any(
        disk_oracle(bright, x + dx, y + dy, radius)[0] == score
        for dx in (-1, 0, 1)
        for dy in (-1, 0, 1)
        if (dx or dy) and low[0] <= x + dx <= high[0] and low[1] <= y + dy <= high[1]
    )
    for layout, view in layouts(frame):
        result = fit(view, guess, radius, search_space, threshold=threshold, centroid="binary")
        assert (result.x, result.y) == (x, y), layout
        assert result.score == score, layout
        rule = result.fill >= MIN_FILL and result.ring <= MAX_RING
        if not tied:
            centred = score > 0 and math.hypot(cx - x, cy - y) <= MAX_OFFSET * max(radius, 1)
            assert result.found is (rule and centred)
        elif result.found:
            assert rule
        assert result.radius == radius
        if score:
            if not tied:
                assert result.cx == pytest.approx(cx, abs=1e-9), layout
                assert result.cy == pytest.approx(cy, abs=1e-9), layout
        else:
            assert math.isnan(result.cx) and math.isnan(result.cy)
            assert (x, y) == (min(guess[0] + search_space, U32_MAX), min(guess[1] + search_space, U32_MAX))
        if radius <= 40:
            assert result.fill == score / full_disk(radius)
        else:
            assert result.fill == pytest.approx(score / (math.pi * radius * radius + 4 * radius + 3), rel=1e-8)


class RecordingFrame:
    """A frame read by slicing, as an HDF5 or Zarr dataset is: records every index
    it is read with, and a conversion of the whole frame as None."""

    def __init__(self, array):
        self.array = array
        self.shape, self.dtype, self.ndim = array.shape, array.dtype, array.ndim
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return self.array[key]

    def __array__(self, dtype=None, copy=None):
        self.reads.append(None)
        return np.asarray(self.array, dtype)


def edge_frame():
    """A float frame, dark but for a blob in the top left quarter, specks at the
    origin and specks in the last row and column: a disk from past 2^32 - 1 reaches
    only the far side, where every candidate covers the same bright pixels and the
    largest (x, y) wins the tie."""
    rng = np.random.default_rng(22)
    frame = rng.uniform(0, 0.5, size=(40, 50)).astype(np.float32)
    rows, cols = np.mgrid[:40, :50]
    frame[(cols - 11) ** 2 + (rows - 10) ** 2 <= 6] = 0.95
    for row, col in [(0, 1), (2, 0), (5, 49), (33, 49), (39, 10), (39, 44), (39, 49)]:
        frame[row, col] = 0.9
    return frame


EDGE = edge_frame()
# A radius of 2^32 - 1 - k from a window at 2^32 - 1 reaches k - 3 pixels in from
# 0 and beyond, past where the window's low end is.
# (name, guess, radius, search_space)
EDGE_WINDOWS = [
    ("inside", (25, 20), 3, 4),
    ("at 0 on both axes", (2, 1), 4, 6),
    ("at 0 on x", (1, 20), 3, 5),
    ("at 2^32-1 on x, nothing reachable", (U32_MAX - 2, 20), 3, 5),
    ("at 2^32-1 on y, nothing reachable", (20, U32_MAX), 3, 5),
    ("at 2^32-1 on both, nothing reachable", (U32_MAX - 3, U32_MAX - 3), 3, 5),
    ("at 2^32-1 on x, the disks reach in", (U32_MAX - 1, 20), U32_MAX - 30, 3),
    ("at 2^32-1 on y, the disks reach in", (25, U32_MAX - 1), U32_MAX - 20, 3),
    ("at 2^32-1 on both, the disks reach in", (U32_MAX - 1, U32_MAX - 1), U32_MAX - 30, 3),
    ("at 2^32-1 on both, half-width 1", (U32_MAX, U32_MAX - 1), U32_MAX - 38, 1),
    ("at 0 on x and 2^32-1 on y, the disks reach in", (0, U32_MAX), U32_MAX - 20, 4),
    ("past the far edges, the disks reach in", (52, 42), 3, 4),
    ("wholly outside", (200, 300), 2, 3),
]


def reachable(index, guess, radius, search_space):
    """Whether a disk, or the rings fit measures around it (out to 2.2 radii and
    some pixels), centred in the window's span of one axis reaches this index."""
    low, high = max(0, guess - search_space), min(U32_MAX, guess + search_space)
    return max(low - index, 0, index - high) <= math.ceil(background_outer(radius))


@pytest.mark.parametrize("guess, radius, search_space", [w[1:] for w in EDGE_WINDOWS], ids=[w[0] for w in EDGE_WINDOWS])
def test_fit_reads_only_the_reachable_part_at_every_edge(guess, radius, search_space):
    threshold = 0.9
    bright = EDGE >= threshold
    x, y = circle_fit(np.where(bright, 255, 0).astype(np.uint8), guess, radius, search_space)
    score, cx, cy = disk_oracle(bright, x, y, radius)
    recording = RecordingFrame(EDGE)
    for frame in (recording, EDGE):
        result = fit(frame, guess, radius, search_space, threshold=threshold, centroid="binary")
        assert (result.x, result.y, result.score) == (x, y, score)
        if score:
            assert (result.cx, result.cy) == pytest.approx((cx, cy), abs=1e-9)
    assert None not in recording.reads, "the whole frame was converted"
    for key in recording.reads:
        rows, cols = (range(*part.indices(size)) for part, size in zip(key, EDGE.shape))
        assert all(reachable(row, guess[1], radius, search_space) for row in rows), key
        assert all(reachable(col, guess[0], radius, search_space) for col in cols), key


@pytest.mark.parametrize("threshold", ["otsu", "local"])
@pytest.mark.parametrize("guess, radius, search_space", [w[1:] for w in EDGE_WINDOWS], ids=[w[0] for w in EDGE_WINDOWS])
def test_thresholds_that_follow_the_frame_take_a_window_at_every_edge(guess, radius, search_space, threshold):
    # A guess off the frame whose window still reaches it measures its level at the nearest pixel of the crop.
    result = fit(EDGE, guess, radius, search_space, threshold=threshold)
    for value, axis in zip((result.x, result.y), guess):
        assert max(0, axis - search_space) <= value <= min(U32_MAX, axis + search_space)
    assert result.score == 0 or not math.isnan(result.level)


@pytest.mark.parametrize(
    "guess",
    [(U32_MAX - 3, U32_MAX - 3), (U32_MAX - 3, 1000), (1000, U32_MAX - 3)],
    ids=["corner", "x at 2^32-1", "y at 2^32-1"],
)
def test_fit_at_2_32_edges_thresholds_nothing_of_a_large_frame(guess):
    # Thresholding the frame's reachable rows or columns alone would take 364 KB.
    frame = np.zeros((2000, 2000), np.float32)
    tracemalloc.start()
    try:
        result = fit(frame, guess, 40, 5, threshold=0.5)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (result.x, result.y, result.found) == (min(guess[0] + 5, U32_MAX), min(guess[1] + 5, U32_MAX), False)
    assert peak < 64 * 1024


def nan_message():
    with pytest.raises(argparse.ArgumentTypeError) as refused:
        number("nan")
    return re.escape(str(refused.value))


@pytest.mark.parametrize(
    "call",
    [
        lambda nan: fit(GREY, (5, 5), 2, 2, threshold=nan),
        lambda nan: fit(GREY.astype(np.float32), (5, 5), 2, 2, threshold=nan),
        lambda nan: track([GREY, GREY], (5, 5), 2, 2, threshold=nan),
        lambda nan: track([], (5, 5), 2, 2, threshold=nan),
    ],
    ids=["fit", "fit on floats", "track", "track of no frames"],
)
@pytest.mark.parametrize("nan", [math.nan, np.float32("nan"), -math.nan], ids=["float", "float32", "negative"])
def test_nan_threshold_is_refused_as_the_command_refuses_it(call, nan):
    with pytest.raises(ValueError, match=nan_message()):
        call(nan)


@pytest.mark.parametrize(
    "frame, threshold",
    [
        (np.zeros((9, 9), np.uint8), None),
        (np.full((9, 9), 254, np.uint8), None),
        (np.zeros((9, 9), bool), None),
        (np.full((9, 9), 199, np.uint8), 200),
        (np.zeros((0, 9), np.uint8), None),
    ],
    ids=["zeros", "254 is not bright", "bool all False", "below threshold", "no rows"],
)
def test_nothing_found(frame, threshold):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = fit(frame, (4, 3), 2, 2, threshold=threshold)
    # Only the frame whose bright pixels all lie below 255 hints at a threshold.
    assert [type(w.message) for w in seen] == ([NothingCounts] if frame.max(initial=0) == 254 else [])
    assert result.found is False
    assert (result.x, result.y, result.score, result.fill) == (6, 5, 0, 0.0)
    assert math.isnan(result.cx) and math.isnan(result.cy)


def test_full_disk_fill_and_subpixel_centre():
    rows, cols = np.mgrid[:40, :40]
    frame = (((cols - 20.3) ** 2 + (rows - 18.6) ** 2) <= 6.5**2) * np.uint8(255)
    result = fit(frame, (18, 18), 7, 4)
    assert result.fill == pytest.approx(
        frame[(cols - result.x) ** 2 + (rows - result.y) ** 2 <= 49].mean() / 255, abs=0.06
    )
    assert abs(result.cx - 20.3) < 0.1 and abs(result.cy - 18.6) < 0.1
    full = fit(np.full((40, 40), 255, np.uint8), (20, 20), 7, 0)
    assert full.fill == 1.0


@pytest.mark.parametrize(
    "args, kwargs, error, words",
    [
        ((np.zeros((5, 5, 3), np.uint8), (1, 1), 1, 1), {"grey": "refuse"}, ValueError, "colour"),
        ((np.zeros((5, 5, 2), np.uint8), (1, 1), 1, 1), {}, ValueError, "2 axes"),
        ((np.zeros(5, np.uint8), (1, 1), 1, 1), {}, ValueError, "2 axes"),
        ((np.zeros((5, 5), np.uint16), (1, 1), 1, 1), {}, TypeError, "needs a threshold"),
        ((np.zeros((5, 5), bool), (1, 1), 1, 1), {"threshold": 1}, ValueError, "no threshold"),
        ((np.zeros((5, 5), complex), (1, 1), 1, 1), {"threshold": 1}, TypeError, "numbers or bools"),
        (
            (np.zeros((5, 5), np.uint8), (1, 1), 1, 1),
            {"threshold": "7"},
            ValueError,
            "threshold must be a number or one of otsu, local",
        ),
        ((np.zeros((5, 5), np.uint8), (1,), 1, 1), {}, TypeError, "pair"),
        ((np.zeros((5, 5), np.uint8), ("1", 1), 1, 1), {}, TypeError, "guess x"),
        ((np.zeros((5, 5), np.uint8), (1, float("nan")), 1, 1), {}, ValueError, "guess y must be a finite number"),
        ((np.zeros((5, 5), np.uint8), (-0.6, 1), 1, 1), {}, ValueError, "guess x must be from 0"),
        ((np.zeros((5, 5), np.uint8), (1, -1), 1, 1), {}, ValueError, "guess y"),
        ((np.zeros((5, 5), np.uint8), (1, 1), -1, 1), {}, ValueError, "radius"),
        ((np.zeros((5, 5), np.uint8), (1, 1), 1, 2**32), {}, ValueError, "search_space"),
    ],
    ids=[
        "colour",
        "three axes",
        "one axis",
        "uint16 without threshold",
        "bool with threshold",
        "complex",
        "threshold text",
        "short guess",
        "text guess",
        "NaN guess",
        "guess rounded below 0",
        "negative guess",
        "negative radius",
        "search past 2^32-1",
    ],
)
def test_fit_refusals(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        fit(*args, **kwargs)


@pytest.mark.parametrize(
    "guess, searched",
    [
        ((20.5, 14.49), (21, 14)),  # half up
        ((np.float32(19.5), np.float64(13.7)), (20, 14)),
        ((np.int64(21), np.uint16(14)), (21, 14)),
        ((-0.4, 0.2), (0, 0)),  # rounded to 0, inside the range
    ],
)
def test_fit_rounds_a_guess_of_real_numbers(guess, searched):
    frame = np.zeros((40, 50), np.uint8)
    rows, cols = np.indices(frame.shape)
    frame[(cols - 24) ** 2 + (rows - 16) ** 2 <= 9] = 255
    expected = fit(frame, searched, 3, 5)
    got = fit(frame, guess, np.int64(3), np.uint8(5))
    assert (got.x, got.y, got.score, got.at_edge) == (expected.x, expected.y, expected.score, expected.at_edge)


def moving_spot(count=24, size=(60, 80), radius=5.5, seed=2):
    """Frames of a clean spot moving by fractional steps, and its true centres."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[: size[0], : size[1]]
    path = np.stack([20 + 1.7 * np.arange(count), 15 + 1.1 * np.arange(count)], axis=1) + rng.uniform(
        -0.3, 0.3, (count, 2)
    )
    frames = np.zeros((count,) + size, np.uint8)
    for frame, (x, y) in zip(frames, path):
        frame[(cols - x) ** 2 + (rows - y) ** 2 <= radius * radius] = 200
    return frames, path


def chained_fits(frames, guess, radius, search_space, threshold):
    """The loop that track() saves its users from writing."""
    results = []
    for frame in frames:
        result = fit(frame, guess, radius, search_space, threshold=threshold)
        results.append(result)
        guess = (max(0, math.floor(result.cx + 0.5)), max(0, math.floor(result.cy + 0.5)))
    return results


@pytest.mark.parametrize("form", ["3-D array", "list", "generator"])
def test_track_follows_a_moving_spot(form):
    frames, path = moving_spot()
    source = {"3-D array": frames, "list": list(frames), "generator": (f for f in frames)}[form]
    seen = []
    result = track(source, (21.2, 14.6), 6, 4, threshold=100, callback=lambda index, f: seen.append((index, f)))
    expected = chained_fits(frames, (21, 15), 6, 4, 100)
    assert isinstance(result, Track) and len(result) == len(frames)
    assert result.frame.tolist() == list(range(len(frames)))
    assert result.x.tolist() == [f.x for f in expected] and result.y.tolist() == [f.y for f in expected]
    assert result.score.tolist() == [f.score for f in expected]
    assert np.array_equal(result.cx, [f.cx for f in expected]) and np.array_equal(
        result.fill, [f.fill for f in expected]
    )
    assert result.found.all()
    assert [index for index, _ in seen] == list(range(len(frames))) and [f for _, f in seen] == expected
    assert np.hypot(result.x - path[:, 0], result.y - path[:, 1]).mean() < 1.0
    assert np.hypot(result.cx - path[:, 0], result.cy - path[:, 1]).max() < 0.25
    assert result.first is not None and np.array_equal(result.first, frames[0])


def gap_frames():
    """A spot, then two empty frames, then the spot again 12 px away."""
    frames, _ = moving_spot(count=6)
    frames[2:4] = 0
    rolled = np.roll(frames[4:], 12, axis=2)
    frames[4:] = rolled
    return frames


@pytest.mark.parametrize(
    "on_loss, length, found",
    [
        ("hold", 6, [1, 1, 0, 0, 0, 0]),
        ("widen", 6, [1, 1, 0, 0, 1, 1]),
        ("reacquire", 6, [1, 1, 0, 0, 1, 1]),
        ("stop", 3, [1, 1, 0]),
    ],
)
def test_loss_rules(on_loss, length, found):
    frames = gap_frames()
    result = track(frames, (21, 15), 6, 3, threshold=100, on_loss=on_loss)
    assert len(result) == length
    assert result.found.astype(int).tolist() == found
    lost = ~result.found
    held = (math.floor(result.cx[1] + 0.5), math.floor(result.cy[1] + 0.5))
    assert all((x, y) == held for x, y in zip(result.x[lost], result.y[lost]))
    assert np.isnan(result.cx[lost]).all() and (result.score[lost] == 0).all() and (result.fill[lost] == 0).all()
    if on_loss in ("widen", "reacquire"):
        assert result.x[4] == fit(frames[4], (0, 0), 6, 200, threshold=100).x


@pytest.mark.parametrize(
    "guess, seeded",
    [((3.5, -2.0), (4, 0)), ((2.49, 7.51), (2, 8)), ((np.int64(5), 1e12), (5, U32_MAX)), ((-math.inf, 0), (0, 0))],
)
def test_track_rounds_and_clamps_the_guess(guess, seeded):
    # With search_space 0 the only candidate is the guess itself, found or held.
    result = track([np.zeros((4, 4), np.uint8)] * 2, guess, 1, 0)
    assert list(zip(result.x.tolist(), result.y.tolist())) == [seeded] * 2


@pytest.mark.parametrize(
    "frames, kwargs, error",
    [
        (np.zeros((2, 3, 4, 5), np.uint8), {}, ValueError),
        (np.zeros((4, 4), np.uint8), {}, ValueError),
        (7, {}, TypeError),
        ([np.zeros((4, 4), np.uint8)], {"on_loss": "retry"}, ValueError),
        ([np.zeros((4, 4), np.uint8)], {"guess": (math.nan, 1)}, ValueError),
        ([np.zeros((4, 4, 3), np.uint8)], {"grey": "refuse"}, ValueError),
    ],
    ids=["4-D stack", "2-D stack", "not iterable", "unknown loss rule", "NaN guess", "colour frame"],
)
def test_track_refusals(frames, kwargs, error):
    arguments = {"guess": (1, 1), **kwargs}
    with pytest.raises(error):
        track(frames, arguments.pop("guess"), 1, 1, **arguments)


def test_to_csv_round_trip_and_no_partial_file(tmp_path):
    frames = gap_frames()
    result = track(frames, (21, 15), 6, 3, threshold=100)
    path = tmp_path / "track.csv"
    result.to_csv(path)
    with open(path, newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [int(row["frame"]) for row in rows] == result.frame.tolist()
    # The columns' x, y are the sub-pixel centre; x_int, y_int the integer one.
    for column, name in (("x_int", "x"), ("y_int", "y"), ("score", "score")):
        assert [int(row[column]) for row in rows] == getattr(result, name).tolist()
    for column, name in (("x", "cx"), ("y", "cy"), ("fill", "fill")):
        assert np.array_equal([float(row[column]) for row in rows], getattr(result, name), equal_nan=True)
    assert [row["found"] for row in rows] == [str(bool(v)) for v in result.found]
    # A failure names the file asked for, never the temporary one beside it.
    for target in (tmp_path / "missing" / "track.csv", tmp_path):
        with pytest.raises(OSError) as failure:
            result.to_csv(target)
        assert failure.value.filename == str(target) and str(failure.value).endswith(f"'{target}'")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["track.csv", "track.csv.json"]
    umask = os.umask(0o022)
    os.umask(umask)
    assert path.stat().st_mode & 0o777 == 0o666 & ~umask
    path.chmod(0o640)
    result.to_csv(path)
    assert path.stat().st_mode & 0o777 == 0o640


def test_progress_bar_goes_to_stderr(capsys):
    pytest.importorskip("tqdm")
    frames, _ = moving_spot(count=5)
    track(frames, (21, 15), 6, 4, threshold=100, progress=True)
    assert "5/5" in capsys.readouterr().err


def test_plot_helpers_draw_what_they_say():
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle

    frames, _ = moving_spot(count=8)
    result = fit(frames[0], (21, 15), 6, 4, threshold=100)
    ax = Figure().subplots()
    draw_fit(ax, frames[0], result)
    circles = [p for p in ax.patches if isinstance(p, Circle)]
    assert [(c.center, c.radius) for c in circles] == [((result.x, result.y), 6)]
    assert np.array_equal(ax.images[0].get_array(), frames[0])

    tracked = track(frames, (21, 15), 6, 4, threshold=100)
    ax = Figure().subplots()
    path_axes, strip = plot_track(ax, tracked)
    path = ax.lines[0]
    assert path_axes is ax
    assert np.array_equal(path.get_xdata(), tracked.cx) and np.array_equal(path.get_ydata(), tracked.cy)
    assert np.array_equal(strip.lines[0].get_ydata(), tracked.fill)


def test_reacquire_example_finds_the_spot_again(tmp_path):
    example = Path(__file__).resolve().parent.parent / "examples" / "reacquire.py"
    picture = tmp_path / "reacquire.png"
    run = subprocess.run([sys.executable, str(example), str(picture)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    held, back = run.stdout.splitlines()
    assert "39 of the 99 where the spot is wholly in view, 0 of the 52 where it is out" in held
    assert "99 of the 99 where the spot is wholly in view, 0 of the 52 where it is out" in back
    if importlib.util.find_spec("matplotlib") is not None:
        assert picture.stat().st_size > 10_000


def test_tools_example_runs():
    example = Path(__file__).resolve().parent.parent / "examples" / "track_spot.py"
    run = subprocess.run([sys.executable, str(example)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "found in 30 of 30 frames" in run.stdout
