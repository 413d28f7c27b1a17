"""ringspot_tools.dask: fit_frames, track_frames, track_many and read_tiffs on a
LocalCluster of two processes give exactly what fit() and track() give in one."""

import sys
import time

import numpy as np
import pytest

pytestmark = pytest.mark.filterwarnings("ignore::ringspot_tools.NothingCounts")

pytest.importorskip("dask.distributed")
zarr = pytest.importorskip("zarr")
pd = pytest.importorskip("pandas")
tifffile = pytest.importorskip("tifffile")

import cloudpickle  # noqa: E402  (comes with distributed)
import dask.array as da  # noqa: E402
from distributed import Client  # noqa: E402

import ringspot_tools as rt  # noqa: E402
from ringspot_tools import dask as rd  # noqa: E402
from ringspot_tools._fit import MAX_RING, MIN_FILL  # noqa: E402
from ringspot_tools._table import COLUMNS  # noqa: E402

# Classes defined here are sent to the workers by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

ROWS, COLS, COUNT, RADIUS = 72, 96, 30, 5


@pytest.fixture(scope="module")
def client():
    cluster = rd.local_cluster(2, host="127.0.0.1", dashboard_address=None)
    try:
        with Client(cluster) as connected:
            yield connected
    finally:
        cluster.close()


def moving_spot(count=COUNT, lost=(), seed=3):
    """uint8 frames of noise below 255 with a disk of 255 moving right and down;
    on the frames in `lost` the spot is gone."""
    rng = np.random.default_rng(seed)
    frames = (rng.random((count, ROWS, COLS)) * 120).astype(np.uint8)
    rows, cols = np.mgrid[:ROWS, :COLS]
    path = []
    for index in range(count):
        x, y = 20 + 1.3 * index, 15 + 0.7 * index
        path.append((x, y))
        if index not in lost:
            frames[index][(cols - x) ** 2 + (rows - y) ** 2 <= (RADIUS - 0.5) ** 2] = 255
    return frames, np.array(path)


@pytest.fixture(scope="module")
def frames():
    return moving_spot()[0]


@pytest.fixture(scope="module")
def stored(frames, tmp_path_factory):
    """The frames in Zarr, chunked along the frames, rows and columns."""
    path = tmp_path_factory.mktemp("zarr") / "frames.zarr"
    array = zarr.create_array(str(path), shape=frames.shape, chunks=(4, 24, 32), dtype=frames.dtype)
    array[:] = frames
    return array


def fit_table(frames, guesses, search=12, **options):
    """fit() of every frame, as the rows fit_frames() promises."""
    fits = [rt.fit(frame, tuple(guess), RADIUS, search, **options) for frame, guess in zip(frames, guesses)]
    values = {"frame": np.arange(len(fits)), "particle": np.zeros(len(fits), np.int64)}
    for column in COLUMNS:
        if column.name not in values:
            values[column.name] = np.array([getattr(one, column.field) for one in fits], column.kind)
    return pd.DataFrame(values)


def assert_same(got, expected):
    """The same rows, columns and dtypes; real numbers bit for bit (NaN equal to NaN)."""
    assert list(got.columns) == list(expected.columns)
    assert len(got) == len(expected)
    assert np.array_equal(got.index.to_numpy(), np.arange(len(expected))) or np.array_equal(
        got.index.to_numpy(), expected.index.to_numpy()
    )
    for name in expected.columns:
        left, right = got[name].to_numpy(), expected[name].to_numpy()
        assert left.dtype == right.dtype, name
        if left.dtype.kind == "f":
            left, right = left.view(np.int64), right.view(np.int64)
        assert np.array_equal(left, right), name


def guesses_of(kind, count):
    """Guesses: one pair, near the path, at the corner, outside the frame, mixed."""
    if kind == "pair":
        return np.tile([32, 22], (count, 1))
    if kind == "corner":
        return np.tile([0, 0], (count, 1))
    if kind == "outside":
        return np.tile([10**6, 3], (count, 1))
    rng = np.random.default_rng(5)
    mixed = np.column_stack([rng.integers(0, COLS + 40, count), rng.integers(0, ROWS + 40, count)])
    mixed[::3] = np.column_stack([20 + 1.3 * np.arange(count), 15 + 0.7 * np.arange(count)])[::3]
    return mixed


