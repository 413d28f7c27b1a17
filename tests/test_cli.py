"""The ringspot command: fit, track and demo on real files, and every kind of bad
input ending with one line on standard error, exit status 2 and no file written."""

import csv
import hashlib
import json
import math
import os
import re
import struct
import subprocess
import sys
import sysconfig
import warnings
import zlib
from pathlib import Path

import numpy as np
import pytest

from ringspot_tools import NothingCounts, __version__, fit, track
from ringspot_tools.cli import main

Image = pytest.importorskip("PIL.Image")
pytest.importorskip("matplotlib")

SCRIPT = Path(sysconfig.get_path("scripts")) / "ringspot"


def ringspot(*args, cwd=None):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=180, cwd=cwd)


def png_declaring(width, height):
    """A PNG whose header declares width x height grey pixels, with a few bytes of data."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(100))) + chunk(b"IEND", b"")
    )


def unclosed_npy(path):
    """A .npy file whose header dictionary never closes (its brace turned to a space)."""
    np.save(path, np.zeros((3, 4), np.uint8))
    data = path.read_bytes()
    end = data.index(b"}")
    path.write_bytes(data[:end] + b" " + data[end + 1 :])


def spot(x, y, radius=6.5, size=(50, 70), level=255):
    rows, cols = np.mgrid[: size[0], : size[1]]
    frame = np.full(size, 20, np.uint8)
    frame[(cols - x) ** 2 + (rows - y) ** 2 <= radius * radius] = level
    return frame


@pytest.fixture
def files(tmp_path):
    """Inputs in a folder of their own; outputs go to tmp_path/out."""
    inputs = tmp_path / "in"
    inputs.mkdir()
    (tmp_path / "out").mkdir()
    Image.fromarray(spot(30.4, 22.7)).save(inputs / "grey.png")
    colour = np.stack([spot(30.4, 22.7, level=210)] * 3, axis=-1)
    Image.fromarray(colour).save(inputs / "colour.png")
    # Channels that differ: read as luma, which needs a threshold.
    Image.fromarray(np.stack([spot(30.4, 22.7, level=210), spot(30.4, 22.7), spot(30.4, 22.7, level=90)], -1)).save(
        inputs / "tinted.png"
    )
    Image.fromarray(spot(30.4, 22.7).astype(np.uint16) * 257).save(inputs / "deep.png")
    for index in range(4):
        Image.fromarray(spot(25 + 2.2 * index, 20 + 1.4 * index)).save(inputs / f"frame{index}.png")
    np.save(inputs / "stack.npy", np.stack([spot(25 + 2.2 * i, 20 + 1.4 * i) for i in range(4)]))
    np.save(inputs / "cube.npy", np.zeros((2, 3, 4, 5), np.uint8))
    np.save(inputs / "two-channel.npy", np.zeros((5, 6, 2), np.uint8))
    np.save(inputs / "no-frames.npy", np.zeros((0, 5, 6), np.uint8))
    (inputs / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n not really a picture")
    (inputs / "link.png").symlink_to("grey.png")
    os.link(inputs / "grey.png", inputs / "hard.png")
    (inputs / "bomb.png").write_bytes(png_declaring(30000, 30000))
    (inputs / "row.png").write_bytes(png_declaring(2**31 - 1, 1))
    # Past Pillow's warning limit (about 89 million pixels), short of its error limit.
    (inputs / "big.png").write_bytes(png_declaring(10000, 10000))
    unclosed_npy(inputs / "open.npy")
    return tmp_path


def contents(folder):
    """Every entry of a folder: a link's target, or a file's hash."""
    return {
        entry.name: os.readlink(entry) if entry.is_symlink() else hashlib.sha256(entry.read_bytes()).hexdigest()
        for entry in folder.iterdir()
    }


def fields(result):
    return {
        key: (None if isinstance(value, float) and math.isnan(value) else value) for key, value in vars(result).items()
    }


def test_the_console_script_is_installed():
    assert SCRIPT.is_file()


def test_fit_json_and_text_give_the_fit(files):
    expected = fit(np.asarray(Image.open(files / "in" / "grey.png")), (28, 20), 7, 5)
    run = ringspot("fit", files / "in" / "grey.png", "--guess", "28,20", "--radius", "7", "--search", "5", "--json")
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == fields(expected)
    assert expected.found and abs(expected.cx - 30.4) < 0.2
    text = ringspot("fit", files / "in" / "grey.png", "--guess", "28,20", "--radius", "7", "--search", "5")
    assert text.returncode == 0, text.stderr
    assert text.stdout.split()[:2] == [f"x={expected.x}", f"y={expected.y}"]
    assert f"score={expected.score}" in text.stdout and "found=yes" in text.stdout


@pytest.mark.parametrize("guess", ["28,20", "1000,1000"], ids=["dark frame", "window past the frame"])
def test_fit_json_says_when_nothing_is_found(tmp_path, guess):
    dark = tmp_path / "dark.npy"
    np.save(dark, np.full((50, 70), 254, np.uint8))
    run = ringspot("fit", dark, "--guess", guess, "--radius", "7", "--search", "5", "--json")
    assert run.returncode == 0, run.stderr
    # A window that reaches the frame's 254s hints at --threshold on stderr.
    assert ("--threshold" in run.stderr) == (guess == "28,20"), run.stderr
    gx, gy = map(int, guess.split(","))
    # circle_fit answers the window's last candidate when every candidate scores 0:
    # the window's corner, so on its border.
    printed = json.loads(run.stdout)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NothingCounts)
        assert printed == fields(fit(np.load(dark), (gx, gy), 7, 5))
    assert {key: printed[key] for key in ("x", "y", "score", "fill", "found", "cx", "cy", "at_edge")} == {
        "x": gx + 5,
        "y": gy + 5,
        "score": 0,
        "fill": 0.0,
        "found": False,
        "cx": None,
        "cy": None,
        "at_edge": True,
    }
    text = ringspot("fit", dark, "--guess", guess, "--radius", "7", "--search", "5")
    assert text.stdout == f"x={gx + 5} y={gy + 5} cx=nan cy=nan score=0 fill=0.000 found=no at_edge=yes\n"


@pytest.mark.parametrize("name, threshold", [("colour.png", 128), ("deep.png", 40000)])
def test_fit_converts_with_a_threshold(files, name, threshold):
    picture = Image.open(files / "in" / name)
    grey = np.asarray(picture.convert("L") if picture.mode == "RGB" else picture)
    expected = fit(grey, (28, 20), 7, 5, threshold=threshold)
    run = ringspot(
        "fit",
        files / "in" / name,
        "--guess",
        "28,20",
        "--radius",
        "7",
        "--search",
        "5",
        "--threshold",
        threshold,
        "--json",
    )
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == fields(expected) and expected.found


def test_fit_overlay_is_a_picture(files):
    out = files / "out" / "overlay.png"
    run = ringspot(
        "fit", files / "in" / "grey.png", "--guess", "28,20", "--radius", "7", "--search", "5", "--overlay", out
    )
    assert run.returncode == 0, run.stderr
    assert Image.open(out).size[0] > 100
    assert [p.name for p in out.parent.iterdir()] == ["overlay.png"]


@pytest.mark.parametrize("source", ["pictures", "stack"])
def test_track_writes_the_track(files, source):
    names = [files / "in" / f"frame{i}.png" for i in range(4)] if source == "pictures" else [files / "in" / "stack.npy"]
    out, plot = files / "out" / "track.csv", files / "out" / "track.png"
    run = ringspot("track", *names, "--guess", "25,20", "--radius", "7", "--search", "4", "--csv", out, "--plot", plot)
    assert run.returncode == 0, run.stderr
    assert re.fullmatch(r"tracked 4 of 4 frames, found in 4, \d+ frames/s\n", run.stderr)
    expected = track(np.load(files / "in" / "stack.npy"), (25, 20), 7, 4)
    expected.to_csv(files / "expected.csv")
    assert out.read_text() == (files / "expected.csv").read_text()
    # The parameters go beside the CSV, the same as Track.to_csv writes them.
    assert (files / "out" / "track.csv.json").read_text() == (files / "expected.csv.json").read_text()
    assert sorted(p.name for p in out.parent.iterdir()) == ["track.csv", "track.csv.json", "track.png"]
    assert Image.open(plot).size[0] > 100
    printed = ringspot("track", *names, "--guess", "25,20", "--radius", "7", "--search", "4")
    rows = list(csv.DictReader(printed.stdout.splitlines()))
    assert [(int(r["x_int"]), int(r["y_int"])) for r in rows] == list(zip(expected.x.tolist(), expected.y.tolist()))
    assert [float(r["x"]) for r in rows] == [round(value, 3) for value in expected.cx.tolist()]


def test_track_follows_several_spots_and_comes_back(tmp_path):
    # Two spots; the second leaves for frames 3 and 4 and comes back elsewhere.
    rows, cols = np.mgrid[:60, :90]
    frames = np.full((8, 60, 90), 30, np.uint8)
    for index, frame in enumerate(frames):
        frame[(cols - 15 - index) ** 2 + (rows - 20) ** 2 <= 16] = 220
        if index not in (3, 4):
            x = 60 + index if index < 3 else 40
            frame[(cols - x) ** 2 + (rows - 45) ** 2 <= 16] = 220
    np.save(tmp_path / "two.npy", frames)
    common = ["--radius", "4", "--search", "3", "--threshold", "128", "--on-loss", "reacquire"]
    run = ringspot("track", tmp_path / "two.npy", "--guess", "15,20", "--guess", "60,45", *common)
    assert run.returncode == 0, run.stderr
    rows_out = list(csv.DictReader(run.stdout.splitlines()))
    assert len(rows_out) == 16 and [int(r["particle"]) for r in rows_out] == [0, 1] * 8
    second = [r for r in rows_out if r["particle"] == "1"]
    assert [r["found"] for r in second] == ["True", "True", "True", "False", "False", "True", "True", "True"]
    assert [round(float(r["x"])) for r in second if r["found"] == "True"] == [60, 61, 62, 40, 40, 40]
    assert [r["x"] for r in second if r["found"] == "False"] == ["nan", "nan"]
    assert re.fullmatch(r"tracked 8 of 8 frames \(2 spots\), found in 14 of 16, \d+ frames/s\n", run.stderr)


def test_a_disk_smaller_than_the_spot_gets_the_hint(tmp_path):
    rows, cols = np.mgrid[:60, :70]
    frame = np.where((cols - 30.3) ** 2 + (rows - 27.6) ** 2 <= 144, 220, 30).astype(np.uint8)
    np.save(tmp_path / "big.npy", frame)
    run = ringspot(
        "fit", tmp_path / "big.npy", "--guess", "30,28", "--radius", "5", "--search", "8", "--threshold", "128"
    )
    assert run.returncode == 0, run.stderr
    assert "saturated=yes" in run.stdout and "found=no" in run.stdout
    assert run.stderr == "ringspot: the disk is smaller than the spot: use a larger radius\n"
    cx = float(re.search(r"cx=([\d.]+)", run.stdout).group(1))
    assert abs(cx - 30.3) < 0.2


def test_demo_tracks_within_its_bounds(tmp_path):
    run = ringspot("demo", "--plot", tmp_path / "demo.png")
    assert run.returncode == 0, run.stdout + run.stderr
    numbers = {}
    for line in run.stdout.splitlines():
        match = re.match(r"(integer|sub-pixel) centre error: +mean ([\d.]+) px, max ([\d.]+) px", line)
        if match:
            numbers[match.group(1)] = float(match.group(2))
    assert numbers["integer"] <= 1.0 and numbers["sub-pixel"] <= 0.25
    assert re.search(r"found in: +240 of 240 frames", run.stdout)
    assert re.search(r"speed: +\d+ frames/s", run.stdout)
    assert Image.open(tmp_path / "demo.png").size[0] > 100


SEARCH = ["--guess", "28,20", "--radius", "7", "--search", "5"]

# (name, arguments with {in} and {out} for the folders, words the line must hold)
BAD_INPUT = [
    ("missing image", ["fit", "{in}/nothing.png", *SEARCH, "--overlay", "{out}/o.png"], "no such file"),
    (
        "missing frame",
        ["track", "{in}/frame0.png", "{in}/nothing.png", *SEARCH, "--csv", "{out}/t.csv"],
        "no such file",
    ),
    ("unreadable image", ["fit", "{in}/broken.png", *SEARCH, "--overlay", "{out}/o.png"], "cannot read"),
    (
        "unreadable frame",
        ["track", "{in}/frame0.png", "{in}/broken.png", *SEARCH, "--csv", "{out}/t.csv"],
        "cannot read",
    ),
    (
        "guess with a letter",
        ["fit", "{in}/grey.png", "--guess", "28,b", "--radius", "7", "--search", "5"],
        "two integers",
    ),
    (
        "guess of one number",
        ["fit", "{in}/grey.png", "--guess", "28", "--radius", "7", "--search", "5"],
        "two integers",
    ),
    (
        "guess of three numbers",
        ["track", "{in}/stack.npy", "--guess", "1,2,3", "--radius", "7", "--search", "5", "--csv", "{out}/t.csv"],
        "two integers",
    ),
    ("negative guess", ["fit", "{in}/grey.png", "--guess=-1,2", "--radius", "7", "--search", "5"], "two integers"),
    (
        "negative radius",
        ["fit", "{in}/grey.png", "--guess", "28,20", "--radius", "-3", "--search", "5", "--overlay", "{out}/o.png"],
        "--radius",
    ),
    (
        "radius not a number",
        ["track", "{in}/stack.npy", "--guess", "28,20", "--radius", "big", "--search", "5", "--csv", "{out}/t.csv"],
        "--radius",
    ),
    ("threshold not a number", ["fit", "{in}/grey.png", *SEARCH, "--threshold", "high"], "--threshold"),
    ("threshold word unknown", ["fit", "{in}/grey.png", *SEARCH, "--threshold", "mean"], "otsu or local"),
    ("min-fill past 1", ["fit", "{in}/grey.png", *SEARCH, "--min-fill", "1.5"], "--min-fill"),
    (
        "max-ring not a number",
        ["track", "{in}/stack.npy", *SEARCH, "--max-ring", "x", "--csv", "{out}/t.csv"],
        "--max-ring",
    ),
    ("local-k of 0", ["fit", "{in}/grey.png", *SEARCH, "--threshold", "local", "--local-k", "0"], "--local-k"),
    ("polarity unknown", ["fit", "{in}/grey.png", *SEARCH, "--polarity", "up"], "--polarity"),
    ("centroid unknown", ["fit", "{in}/grey.png", *SEARCH, "--centroid", "mean"], "--centroid"),
    ("on-loss unknown", ["track", "{in}/stack.npy", *SEARCH, "--on-loss", "find", "--csv", "{out}/t.csv"], "--on-loss"),
    (
        "weighted centre of a mask",
        ["fit", "{in}/grey.png", *SEARCH, "--centroid", "weighted", "--overlay", "{out}/o.png"],
        "needs grey levels",
    ),
    ("fit with two guesses", ["fit", "{in}/grey.png", *SEARCH, "--guess", "3,4"], "one --guess"),
    ("image with 3 axes", ["fit", "{in}/two-channel.npy", *SEARCH, "--overlay", "{out}/o.png"], "2 axes"),
    ("stack of no frames", ["track", "{in}/no-frames.npy", *SEARCH, "--csv", "{out}/t.csv"], "no frames"),
    (
        "stack with 4 axes",
        ["track", "{in}/cube.npy", *SEARCH, "--csv", "{out}/t.csv", "--plot", "{out}/t.png"],
        "3 axes",
    ),
    ("colour image without threshold", ["fit", "{in}/tinted.png", *SEARCH, "--overlay", "{out}/o.png"], "--threshold"),
    (
        "colour frame without threshold",
        ["track", "{in}/frame0.png", "{in}/tinted.png", *SEARCH, "--csv", "{out}/t.csv"],
        "--threshold",
    ),
    ("16-bit image without threshold", ["fit", "{in}/deep.png", *SEARCH], "--threshold"),
    ("output folder missing", ["fit", "{in}/grey.png", *SEARCH, "--overlay", "{out}/none/o.png"], "none"),
    ("csv folder missing", ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/none/t.csv"], "none"),
    ("no command", [], "required"),
    ("unknown option", ["fit", "{in}/grey.png", *SEARCH, "--colour"], "--colour"),
    ("missing --search", ["fit", "{in}/grey.png", "--guess", "28,20", "--radius", "7"], "--search"),
    # An output naming an input, however spelled, is refused before the input is read.
    ("overlay naming the image", ["fit", "{in}/grey.png", *SEARCH, "--overlay", "{in}/grey.png"], "overwrite"),
    (
        "overlay naming the image by another path",
        ["fit", "{in}/grey.png", *SEARCH, "--overlay", "{out}/../in/./grey.png"],
        "overwrite",
    ),
    (
        "overlay naming a link to the image",
        ["fit", "{in}/grey.png", *SEARCH, "--overlay", "{in}/link.png"],
        "overwrite",
    ),
    ("image read through a link", ["fit", "{in}/link.png", *SEARCH, "--overlay", "{in}/grey.png"], "overwrite"),
    (
        "overlay naming a hard link to the image",
        ["fit", "{in}/grey.png", *SEARCH, "--overlay", "{in}/hard.png"],
        "overwrite",
    ),
    (
        "overlay naming an unreadable image",
        ["fit", "{in}/broken.png", *SEARCH, "--overlay", "{in}/broken.png"],
        "overwrite",
    ),
    (
        "csv naming a frame",
        ["track", "{in}/frame0.png", "{in}/frame1.png", *SEARCH, "--csv", "{in}/frame1.png"],
        "overwrite",
    ),
    (
        "plot naming the stack",
        ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/t.csv", "--plot", "{in}/stack.npy"],
        "overwrite",
    ),
    (
        "csv and plot naming one file",
        ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/t.png", "--plot", "{out}/t.png"],
        "same file",
    ),
    # No output is written unless all are; the line names the path given, not a temporary.
    (
        "plot folder missing after a good csv",
        ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/t.csv", "--plot", "{out}/none/p.png"],
        "none/p.png",
    ),
    (
        "plot of an unknown format after a good csv",
        ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/t.csv", "--plot", "{out}/p.xyz"],
        "p.xyz: cannot write",
    ),
    ("plot naming a folder", ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/t.csv", "--plot", "{out}"], "folder"),
    # The CSV's sidecar of parameters (OUT.csv.json) is an output too.
    (
        "plot naming the csv's sidecar",
        ["track", "{in}/stack.npy", *SEARCH, "--csv", "{out}/t.csv", "--plot", "{out}/t.csv.json"],
        "same file",
    ),
    ("json and csv", ["track", "{in}/stack.npy", *SEARCH, "--json", "--csv", "{out}/t.csv"], "--csv"),
    # Pictures past the pixel limit, and .npy files that are not arrays.
    ("decompression bomb", ["fit", "{in}/bomb.png", *SEARCH], "limit of 89478485 pixels"),
    ("one row of 2^31-1 pixels", ["track", "{in}/row.png", *SEARCH], "limit of 89478485 pixels"),
    ("image past the warning limit", ["fit", "{in}/big.png", *SEARCH], "limit of 89478485 pixels"),
    ("image past --max-pixels", ["fit", "{in}/grey.png", *SEARCH, "--max-pixels", "3499"], "limit of 3499 pixels"),
    (
        "frame past --max-pixels",
        ["track", "{in}/frame0.png", "{in}/frame1.png", *SEARCH, "--max-pixels", "3499"],
        "frame0.png: the image is larger than the limit of 3499 pixels",
    ),
    (
        "truncated image let through by --max-pixels",
        ["fit", "{in}/big.png", *SEARCH, "--max-pixels", "100000000"],
        "cannot decode",
    ),
    ("--max-pixels of 0", ["fit", "{in}/grey.png", *SEARCH, "--max-pixels", "0"], "--max-pixels"),
    ("npy header not closed", ["fit", "{in}/open.npy", *SEARCH], "open.npy: cannot read"),
    ("npy stack header not closed", ["track", "{in}/open.npy", *SEARCH], "open.npy: cannot read"),
    # The demo's arguments are bounded.
    ("demo of 2^32-1 frames", ["demo", "--frames", "4294967295", "--plot", "{out}/d.png"], "frames"),
    ("demo of one frame", ["demo", "--frames", "1", "--plot", "{out}/d.png"], "frames"),
    ("demo radius past the frame", ["demo", "--radius", "4294967295", "--plot", "{out}/d.png"], "radius"),
    ("demo radius 0", ["demo", "--radius", "0", "--plot", "{out}/d.png"], "radius"),
]


@pytest.mark.parametrize("args, words", [case[1:] for case in BAD_INPUT], ids=[case[0] for case in BAD_INPUT])
def test_bad_input_is_one_line_and_status_2(files, args, words):
    before = contents(files / "in")
    run = ringspot(*[a.format(**{"in": files / "in", "out": files / "out"}) for a in args])
    assert run.returncode == 2, run.stdout + run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("ringspot: error: "), run.stderr
    assert words in lines[0]
    assert run.stdout == ""
    assert list((files / "out").iterdir()) == []
    assert contents(files / "in") == before


@pytest.mark.parametrize("frames", [["{in}/grey.png"], ["{in}/frame0.png", "{in}/frame1.png"]], ids=["fit", "track"])
def test_a_picture_at_the_pixel_limit_is_read(files, frames):
    command = "fit" if len(frames) == 1 else "track"
    run = ringspot(command, *[f.format(**{"in": files / "in"}) for f in frames], *SEARCH, "--max-pixels", 50 * 70)
    assert run.returncode == 0, run.stderr


def test_a_long_sequence_holds_no_file_open_per_frame(files):
    resource = pytest.importorskip("resource")
    frames = [files / "in" / f"frame{i % 4}.png" for i in range(120)]

    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    run = subprocess.run(
        [str(SCRIPT), "track", *map(str, frames), "--guess", "25,20", "--radius", "7", "--search", "4"],
        capture_output=True,
        text=True,
        timeout=180,
        preexec_fn=few_files,
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith("tracked 120 of 120 frames, found in 120")


@pytest.mark.parametrize("plot", ["{out}/none/p.png", "{out}/p.xyz", "{out}/folder.png"])
def test_a_failed_command_keeps_the_old_outputs(files, plot):
    out = files / "out"
    (out / "t.csv").write_text("old\n")
    (out / "folder.png").mkdir()
    plot = plot.format(out=out)
    run = ringspot("track", files / "in" / "stack.npy", *SEARCH, "--csv", out / "t.csv", "--plot", plot)
    assert run.returncode == 2
    assert run.stderr.startswith(f"ringspot: error: {plot}: ") and run.stderr.count("\n") == 1, run.stderr
    assert (out / "t.csv").read_text() == "old\n"
    assert sorted(p.name for p in out.iterdir()) == ["folder.png", "t.csv"]


def python_m(*args):
    return subprocess.run(
        [sys.executable, "-m", "ringspot_tools", *map(str, args)], capture_output=True, text=True, timeout=180
    )


@pytest.mark.parametrize(
    "args, status",
    [
        (["--help"], 0),
        (["fit", "{in}/grey.png", *SEARCH, "--json"], 0),
        (["track", "{in}/stack.npy", *SEARCH], 0),
        (["fit", "{in}/nothing.png", *SEARCH], 2),
    ],
    ids=["help", "fit", "track", "refusal"],
)
def test_python_m_runs_the_command(files, args, status):
    args = [a.format(**{"in": files / "in"}) for a in args]
    module, script = python_m(*args), ringspot(*args)
    assert module.returncode == script.returncode == status, module.stderr
    assert module.stdout == script.stdout and (module.stdout != "") == (status == 0)
    # The track's rate differs from run to run; everything else is the same.
    assert re.sub(r"\d+ frames/s", "", module.stderr) == re.sub(r"\d+ frames/s", "", script.stderr)


def test_help_lists_every_command():
    run = python_m("--help")
    assert run.returncode == 0, run.stderr
    listed = re.search(r"^usage: ringspot \[-h\] \[--version\] \{([\w,]+)\} \.\.\.$", run.stdout, re.M)
    assert listed and listed.group(1).split(",") == ["fit", "track", "demo"], run.stdout
    for name in ("fit", "track", "demo"):
        assert re.search(rf"^    {name} +\w", run.stdout, re.M), name
        own = python_m(name, "--help")
        assert own.returncode == 0 and own.stdout.startswith(f"usage: ringspot {name} "), own.stdout + own.stderr
    missing = python_m()
    assert (missing.returncode, missing.stderr) == (
        2,
        "ringspot: error: the following arguments are required: {fit,track,demo}\n",
    )


# Frames of every kind, as the command reads them from .npy files and as fit() takes them.
FRAME_KINDS = [
    (shape, dtype)
    for shape in [(5, 6), (5, 6, 3), (5, 6, 2), (5,)]
    for dtype in ["uint8", "bool", "uint16", "int8", "float32", "complex64", "<U2", "datetime64[s]"]
]


def test_the_command_and_fit_accept_the_same_frames(tmp_path, capsys):
    for shape, dtype in FRAME_KINDS:
        path = tmp_path / "frame.npy"
        np.save(path, np.zeros(shape, dtype))
        for threshold in (None, 1):
            extra = [] if threshold is None else ["--threshold", str(threshold)]
            status = main(["fit", str(path), "--guess", "2,2", "--radius", "1", "--search", "1", *extra])
            printed = capsys.readouterr()
            try:
                fit(np.load(path), (2, 2), 1, 1, threshold=threshold)
                accepted = True
            except (TypeError, ValueError):
                accepted = False
            assert status == (0 if accepted else 2), (shape, dtype, threshold, printed.err)
            if not accepted:
                assert printed.err.startswith(f"ringspot: error: {path}: ") and printed.err.count("\n") == 1


def test_a_reader_that_goes_away_ends_the_command_quietly(tmp_path):
    # Far more rows than a pipe's buffer holds, so the command meets the closed pipe.
    np.save(tmp_path / "long.npy", np.repeat(spot(30.4, 22.7)[None], 3000, axis=0))
    run = subprocess.run(
        [
            "bash",
            "-c",
            '"$0" track "$1" --guess 30,22 --radius 6 --search 4 | head -n 2; echo "status=${PIPESTATUS[0]}" >&2',
            str(SCRIPT),
            str(tmp_path / "long.npy"),
        ],
        capture_output=True,
        text=True,
        timeout=180,
    )
    assert run.stdout.splitlines()[0].startswith("frame,") and len(run.stdout.splitlines()) == 2
    status = re.search(r"status=(\d+)", run.stderr)
    assert status and status.group(1) in ("0", "141"), run.stderr
    assert run.stderr.strip().splitlines() == [status.group(0)], run.stderr


def test_track_json_lines_match_the_csv(files):
    # Two spots; the second is gone on frame 2, so that row has nulls.
    frames = np.stack(
        [np.maximum(spot(25 + 2.2 * i, 20 + 1.4 * i), spot(55.3, 30.6) if i != 2 else 0) for i in range(4)]
    )
    np.save(files / "in" / "two.npy", frames)
    common = ["track", files / "in" / "two.npy", "--guess", "25,20", "--guess", "55,31", "--radius", "7"]
    printed = ringspot(*common, "--search", "4", "--json")
    assert printed.returncode == 0, printed.stderr
    objects = [json.loads(line) for line in printed.stdout.splitlines()]
    written = ringspot(*common, "--search", "4", "--csv", files / "out" / "t.csv")
    assert written.returncode == 0 and written.stdout == "", written.stderr
    assert re.sub(r"\d+ frames/s", "", printed.stderr) == re.sub(r"\d+ frames/s", "", written.stderr)
    with open(files / "out" / "t.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert len(objects) == len(rows) == 8 and all(list(o) == list(r) for o, r in zip(objects, rows))
    for line, row in zip(objects, rows):
        for name, value in line.items():
            if value is None:
                assert row[name] == "nan", name
            elif isinstance(value, bool):
                assert row[name] == str(value), name
            else:
                assert type(value)(row[name]) == value, name
    lost = [line for line in objects if not line["found"]]
    assert [(line["frame"], line["particle"], line["x"], line["y"]) for line in lost] == [(2, 1, None, None)]


def test_version_is_printed():
    run = ringspot("--version")
    assert (run.returncode, run.stdout, run.stderr) == (0, f"ringspot {__version__}\n", "")


def test_a_folder_in_the_way_of_the_csv_sidecar_is_refused(files):
    out = files / "out"
    (out / "t.csv.json").mkdir()
    run = ringspot("track", files / "in" / "stack.npy", *SEARCH, "--csv", out / "t.csv")
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr == f"ringspot: error: {out / 't.csv.json'}: --csv's sidecar names a folder\n"
    assert [p.name for p in out.iterdir()] == ["t.csv.json"]
