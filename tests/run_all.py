#!/usr/bin/env python3
"""Runs the whole test suite from one build of the wheel.

0. checks the formatting and lint: clang-format on the C++, ruff (lint and
   format) on the Python; a difference fails the run at the end;
1. builds the abi3 wheel once and checks it (abi3audit, exported symbols);
2. builds and runs the C++ unit tests (GoogleTest, through ctest), also under
   ThreadSanitizer and under AddressSanitizer with UndefinedBehaviorSanitizer;
3. runs the pytest suite against that one wheel in fresh virtual environments:
   the oldest and newest CPython that pyenv offers (3.9 and 3.13 here), with
   NumPy 1.x and 2.x. Without pyenv, the interpreter running this script is
   used alone; with CI=true the full matrix is required;
4. builds the module again with AddressSanitizer and UndefinedBehaviorSanitizer
   and runs the pytest suite once more against it, on the newest matrix entry,
   with the sanitizer runtime preloaded into the interpreter. A sanitizer
   report stops the process it comes from, which fails the test (or the whole
   pytest run); an ASan report file left by any process fails the run as well.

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

# Sanitizers of the second module build and of the third native build.
ASAN_UBSAN = "address,undefined"
# The formatter and the linter, pinned so that every machine formats alike.
LINT_REQUIREMENTS = ["clang-format==23.1.3", "ruff==0.17.7"]
# What each of them checks.
CLANG_FORMAT_GLOBS = [
    "src/**/*.h",
    "src/**/*.cpp",
    "tests/native/*.h",
    "tests/native/*.cpp",
    "bench/*.h",
    "bench/*.cpp",
]
RUFF_PATHS = ["python", "tests", "bench", "examples"]
# Test dependencies of every pytest run (Hypothesis 6 still supports CPython 3.9).
TEST_REQUIREMENTS = ["pytest", "hypothesis>=6.100,<7", "mypy>=1.10", "Pillow>=10", "tqdm>=4.60", "matplotlib>=3.6"]
# Native tests that cannot run under AddressSanitizer, with the reason.
ASAN_EXCLUDED_NATIVE = {
    "WorkerPoolDeathTest.AThreadThatCannotStartFailsTheCreation": "it lowers RLIMIT_AS, and AddressSanitizer maps terabytes of shadow memory up front",
}

# (label, CPython minor version, NumPy and what else that entry installs).
# 1.19.3 is the oldest NumPy with wheels for CPython 3.9. The newest entry
# also has OpenCV and SciPy, so the benchmark's baselines are checked there,
# and the readers and tables that users bring (pandas, trackpy, xarray, zarr,
# h5py, tifffile, PyAV), so frames from them and tables into them are checked.
MATRIX = [
    ("py3.9-numpy1.19", (3, 9), ("numpy==1.19.3",)),
    ("py3.9-numpy1.26", (3, 9), ("numpy==1.26.4",)),
    (
        "py3.13-numpy2",
        (3, 13),
        (
            "numpy>=2",
            "scipy",
            "opencv-python-headless",
            "pandas",
            "trackpy",
            "xarray",
            "zarr",
            "h5py",
            "tifffile",
            "av",
            "dask[distributed,dataframe]",
        ),
    ),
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


def build_wheel(sanitize=""):
    wheelhouse = BUILD / ("wheelhouse-sanitized" if sanitize else "wheelhouse")
    shutil.rmtree(wheelhouse, ignore_errors=True)
    if sanitize:
        # GCC's manual advises against -Werror with sanitizers (false
        # warnings); the plain build is the one held to no warnings.
        settings = [
            f"--config-settings=cmake.define.RINGSPOT_SANITIZE={sanitize}",
            "--config-settings=cmake.build-type=RelWithDebInfo",
            "--config-settings=cmake.define.RINGSPOT_WERROR=OFF",
        ]
    else:
        settings = [f"--config-settings=cmake.define.RINGSPOT_WERROR={WERROR}"]
    check([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", wheelhouse, *settings, ROOT])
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
    # Each extension module of the wheel, with the one symbol it may export.
    expected = {"ringspot.abi3.so": "PyInit_ringspot", "ringspot_tools/_native.abi3.so": "PyInit__native"}
    modules = sorted(path.relative_to(unpacked).as_posix() for path in unpacked.rglob("*.so"))
    if modules != sorted(expected):
        sys.exit(f"expected {sorted(expected)} in the wheel, found {modules}")
    for module, entry in expected.items():
        symbols = check(
            ["nm", "-D", "--defined-only", unpacked / module], capture_output=True, text=True
        ).stdout.split()
        exported = [word for word in symbols if not re.fullmatch(r"[0-9a-fA-F]+|[A-Za-z]", word)]
        if exported != [entry]:
            sys.exit(f"{module} must export {entry} alone, it exports {exported}")
    print(f"wheel checks passed: {wheel.name}")


def lint():
    """clang-format and ruff (lint and format) must find nothing to change."""
    tools = make_venv("tools", sys.executable)
    check([tools, "-m", "pip", "install", "-q", *LINT_REQUIREMENTS])
    bin_dir = tools.parent
    sources = sorted({str(path) for pattern in CLANG_FORMAT_GLOBS for path in ROOT.glob(pattern)})
    failures = []
    if run([bin_dir / "clang-format", "--dry-run", "--Werror", *sources]).returncode != 0:
        failures.append("clang-format: run clang-format -i on the files above")
    paths = [ROOT / path for path in RUFF_PATHS]
    if run([bin_dir / "ruff", "check", *paths], cwd=ROOT).returncode != 0:
        failures.append("ruff check: see above (ruff check --fix mends some)")
    if run([bin_dir / "ruff", "format", "--check", *paths], cwd=ROOT).returncode != 0:
        failures.append("ruff format: run ruff format on the files above")
    return failures


def sanitizer_env(report_dir=None):
    """The sanitizers' settings: every report stops its process with a failing
    exit status. With report_dir, ASan's reports also go to files there, one per
    process, so that a child whose exit status a test ignores is caught too.
    (UBSan's runtime, loaded beside ASan's, writes to stderr whatever log_path says.)"""
    log = f":log_path={report_dir / 'report'}" if report_dir else ""
    return {
        "TSAN_OPTIONS": "halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1",
        "ASAN_OPTIONS": f"halt_on_error=1:detect_leaks=0:allocator_may_return_null=1{log}",
        "UBSAN_OPTIONS": f"halt_on_error=1:print_stacktrace=1{log}",
    }


def native_tests(counts):
    for label, sanitize in (("native", ""), ("native-tsan", "thread"), ("native-asan-ubsan", ASAN_UBSAN)):
        build = BUILD / label
        werror = "OFF" if sanitize == ASAN_UBSAN else WERROR  # see build_wheel
        check(
            [
                "cmake",
                "-S",
                ROOT,
                "-B",
                build,
                "-G",
                "Ninja",
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DRINGSPOT_BUILD_MODULE=OFF",
                "-DRINGSPOT_BUILD_NATIVE_TESTS=ON",
                f"-DRINGSPOT_SANITIZE={sanitize}",
                f"-DRINGSPOT_WERROR={werror}",
            ]
        )
        check(["cmake", "--build", build, "--parallel"])
        env = dict(os.environ, **sanitizer_env())
        exclude = []
        if sanitize == ASAN_UBSAN:
            for name, reason in ASAN_EXCLUDED_NATIVE.items():
                print(f"not run under AddressSanitizer: {name}: {reason}")
            exclude = ["-E", "^(" + "|".join(re.escape(name) for name in ASAN_EXCLUDED_NATIVE) + ")$"]
        junit = build / "results.xml"
        check(
            [
                "ctest",
                "--test-dir",
                build,
                "--output-on-failure",
                "--no-tests=error",
                *exclude,
                "--output-junit",
                junit,
            ],
            env=env,
        )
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


def pytest_run(label, interpreter, counts, env=None):
    """Runs the pytest suite; returns the failure line, or None."""
    junit = BUILD / f"pytest-{label}.xml"
    completed = run(
        [interpreter, "-m", "pytest", ROOT / "tests", "-q", "-p", "no:cacheprovider", f"--junitxml={junit}"],
        cwd=BUILD,
        env=env,
    )
    if junit.exists():
        tally(junit, counts)
    if completed.returncode == 5:
        return f"{label}: pytest collected no tests"
    if completed.returncode != 0:
        return f"{label}: pytest exited with {completed.returncode}"
    return None


def runtime_library(name):
    """The compiler's own copy of a runtime library, for LD_PRELOAD."""
    compiler = os.environ.get("CXX", "c++")
    path = check([compiler, f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        sys.exit(f"{compiler} does not know where {name} is (got {path!r})")
    return os.path.realpath(path)


def sanitized_python_tests(label, python, numpy, wheel, counts):
    """The pytest suite against the ASan+UBSan module. The interpreter is not
    instrumented, so the ASan runtime is preloaded into it, with libstdc++
    beside it: with libasan alone, the first C++ exception thrown from the
    module aborts inside ASan's interceptor. Leak detection is off (the
    interpreter keeps its own allocations until exit)."""
    label = f"{label}-asan-ubsan"
    interpreter = make_venv(label, python)
    # NumPy alone: other extensions' own code is not what this run checks.
    check([interpreter, "-m", "pip", "install", "-q", numpy[0], *TEST_REQUIREMENTS])
    check([interpreter, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", wheel])
    reports = BUILD / "sanitizer-reports"
    shutil.rmtree(reports, ignore_errors=True)
    reports.mkdir(parents=True)
    env = dict(os.environ, **sanitizer_env(reports))
    env["LD_PRELOAD"] = " ".join([runtime_library("libasan.so"), runtime_library("libstdc++.so")])
    failure = pytest_run(label, interpreter, counts, env=env)
    found = sorted(reports.iterdir())
    for report in found:
        print(f"--- sanitizer report {report.name}:")
        print(report.read_text(errors="replace"))
    if found:
        failure = f"{label}: {len(found)} sanitizer report(s)" + (f"; {failure}" if failure else "")
    return failure


def python_tests(wheel, counts, sanitized_wheel=None):
    interpreters = pyenv_interpreters()
    runs = []
    for label, version, numpy in MATRIX:
        if version in interpreters:
            runs.append((label, interpreters[version], numpy))
        elif IN_CI:
            sys.exit(f"CI needs CPython {version[0]}.{version[1]} from pyenv for {label}")
    if not runs:
        runs.append(("current", sys.executable, ("numpy",)))
    failures = []
    for label, python, numpy in runs:
        interpreter = make_venv(label, python)
        check([interpreter, "-m", "pip", "install", "-q", *numpy, *TEST_REQUIREMENTS])
        check([interpreter, "-m", "pip", "install", "-q", "--force-reinstall", "--no-deps", wheel])
        failure = pytest_run(label, interpreter, counts)
        if failure:
            failures.append(failure)
    if sanitized_wheel is not None:
        # Once, on the newest entry: the sanitizers find faults in the module,
        # which is the same build for every interpreter.
        failure = sanitized_python_tests(*runs[-1], sanitized_wheel, counts)
        if failure:
            failures.append(failure)
    return failures


def main():
    BUILD.mkdir(parents=True, exist_ok=True)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    lint_failures = lint()
    wheel = build_wheel()
    check_wheel(wheel)
    sanitized_wheel = build_wheel(ASAN_UBSAN)
    native_tests(counts)
    failures = lint_failures + python_tests(wheel, counts, sanitized_wheel)
    for failure in failures:
        print("FAILED", failure)
    if counts["passed"] == 0:
        failures.append("no test ran")
    print(f"suite: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    sys.exit(1 if failures or counts["failed"] else 0)


if __name__ == "__main__":
    main()
