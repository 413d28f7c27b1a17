"""A Track as the tables users have: its rows (len, indexing, iteration), its
short summary, the parameters track() records, to_dataframe, to_xarray, the CSV
with its JSON sidecar, and trackpy reading the sub-pixel centre."""

import csv
import json
import math
import re
import sys
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest

import ringspot_tools
from ringspot_tools import Track, TrackRow, _version, track

ROOT = Path(__file__).resolve().parent.parent

# The table's columns: name, the Track's array it comes from, its dtype.
COLUMNS = [
    ("frame", "frame", "int64"),
    ("particle", "particle", "int64"),
    ("x", "cx", "float64"),
    ("y", "cy", "float64"),
    ("cx_err", "cx_err", "float64"),
    ("cy_err", "cy_err", "float64"),
    ("x_int", "x", "int64"),
    ("y_int", "y", "int64"),
    ("score", "score", "int64"),
    ("fill", "fill", "float64"),
    ("found", "found", "bool"),
    ("at_edge", "at_edge", "bool"),
    ("saturated", "saturated", "bool"),
]


def disks(centres, size=(60, 90), radius=4.5, supersample=4):
    """A grey frame (background 20) with a disk of level 220 at each sub-pixel
    centre, its edge pixels grey by the share of them it covers."""
    rows, cols = np.mgrid[: size[0], : size[1]]
    offsets = (np.arange(supersample) + 0.5) / supersample - 0.5
    cover = np.zeros(size)
    for x, y in centres:
        for dy in offsets:
            for dx in offsets:
                cover += (cols + dx - x) ** 2 + (rows + dy - y) ** 2 <= radius * radius
    cover = np.minimum(cover / supersample**2, 1.0)
    return np.round(20 + 200 * cover).astype(np.uint8)


def two_spots():
    """8 frames: spot 0 moves right along row 20; spot 1 leaves on frames 3 and 4."""
    frames = []
    for index in range(8):
        centres = [(15.3 + index, 20.6)]
        if index not in (3, 4):
            centres.append((60.2 + index, 45.4))
        frames.append(disks(centres))
    return np.stack(frames)


@pytest.fixture(scope="module")
def pair():
    """The two spots tracked, with spot 1 lost on frames 3 and 4."""
    return track(two_spots(), radius=5, search_space=3, guesses=[(15, 21), (60, 45)], threshold=120)


@pytest.fixture(scope="module")
def single():
    frames = np.stack([disks([(20.4 + 1.3 * index, 25.8 - 0.6 * index)]) for index in range(6)])
    return track(frames, (20, 26), 5, 3, threshold=120)


def test_the_pair_is_what_the_tests_expect(pair):
    lost = (pair.particle == 1) & np.isin(pair.frame, [3, 4])
    assert len(pair) == 16 and pair.found.tolist() == (~lost).tolist()


def test_to_dataframe_columns_dtypes_and_values(pair):
    pytest.importorskip("pandas")
    df = pair.to_dataframe()
    assert [(name, str(df[name].dtype)) for name in df.columns] == [(name, kind) for name, _, kind in COLUMNS]
    for name, field, _ in COLUMNS:
        assert np.array_equal(df[name].to_numpy(), getattr(pair, field), equal_nan=True), name
    lost = df[~df.found]
    assert lost[["frame", "particle"]].values.tolist() == [[3, 1], [4, 1]]
    assert lost[["x", "y", "cx_err", "cy_err"]].isna().all().all()
    # Where lost, the integer centre is the position held: the last one found.
    held = df[(df.particle == 1) & (df.frame == 2)]
    assert lost.x_int.tolist() == [math.floor(held.x.iloc[0] + 0.5)] * 2
    assert df[df.found][["x", "y"]].notna().all().all()
    assert df.attrs == pair.parameters
    df.attrs["radius"] = 99
    df.loc[0, "x"] = -1.0
    assert pair.parameters["radius"] == 5 and pair.cx[0] != -1.0


def test_an_empty_track_gives_an_empty_frame_of_the_same_columns():
    pd = pytest.importorskip("pandas")
    empty = track([], (5, 5), 2, 2)
    df = empty.to_dataframe()
    assert len(empty) == 0 and len(df) == 0 and list(df.columns) == [name for name, _, _ in COLUMNS]
    assert [str(kind) for kind in df.dtypes] == [kind for _, _, kind in COLUMNS]
    assert isinstance(df, pd.DataFrame) and "0 frames" in repr(empty)


