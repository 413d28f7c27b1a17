"""Follows the synthetic spots of tests/sequences.py with ringspot_tools.track() and
with the tools users would use instead, on the same frames, and scores them alike.

    python bench/bench_tracking.py [--frames N] [--radius R ...] [--variant V ...]
                                   [--tools NAME,...] [--markdown PATH]

The default is the whole table: radii 4, 12 and 40, variants plain, blurred, dim,
twin and leave, 500 frames each. Needs NumPy and ringspot; trackpy (with pandas),
OpenCV (opencv-python-headless) and photutils (with astropy) are used when
installed, and a tool whose package is absent gets a "not installed" row.

Every tool starts on the first frame where the spot is in view, from the true
centre rounded there (as tests/test_tracking_quality.py starts track()), and is
given the spot's radius. It reports, per frame, a sub-pixel centre or nothing.
With tol = max(2, R/2) px and a frame "good" when it reports a centre within tol
of the truth:

  lost %     of the frames where the spot is in view (sequence.present), those
             that are not good;
  false %    of the frames where the spot is wholly out (sequence.absent), those
             that report anything ("-" when there are none);
  wrong      frames that report a centre more than tol from the truth, counted
             over every frame with a truth (in view or partly out);
  mean, rms  the distance of the centre from the truth over the good frames in view;
  frames/s   frames over the wall time of the tool's whole run (its calibration
             on the first frame and trackpy's linking included), one thread:
             run as a script, RINGSPOT_NUM_THREADS, OMP_NUM_THREADS,
             OPENBLAS_NUM_THREADS and MKL_NUM_THREADS are set to 1 before NumPy
             and ringspot are imported, and OpenCV runs with cv2.setNumThreads(1);
  lines      the lines of user code the tool needs for this (LINES below).

The tools and their parameters:

  ringspot   ringspot_tools.track(frames, guess, R, max(6, R // 4),
             threshold="local", on_loss="reacquire"), exactly as
             tests/test_tracking_quality.py calls it; a frame reports when found.
  trackpy    tp.locate on every frame, diameter 2R + 1 (the odd integer >= 2R + 1),
             invert=False, max_iterations=50 (the default 10 leaves a flat disk of
             radius 40 up to 14 px off: the refinement moves its mask about a pixel
             a step), minmass half the mass of the first frame's feature nearest the
             start (a cut between the noise features and the spot, as the docs'
             mass histogram suggests; the brightest feature is often the
             reflection or the bright region, not the spot), everything else at
             its default; then tp.link(search_range=max(5, R // 4), memory=3), and
             the particle whose first-frame feature is nearest the start is kept:
             a frame reports when that particle has a feature in it.
  opencv otsu / opencv fixed
             cv2.threshold of the whole frame, with Otsu's level or with a fixed
             level chosen on the first frame (halfway between the frame's median
             and the 90th percentile of the pixels within R / 2 of the start),
             then cv2.connectedComponentsWithStats (8-connected); of the
             components whose area is within a factor of 2 of pi R^2, the one
             whose centroid is nearest the last position reports its centroid;
             none: the frame reports nothing and the last position is kept.
  photutils  a cutout of half-width 2R (at least 8) around the last position,
             its background and noise from astropy's sigma_clipped_stats (3 sigma,
             stdfunc="mad_std": with the plain std the spot, a fifth of the cutout,
             inflates the noise so that nothing is clipped),
             photutils.centroids.centroid_2dg of the cutout minus that median
             (centroid_com is 0.2 to 5 px off here, the cutout's background tilt
             and clutter pulling it); it reports when at least pi R^2 / 2 pixels
             of the cutout are 5 sigma above the median (else the last position
             is kept), the detection threshold photutils' docs use.
"""

from __future__ import annotations

import argparse
import math
import os
import platform
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

