"""Frames from what users have: datasets and lazy arrays read a frame at a time,
file names, multi-page TIFFs, animated GIFs, videos and colour frames, through
track() and fit() and through the command; each giving the same track as the
same frames held in memory."""

import dataclasses
import json
import os
import re
import struct
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path

import numpy as np
import pytest

from ringspot_tools import NothingCounts, fit, track
from ringspot_tools._track import FIELDS

SCRIPT = Path(sysconfig.get_path("scripts")) / "ringspot"
GUESS, RADIUS, SEARCH = (20, 20), 5, 4
SEARCH_ARGS = ["--guess", "20,20", "--radius", str(RADIUS), "--search", str(SEARCH)]


def spot_stack(count=8, rows=48, cols=64, level=255):
    """uint8 frames: a spot of radius 5.3 moving by sub-pixel steps over a ramp of grey levels."""
    r, c = np.mgrid[:rows, :cols]
    stack = np.empty((count, rows, cols), np.uint8)
    for index in range(count):
        stack[index] = 10 + c + r // 4
        stack[index][(c - 20.2 - 1.3 * index) ** 2 + (r - 19.6 - 0.7 * index) ** 2 <= 5.3**2] = level
    return stack


STACK = spot_stack()


def assert_same_track(got, expected):
    assert len(got) == len(expected) > 0
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(got, name), getattr(expected, name), err_msg=name)


def assert_same_fit(got, expected):
    np.testing.assert_equal(dataclasses.asdict(got), dataclasses.asdict(expected))  # NaN equals NaN


def track_of(frames, **kwargs):
    return track(frames, GUESS, RADIUS, SEARCH, **kwargs)


# Settings that read the grey levels as well as the 255s: the grey-level centre, Otsu's level.
KINDS = [{}, {"threshold": 100}, {"threshold": "otsu"}]
KIND_IDS = ["255 counts", "threshold", "otsu"]


class Recording:
    """A stack read only by indexing it: every index asked for is kept, and
    reading it whole (np.asarray, iter, len) fails the test."""

    def __init__(self, data):
        self.data = data
        self.shape = data.shape
        self.dtype = data.dtype
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return self.data[key]

    def __array__(self, *args, **kwargs):
        raise AssertionError("the stack was read whole")

    def __iter__(self):
        raise AssertionError("the stack was iterated, not indexed")

    def __len__(self):
        raise AssertionError("the stack's length was asked for")


# Array-likes: each made from STACK (and tmp_path), with what it needs.
def as_memmap(tmp_path):
    np.save(tmp_path / "stack.npy", STACK)
    return np.load(tmp_path / "stack.npy", mmap_mode="r")


def as_zarr(tmp_path):
    zarr = pytest.importorskip("zarr")
    array = zarr.open_array(str(tmp_path / "stack.zarr"), mode="w", shape=STACK.shape, chunks=(1, 48, 64), dtype="u1")
    array[:] = STACK
    return zarr.open_array(str(tmp_path / "stack.zarr"), mode="r")


def as_h5py(tmp_path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "stack.h5", "w") as out:
        out.create_dataset("frames", data=STACK, chunks=(1, 48, 64))
    return h5py.File(tmp_path / "stack.h5", "r")["frames"]


def as_xarray(tmp_path):
    xarray = pytest.importorskip("xarray")
    return xarray.DataArray(STACK, dims=("frame", "y", "x"))


def as_dask(tmp_path):
    dask_array = pytest.importorskip("dask.array")
    return dask_array.from_array(STACK, chunks=(1, 48, 64))


@pytest.mark.parametrize("make", [as_memmap, as_zarr, as_h5py, as_xarray, as_dask], ids=lambda f: f.__name__[3:])
@pytest.mark.parametrize("kwargs", KINDS, ids=KIND_IDS)
def test_array_likes_give_the_track_of_the_array(tmp_path, make, kwargs):
    assert_same_track(track_of(make(tmp_path), **kwargs), track_of(STACK, **kwargs))


@pytest.mark.parametrize("colour", [False, True], ids=["grey", "colour"])
def test_a_stack_is_read_one_frame_at_a_time(colour):
    data = np.stack([STACK] * 3, axis=-1) if colour else STACK
    stack = Recording(data)
    result = track_of(stack, threshold=100)
    assert stack.keys == list(range(len(STACK)))
    assert_same_track(result, track_of(STACK, threshold=100))