@pytest.mark.parametrize(
    "arguments, expected",
    [
        (
            dict(guess=(20.4, 25.6), threshold=120),
            dict(
                guesses=[[20, 26]],
                threshold=120,
                polarity="bright",
                grey="auto",
                channel=None,
                centroid="auto",
                on_loss="hold",
            ),
        ),
        (
            dict(guess=(20, 26), threshold="local", local_k=5, on_loss="reacquire", polarity="dark"),
            dict(threshold="local", local_k=5.0, on_loss="reacquire", polarity="dark"),
        ),
        (
            dict(
                guesses=[(20, 26), (-4, 1e12)],
                threshold=np.float32(99.5),
                max_ring=None,
                min_fill=np.float64(0.25),
                centroid="binary",
                on_loss="widen",
                max_search_space=np.int64(30),
                channel=np.uint8(1),
            ),
            dict(
                guesses=[[20, 26], [0, 2**32 - 1]],
                threshold=99.5,
                max_ring=None,
                min_fill=0.25,
                centroid="binary",
                max_search_space=30,
                channel=1,
            ),
        ),
    ],
    ids=["defaults", "local, dark, reacquire", "numpy numbers, two guesses clamped"],
)
def test_track_records_its_parameters(arguments, expected):
    frames = np.stack([disks([(20.4, 25.8)])] * 2)
    if "channel" in arguments:
        frames = np.repeat(frames[..., None], 3, axis=-1)  # colour frames, to pick a channel of
    result = track(frames, arguments.pop("guess", None), 5, 3, **arguments)
    parameters = result.parameters
    assert sorted(parameters) == sorted(
        [
            "radius",
            "search_space",
            "guesses",
            "threshold",
            "polarity",
            "grey",
            "channel",
            "min_fill",
            "max_ring",
            "centroid",
            "local_k",
            "on_loss",
            "max_search_space",
            "ringspot_version",
        ]
    )
    assert {key: parameters[key] for key in expected} == expected
    assert (parameters["radius"], parameters["search_space"]) == (5, 3)
    assert parameters["ringspot_version"] == ringspot_tools.__version__
    # JSON takes it as it is: plain Python numbers, lists, strings and None.
    assert json.loads(json.dumps(parameters, allow_nan=False)) == parameters
    assert all(type(value) in (int, float, str, list, type(None)) for value in parameters.values())


def test_to_xarray_lays_the_rows_on_frame_and_particle(pair):
    pytest.importorskip("xarray")
    ds = pair.to_xarray()
    assert ds.x.dims == ("frame", "particle") and dict(ds.sizes) == {"frame": 8, "particle": 2}
    assert ds.frame.values.tolist() == list(range(8)) and ds.particle.values.tolist() == [0, 1]
    assert sorted(ds.data_vars) == sorted(name for name, _, _ in COLUMNS if name not in ("frame", "particle"))
    for name, field, kind in COLUMNS[2:]:
        assert str(ds[name].dtype) == kind, name
        assert ds[name].attrs["long_name"], name
        for particle in (0, 1):
            rows = getattr(pair, field)[pair.particle == particle]
            assert np.array_equal(ds[name].sel(particle=particle).values, rows, equal_nan=True), (name, particle)
    assert np.isnan(ds.x.sel(particle=1, frame=[3, 4]).values).all()
    assert ds.attrs == pair.parameters


def test_to_xarray_of_a_cut_track_leaves_holes_and_refuses_a_row_twice(pair):
    pytest.importorskip("xarray")
    ds = pair[pair.found].to_xarray()
    assert dict(ds.sizes) == {"frame": 8, "particle": 2}
    hole = dict(frame=3, particle=1)
    assert math.isnan(float(ds.x.sel(**hole))) and not bool(ds.found.sel(**hole))
    # The integer variables turn to float to hold the holes; the rows are kept.
    assert ds.score.dtype == np.float64 and math.isnan(float(ds.score.sel(**hole)))
    assert float(ds.score.sel(frame=2, particle=1)) == pair[5].score
    with pytest.raises(ValueError, match="frame 0 has particle 1 2 times"):
        pair[[1, 1]].to_xarray()


