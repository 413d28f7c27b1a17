"""The ringspot command against a few hundred hostile files and argument lists,
generated from a fixed seed: truncated and corrupted pictures and arrays, huge
declared sizes, wrong dtypes and shapes, empty files, folders and links, bad
numbers, outputs naming inputs or missing folders.

Every run must end with status 0 or 2; status 2 with exactly one line on
standard error. No run may change an input, and a run that ends with status 2
leaves the output folder as it was (no result, no temporary file). Most runs
call the command in this process; a few run the installed script.
"""

import contextlib
import hashlib
import io
import os
import random
import struct
import subprocess
import sysconfig
import time
import warnings
import zlib
from pathlib import Path

import numpy as np
import pytest

Image = pytest.importorskip("PIL.Image")
pytest.importorskip("matplotlib")

from ringspot_tools.cli import main  # noqa: E402

SCRIPT = Path(sysconfig.get_path("scripts")) / "ringspot"
SEED = 16_0504
RUNS = 320
SCRIPT_RUNS = 8
SLOW_RUN_SECONDS = 20.0


# ---------------------------------------------------------------------------
# Files


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_declaring(width, height, bit_depth=8, colour=0):
    """A PNG whose header declares width x height pixels (checksums right), with a few bytes of data."""
    header = struct.pack(">IIBBBBB", width, height, bit_depth, colour, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", header)
        + png_chunk(b"IDAT", zlib.compress(bytes(64)))
        + png_chunk(b"IEND", b"")
    )


def tiff_declaring(width, height, data=bytes(64)):
    """A little-endian grey 8-bit TIFF whose tags declare width x height, holding `data` as its one strip."""
    tags = [
        (256, 4, width),
        (257, 4, height),
        (258, 3, 8),
        (259, 3, 1),
        (262, 3, 1),
        (273, 4, 0),
        (278, 4, height),
        (279, 4, len(data)),
    ]
    ifd_at = 8
    data_at = ifd_at + 2 + 12 * len(tags) + 4
    entries = b"".join(
        struct.pack("<HHII", tag, kind, 1, data_at if tag == 273 else value) for tag, kind, value in tags
    )
    return b"II*\x00" + struct.pack("<I", ifd_at) + struct.pack("<H", len(tags)) + entries + bytes(4) + data


def npy_with_header(header, data=b""):
    """A version 1.0 .npy file with the given header text (padded as NumPy pads it)."""
    text = header.encode("latin1")
    padding = 64 - (10 + len(text) + 1) % 64
    text += b" " * padding + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + data


def spot(rows=40, cols=60, x=30.3, y=20.6, radius=6.5):
    r, c = np.mgrid[:rows, :cols]
    frame = np.full((rows, cols), 20, np.uint8)
    frame[(c - x) ** 2 + (r - y) ** 2 <= radius * radius] = 255
    return frame


def encoded(picture, fmt):
    buffer = io.BytesIO()
    picture.save(buffer, format=fmt)
    return buffer.getvalue()


def npy_bytes(array, allow_pickle=False):
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=allow_pickle)
    return buffer.getvalue()


GOOD = [
    "grey.png",
    "mask.png",
    "deep.png",
    "rgb.png",
    "palette.png",
    "alpha.png",
    "grey.tif",
    "float.tif",
    "grey.npy",
    "stack.npy",
    "mask.npy",
    "float.npy",
    "link.png",
    "hard.npy",
    "link-stack.npy",
]


