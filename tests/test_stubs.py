"""Type information: the stub package matches the module (stubtest), the stub is
what mypy uses, and ringspot_tools and the examples pass mypy --strict."""

import ast
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parent.parent


def has_type_information(module):
    """True when the installed package ships py.typed (NumPy before 1.20 and older
    matplotlib do not, and tqdm never does)."""
    found = importlib.util.find_spec(module)
    if found is None or found.submodule_search_locations is None:
        return False
    return any((Path(location) / "py.typed").exists() for location in found.submodule_search_locations)


@pytest.fixture(scope="module")
def config(tmp_path_factory):
    untyped = [name for name in ("numpy", "matplotlib", "PIL", "tqdm") if not has_type_information(name)]
    path = tmp_path_factory.mktemp("mypy") / "mypy.ini"
    lines = ["[mypy]", "strict = True", "cache_dir = " + str(path.parent / "cache")]
    if untyped:
        lines += ["[mypy-" + ",".join(f"{name},{name}.*" for name in untyped) + "]", "ignore_missing_imports = True"]
    path.write_text("\n".join(lines) + "\n")
    return path


def mypy(*args):
    return subprocess.run([sys.executable, "-m", "mypy", *map(str, args)], capture_output=True, text=True, timeout=600)


def test_stubtest_agrees_with_the_module(config):
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "ringspot", "--mypy-config-file", str(config)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_strict_passes_on_the_tools_and_the_examples(config):
    for target in (["-p", "ringspot_tools"], [ROOT / "examples"]):
        run = mypy("--config-file", config, *target)
        assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_reads_the_stub(config, tmp_path):
    good = tmp_path / "good.py"
    good.write_text(
        "import numpy as np\nimport ringspot\n"
        "x, y = ringspot.circle_fit(np.zeros((3, 3), np.uint8), (1, np.int64(1)), 1, 1)\n"
        "total: int = x + y\n"
    )
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import numpy as np\nimport ringspot\n"
        "ringspot.circle_fit(np.zeros((3, 3), np.uint8), (1, 1), 1.5, 1)\n"
        "name: str = ringspot.circle_fit(np.zeros((3, 3), np.uint8), (1, 1), 1, 1)[0]\n"
    )
    assert mypy("--config-file", config, good).returncode == 0
    run = mypy("--config-file", config, bad)
    assert run.returncode == 1
    assert "bad.py:3: error" in run.stdout and "bad.py:4: error" in run.stdout, run.stdout


def test_the_tools_annotations_take_what_they_accept_and_name_their_words(config, tmp_path):
    good = tmp_path / "good.py"
    good.write_text(
        "import numpy as np\n"
        "from ringspot_tools import find, fit, track\n"
        "frame = np.zeros((30, 30), np.uint8)\n"
        "a = fit(frame, (12.6, np.float32(9.5)), np.int64(4), np.uint8(3), polarity='dark', centroid='binary')\n"
        "b = track([frame], (np.int64(12), 9.0), radius=np.int32(4), search_space=3, on_loss='reacquire')\n"
        "c = find(frame, np.int64(4), count=np.int64(2), threshold=np.uint8(200))\n"
        "d = fit(frame, (1, 1), 2, 2, grey='luma', channel=np.int64(0), threshold='otsu')\n"
    )
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import numpy as np\n"
        "from ringspot_tools import fit, track\n"
        "frame = np.zeros((30, 30), np.uint8)\n"
        "track([frame], (1, 1), radius=4, search_space=3, on_loss='hld')\n"
        "fit(frame, (1, 1), 4, 3, polarity='bright ')\n"
        "fit(frame, (1, 1), 4.0, 3)\n"
        "fit(frame, (1, 1), 4, 3, threshold='mean')\n"
    )
    run = mypy("--config-file", config, good)
    assert run.returncode == 0, run.stdout + run.stderr
    run = mypy("--config-file", config, bad)
    assert [line.split(":")[1] for line in run.stdout.splitlines() if ": error" in line] == ["4", "5", "6", "7"], (
        run.stdout
    )


def test_stub_docstring_says_what_a_user_needs():
    tree = ast.parse((ROOT / "python" / "ringspot-stubs" / "__init__.pyi").read_text())
    function = next(node for node in tree.body if isinstance(node, ast.FunctionDef))
    assert [a.arg for a in function.args.args] == ["img", "initial_guess", "radius", "search_space"]
    doc = ast.get_docstring(function)
    for words in (
        "x = column",
        "y = row",
        "exactly 255",
        "4294967295",
        "greatest x",
        "then the greatest y",
        "TypeError",
        "OverflowError",
        "InternalFailure",
        "interpreter lock",
    ):
        assert words in doc, words