OPTIONS = [
    {},
    {"threshold": 200, "centroid": "weighted"},
    {"threshold": "otsu", "max_ring": None},
    {"threshold": "local", "local_k": 3.0},
    {"threshold": 60, "polarity": "dark", "min_fill": 0.2},
]


@pytest.mark.parametrize("kind", ["pair", "corner", "outside", "mixed"])
@pytest.mark.parametrize("crop", [True, False])
def test_fit_frames_over_zarr_spatial_chunks_equals_fit(client, frames, stored, kind, crop):
    guesses = guesses_of(kind, COUNT)
    expected = fit_table(frames, guesses)
    table = rd.fit_frames(stored, guesses, RADIUS, 12, frames_per_task=8, crop=crop)
    assert table.npartitions == 4  # chunks of 4 frames, two to a task
    assert_same(table.compute(), expected)


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(map(str, o.values())) or "default")
@pytest.mark.parametrize("chunks,per_task", [((7, ROWS, COLS), 1), ((3, 40, 50), 10), ((COUNT, 17, 23), 5)])
def test_fit_frames_over_dask_chunkings_and_options_equals_fit(client, frames, stored, options, chunks, per_task):
    guesses = guesses_of("mixed", COUNT)
    if options.get("threshold") == "local":
        # fit() itself fails (IndexError) on a "local" guess outside the frame.
        guesses = np.minimum(guesses, [COLS - 1, ROWS - 1])
    array = da.from_zarr(stored).rechunk(chunks, method="tasks")
    table = rd.fit_frames(array, guesses, RADIUS, 12, frames_per_task=per_task, **options)
    assert list(table.dtypes) == [np.dtype(column.kind) for column in COLUMNS]  # from meta, nothing computed
    assert_same(table.compute(), fit_table(frames, guesses, **options))


def test_fit_frames_takes_one_pair_and_dask_guesses(client, frames, stored):
    pair = rd.fit_frames(stored, (32, 22), RADIUS, 12).compute()
    assert_same(pair, fit_table(frames, guesses_of("pair", COUNT)))
    guesses = guesses_of("mixed", COUNT).astype(np.float64) + 0.4
    lazy = da.from_array(guesses, chunks=(6, 2))
    table = rd.fit_frames(da.from_zarr(stored), lazy, RADIUS, 12, frames_per_task=8).compute()
    assert_same(table, fit_table(frames, guesses))


class KeyLog:
    """A stack that writes down every part of it that is read."""

    def __init__(self, frames, log, chunks):
        self.frames, self.log, self.chunks = frames, str(log), chunks
        self.shape, self.dtype, self.ndim = frames.shape, frames.dtype, 3

    def __getitem__(self, key):
        with open(self.log, "a") as out:
            out.write(" ".join(f"{part.start} {part.stop}" for part in key) + "\n")
        return self.frames[key]


@pytest.mark.parametrize("crop", [True, False])
def test_fit_frames_reads_each_frame_once_and_only_the_reachable_part(client, frames, tmp_path, crop):
    log = tmp_path / "keys.log"
    guesses = np.tile([10, 8], (COUNT, 1))
    guesses[4:8] = [1000, 1000]  # no disk reaches the frame
    table = rd.fit_frames(KeyLog(frames, log, (4, ROWS, COLS)), guesses, RADIUS, 3, frames_per_task=4, crop=crop)
    assert_same(table.compute(), fit_table(frames, guesses, search=3))
    keys = sorted(tuple(int(v) for v in line.split()) for line in log.read_text().splitlines())
    assert [key[:2] for key in keys] == [(start, start + 4) for start in range(0, COUNT, 4)][:-1] + [(28, 30)]
    if crop:
        # Candidates 7..13 by 5..11, and 8 pixels past them for the disks and quality rings;
        # nothing of the frames no disk reaches.
        assert keys[1][2:] == (0, 0, 0, 0)
        assert all(key[2:] == (0, 20, 0, 22) for key in keys[:1] + keys[2:])
    else:
        assert all(key[2:] == (0, ROWS, 0, COLS) for key in keys)


