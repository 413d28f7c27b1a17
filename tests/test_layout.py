"""The source folders form layers: each includes only itself and those below it,
and the Python-free core names no Python header."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
# Each folder with the folders it may include, itself among them.
MAY_INCLUDE = {
    "module": {"module", "numpy", "python", "search", "borrow", "runtime"},
    "numpy": {"numpy", "python", "search", "borrow", "runtime"},
    "python": {"python", "runtime"},
    "search": {"search", "runtime"},
    "borrow": {"borrow", "runtime"},
    "runtime": {"runtime"},
}
CORE = {"search", "borrow", "runtime"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def includes():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            for bracket, target in INCLUDE.findall(path.read_text()):
                yield path.relative_to(SRC), bracket, target


@pytest.mark.skipif(not SRC.is_dir(), reason="the sources are not beside the tests")
def test_every_folder_includes_only_its_own_layer_and_those_below():
    folders = {p.name for p in SRC.iterdir() if p.is_dir() and any(p.glob("*.[ch]*"))}
    assert folders == set(MAY_INCLUDE), "every source folder has its place in the layers"
    wrong = []
    for source, bracket, target in includes():
        folder = source.parts[0]
        if bracket == '"':
            if target.split("/")[0] not in MAY_INCLUDE[folder]:
                wrong.append(f"{source}: {target}")
        elif folder in CORE and target.split("/")[0].lower().startswith(("python", "numpy")):
            wrong.append(f"{source}: <{target}>")
    assert wrong == []


@pytest.mark.skipif(not SRC.is_dir(), reason="the sources are not beside the tests")
def test_python_is_reached_through_the_abi_header_alone():
    direct = [f"{source}" for source, _, target in includes() if target == "Python.h" and source.name != "python_abi.h"]
    assert direct == []