def good_files():
    """Readable files of every kind the command takes, by name."""
    grey = spot()
    pictures = {
        "grey.png": encoded(Image.fromarray(grey), "PNG"),
        "mask.png": encoded(Image.fromarray(grey > 128), "PNG"),
        "deep.png": encoded(Image.fromarray(grey.astype(np.uint16) * 257), "PNG"),
        "rgb.png": encoded(Image.fromarray(np.stack([grey] * 3, axis=-1)), "PNG"),
        "palette.png": encoded(Image.fromarray(grey).convert("P"), "PNG"),
        "alpha.png": encoded(Image.fromarray(grey).convert("LA"), "PNG"),
        "grey.tif": encoded(Image.fromarray(grey), "TIFF"),
        "float.tif": encoded(Image.fromarray(grey.astype(np.float32)), "TIFF"),
        "grey.npy": npy_bytes(grey),
        "stack.npy": npy_bytes(np.stack([spot(x=20 + 3 * i) for i in range(3)])),
        "mask.npy": npy_bytes(grey > 128),
        "float.npy": npy_bytes(grey.astype(np.float32) / 255),
    }
    return pictures


def hostile_files(rng, good):
    """Damaged, oversized, mistyped and misshapen files, by name."""
    files = {}
    for name, data in good.items():
        stem, suffix = name.rsplit(".", 1)
        for index in range(3):
            files[f"cut{index}-{stem}.{suffix}"] = data[: int(rng.integers(0, len(data)))]
        for index in range(3):
            spoilt = bytearray(data)
            for _ in range(int(rng.integers(1, 9))):
                spoilt[int(rng.integers(0, len(spoilt)))] = int(rng.integers(0, 256))
            files[f"flip{index}-{stem}.{suffix}"] = bytes(spoilt)
    sizes = [
        (30000, 30000),
        (2**31 - 1, 1),
        (1, 2**31 - 1),
        (2**16, 2**16),
        (10000, 10000),
        (0, 5),
        (5, 0),
        (2**32 - 1, 2**32 - 1),
        (100, 100),
    ]
    for width, height in sizes:
        files[f"declared-{width}x{height}.png"] = png_declaring(width, height)
        files[f"declared-{width}x{height}.tif"] = tiff_declaring(width, height)
    files["declared-16bit-rgb.png"] = png_declaring(40000, 40000, bit_depth=16, colour=2)
    arrays = {
        "half.npy": np.zeros((6, 7), np.float16),
        "complex.npy": np.zeros((6, 7), np.complex64),
        "wide.npy": np.full((6, 7), 2**40, np.int64),
        "big-endian.npy": np.zeros((6, 7), ">u2"),
        "text.npy": np.full((6, 7), "abc"),
        "record.npy": np.zeros((6, 7), [("a", "u1"), ("b", "f4")]),
        "dates.npy": np.zeros((6, 7), "datetime64[s]"),
        "line.npy": np.zeros(9, np.uint8),
        "scalar.npy": np.array(7, np.uint8),
        "rgb.npy": np.zeros((6, 7, 3), np.uint8),
        "cube.npy": np.zeros((2, 3, 4, 5), np.uint8),
        "no-rows.npy": np.zeros((0, 5), np.uint8),
        "no-cols.npy": np.zeros((5, 0), np.uint8),
        "no-frames.npy": np.zeros((0, 4, 4), np.uint8),
        "fortran.npy": np.asfortranarray(spot()),
        "nan.npy": np.full((6, 7), np.nan, np.float32),
    }
    for name, array in arrays.items():
        files[name] = npy_bytes(array)
    files["objects.npy"] = npy_bytes(np.array([[1, None]], dtype=object), allow_pickle=True)
    headers = {
        "unclosed.npy": "{'descr': '|u1', 'fortran_order': False, 'shape': (3, 4), ",
        "huge-shape.npy": "{'descr': '|u1', 'fortran_order': False, 'shape': (100000, 100000), }",
        "negative-shape.npy": "{'descr': '|u1', 'fortran_order': False, 'shape': (-1, 4), }",
        "bad-descr.npy": "{'descr': 'nonsense', 'fortran_order': False, 'shape': (3, 4), }",
        "object-descr.npy": "{'descr': '|O', 'fortran_order': False, 'shape': (3, 4), }",
        "not-a-dict.npy": "[1, 2, 3]",
        "missing-key.npy": "{'descr': '|u1', 'shape': (3, 4), }",
        "call.npy": "{'descr': __import__('os').getcwd(), 'fortran_order': False, 'shape': (3, 4), }",
        "junk.npy": "\x00\xff{{{(((",
    }
    for name, header in headers.items():
        files[name] = npy_with_header(header, bytes(12))
    files["bad-magic.npy"] = b"\x93NUMPX\x01\x00" + good["grey.npy"][8:]
    files["version-9.npy"] = b"\x93NUMPY\x09\x00" + good["grey.npy"][8:]
    files["header-length-past-end.npy"] = b"\x93NUMPY\x01\x00\xff\xff{"
    for suffix in ("png", "tif", "npy"):
        files[f"empty.{suffix}"] = b""
        files[f"noise.{suffix}"] = rng.integers(0, 256, int(rng.integers(1, 2000)), dtype=np.uint8).tobytes()
    return files


