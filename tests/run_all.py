#!/usr/bin/env python3
"""Runs the whole test suite from one build of the wheel.

1. builds the abi3 wheel once and checks it (abi3audit, exported symbols);
2. builds and runs the C++ unit tests (GoogleTest, through ctest), also under
   ThreadSanitizer;
3. runs the pytest suite against that one wheel in fresh virtual environments:
   the oldest and newest CPython that pyenv offers (3.9 and 3.13 here), with
   NumPy 1.x and 2.x. Without pyenv, the interpreter running this script is
   used alone; with CI=true the full matrix is required.

Exits non-zero on any failure, including a pytest run that collected nothing.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "suite"
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
# Warnings fail the build in CI; a developer's run only shows them.
WERROR = "ON" if IN_CI else "OFF"

# (label, CPython minor version, NumPy requirement). 1.19.3 is the oldest
# NumPy with wheels for CPython 3.9.
MATRIX = [
    ("py3.9-numpy1.19", (3, 9), "numpy==1.19.3"),
    ("py3.9-numpy1.26", (3, 9), "numpy==1.26.4"),
    ("py3.13-numpy2", (3, 13), "numpy>=2"),
]


def run(command, **kwargs):
    print("+", " ".join(str(part) for part in command), flush=True)
    return subprocess.run([str(part) for part in command], **kwargs)


def check(command, **kwargs):
    completed = run(command, **kwargs)
    if completed.returncode != 0:
        sys.exit(f"command failed with exit code {completed.returncode}: {command[0]}")
    return completed


def pyenv_interpreters():
    """Maps (major, minor) to the newest patch release of each pyenv CPython."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = {}
    for path in glob.glob(os.path.join(root, "versions", "*", "bin", "python3")):
        match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", Path(path).parent.parent.name)
        if match:
            major, minor, patch = map(int, match.groups())
            if (major, minor) not in found or found[(major, minor)][0] < patch:
                found[(major, minor)] = (patch, path)
    return {version: path for version, (_, path) in found.items()}


def build_wheel():
    wheelhouse = BUILD / "wheelhouse"
    shutil.rmtree(wheelhouse, ignore_errors=True)
    check([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", wheelhouse,
           f"--config-settings=cmake.define.RINGSPOT_WERROR={WERROR}", ROOT])
    wheels = list(wheelhouse.glob("ringspot-*.whl"))
    if len(wheels) != 1 or "-cp39-abi3-" not in wheels[0].name:
        sys.exit(f"expected one cp39-abi3 wheel, found {[w.name for w in wheels]}")
    return wheels[0]


def make_venv(name, python):
    venv = BUILD / "venvs" / name
    interpreter = venv / "bin" / "python"
    if not interpreter.exists():
        check([python, "-m", "venv", venv])
        check([interpreter, "-m", "pip", "install", "-q", "--upgrade", "pip"])
    return interpreter


def check_wheel(wheel):
    tools = make_venv("tools", sys.executable)
    check([tools, "-m", "pip", "install", "-q", "abi3audit"])
    check([tools, "-m", "abi3audit", "--strict", "--report", wheel])
    unpacked = BUILD / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(unpacked)
    modules = list(unpacked.glob("ringspot*.so"))
    if [m.name for m in modules] != ["ringspot.abi3.so"]:
        sys.exit(f"expected ringspot.abi3.so in the wheel, found {[m.name for m in modules]}")
    symbols = check(["nm", "-D", "--defined-only", modules[0]], capture_output=True, text=True).stdout.split()
    exported = [word for word in symbols if not re.fullmatch(r"[0-9a-fA-F]+|[A-Za-z]", word)]
    if exported != ["PyInit_ringspot"]:
        sys.exit(f"the module must export PyInit_ringspot alone, it exports {exported}")
    print(f"wheel checks passed: {wheel.name}")


def native_tests(counts):
    for label, sanitize in (("native", ""), ("native-tsan", "thread")):
        build = BUILD / label
        check([
            "cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DRINGSPOT_BUILD_MODULE=OFF", "-DRINGSPOT_BUILD_NATIVE_TESTS=ON", f"-DRINGSPOT_SANITIZE={sanitize}",
            f"-DRINGSPOT_WERROR={WERROR}",
        ])
        check(["cmake", "--build", build, "--parallel"])
        env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1")
        junit = build / "results.xml"
        check(["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error", "--output-junit", junit], env=env)
        tally(junit, counts)


def tally(junit, counts):
    root = ElementTree.parse(junit).getroot()
    suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
    for suite in suites:
        total = int(suite.get("tests", 0))
        failed = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skipped = int(suite.get("skipped", 0) or suite.get("disabled", 0))
        counts["passed"] += total - failed - skipped
        counts["failed"] += failed
        counts["skipped"] += skipped


def python_tests(wheel, counts):
    interpreters = pyenv_interpreters()
    runs = []
    for label, version, numpy in MATRIX:
        if version in interpreters:
            runs.append((label, interpreters[version], numpy))
        elif IN_CI:
            sys.exit(f"CI needs CPython {version[0]}.{version[1]} from pyenv for {label}")
    if not runs:
        runs.append(("current", sys.executable, "numpy"))
    failures = []
    for label, python, numpy in runs:
        interpreter = make_venv(label, python)
        check([interpreter, "-m", "pip", "install", "-q", numpy, "pytest", "mypy>=1.10", "Pillow>=10", "tqdm>=4.60", "matplotlib>=3.6"])
        check([interpreter, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", wheel])
        junit = BUILD / f"pytest-{label}.xml"
        completed = run(
            [interpreter, "-m", "pytest", ROOT / "tests", "-q", "-p", "no:cacheprovider", f"--junitxml={junit}"],
            cwd=BUILD,
        )
        if completed.returncode == 5:
            failures.append(f"{label}: pytest collected no tests")
        elif completed.returncode != 0:
            failures.append(f"{label}: pytest exited with {completed.returncode}")
        if junit.exists():
            tally(junit, counts)
    return failures


def main():
    BUILD.mkdir(parents=True, exist_ok=True)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    wheel = build_wheel()
    check_wheel(wheel)
    native_tests(counts)
    failures = python_tests(wheel, counts)
    for failure in failures:
        print("FAILED", failure)
    if counts["passed"] == 0:
        failures.append("no test ran")
    print(f"suite: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    sys.exit(1 if failures or counts["failed"] else 0)


if __name__ == "__main__":
    main()