def test_fit_frames_maps_memory_maps_again_on_the_workers(client, frames, tmp_path):
    np.save(tmp_path / "frames.npy", frames)
    mapped = np.load(tmp_path / "frames.npy", mmap_mode="r")
    guesses = guesses_of("mixed", COUNT)
    assert_same(rd.fit_frames(mapped, guesses, RADIUS, 12, frames_per_task=7).compute(), fit_table(frames, guesses))
    # A slice of a map starts past the file's header and first frames.
    table = rd.fit_frames(mapped[5:], guesses[5:], RADIUS, 12).compute()
    assert_same(table, fit_table(frames[5:], guesses[5:]))


def test_fit_frames_of_colour_frames(client, frames, stored):
    colour = np.stack([frames, frames // 2, frames], axis=-1)
    array = da.from_array(colour, chunks=(10, 40, 40, 3))
    guesses = guesses_of("mixed", COUNT)
    for options in ({"channel": 2}, {"grey": "luma", "threshold": 150.0}, {"grey": "auto", "threshold": 150.0}):
        table = rd.fit_frames(array, guesses, RADIUS, 12, **options).compute()
        assert_same(table, fit_table(colour, guesses, **options))


@pytest.mark.parametrize(
    "frames_given,guess,error,match",
    [
        ("two axes", (1, 1), ValueError, "3 axes"),
        ("numpy", (1, 1), TypeError, "read on the workers"),
        ("zarr", np.zeros((COUNT - 1, 2)), ValueError, "29 pairs for 30 frames"),
        ("zarr", np.zeros((COUNT, 3)), ValueError, "one pair"),
        ("zarr", da.zeros((COUNT + 1, 2), chunks=4), ValueError, r"shape \(30, 2\)"),
        ("zarr", (1, float("nan")), ValueError, "finite"),
    ],
)
def test_bad_input_is_one_error_before_anything_runs(client, frames, stored, frames_given, guess, error, match):
    given = {"two axes": da.from_zarr(stored)[0], "numpy": frames, "zarr": stored}[frames_given]
    with pytest.raises(error, match=match):
        rd.fit_frames(given, guess, RADIUS, 12)
    with pytest.raises(ValueError, match="on_loss"):
        rd.track_frames(stored, (1, 1), RADIUS, 12, on_loss="forget")
    with pytest.raises(ValueError, match="method must be one of chain, speculative"):
        rd.track_frames(stored, (1, 1), RADIUS, 12, method="guess")
    with pytest.raises(ValueError, match="overlap"):
        rd.track_frames(stored, (1, 1), RADIUS, 12, method="speculative", overlap=-1)
    with pytest.raises(ValueError, match="one guess for each sequence"):
        rd.track_many([stored, stored], [(1, 1)], RADIUS, 12)
    assert client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0


def test_an_unreachable_scheduler_is_one_error():
    with pytest.raises(ConnectionError, match="cannot reach the Dask scheduler at tcp://127.0.0.1:9"):
        rd.connect("tcp://127.0.0.1:9", timeout=1)


LOST = tuple(range(9, 14))


@pytest.mark.parametrize("on_loss", ["hold", "widen", "reacquire", "stop"])
@pytest.mark.parametrize("per_task", [1, 4, 9])
def test_track_frames_equals_track(client, tmp_path, on_loss, per_task):
    frames, _ = moving_spot(lost=LOST)
    array = zarr.create_array(str(tmp_path / "lost.zarr"), shape=frames.shape, chunks=(1, 40, 40), dtype="u1")
    array[:] = frames
    expected = rt.track(frames, (20, 15), RADIUS, 3, on_loss=on_loss, max_search_space=40).to_dataframe()
    table = rd.track_frames(
        array, (20, 15), RADIUS, 3, on_loss=on_loss, max_search_space=40, frames_per_task=per_task, prefetch=1
    )
    got = table.compute()
    assert_same(got, expected)
    assert got.attrs == expected.attrs
    back = rd.to_track(table)
    assert back.radius == RADIUS and np.array_equal(back.cx, expected["x"].to_numpy(), equal_nan=True)


class Recording:
    """Frames read through a log of when each read began and ended, in a file
    that every worker appends to."""

    def __init__(self, frames, log):
        self.frames, self.log = frames, str(log)
        self.shape, self.dtype, self.ndim = frames.shape, frames.dtype, 3
        self.chunks = (2,) + frames.shape[1:]

    def __getitem__(self, key):
        began = time.time()
        time.sleep(0.05)
        pixels = self.frames[key]
        with open(self.log, "a") as out:
            out.write(f"{key[0].start} {began!r} {time.time()!r}\n")
        return pixels


def test_track_frames_reads_ahead_at_most_prefetch_chunks(client, frames, tmp_path):
    log = tmp_path / "reads.log"
    table = rd.track_frames(Recording(frames, log), (20, 15), RADIUS, 3, frames_per_task=2, prefetch=0)
    assert_same(table.compute(), rt.track(frames, (20, 15), RADIUS, 3).to_dataframe())
    reads = sorted(tuple(float(v) for v in line.split()) for line in log.read_text().splitlines())
    assert [int(start) for start, _, _ in reads] == list(range(0, COUNT, 2))  # each chunk read once
    # With nothing read ahead, no read begins before the one before it has ended.
    assert all(later[1] >= earlier[2] for earlier, later in zip(reads, reads[1:]))


def with_decoy(frames):
    """The frames with a still disk of 255 like the spot's, right of its path:
    tied with the spot, it wins a whole-frame search (the greatest x)."""
    rows, cols = np.mgrid[:ROWS, :COLS]
    decoyed = frames.copy()
    decoyed[:, (cols - 86) ** 2 + (rows - 60) ** 2 <= (RADIUS - 0.5) ** 2] = 255
    return decoyed


@pytest.mark.parametrize("on_loss", ["hold", "widen", "reacquire", "stop"])
@pytest.mark.parametrize("decoy", [False, True])
def test_speculative_track_frames_equals_track_and_tracks_again_only_where_seeds_went_wrong(
    client, tmp_path, on_loss, decoy
):
    frames, _ = moving_spot(lost=LOST)
    if decoy:
        frames = with_decoy(frames)
    log = tmp_path / "reads.log"
    options = {"on_loss": on_loss, "max_search_space": 40}
    expected = rt.track(frames, (20, 15), RADIUS, 3, **options).to_dataframe()
    table = rd.track_frames(
        Recording(frames, log), (20, 15), RADIUS, 3, frames_per_task=4, method="speculative", overlap=3, **options
    )
    got = table.compute()
    assert_same(got, expected)
    assert got.attrs == expected.attrs
    starts = sorted(int(line.split()[0]) for line in log.read_text().splitlines())
    guessed = [0] + [start - 3 for start in range(4, COUNT, 4)]
    # Every chunk is read once by its own task, overlap first; a chunk is read
    # again only when the chain reaches it and its seed went elsewhere.
    again = sorted(set(starts) - set(guessed))
    assert sorted(set(starts) & set(guessed)) == guessed
    # Chunks whose seed frame lacks the spot start from the guess given.
    unseeded = [start for start in range(4, COUNT, 4) if start - 3 in LOST]
    if on_loss == "stop":
        # The chain stops on the first lost frame: nothing after it is read again.
        assert again == ([4, 8] if decoy else [])
    elif not decoy:
        # "widen" and "reacquire" may find the spot again before the chunk starts.
        assert again == unseeded if on_loss == "hold" else set(again) <= set(unseeded)
    elif on_loss == "reacquire":
        # With the spot gone, the chain itself takes the decoy, and meets the seeds.
        assert again == [4, 8]
    else:
        # Seeded on the decoy, every later chunk missed the chain.
        assert again == list(range(4, COUNT, 4))


@pytest.mark.parametrize("decoy", [False, True])
def test_speculative_chunks_are_checked_against_the_chain_without_a_cluster(decoy, monkeypatch):
    """The block functions alone: a chunk that entered with the chain's guess
    keeps its rows; one whose seed took the decoy is tracked again from the chain's."""
    # A task sets the thread count for its process unless it is set: here, for this test only.
    monkeypatch.setenv("RINGSPOT_NUM_THREADS", "1")
    frames = moving_spot()[0]
    if decoy:
        frames = with_decoy(frames)
    given = {"threshold": None, "polarity": "bright", "min_fill": MIN_FILL, "max_ring": MAX_RING}
    given.update({"centroid": "auto", "local_k": 3.0, "grey": "auto", "channel": None})
    options, loss = rd.Options(RADIUS, 3, **given), {"on_loss": "hold", "max_search_space": None}
    expected = rt.track(frames, (20, 15), RADIUS, 3).to_dataframe()
    first, chain = rd._track_task(frames[:10], rd._Chain((20, 15), None), 0, 0, options, loss)
    guessed = rd._guess_task(rd._SlicedFrames(frames, 8, 20), frames.shape[1:], 2, 10, 0, options, loss, (20, 15))
    assert (guessed.entering == chain.guess) is not decoy
    table, after = rd._verify_task(
        guessed, chain, rd._SlicedFrames(frames, 10, 20), frames.shape[1:], 10, 0, options, loss
    )
    assert (table is guessed.table) is not decoy
    assert_same(table, expected.iloc[10:20])
    assert table.attrs == first.attrs
    assert after.guess == rd._next_guess_of(rt.track(frames, (20, 15), RADIUS, 3)[:20])


def test_track_many_is_one_chain_a_sequence(client, frames, stored):
    other, _ = moving_spot(count=13, lost=(4,), seed=8)
    sequences = [stored, da.from_array(other, chunks=(5, ROWS, COLS))]
    table = rd.track_many(sequences, [(20, 15), (21, 16)], RADIUS, 3, frames_per_task=4, on_loss="widen").compute()
    for particle, (sequence, guess) in enumerate(zip([frames, other], [(20, 15), (21, 16)])):
        expected = rt.track(sequence, guess, RADIUS, 3, on_loss="widen").to_dataframe()
        expected["particle"] = np.int64(particle)
        rows = table[table["particle"] == particle].sort_values("frame")
        assert_same(rows.reset_index(drop=True), expected)


def write_tiffs(folder, frames):
    """The frames over files of 1, 3 and 2 pages, some compressed."""
    folder.mkdir()
    sizes, start = [1, 3, 2] * COUNT, 0
    for number, size in enumerate(sizes):
        if start >= len(frames):
            break
        pages = frames[start : start + size]
        tifffile.imwrite(
            folder / f"f{number:03}.tif", pages, compression="zlib" if number % 2 else None, photometric="minisblack"
        )
        start += size
    return folder


def test_read_tiffs_chunks_frames_across_files(client, frames, tmp_path):
    folder = write_tiffs(tmp_path / "tiffs", frames)
    array = rd.read_tiffs(folder, 8)
    assert array.shape == frames.shape and array.chunks[0] == (8, 8, 8, 6)
    assert np.array_equal(array[3:20, 10:30, 5:9].compute(), frames[3:20, 10:30, 5:9])
    guesses = guesses_of("mixed", COUNT)
    assert_same(rd.fit_frames(array, guesses, RADIUS, 12).compute(), fit_table(frames, guesses))
    assert_same(
        rd.track_frames(array, (20, 15), RADIUS, 3, frames_per_task=8).compute(),
        rt.track(frames, (20, 15), RADIUS, 3).to_dataframe(),
    )
    with pytest.raises(ValueError, match="no TIFF files"):
        rd.read_tiffs(tmp_path / "nothing-*.tif", 4)


def test_read_tiffs_reads_only_the_rows_and_columns_asked_for_from_plain_pages(frames, tmp_path):
    folder = write_tiffs(tmp_path / "tiffs", frames)
    stack = rd.TiffStack(sorted(str(p) for p in folder.iterdir()))
    assert np.array_equal(stack[0:6, 10:20, 3:4], frames[0:6, 10:20, 3:4])
    assert np.array_equal(stack[4], frames[4])


# (codec, file, pixel format, options): key frames every few frames, B-frames in the second.
CUT_VIDEOS = [
    ("ffv1", "cut.mkv", "gray", {"g": "5"}),
    ("libx264", "cut.mp4", "yuv420p", {"qp": "0", "g": "7", "bf": "3"}),
    ("mpeg4", "cut.avi", "yuv420p", {"qmin": "2", "qmax": "2", "g": "6"}),
]


def write_video(path, frames, codec, pixel_format, options):
    av = pytest.importorskip("av")
    if codec not in av.codecs_available:
        pytest.skip(f"this PyAV has no {codec} encoder")
    with av.open(str(path), "w") as out:
        stream = out.add_stream(codec, rate=25, width=COLS, height=ROWS, pix_fmt=pixel_format, options=options)
        for frame in frames:
            out.mux(stream.encode(av.VideoFrame.from_ndarray(frame, format="gray")))
        out.mux(stream.encode())
    with av.open(str(path)) as container:
        return np.stack([frame.to_ndarray(format="gray") for frame in container.decode(video=0)])


@pytest.mark.parametrize("codec, name, pixel_format, options", CUT_VIDEOS, ids=[v[1] for v in CUT_VIDEOS])
def test_read_video_cuts_a_video_into_chunks_decoded_from_their_key_frames(
    frames, tmp_path, monkeypatch, codec, name, pixel_format, options
):
    path = tmp_path / name
    decoded = write_video(path, frames, codec, pixel_format, options)
    seeks = []
    decode = rd.VideoStack._decoded
    monkeypatch.setattr(rd.VideoStack, "_decoded", lambda self, *a: seeks.append(a) or decode(self, *a))
    array = rd.read_video(path, 4)
    assert array.shape == decoded.shape and array.chunks[0] == (4,) * 7 + (2,)
    assert np.array_equal(array.compute(scheduler="sync"), decoded)
    assert np.array_equal(array[13:27, 10:30, 5:9].compute(scheduler="sync"), decoded[13:27, 10:30, 5:9])
    # Every chunk after the first was found by seeking, none by decoding from the start.
    assert all(seek for start, _, seek in seeks if start) and any(start for start, _, _ in seeks)


def test_read_video_on_the_cluster_gives_what_track_of_the_file_gives(client, frames, tmp_path):
    path = tmp_path / "spot.mkv"
    write_video(path, frames, "ffv1", "gray", {"g": "5"})
    array = rd.read_video(path, 4)
    for method in ("chain", "speculative"):
        got = rd.track_frames(array, (20, 15), RADIUS, 3, frames_per_task=8, method=method).compute()
        expected = rt.track(path, (20, 15), RADIUS, 3).to_dataframe()
        assert_same(got, expected)
    guesses = guesses_of("mixed", COUNT)
    assert_same(rd.fit_frames(array, guesses, RADIUS, 12).compute(), fit_table(frames, guesses))


def test_read_video_refuses_what_is_not_a_video(tmp_path):
    pytest.importorskip("av")
    (tmp_path / "notes.mp4").write_text("not a video")
    with pytest.raises(ValueError, match="cannot read it as a video"):
        rd.read_video(tmp_path / "notes.mp4", 4)
    with pytest.raises(ValueError, match="frames_per_chunk"):
        rd.read_video(tmp_path / "notes.mp4", 0)