def make_inputs(folder, rng):
    good = good_files()
    files = {**good, **hostile_files(rng, good)}
    for name, data in files.items():
        (folder / name).write_bytes(data)
    (folder / "folder.png").mkdir()
    (folder / "folder.npy").mkdir()
    (folder / "link.png").symlink_to("grey.png")
    (folder / "link-stack.npy").symlink_to("stack.npy")
    (folder / "dangling.png").symlink_to("nowhere.png")
    (folder / "loop.png").symlink_to("loop.png")
    os.link(folder / "grey.npy", folder / "hard.npy")
    return sorted(p.name for p in folder.iterdir())


def snapshot(folder):
    """Every entry below a folder: a link's target, a folder, or a file's hash."""
    entries = {}
    for path in sorted(folder.rglob("*")):
        key = str(path.relative_to(folder))
        if path.is_symlink():
            entries[key] = "link to " + os.readlink(path)
        elif path.is_dir():
            entries[key] = "folder"
        else:
            entries[key] = hashlib.sha256(path.read_bytes()).hexdigest()
    return entries


# ---------------------------------------------------------------------------
# Argument lists

GUESSES = [
    "20,15",
    "30,20",
    "0,0",
    "4294967295,4294967295",
    "59,39",
    " 3 , 4 ",
    "a,b",
    "1",
    "1,2,3",
    "-1,2",
    "nan,1",
    "1e3,2",
    "",
    "4294967296,0",
    "0x10,2",
    "1,",
    ",",
    "1.5,2",
]
RADII = ["7", "6", "0", "1", "40", "4294967295", "-1", "nan", "1.5", "", "inf", "99999999999999999999", "7x"]
# A window of more than a few hundred candidates a side on a huge radius is a
# long search (a separate matter from the command's input handling): valid widths stay small.
SEARCHES = ["5", "0", "3", "64", "-5", "nan", "x", "4294967296", "", "1e2"]
THRESHOLDS = ["128", "0", "=-1", "nan", "inf", "=-inf", "1e400", "x", "255.5", "40000", "1", ""]
MAX_PIXELS = ["1", "0", "=-3", "2400", "2399", "99999999999999999999", "x", "1e9", "200000000"]
LOSS = ["hold", "widen", "stop", "sideways", ""]
DEMO_VALUES = [
    ("--frames", "4294967295"),
    ("--frames", "1"),
    ("--frames", "0"),
    ("--frames", "1001"),
    ("--frames", "-2"),
    ("--frames", "nan"),
    ("--radius", "0"),
    ("--radius", "65"),
    ("--radius", "4294967295"),
    ("--radius", "x"),
    ("--seed", "-1"),
    ("--seed", "4294967296"),
]


def option(name, value):
    """An option and its value, the value joined by '=' when it starts like an option."""
    if value.startswith("="):
        return [name + value]
    return [name, value]