@pytest.mark.parametrize("kwargs", [{"channel": 1}, {"grey": "luma", "threshold": 100}], ids=["channel", "luma"])
def test_fit_reads_only_the_part_it_searches_of_a_sliced_colour_frame(kwargs):
    rgb = np.stack([STACK[0] // 2, STACK[0], STACK[0] // 3], axis=-1)
    frame = Recording(rgb)
    got = fit(frame, GUESS, RADIUS, SEARCH, **kwargs)
    assert_same_fit(got, fit(rgb, GUESS, RADIUS, SEARCH, **kwargs))
    assert got.found
    for rows, cols in frame.keys:
        assert (rows.stop - rows.start) * (cols.stop - cols.start) < rgb.shape[0] * rgb.shape[1] / 2


def write_pictures(folder, frames, suffix):
    Image = pytest.importorskip("PIL.Image")
    paths = []
    for index, frame in enumerate(frames):
        paths.append(folder / f"frame{index:03}{suffix}")
        if suffix == ".npy":
            np.save(paths[-1], frame)
        else:
            Image.fromarray(frame).save(paths[-1])
    return paths


@pytest.mark.parametrize("suffix", [".png", ".tif", ".npy"])
def test_a_list_of_file_names_gives_the_track_of_the_array(tmp_path, suffix):
    paths = write_pictures(tmp_path, STACK, suffix)
    expected = track_of(STACK, threshold=100)
    assert_same_track(track_of([str(p) for p in paths], threshold=100), expected)
    assert_same_track(track_of(tuple(paths), threshold=100), expected)


def write_multipage(path, frames):
    Image = pytest.importorskip("PIL.Image")
    pictures = [Image.fromarray(frame) for frame in frames]
    # GIF: no optimisation (which crops frames to what changed), grey frames on a grey palette.
    pictures[0].save(path, save_all=True, append_images=pictures[1:], optimize=False, duration=40, loop=0)


def pages(path):
    """Every page as Pillow reads it, made grey the plain way."""
    Image = pytest.importorskip("PIL.Image")
    with Image.open(path) as picture:
        found = []
        for index in range(picture.n_frames):
            picture.seek(index)
            found.append(np.asarray(picture.convert("L")))
        return np.stack(found)


@pytest.mark.parametrize("suffix", [".tif", ".gif"])
def test_every_page_of_a_multipage_file_is_a_frame(tmp_path, suffix):
    path = tmp_path / f"stack{suffix}"
    write_multipage(path, STACK)
    np.testing.assert_array_equal(pages(path), STACK)  # the pixels round-trip
    for kwargs in KINDS:
        assert_same_track(track_of(path, **kwargs), track_of(STACK, **kwargs))
        assert_same_track(track_of([path, str(path)], **kwargs), track_of(np.concatenate([STACK, STACK]), **kwargs))


def test_a_multipage_tiff_of_16_bit_pages_written_by_tifffile(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    pytest.importorskip("PIL.Image")
    deep = STACK.astype(np.uint16) * 257
    tifffile.imwrite(tmp_path / "deep.tif", deep)
    assert_same_track(track_of(tmp_path / "deep.tif", threshold=30000), track_of(deep, threshold=30000))


def write_video(path, frames, codec, pixel_format, options=None):
    av = pytest.importorskip("av")
    if codec not in av.codecs_available:
        pytest.skip(f"this PyAV has no {codec} encoder")
    rows, cols = frames[0].shape[:2]
    with av.open(str(path), "w") as out:
        stream = out.add_stream(codec, rate=25, width=cols, height=rows, pix_fmt=pixel_format, options=options or {})
        for frame in frames:
            picture = av.VideoFrame.from_ndarray(frame, format="gray" if frame.ndim == 2 else "rgb24")
            out.mux(stream.encode(picture))
        out.mux(stream.encode())


def decoded(path, format="gray"):
    av = pytest.importorskip("av")
    with av.open(str(path)) as container:
        return np.stack([frame.to_ndarray(format=format) for frame in container.decode(video=0)])


# (codec, file, pixel format, options): lossless, then lossy.
VIDEOS = [
    ("ffv1", "stack.mkv", "gray", None),
    ("libx264", "stack.mp4", "yuv420p", {"qp": "0"}),
    ("libx264", "full.mkv", "yuvj420p", {"qp": "0"}),  # the full range of levels, not 16 to 235
    ("mpeg4", "stack.avi", "yuv420p", {"qmin": "2", "qmax": "2"}),
]


@pytest.mark.filterwarnings("ignore::ringspot_tools.NothingCounts")  # a lossy codec keeps few 255s
@pytest.mark.parametrize("codec, name, pixel_format, options", VIDEOS, ids=[v[1] for v in VIDEOS])
def test_a_video_gives_the_track_of_its_frames(tmp_path, codec, name, pixel_format, options):
    path = tmp_path / name
    write_video(path, STACK, codec, pixel_format, options)
    frames = decoded(path)
    assert frames.shape == STACK.shape
    if codec == "ffv1":
        np.testing.assert_array_equal(frames, STACK)  # lossless: the same track as the array
    for kwargs in KINDS:
        assert_same_track(track_of(path, **kwargs), track_of(frames, **kwargs))
    # Against the frames as they were written: a lossy codec moves grey levels, but
    # by less than the 85 levels between the threshold (170) and either side (the
    # ramp reaches 84 at most, the spot is 255), so the same pixels count and the
    # centre of the counted pixels is the same.
    assert np.abs(frames.astype(int) - STACK).max() < 85
    lossy = track_of(path, threshold=170, centroid="binary")
    exact = track_of(STACK, threshold=170, centroid="binary")
    assert exact.found.all()
    for name in ("x", "y", "cx", "cy", "score", "fill", "found"):
        np.testing.assert_array_equal(getattr(lossy, name), getattr(exact, name), err_msg=name)


def test_a_colour_video_is_read_as_luma_or_one_channel(tmp_path):
    rgb = np.stack([STACK // 2, STACK, STACK // 4], axis=-1)
    path = tmp_path / "colour.mkv"
    write_video(path, rgb, "ffv1", "bgr0")
    np.testing.assert_array_equal(decoded(path, "rgb24"), rgb)
    assert_same_track(track_of(path, channel=1), track_of(rgb[..., 1]))
    assert_same_track(track_of(path, grey="luma", threshold=100), track_of(rgb, threshold=100))
    assert_same_track(track_of(path, threshold=100), track_of(decoded(path), threshold=100))


def test_the_progress_bar_knows_the_total(tmp_path, capsys):
    pytest.importorskip("tqdm")
    path = tmp_path / "stack.mp4"
    write_video(path, STACK, "libx264", "yuv420p", {"qp": "0"})
    track_of(path, progress=True)
    assert f"{len(STACK)}/{len(STACK)}" in capsys.readouterr().err


# Colour frames.


def luma_of(rgb):
    """ITU-R 601 luma, computed here apart from the library's."""
    return rgb[..., 0] * 0.299 + rgb[..., 1] * 0.587 + rgb[..., 2] * 0.114


TINTED = np.stack([STACK // 2, STACK, STACK // 3], axis=-1)


@pytest.mark.parametrize("kwargs", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_equal_channels_are_the_grey_frame(kwargs, alpha):
    channels = [STACK] * 3 + ([255 - STACK] if alpha else [])
    colour = np.stack(channels, axis=-1)
    assert_same_track(track_of(colour, **kwargs), track_of(STACK, **kwargs))
    assert_same_track(track_of(list(colour), **kwargs), track_of(STACK, **kwargs))
    for frame, grey in zip(colour[:2], STACK):
        assert_same_fit(fit(frame, GUESS, RADIUS, SEARCH, **kwargs), fit(grey, GUESS, RADIUS, SEARCH, **kwargs))


@pytest.mark.parametrize("alpha", [False, True], ids=["RGB", "RGBA"])
def test_channels_that_differ_are_read_as_luma(alpha):
    colour = np.concatenate([TINTED, np.zeros(STACK.shape + (1,), np.uint8)], axis=-1) if alpha else TINTED
    # A level no luma of 8-bit channels (a whole number of thousandths) can fall on.
    got = track_of(colour, threshold=100.5004)
    expected = track_of(luma_of(TINTED.astype(np.float64)), threshold=100.5004)
    for name in FIELDS:
        values, wanted = getattr(got, name), getattr(expected, name)
        if values.dtype.kind == "f":
            np.testing.assert_allclose(values, wanted, rtol=1e-12, err_msg=name)
        else:
            np.testing.assert_array_equal(values, wanted, err_msg=name)
    assert got.found.all()


def test_luma_keeps_equal_channels_exact():
    colour = np.stack([STACK] * 3, axis=-1)
    grey = STACK.astype(np.float64)
    assert_same_track(track_of(colour, grey="luma", threshold="otsu"), track_of(grey, threshold="otsu"))


@pytest.mark.parametrize("index", [0, 1, 2])
def test_a_channel_is_read_exactly(index):
    assert_same_track(track_of(TINTED, channel=index, threshold=60), track_of(TINTED[..., index], threshold=60))
    frame = TINTED[0]
    picked = np.ascontiguousarray(frame[..., index])
    assert_same_fit(
        fit(frame, GUESS, RADIUS, SEARCH, channel=index, threshold=60), fit(picked, GUESS, RADIUS, SEARCH, threshold=60)
    )


COLOUR_REFUSALS = [
    ("luma without a threshold", TINTED[0], {}, TypeError, r"luma .* needs a threshold .* channel=N"),
    ("luma asked for without a threshold", STACK[0][..., None].repeat(3, -1), {"grey": "luma"}, TypeError, "threshold"),
    ("refused", STACK[0][..., None].repeat(3, -1), {"grey": "refuse"}, ValueError, r'colour frame .*\(grey="refuse"\)'),
    ("channel of a grey frame", STACK[0], {"channel": 0}, ValueError, "channel=0 picks a channel of a colour frame"),
    ("channel past the frame's", TINTED[0], {"channel": 3}, ValueError, r"channel=3 is past the 3 channels .*0 to 2"),
    ("negative channel", TINTED[0], {"channel": -1}, ValueError, "channel must be 0 or more"),
    ("channel not an integer", TINTED[0], {"channel": 1.0}, TypeError, "channel must be an integer"),
    ("channel of True", TINTED[0], {"channel": True}, TypeError, "channel must be an integer"),
    ("channel refused", TINTED[0], {"channel": 1, "grey": "refuse"}, ValueError, "refuse"),
    ("unknown rule", TINTED[0], {"grey": "mean"}, ValueError, "grey must be one of auto, luma, refuse"),
    ("rule not a word", TINTED[0], {"grey": None}, ValueError, "grey must be one of"),
    ("colour of text", np.zeros((5, 6, 3), "<U2"), {"threshold": 1}, TypeError, "numbers or bools"),
]


@pytest.mark.parametrize(
    "frame, kwargs, error, words", [c[1:] for c in COLOUR_REFUSALS], ids=[c[0] for c in COLOUR_REFUSALS]
)
def test_colour_refusals(frame, kwargs, error, words):
    with pytest.raises(error, match=words):
        fit(frame, GUESS, RADIUS, SEARCH, **kwargs)
    with pytest.raises(error, match=words):
        track_of([frame, frame], **kwargs)


# Reading files through track(): bad ones.


def test_bad_files_raise_one_error_naming_the_file(tmp_path):
    pytest.importorskip("PIL.Image")
    (tmp_path / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not a picture")
    np.save(tmp_path / "deep.npy", STACK.astype(np.uint16))
    paths = write_pictures(tmp_path, STACK[:2], ".png")
    cases = [
        ([paths[0], tmp_path / "missing.png"], ValueError, r"missing\.png: no such file"),
        ([paths[0], tmp_path / "broken.png"], ValueError, r"broken\.png: cannot read it as an image"),
        ([tmp_path / "deep.npy"], TypeError, r"deep\.npy: a uint16 frame needs a threshold"),
        ([paths[0], STACK[0]], TypeError, "mixes file names with other frames"),
    ]
    for frames, error, words in cases:
        with pytest.raises(error, match=words):
            track_of(frames)


# The warning for a frame in which nothing counts.


def test_a_0_1_mask_without_a_threshold_warns_once_a_track():
    mask = (STACK == 255).astype(np.uint8)
    with pytest.warns(NothingCounts) as caught:
        result = track_of(mask)
    assert len(caught) == 1 and "threshold=1" in str(caught[0].message) and issubclass(NothingCounts, UserWarning)
    assert not result.found.any()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        counted, full = track_of(mask, threshold=1), track_of(mask * np.uint8(255))
    assert counted.found.all()
    for name in ("x", "y", "score", "fill", "found"):
        np.testing.assert_array_equal(getattr(counted, name), getattr(full, name), err_msg=name)
    with pytest.warns(NothingCounts, match="threshold=1"):
        fit(mask[0], GUESS, RADIUS, SEARCH)


@pytest.mark.parametrize(
    "frames, kwargs, words",
    [
        (spot_stack(level=200), {}, "brightest here is 200; give threshold=T"),
        (255 - spot_stack(level=200), {"polarity": "dark"}, "darkest here is 55"),
    ],
    ids=["bright", "dark"],
)
def test_a_dim_frame_without_a_threshold_warns(frames, kwargs, words):
    with pytest.warns(NothingCounts, match=words):
        track_of(frames, **kwargs)
    with pytest.warns(NothingCounts, match=words):
        fit(frames[0], GUESS, RADIUS, SEARCH, **kwargs)


@pytest.mark.parametrize(
    "frames, kwargs",
    [
        (np.zeros((3, 48, 64), np.uint8), {}),  # an empty mask: nothing to count
        (STACK, {}),  # the spot counts
        (spot_stack(level=200), {"threshold": 150}),
        (np.zeros((3, 48, 64), bool), {}),
    ],
    ids=["empty mask", "255 spot", "threshold", "bool mask"],
)
def test_no_warning_where_a_threshold_would_not_help(frames, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        track_of(frames, **kwargs)
        fit(frames[0], (1000, 1000), RADIUS, SEARCH, **kwargs)  # a window past the frame reads nothing


# The command.


def ringspot(*args, env=None):
    return subprocess.run(
        [str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=180, env=env, stdin=subprocess.DEVNULL
    )


def summary(stderr):
    return re.sub(r"\d+ frames/s", "R frames/s", stderr)


@pytest.fixture
def folders(tmp_path):
    """in/: the same frames as a .npy stack, a multi-page TIFF, a GIF and (with PyAV) a
    lossless video; out/ for outputs."""
    pytest.importorskip("PIL.Image")
    inputs = tmp_path / "in"
    inputs.mkdir()
    (tmp_path / "out").mkdir()
    np.save(inputs / "stack.npy", STACK)
    write_multipage(inputs / "stack.tif", STACK)
    write_multipage(inputs / "stack.gif", STACK)
    return tmp_path


@pytest.mark.parametrize("name", ["stack.tif", "stack.gif", "stack.mkv"])
def test_the_command_tracks_every_frame_of_a_file(folders, name):
    path = folders / "in" / name
    if name.endswith(".mkv"):
        write_video(path, STACK, "ffv1", "gray")
    expected = ringspot("track", folders / "in" / "stack.npy", *SEARCH_ARGS)
    run = ringspot("track", path, *SEARCH_ARGS)
    assert run.returncode == 0, run.stderr
    assert summary(run.stderr) == summary(expected.stderr) == "tracked 8 of 8 frames, found in 8, R frames/s\n"
    assert run.stdout == expected.stdout and len(run.stdout.splitlines()) == 9


def test_the_command_fits_the_first_frame_of_a_file(folders):
    np.save(folders / "in" / "first.npy", STACK[0])
    expected = ringspot("fit", folders / "in" / "first.npy", *SEARCH_ARGS, "--threshold", "100")
    assert expected.returncode == 0 and "found=yes" in expected.stdout, expected.stderr
    for name in ("stack.tif", "stack.gif"):
        run = ringspot("fit", folders / "in" / name, *SEARCH_ARGS, "--threshold", "100")
        assert (run.returncode, run.stdout, run.stderr) == (0, expected.stdout, ""), name


def test_the_command_reads_colour_pictures_by_the_colour_rule(folders):
    Image = pytest.importorskip("PIL.Image")
    inputs = folders / "in"
    write_multipage(inputs / "tinted.tif", list(TINTED))
    write_multipage(inputs / "equal.tif", list(np.stack([STACK] * 3, axis=-1)))
    np.save(inputs / "green.npy", TINTED[..., 1])
    np.save(inputs / "luma.npy", luma_of(TINTED.astype(np.float64)))
    assert Image.open(inputs / "tinted.tif").mode == "RGB"
    pairs = [
        (["equal.tif"], ["stack.npy"]),
        (["tinted.tif", "--channel", "1"], ["green.npy"]),
        (["tinted.tif", "--threshold", "100.5004"], ["luma.npy", "--threshold", "100.5004"]),
    ]
    for given, same in pairs:
        run, expected = (ringspot("track", inputs / args[0], *args[1:], *SEARCH_ARGS) for args in (given, same))
        assert run.returncode == expected.returncode == 0, run.stderr + expected.stderr
        assert run.stdout == expected.stdout and summary(run.stderr) == summary(expected.stderr), given


@pytest.mark.parametrize("channel", [None, "2"])
def test_the_command_records_the_channel_it_read(folders, channel):
    pytest.importorskip("PIL.Image")
    inputs, out = folders / "in", folders / "out" / "t.csv"
    out.parent.mkdir(exist_ok=True)
    write_multipage(inputs / "tinted.tif", list(TINTED))
    picked = ["--channel", channel] if channel else ["--threshold", "100"]
    run = ringspot("track", inputs / "tinted.tif", *picked, *SEARCH_ARGS, "--csv", out)
    assert run.returncode == 0, run.stderr
    recorded = json.loads(out.with_name("t.csv.json").read_text())
    assert recorded["parameters"]["channel"] == (None if channel is None else int(channel))


def test_the_command_warns_in_its_own_words(folders):
    np.save(folders / "in" / "mask.npy", (STACK == 255).astype(np.uint8))
    run = ringspot("track", folders / "in" / "mask.npy", *SEARCH_ARGS)
    assert run.returncode == 0
    lines = run.stderr.splitlines()
    assert len(lines) == 2 and lines[1].startswith("tracked 8 of 8 frames, found in 0"), run.stderr
    assert lines[0].startswith("ringspot: warning: nothing counts") and lines[0].endswith("give --threshold 1")
    np.save(folders / "in" / "dim.npy", spot_stack(level=200)[0])
    fitted = ringspot("fit", folders / "in" / "dim.npy", *SEARCH_ARGS)
    assert fitted.returncode == 0 and "found=no" in fitted.stdout
    assert fitted.stderr.startswith("ringspot: warning: ") and "--threshold T" in fitted.stderr
    assert fitted.stderr.count("\n") == 1


def test_the_command_shows_a_progress_bar_on_a_terminal(folders):
    pty = pytest.importorskip("pty")
    pytest.importorskip("tqdm")
    fcntl = pytest.importorskip("fcntl")
    termios = pytest.importorskip("termios")
    leader, follower = pty.openpty()
    # A terminal of 0 columns (a new pty's) gets an empty bar.
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        run = subprocess.run(
            [str(SCRIPT), "track", str(folders / "in" / "stack.tif"), *SEARCH_ARGS],
            stdout=subprocess.PIPE,
            stderr=follower,
            stdin=subprocess.DEVNULL,
            timeout=180,
        )
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                piece = os.read(leader, 65536)
            except OSError:  # the terminal's other side is closed: all was read
                break
            if not piece:
                break
            shown += piece
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    assert run.returncode == 0
    text = shown.decode(errors="replace")
    assert "8/8" in text and "tracked 8 of 8 frames" in text, text


def damaged_copy(source, target):
    """A copy of the file with 200 bytes a third of the way in overwritten."""
    data = bytearray(source.read_bytes())
    start = len(data) // 3
    data[start : start + 200] = b"\x55" * 200
    target.write_bytes(bytes(data))


def make_bad_inputs(folder):
    """The bad files of BAD_INPUT, in `folder`."""
    Image = pytest.importorskip("PIL.Image")
    Image.fromarray(STACK[0]).save(folder / "grey.png")
    Image.fromarray(TINTED[0]).save(folder / "tinted.png")
    (folder / "not-a-video.mp4").write_text("hello, not a video\n")
    # A GIF header and screen, then at once the trailer: no image in it.
    (folder / "empty.gif").write_bytes(b"GIF89a\x10\x00\x10\x00\x00\x00\x00;")
    (folder / "half.tif").write_bytes(b"II*\x00\x08\x00\x00\x00")  # a TIFF header pointing past the end
    try:
        import av  # noqa: F401
    except ImportError:
        return
    write_video(folder / "stack.mkv", STACK, "ffv1", "gray")
    damaged_copy(folder / "stack.mkv", folder / "damaged.mkv")
    data = (folder / "stack.mkv").read_bytes()
    (folder / "short.mkv").write_bytes(data[: len(data) * 2 // 3])
    write_video(folder / "stack.mp4", STACK, "libx264", "yuv420p", {"qp": "0"})
    data = (folder / "stack.mp4").read_bytes()
    (folder / "cut.mp4").write_bytes(data[: len(data) // 2])
    with av.open(str(folder / "sound.mkv"), "w") as out:
        stream = out.add_stream("pcm_s16le", rate=8000)
        samples = av.AudioFrame.from_ndarray(np.zeros((1, 800), np.int16), format="s16", layout="mono")
        samples.sample_rate = 8000
        out.mux(stream.encode(samples))
        out.mux(stream.encode())


VIDEO = "needs PyAV"
# (name, arguments with {in} for the inputs' folder, words the line must hold, what it needs)
BAD_INPUT = [
    ("damaged video", ["track", "{in}/damaged.mkv"], "damaged.mkv: the video is damaged (FFmpeg: ", VIDEO),
    ("video cut short", ["track", "{in}/short.mkv"], "short.mkv: the video is damaged", VIDEO),
    ("mp4 cut in half", ["track", "{in}/cut.mp4"], "cut.mp4: cannot read it as a video", VIDEO),
    ("not a video", ["track", "{in}/not-a-video.mp4"], "not-a-video.mp4: cannot read it as a video", VIDEO),
    ("no video stream", ["track", "{in}/sound.mkv"], "sound.mkv: holds no video stream", VIDEO),
    ("fit on a damaged video", ["fit", "{in}/not-a-video.mp4"], "cannot read it as a video", VIDEO),
    ("empty GIF", ["track", "{in}/empty.gif"], "empty.gif: cannot read it as an image", None),
    ("TIFF of a header alone", ["track", "{in}/half.tif"], "half.tif: cannot", None),
    ("channel past RGB", ["track", "{in}/tinted.png", "--channel", "3"], "--channel 3 is past the 3 channels", None),
    ("channel of a grey image", ["fit", "{in}/grey.png", "--channel", "0"], "--channel 0 picks a channel", None),
    ("channel of a grey video", ["track", "{in}/stack.mkv", "--channel", "1"], "stack.mkv: --channel 1", VIDEO),
    ("channel of grey frames", ["track", "{in}/grey.png", "--channel", "1"], "grey.png: --channel 1", None),
    ("channel not a number", ["track", "{in}/tinted.png", "--channel", "red"], "--channel", None),
    ("negative channel", ["track", "{in}/tinted.png", "--channel=-1"], "--channel", None),
    ("luma without threshold", ["fit", "{in}/tinted.png"], "luma (0.299 R + 0.587 G + 0.114 B", None),
]


@pytest.mark.parametrize("args, words, needs", [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT])
def test_bad_input_is_one_line_and_status_2(tmp_path, args, words, needs):
    inputs, out = tmp_path / "in", tmp_path / "out"
    inputs.mkdir()
    out.mkdir()
    if needs == VIDEO:
        pytest.importorskip("av")
    make_bad_inputs(inputs)
    extra = ["--csv", out / "t.csv"] if args[0] == "track" else ["--overlay", out / "o.png"]
    run = ringspot(*[a.format(**{"in": inputs}) for a in args], *SEARCH_ARGS, *extra)
    assert run.returncode == 2, run.stdout + run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("ringspot: error: "), run.stderr
    assert words in lines[0]
    assert run.stdout == "" and list(out.iterdir()) == []


def test_without_pyav_a_video_names_the_extra(tmp_path):
    (tmp_path / "av").mkdir()
    (tmp_path / "av" / "__init__.py").write_text("raise ImportError('no PyAV here')\n")
    (tmp_path / "clip.mp4").write_bytes(b"\x00" * 64)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    run = ringspot("track", tmp_path / "clip.mp4", *SEARCH_ARGS, env=env)
    assert (run.returncode, run.stdout) == (2, "")
    assert (
        run.stderr
        == f"ringspot: error: {tmp_path / 'clip.mp4'}: reading video files needs av: pip install 'ringspot[video]'\n"
    )
    # The library says the same, as an ImportError.
    code = (
        "import sys\nfrom ringspot_tools import track\n"
        "try:\n    track(sys.argv[1], (1, 1), 1, 1)\nexcept ImportError as error:\n    print(error)"
    )
    library = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "clip.mp4")], capture_output=True, text=True, timeout=180, env=env
    )
    assert (library.returncode, library.stdout) == (0, run.stderr[len("ringspot: error: ") :]), library.stderr
