"""ringspot track --dask: on a cluster the command writes exactly what it writes
in one process, and bad input is one line, exit status 2, nothing written and
no process left running."""

import socket

import numpy as np
import pytest

pytest.importorskip("distributed")
tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")
pytest.importorskip("matplotlib")
psutil = pytest.importorskip("psutil")

from distributed import Client  # noqa: E402

from ringspot_tools import dask as rd  # noqa: E402
from ringspot_tools.cli import main  # noqa: E402

ROWS, COLS, COUNT, RADIUS = 48, 64, 40, 5
LOST = (17, 18)


@pytest.fixture(scope="module")
def address():
    cluster = rd.local_cluster(2, host="127.0.0.1", dashboard_address=None)
    try:
        with Client(cluster):
            yield cluster.scheduler_address
    finally:
        cluster.close()


def moving_spot(colour=False):
    """uint8 frames of noise with a disk moving right and down, gone on LOST;
    with `colour`, RGB frames whose channels differ."""
    rng = np.random.default_rng(4)
    frames = (rng.random((COUNT, ROWS, COLS)) * 120).astype(np.uint8)
    rows, cols = np.mgrid[:ROWS, :COLS]
    for index in range(COUNT):
        if index not in LOST:
            x, y = 12 + 0.9 * index, 10 + 0.6 * index
            frames[index][(cols - x) ** 2 + (rows - y) ** 2 <= (RADIUS - 0.5) ** 2] = 255
    if colour:
        return np.stack([frames, frames // 2 + 60, 255 - frames // 3], axis=-1)
    return frames


def write_frames(folder, kind):
    """The frames as files of `kind`; the file names to give the command."""
    folder.mkdir()
    if kind == "npy":
        np.save(folder / "stack.npy", moving_spot())
        return [folder / "stack.npy"]
    if kind == "tiffs":
        for index, frame in enumerate(moving_spot()):
            tifffile.imwrite(folder / f"f{index:03}.tif", frame, compression="zlib" if index % 2 else None)
    elif kind == "multipage-rgb-tiff":
        tifffile.imwrite(folder / "pages.tif", moving_spot(colour=True), photometric="rgb")
    elif kind == "pngs":
        for index, frame in enumerate(moving_spot()):
            Image.fromarray(frame).save(folder / f"f{index:03}.png")
    return sorted(folder.iterdir())


def run(capsys, *args):
    status = main([str(arg) for arg in args])
    out, err = capsys.readouterr()
    return status, out, err


def outputs(capsys, folder, files, extra, dask):
    """Everything the command gives: the CSV, its sidecar, the plot, the JSON lines, the warnings."""
    folder.mkdir()
    common = [*files, "--guess", "12,10", "--radius", RADIUS, "--search", 4, *extra, *dask]
    status, _, err = run(capsys, "track", *common, "--csv", folder / "t.csv", "--plot", folder / "t.png")
    assert status == 0, err
    json_status, lines, _ = run(capsys, "track", *common, "--json")
    assert json_status == 0
    warnings = [line for line in err.splitlines() if "warning" in line]
    names = ("t.csv", "t.csv.json", "t.png")
    return {name: (folder / name).read_bytes() for name in names}, lines, warnings


@pytest.mark.parametrize(
    "kind, extra, chunked",
    [
        ("npy", ["--threshold", 200], True),
        ("tiffs", ["--on-loss", "widen"], True),
        ("multipage-rgb-tiff", ["--threshold", 150], True),
        ("pngs", ["--on-loss", "stop"], False),
    ],
)
def test_track_on_dask_writes_what_it_writes_alone(address, tmp_path, capsys, monkeypatch, kind, extra, chunked):
    files = write_frames(tmp_path / "frames", kind)
    alone, alone_lines, alone_warnings = outputs(capsys, tmp_path / "alone", files, extra, [])
    calls = []
    track_frames = rd.track_frames
    monkeypatch.setattr(rd, "track_frames", lambda *a, **k: calls.append(a) or track_frames(*a, **k))
    on_dask, dask_lines, dask_warnings = outputs(capsys, tmp_path / "dask", files, extra, ["--dask", address])
    assert on_dask == alone
    assert dask_lines == alone_lines and len(alone_lines.splitlines()) > 1
    # Read chunk by chunk on the workers, or by one task through the command's readers.
    assert bool(calls) == chunked
    # The warning that nothing counts comes back from the one task; not from the chunks.
    assert dask_warnings == ([] if chunked else alone_warnings)
    assert bool(alone_warnings) == ("--threshold" not in extra)  # on the frames where the spot is gone


def closed_port():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        return taken.getsockname()[1]


def damaged_png(folder):
    folder.mkdir()
    (folder / "bad.png").write_bytes(b"\x89PNG\r\n\x1a\n not a picture")
    return [folder / "bad.png"]


@pytest.mark.parametrize(
    "dask, guesses, frames, words",
    [
        ("unreachable", ["12,10"], "npy", "--dask: cannot reach the Dask scheduler at tcp://127.0.0.1:"),
        ("local:0", ["12,10"], "npy", "argument --dask: local:N needs a number of workers of 1 or more, not '0'"),
        ("local:x", ["12,10"], "npy", "argument --dask: local:N needs a number of workers of 1 or more, not 'x'"),
        ("cluster", ["12,10", "40,30"], "npy", "--dask follows one spot: give one --guess"),
        ("cluster", ["12,10"], "damaged", "bad.png: cannot read it as an image"),
    ],
)
def test_bad_input_on_dask_is_one_line_and_status_2(
    address, tmp_path, capsys, monkeypatch, dask, guesses, frames, words
):
    monkeypatch.setattr(rd, "CONNECT_TIMEOUT", 2)
    given = {"unreachable": f"tcp://127.0.0.1:{closed_port()}", "cluster": address}.get(dask, dask)
    files = write_frames(tmp_path / "frames", "npy") if frames == "npy" else damaged_png(tmp_path / "frames")
    before = {child.pid for child in psutil.Process().children(recursive=True)}
    guessed = [arg for guess in guesses for arg in ("--guess", guess)]
    status, out, err = run(
        capsys,
        "track",
        *files,
        *guessed,
        "--radius",
        RADIUS,
        "--search",
        4,
        "--dask",
        given,
        "--csv",
        tmp_path / "t.csv",
    )
    assert (status, out) == (2, "")
    assert err.startswith("ringspot: error: ") and err.count("\n") == 1 and words in err, err
    assert sorted(path.name for path in tmp_path.iterdir()) == ["frames"]
    assert {child.pid for child in psutil.Process().children(recursive=True)} <= before


def test_dask_local_starts_its_own_cluster_and_closes_it(tmp_path, capsys):
    files = write_frames(tmp_path / "frames", "npy")
    before = {child.pid for child in psutil.Process().children(recursive=True)}
    common = [*files, "--guess", "12,10", "--radius", RADIUS, "--search", 4, "--threshold", 200]
    assert run(capsys, "track", *common, "--csv", tmp_path / "alone.csv")[0] == 0
    status, _, err = run(capsys, "track", *common, "--csv", tmp_path / "local.csv", "--dask", "local:2")
    assert status == 0, err
    assert (tmp_path / "local.csv").read_bytes() == (tmp_path / "alone.csv").read_bytes()
    assert {child.pid for child in psutil.Process().children(recursive=True)} <= before