def output_path(rng, kind, inputs, folder_in, folder_out, suffix):
    """Where an output goes: mostly a fresh file, else an input, a link to one, a folder, a missing folder..."""
    choice = rng.random()
    if choice < 0.45:
        return str(folder_out / f"{kind}{suffix}")
    if choice < 0.55:
        return rng.choice(inputs)
    if choice < 0.60:
        return str(folder_out / "link-to-input.png")
    if choice < 0.65:
        return str(folder_out / "missing" / f"{kind}{suffix}")
    if choice < 0.70:
        return str(folder_out)
    if choice < 0.75:
        return str(folder_out / f"{kind}.xyz")
    if choice < 0.80:
        return str(folder_out / "old.csv")
    if choice < 0.85:
        return str(folder_in / ".." / folder_in.name / Path(rng.choice(inputs)).name)
    if choice < 0.90:
        return str(folder_in / "grey.png" / f"{kind}{suffix}")
    return ""


def argument_list(rng, names, folder_in, folder_out):
    """One command line: a command, inputs from `names`, search options, outputs, and a mutation or two."""
    command = rng.choices(["fit", "track", "demo"], weights=[45, 45, 10])[0]
    if command == "demo":
        argv = ["demo", "--plot", str(folder_out / "demo.png")]
        for _ in range(rng.randint(1, 2)):
            argv += option(*rng.choice(DEMO_VALUES))
        return argv, []
    count = 1 if command == "fit" else rng.choice([1, 1, 2, 3])
    # Half the inputs readable, or few runs would get past the first file.
    inputs = [str(folder_in / rng.choice(GOOD if rng.random() < 0.5 else names)) for _ in range(count)]
    argv = [command, *inputs]
    argv += option("--guess", rng.choice(GUESSES[:6]) if rng.random() < 0.7 else rng.choice(GUESSES))
    argv += option("--radius", rng.choice(RADII[:6]) if rng.random() < 0.7 else rng.choice(RADII))
    argv += option("--search", rng.choice(SEARCHES[:4]) if rng.random() < 0.8 else rng.choice(SEARCHES))
    if rng.random() < 0.4:
        argv += option("--threshold", rng.choice(THRESHOLDS))
    if rng.random() < 0.2:
        argv += option("--max-pixels", rng.choice(MAX_PIXELS))
    outputs = []
    if command == "fit":
        # Drawing an overlay takes a tenth of a second or more: only some runs draw.
        if rng.random() < 0.15:
            outputs.append(("--overlay", output_path(rng, "overlay", inputs, folder_in, folder_out, ".png")))
        if rng.random() < 0.3:
            argv.append("--json")
    else:
        if rng.random() < 0.3:
            argv += option("--on-loss", rng.choice(LOSS))
        if rng.random() < 0.6:
            outputs.append(("--csv", output_path(rng, "track", inputs, folder_in, folder_out, ".csv")))
        if rng.random() < 0.1:
            outputs.append(("--plot", output_path(rng, "plot", inputs, folder_in, folder_out, ".png")))
    for name, path in outputs:
        argv += [name, path]
    mutation = rng.random()
    if mutation < 0.05:
        argv.append(rng.choice(["--radius", "--guess", "--csv", "--threshold", "--max-pixels"]))  # no value
    elif mutation < 0.10:
        index = argv.index(rng.choice(["--guess", "--radius", "--search"]))
        del argv[index : index + 2]  # a required option left out
    elif mutation < 0.13:
        argv.append(rng.choice(["--colour", "-x", "--", "extra"]))
    elif mutation < 0.16:
        argv = argv[:1]
    # The CSV's parameters are written beside it, as OUT.csv.json.
    sidecars = [path + ".json" for name, path in outputs if name == "--csv" and path]
    return argv, [path for _, path in outputs] + sidecars


# ---------------------------------------------------------------------------
# Runs


def in_process(argv):
    """main(argv) here: (status, stdout, stderr, warnings raised, traceback text or None)."""
    out, err = io.StringIO(), io.StringIO()
    escaped = None
    with warnings.catch_warnings(record=True) as caught:
        # Every warning a run would print, and files left open (a run here has no exit
        # to close them); not the deprecations of libraries' imports, which a run hides.
        warnings.simplefilter("always")
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = main(argv)
            except SystemExit as stop:
                status = stop.code if isinstance(stop.code, int) else 1
            except BaseException as error:  # noqa: BLE001 - what escapes is the failure being looked for
                status, escaped = None, f"{type(error).__name__}: {error}"
    shown = [str(w.message) for w in caught]
    return status, out.getvalue(), err.getvalue(), shown, escaped