THREAD_VARIABLES = ("RINGSPOT_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")
if __name__ == "__main__":
    # Before NumPy and ringspot start their pools; only when run as a script, so that
    # importing this module (the tests do) leaves the process's environment alone.
    for _name in THREAD_VARIABLES:
        os.environ[_name] = "1"

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTS = os.path.join(ROOT, "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

from sequences import RADII, VARIANTS, make_sequence  # noqa: E402

TOOLS = ("ringspot", "trackpy", "opencv otsu", "opencv fixed", "photutils")
# The lines of user code each tool needs here, counted by hand as statements of its
# run_* function below: its imports, its calls and the loop that keeps each frame's
# answer; not the bench's import guard, thread setting, warning filter or the NaN
# arrays it returns (a multi-line call counts once).
LINES = {"ringspot": 2, "trackpy": 11, "opencv otsu": 11, "opencv fixed": 14, "photutils": 15}
NOT_INSTALLED = "not installed"

Positions = Tuple[np.ndarray, np.ndarray]  # cx, cy per frame, NaN where nothing is reported


class Missing(Exception):
    """A tool's package cannot be imported."""


# ---------------------------------------------------------------- the tools


def run_ringspot(frames: np.ndarray, guess: Tuple[int, int], radius: int) -> Positions:
    from ringspot_tools import track

    result = track(frames, guess, radius, max(6, radius // 4), threshold="local", on_loss="reacquire")
    return np.where(result.found, result.cx, np.nan), np.where(result.found, result.cy, np.nan)


def run_trackpy(frames: np.ndarray, guess: Tuple[int, int], radius: int) -> Positions:
    try:
        import pandas as pd
        import trackpy as tp
    except ImportError as error:
        raise Missing(str(error)) from None
    tp.quiet()
    diameter = 2 * radius + 1
    first = tp.locate(frames[0], diameter, invert=False, max_iterations=50)
    nearest = np.argmin(np.hypot(first.x - guess[0], first.y - guess[1])) if len(first) else None
    minmass = 0.5 * float(first.mass.iloc[nearest]) if nearest is not None else None
    features = pd.concat(
        [
            tp.locate(frame, diameter, minmass=minmass, invert=False, max_iterations=50).assign(frame=i)
            for i, frame in enumerate(frames)
        ]
    )
    linked = tp.link(features, search_range=max(5, radius // 4), memory=3)
    start = linked[linked.frame == 0]
    cx, cy = np.full(len(frames), np.nan), np.full(len(frames), np.nan)
    if len(start):
        particle = start.particle.iloc[np.argmin(np.hypot(start.x - guess[0], start.y - guess[1]))]
        mine = linked[linked.particle == particle]
        cx[mine.frame.to_numpy()], cy[mine.frame.to_numpy()] = mine.x.to_numpy(), mine.y.to_numpy()
    return cx, cy


def _opencv(frames: np.ndarray, guess: Tuple[int, int], radius: int, fixed: bool) -> Positions:
    try:
        import cv2
    except ImportError as error:
        raise Missing(str(error)) from None
    previous = cv2.getNumThreads()
    cv2.setNumThreads(1)
    try:
        # --- what a user writes, from here
        area = math.pi * radius * radius
        if fixed:
            rows, cols = np.ogrid[: frames.shape[1], : frames.shape[2]]
            near = (cols - guess[0]) ** 2 + (rows - guess[1]) ** 2 <= (radius / 2) ** 2
            level = (np.median(frames[0]) + np.percentile(frames[0][near], 90)) / 2
        last = np.array(guess, float)
        cx, cy = np.full(len(frames), np.nan), np.full(len(frames), np.nan)
        for i, frame in enumerate(frames):
            if fixed:
                _, mask = cv2.threshold(frame, level, 255, cv2.THRESH_BINARY)
            else:
                _, mask = cv2.threshold(frame, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
            _, _, stats, centroids = cv2.connectedComponentsWithStats(mask, connectivity=8)
            sized = [k for k in range(1, len(stats)) if area / 2 <= stats[k, cv2.CC_STAT_AREA] <= 2 * area]
            if sized:
                last = min((centroids[k] for k in sized), key=lambda c: np.hypot(*(c - last)))
                cx[i], cy[i] = last
        # --- to here
        return cx, cy
    finally:
        cv2.setNumThreads(previous)


def run_opencv_otsu(frames: np.ndarray, guess: Tuple[int, int], radius: int) -> Positions:
    return _opencv(frames, guess, radius, fixed=False)


def run_opencv_fixed(frames: np.ndarray, guess: Tuple[int, int], radius: int) -> Positions:
    return _opencv(frames, guess, radius, fixed=True)


def run_photutils(frames: np.ndarray, guess: Tuple[int, int], radius: int) -> Positions:
    try:
        from astropy.stats import sigma_clipped_stats
        from photutils.centroids import centroid_2dg
    except ImportError as error:
        raise Missing(str(error)) from None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # astropy's fitter warns on the frames without a spot
        half = max(8, 2 * radius)
        rows, cols = frames.shape[1:]
        x, y = guess
        cx, cy = np.full(len(frames), np.nan), np.full(len(frames), np.nan)
        for i, frame in enumerate(frames):
            left, top = max(0, x - half), max(0, y - half)
            cutout = frame[top : y + half + 1, left : x + half + 1].astype(float)
            _, median, std = sigma_clipped_stats(cutout, sigma=3.0, stdfunc="mad_std")
            data = cutout - median
            if np.count_nonzero(data > 5 * std) >= math.pi * radius * radius / 2:
                px, py = centroid_2dg(data)
                cx[i], cy[i] = left + px, top + py
                x, y = min(max(int(round(cx[i])), 0), cols - 1), min(max(int(round(cy[i])), 0), rows - 1)
    return cx, cy


RUNNERS: Dict[str, Callable[[np.ndarray, Tuple[int, int], int], Positions]] = {
    "ringspot": run_ringspot,
    "trackpy": run_trackpy,
    "opencv otsu": run_opencv_otsu,
    "opencv fixed": run_opencv_fixed,
    "photutils": run_photutils,
}


# ---------------------------------------------------------------- scoring


@dataclass
class Row:
    radius: int
    variant: str
    tool: str
    installed: bool = True
    present: int = 0  # frames with the spot in view
    absent: int = 0  # frames with the spot wholly out
    lost: int = 0  # frames in view that are not good
    false: int = 0  # frames wholly out that report a centre
    wrong: int = 0
    mean_error: float = math.nan
    rms_error: float = math.nan
    frames_per_second: float = math.nan
    lines: int = 0
    note: str = field(default="", compare=False)

    @property
    def lost_percent(self) -> float:
        return 100.0 * self.lost / self.present if self.present else math.nan

    @property
    def false_percent(self) -> Optional[float]:
        return 100.0 * self.false / self.absent if self.absent else None


def score(row: Row, cx: np.ndarray, cy: np.ndarray, truth: np.ndarray, present: np.ndarray, absent: np.ndarray) -> Row:
    """Fills row's counts and errors from the reported centres (NaN: nothing reported)."""
    tolerance = max(2.0, row.radius / 2)
    reported = np.isfinite(cx) & np.isfinite(cy)
    error = np.hypot(cx - truth[:, 0], cy - truth[:, 1])
    known = np.isfinite(truth[:, 0])
    good = reported & known & (error <= tolerance)
    row.present = int(present.sum())
    row.absent = int(absent.sum())
    row.lost = int((present & ~good).sum())
    row.false = int((absent & reported).sum())
    row.wrong = int((reported & known & ~good).sum())
    kept = error[present & good]
    if kept.size:
        row.mean_error = float(kept.mean())
        row.rms_error = float(np.sqrt(np.mean(kept**2)))
    return row


def run_case(radius: int, variant: str, frames: int, tools: Sequence[str]) -> List[Row]:
    sequence = make_sequence(radius, variant, frames=frames)
    in_view = np.flatnonzero(sequence.present)
    if not in_view.size:
        raise ValueError(f"the spot of R{radius} {variant} is never in view in {frames} frames")
    first = int(in_view[0])
    guess = tuple(int(v) for v in np.rint(sequence.truth[first]).astype(int))
    stack = sequence.frames[first:]
    truth, present, absent = sequence.truth[first:], sequence.present[first:], sequence.absent[first:]
    rows = []
    for tool in tools:
        row = Row(radius=radius, variant=variant, tool=tool, lines=LINES[tool])
        try:
            start = time.perf_counter()
            cx, cy = RUNNERS[tool](stack, guess, radius)
            elapsed = time.perf_counter() - start
        except Missing as error:
            row.installed = False
            row.note = str(error)
            rows.append(row)
            continue
        score(row, cx, cy, truth, present, absent)
        row.frames_per_second = len(stack) / elapsed
        rows.append(row)
    return rows


# ---------------------------------------------------------------- the report

COLUMNS = ("R", "variant", "tool", "lost %", "false %", "wrong", "mean px", "rms px", "frames/s", "lines")


def cells(row: Row) -> List[str]:
    head = [str(row.radius), row.variant, row.tool]
    if not row.installed:
        return head + [NOT_INSTALLED] + ["-"] * 5 + [str(row.lines)]
    false = row.false_percent
    return head + [
        f"{row.lost_percent:.1f}",
        "-" if false is None else f"{false:.1f}",
        str(row.wrong),
        "-" if math.isnan(row.mean_error) else f"{row.mean_error:.3f}",
        "-" if math.isnan(row.rms_error) else f"{row.rms_error:.3f}",
        f"{row.frames_per_second:.0f}" if row.frames_per_second >= 10 else f"{row.frames_per_second:.1f}",
        str(row.lines),
    ]


def text_table(rows: Sequence[Row]) -> str:
    table = [list(COLUMNS)] + [cells(row) for row in rows]
    widths = [max(len(line[k]) for line in table) for k in range(len(COLUMNS))]
    left = {"variant", "tool"}
    lines = []
    for n, line in enumerate(table):
        parts = [c.ljust(w) if COLUMNS[k] in left else c.rjust(w) for k, (c, w) in enumerate(zip(line, widths))]
        lines.append("  ".join(parts).rstrip())
        if n == 0:
            lines.append("-" * len(lines[0]))
    return "\n".join(lines)


def markdown_table(rows: Sequence[Row]) -> str:
    lines = ["| " + " | ".join(COLUMNS) + " |", "|" + "|".join("---:" for _ in COLUMNS) + "|"]
    lines.extend("| " + " | ".join(cells(row)) + " |" for row in rows)
    return "\n".join(lines)


def _version(module: str) -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - CPython 3.9 has it
        return "?"
    names = {"opencv": ("opencv-python-headless", "opencv-python", "opencv-contrib-python")}.get(module, (module,))
    for name in names:
        try:
            return version(name)
        except PackageNotFoundError:
            continue
    return NOT_INSTALLED


def _cpu() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _commit() -> str:
    def git(*args: str) -> str:
        return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, check=True).stdout.strip()

    try:
        commit = git("rev-parse", "--short", "HEAD")
        changed = git("status", "--porcelain", "--untracked-files=no")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return commit + (" (the checkout has uncommitted changes)" if changed else "")


def header() -> str:
    versions = ", ".join(
        f"{name} {_version(name)}" for name in ("numpy", "trackpy", "opencv", "photutils", "astropy", "pandas")
    )
    threads = ", ".join(f"{name}={os.environ.get(name, 'unset')}" for name in THREAD_VARIABLES)
    return (
        f"machine: {_cpu()}, {os.cpu_count()} cores; Python {platform.python_version()}; {versions}; "
        f"git {_commit()}; {threads}"
    )


def parse(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=500, help="frames per sequence (default 500)")
    parser.add_argument("--radius", type=int, action="append", choices=RADII, help="a radius to run (repeatable)")
    parser.add_argument("--variant", action="append", choices=VARIANTS, help="a variant to run (repeatable)")
    parser.add_argument("--tools", default=",".join(TOOLS), help=f"comma-separated, from {', '.join(TOOLS)}")
    parser.add_argument("--markdown", metavar="PATH", help="also write the table as markdown to PATH")
    args = parser.parse_args(argv)
    args.tools = [name.strip() for name in args.tools.split(",") if name.strip()]
    unknown = [name for name in args.tools if name not in TOOLS]
    if unknown or not args.tools:
        parser.error(f"--tools takes names from {', '.join(TOOLS)}, not {', '.join(unknown) or 'nothing'}")
    if args.frames < 1:
        parser.error("--frames must be at least 1")
    return args


def main(argv: Optional[Sequence[str]] = None) -> List[Row]:
    """Runs the table (the arguments as on the command line), prints it, writes the
    markdown if asked, and returns the rows."""
    args = parse(argv)
    radii = args.radius or list(RADII)
    variants = args.variant or list(VARIANTS)
    top = header()
    print(top, flush=True)
    rows: List[Row] = []
    for radius in radii:
        for variant in variants:
            case = run_case(radius, variant, args.frames, args.tools)
            rows.extend(case)
            print(
                f"  R{radius} {variant}: " + ", ".join(f"{r.tool} {cells(r)[3]}" for r in case),
                file=sys.stderr,
                flush=True,
            )
    command = "python bench/bench_tracking.py" + "".join(f" {a}" for a in (argv if argv is not None else sys.argv[1:]))
    print()
    print(text_table(rows))
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as out:
            out.write(f"{top}\n\n`{command}`, {args.frames} frames a sequence\n\n{markdown_table(rows)}\n")
    return rows


if __name__ == "__main__":
    main()