def test_rows_by_index_iteration_and_slices(pair, single):
    assert len(single) == 6
    row = single[2]
    assert isinstance(row, TrackRow) and row.frame == 2
    assert row == tuple(getattr(single, name)[2] for name in TrackRow._fields[:-1]) + (single.radius,)
    assert (type(row.x), type(row.cx), type(row.found)) == (int, float, bool)
    assert single[-1] == single[5] and list(single) == [single[i] for i in range(6)]
    assert [r.cx for r in single] == single.cx.tolist()
    # With several spots a row is one spot on one frame.
    assert [(r.frame, r.particle) for r in pair][:4] == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert pair[6] == pair[pair.frame == 3][0] and pair[7].particle == 1 and math.isnan(pair[7].cx)
    for cut, frames in [
        (single[1:4], [1, 2, 3]),
        (single[::-2], [5, 3, 1]),
        (single[single.cx > single.cx[3]], [4, 5]),
        (single[[0, -1]], [0, 5]),
        (single[np.array([4], np.uint8)], [4]),
        (single[[]], []),
    ]:
        assert isinstance(cut, Track) and cut.frame.tolist() == frames
        assert cut.cx.tolist() == single.cx[frames].tolist()
        assert (cut.radius, cut.parameters) == (single.radius, single.parameters)
        assert cut.first is single.first
    one_spot = pair[pair.particle == 1]
    assert one_spot.frame.tolist() == list(range(8)) and one_spot.found.sum() == 6
    assert one_spot.parameters is not pair.parameters


@pytest.mark.parametrize(
    "key, error, words",
    [
        ("x", TypeError, "not str"),
        (1.0, TypeError, "not float"),
        (True, TypeError, "not bool"),
        (None, TypeError, "not NoneType"),
        ((0, 1), TypeError, "not tuple"),
        (6, IndexError, "row 6 is out of range for a Track of 6 rows"),
        (-7, IndexError, "row -7"),
        ([0, 6], IndexError, "row 6"),
        ([[0, 1]], TypeError, "has 2"),
        ([0.5], TypeError, "float64"),
        ([True, False], IndexError, "a boolean mask of 2 values for a Track of 6 rows"),
    ],
    ids=[
        "text",
        "float",
        "bool",
        "None",
        "tuple",
        "past the end",
        "before the start",
        "array past the end",
        "two axes",
        "float array",
        "short mask",
    ],
)
def test_bad_indices_are_refused(single, key, error, words):
    with pytest.raises(error, match=re.escape(words)):
        single[key]


def test_repr_is_one_short_line_with_the_counts(pair, single):
    for result, counts in [
        (pair, "8 frames, 2 particles, found in 14 of 16 rows (87.5%)"),
        (single, "6 frames, 1 particle, found in 6 of 6 rows (100.0%)"),
    ]:
        text = repr(result)
        assert len(text) < 300 and "\n" not in text, text
        assert text.startswith("Track(") and counts in text
        assert "radius=5" in text and "threshold=120" in text and "on_loss='hold'" in text
    many = track(np.stack([disks([(20, 20)])] * 3), radius=3, search_space=2, guesses=[(20, 20)] * 50, threshold=120)
    assert len(repr(many)) < 300 and "50 particles" in repr(many)
    bare = Track(*([np.zeros(2, np.int64)] * 13), radius=4)
    assert repr(bare) == "Track(1 frame, 1 particle, found in 0 of 2 rows (0.0%); radius=4)"


def test_repr_html_is_a_small_table(pair):
    page = pair._repr_html_()
    assert page.startswith("<table") and page.endswith("</table>") and len(page) < 1000
    assert re.search(r"<th>frames</th><td>8</td>", page) and re.search(r"<th>particles</th><td>2</td>", page)
    assert "14 of 16 rows" in page and "on_loss=&#x27;hold&#x27;" in page
    assert "<" not in re.sub(r"</?(table|caption|tr|th|td)>", "", page)