def as_script(argv, cwd):
    run = subprocess.run([str(SCRIPT), *argv], capture_output=True, text=True, timeout=120, cwd=cwd)
    return run.returncode, run.stdout, run.stderr, [], None


def faults_of(run, outputs, before, after, root):
    """What is wrong with one finished run, as lines of text (none when it kept every rule)."""
    status, stdout, stderr, shown, escaped = run
    faults = []
    if escaped is not None:
        faults.append(f"raised {escaped}")
    if status not in (0, 2):
        faults.append(f"status {status}")
    if "Traceback" in stderr:
        faults.append("a traceback on stderr")
    if shown:
        faults.append(f"warnings {shown}")
    changed = sorted(key for key in set(before) | set(after) if before.get(key) != after.get(key))
    if any(key.startswith("in/") for key in changed):
        faults.append(f"inputs changed: {[key for key in changed if key.startswith('in/')]}")
    if status == 2:
        lines = stderr.splitlines()
        if len(lines) != 1 or not lines[0].startswith("ringspot: error: "):
            faults.append(f"stderr is not one error line: {stderr!r}")
        if changed:
            faults.append(f"files changed on status 2: {changed}")
    elif status == 0:
        # The outputs named, as written: a link named as an output is replaced, not followed.
        named = {os.path.relpath(os.path.abspath(path), root) for path in outputs if path}
        if set(changed) - named:
            faults.append(f"files other than the outputs changed: {sorted(set(changed) - named)}")
    return faults


def fill_outputs(folder_out, folder_in):
    """The output folder as every run starts with it: a link to an input and an old result."""
    for path in list(folder_out.iterdir()):
        path.unlink()
    (folder_out / "link-to-input.png").symlink_to(folder_in / "grey.png")
    (folder_out / "old.csv").write_text("old\n")


@pytest.fixture(scope="module")
def arena(tmp_path_factory):
    root = tmp_path_factory.mktemp("fuzz")
    folder_in, folder_out = root / "in", root / "out"
    folder_in.mkdir()
    folder_out.mkdir()
    names = make_inputs(folder_in, np.random.default_rng(SEED))
    fill_outputs(folder_out, folder_in)
    return root, folder_in, folder_out, names


def test_hostile_runs_end_with_status_0_or_one_line_and_status_2(arena):
    root, folder_in, folder_out, names = arena
    rng = random.Random(SEED)
    cases = [argument_list(rng, names, folder_in, folder_out) for _ in range(RUNS)]
    scripted = set(range(0, RUNS, RUNS // SCRIPT_RUNS))
    faults, statuses, slowest = [], {}, (0.0, None)
    for index, (argv, outputs) in enumerate(cases):
        before = snapshot(root)
        start = time.perf_counter()
        run = as_script(argv, root) if index in scripted else in_process(argv)
        took = time.perf_counter() - start
        after = snapshot(root)
        statuses[run[0]] = statuses.get(run[0], 0) + 1
        slowest = max(slowest, (took, argv), key=lambda pair: pair[0])
        found = faults_of(run, outputs, before, after, root)
        if took > SLOW_RUN_SECONDS:
            found.append(f"took {took:.1f} s")
        faults += [f"{'script' if index in scripted else 'main'} {argv}: {fault}" for fault in found]
        if after != before:
            fill_outputs(folder_out, folder_in)
    print(f"{RUNS} runs, statuses {statuses}, slowest {slowest[0]:.2f} s")
    assert not faults, "\n".join(faults[:20])
    # The mix holds both endings in number (a generator that only made bad lines would prove little).
    assert statuses.get(0, 0) >= RUNS // 20 and statuses.get(2, 0) >= RUNS // 2, (statuses, slowest)