def test_csv_and_sidecar_round_trip_through_pandas(pair, tmp_path):
    pd = pytest.importorskip("pandas")
    path = tmp_path / "track.csv"
    pair.to_csv(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["track.csv", "track.csv.json"]
    assert path.read_text().splitlines()[0] == ",".join(name for name, _, _ in COLUMNS)
    expected = pair.to_dataframe()
    expected.attrs = {}
    pd.testing.assert_frame_equal(pd.read_csv(path), expected)
    sidecar = json.loads((tmp_path / "track.csv.json").read_text())
    assert sidecar == {
        "ringspot_version": ringspot_tools.__version__,
        "parameters": pair.parameters,
        "columns": {name: str(kind) for name, kind in expected.dtypes.items()},
    }


def test_csv_reads_back_exactly_without_pandas(pair, tmp_path):
    path = tmp_path / "track.csv"
    pair.to_csv(path)
    with open(path, newline="") as handle:
        rows = list(csv.DictReader(handle))
    for name, field, kind in COLUMNS:
        read = {"int64": int, "float64": float, "bool": lambda text: {"True": True, "False": False}[text]}[kind]
        assert np.array_equal([read(row[name]) for row in rows], getattr(pair, field), equal_nan=True), name


def test_to_csv_refuses_a_folder_and_writes_nothing(pair, tmp_path):
    (tmp_path / "old.csv").write_text("old\n")
    (tmp_path / "old.csv.json").mkdir()
    before = sorted(p.name for p in tmp_path.iterdir())
    for target, named in [(tmp_path, tmp_path), (tmp_path / "old.csv", tmp_path / "old.csv.json")]:
        with pytest.raises(IsADirectoryError) as failure:
            pair.to_csv(target)
        assert failure.value.filename == str(named)
    with pytest.raises(TypeError, match="path must be a str or an os.PathLike of str, not int"):
        pair.to_csv(3)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "old.csv").read_text() == "old\n"


def test_trackpy_reads_the_sub_pixel_centre():
    """A random walk of sub-pixel steps, drawn as disks and tracked: trackpy's msd
    of to_dataframe() at lag 1 is the true path's, and nearer it than the
    integer centres'."""
    pd = pytest.importorskip("pandas")
    tp = pytest.importorskip("trackpy")
    rng = np.random.default_rng(7)
    count, size, low, high = 150, 96, 16.0, 80.0
    walk = np.cumsum(rng.normal(0.0, 2.35, (count, 2)), axis=0)
    span = high - low
    # Folded back into [low, high] at the walls.
    path = low + np.abs((walk + span / 2) % (2 * span) - span)
    frames = (disks([(x, y)], size=(size, size), radius=5.5) for x, y in path)
    result = track(frames, tuple(path[0]), 6, 8, threshold=120)
    assert result.found.all()
    df = result.to_dataframe()
    truth = pd.DataFrame({"frame": np.arange(count), "particle": 0, "x": path[:, 0], "y": path[:, 1]})
    whole = df.assign(x=df.x_int.astype(float), y=df.y_int.astype(float))

    def lag_one(table):
        msd = tp.msd(table, mpp=1, fps=1, max_lagtime=5)
        assert msd.index[0] == 1
        return float(msd["msd"].iloc[0])

    true, sub_pixel, integer = lag_one(truth), lag_one(df), lag_one(whole)
    assert abs(sub_pixel - true) < 0.05, (true, sub_pixel)
    assert abs(integer - true) > 4 * abs(sub_pixel - true), (true, sub_pixel, integer)


@pytest.mark.parametrize(
    "method, module", [("to_dataframe", "pandas"), ("to_xarray", "xarray")], ids=["pandas", "xarray"]
)
def test_a_missing_table_library_names_the_extra(single, monkeypatch, method, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(
        ImportError, match=re.escape(f"Track.{method}() needs {module}: pip install 'ringspot[tables]'")
    ):
        getattr(single, method)()


def test_version_is_the_distribution_s_or_the_source_tree_s(monkeypatch):
    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared and _version.SOURCE_VERSION == declared.group(1)
    try:
        installed = metadata.version("ringspot")
    except metadata.PackageNotFoundError:
        installed = _version.SOURCE_VERSION
    assert ringspot_tools.__version__ == installed and "__version__" in ringspot_tools.__all__

    def missing(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", missing)
    assert _version.installed_version() == declared.group(1)
