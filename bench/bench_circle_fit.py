"""Times ringspot.circle_fit against what a careful user would otherwise write, in one run.

    python bench/bench_circle_fit.py [--quick] [--cases ID,ID,...] [--plot PATH] [--json PATH]

Needs NumPy and ringspot; OpenCV (opencv-python-headless), SciPy and matplotlib are
used when installed, and a column whose library is absent says n/a. For example:

    python3 -m venv /tmp/venvbench
    /tmp/venvbench/bin/pip install . numpy opencv-python-headless scipy matplotlib
    /tmp/venvbench/bin/python bench/bench_circle_fit.py

What it prints, after a header naming the machine and the library versions:

  * One line per case (synthetic thresholded frames: a disk of 255 plus 255 noise,
    grey clutter, smaller bright blobs and near-miss 254 disks, fixed seeds):
    ringspot with the pool's default thread count (this process), ringspot with
    RINGSPOT_NUM_THREADS=1 (a child process), the baselines of bench/baselines.py
    (OpenCV filter2D, NumPy prefix sums, SciPy ndimage.correlate, and the floor
    np.count_nonzero(region == 255), less the same call on one pixel), the best baseline's time over ringspot's at the
    default thread count and at one thread, and ringspot's peak extra memory (the
    growth of the resident high-water mark over a call, first call of a fresh process,
    which includes starting the pool, and a later call).
    The memory table adds the search's own memory: what 20 calls on the frame add
    after a tiny search started the pool (the copies the threads keep), less the code
    they paged in, at the default thread count and at one thread (one copy of the
    reachable region), and the ratio of the two.
    Every baseline's answer is checked against circle_fit before it is timed.
  * Peak extra memory of the baselines on the same frames, beside ringspot's.
  * A scaling table: ringspot at RINGSPOT_NUM_THREADS = 1, 2, 4, 8 and every CPU
    (one child process each) on the wide and many-small cases and on a long search,
    with the speed-up over one thread and the speed-up per thread.
  * The calling overhead: the tiny case called from a Python loop, the same with
    radius 0 and search space 0, and np.count_nonzero(img == 255) on that image.

Times are medians. Each measurement runs until it has both at least 20 runs and
0.5 s of measured time (3 runs and 30 ms with --quick), or until 5 s (0.3 s) have gone
by; a call slower than that is run once and marked with '*'. The methods of one table
take turns in short slices, in a rotating order, so that a noisy machine slows them
all alike. SciPy's correlate does the whole kernel at every pixel of the region; when
that is more than --scipy-max-taps multiply-adds, it is skipped (the column says
"skip") rather than run for minutes.

--cases takes ids from: tiny, laser, pupil, coin, wide, big-disk, many-small and
big-search (the long search of the scaling table). The plot (log-scale bars per case
and method) goes to --plot, bench/results/bench.png unless told; --plot '' writes none.
--json writes every number measured.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import baselines  # noqa: E402
import ringspot  # noqa: E402
from ringspot_tools import _disk as disk  # noqa: E402


@dataclass(frozen=True)
class Case:
    id: str
    label: str
    height: int
    width: int
    radius: int
    space: int
    guess: tuple  # (x, y)
    spot: tuple  # offset of the bright disk's centre from the guess, (dx, dy)
    seed: int
    noise: float = 0.003  # fraction of pixels set to 255 at random


CASES = [
    Case("tiny", "tiny", 64, 64, 3, 2, (31, 30), (1, -1), 11),
    Case("laser", "laser spot", 1024, 1280, 24, 12, (640, 512), (5, -3), 12),
    Case("pupil", "pupil", 480, 640, 60, 8, (330, 250), (-4, 3), 13),
    Case("coin", "coin", 1080, 1920, 90, 24, (980, 530), (11, -7), 14),
    # The window passes the image's left and bottom edges: the baselines pad.
    Case("wide", "wide, at edge", 1024, 1024, 40, 100, (60, 990), (-25, 20), 15),
    Case("big-disk", "big disk", 2048, 2048, 200, 20, (1030, 1010), (7, -5), 16),
    Case("many-small", "many small", 2048, 2048, 4, 512, (1024, 1024), (301, -277), 17, 0.01),
]
BIG_SEARCH = Case("big-search", "long search", 4000, 4000, 60, 1000, (2000, 2000), (-433, 512), 18)
SCALING_IDS = ["wide", "many-small", "big-search"]
ALL_CASES = {case.id: case for case in CASES + [BIG_SEARCH]}


# ---------------------------------------------------------------- frames


def _disk(image, cx, cy, radius, value, keep=None):
    rows, cols = image.shape
    r0, r1 = max(0, cy - radius), min(rows, cy + radius + 1)
    c0, c1 = max(0, cx - radius), min(cols, cx + radius + 1)
    if r0 >= r1 or c0 >= c1:
        return
    inside = disk.inside(np.arange(c0 - cx, c1 - cx), np.arange(r0 - cy, r1 - cy), radius)
    if keep is not None:
        inside &= keep[: r1 - r0, : c1 - c0]
    image[r0:r1, c0:c1][inside] = value


def frame(case):
    """A thresholded camera frame, the same for the same case."""
    rng = np.random.default_rng(case.seed)
    h, w, r = case.height, case.width, case.radius
    image = np.zeros((h, w), dtype=np.uint8)
    chunk = max(1, (1 << 20) // max(1, w))
    for row in range(0, h, chunk):
        u = rng.random((min(chunk, h - row), w), dtype=np.float32)
        part = image[row : row + chunk]
        grey = u < 0.03
        part[grey] = rng.integers(1, 255, size=int(grey.sum()), dtype=np.uint8)
        part[u > 1.0 - case.noise] = 255
    # Near misses: disks of the same size at 254, which count nothing.
    for _ in range(3):
        _disk(image, int(rng.integers(0, w)), int(rng.integers(0, h)), r, 254)
    # Smaller bright blobs.
    for _ in range(6):
        _disk(image, int(rng.integers(0, w)), int(rng.integers(0, h)), max(1, r // 3), 255)
    # The spot, with a tenth of its pixels missing.
    cx, cy = case.guess[0] + case.spot[0], case.guess[1] + case.spot[1]
    keep = rng.random((2 * r + 1, 2 * r + 1)) >= 0.1
    _disk(image, cx, cy, r, 255, keep)
    return image


def _methods():
    """Name -> answer function for the baselines that can run here."""
    out = {}
    if baselines.have_opencv():
        out["opencv"] = baselines.opencv_fit
        out["matchTemplate"] = baselines.opencv_match_fit
    out["numpy"] = baselines.numpy_fit
    if baselines.have_scipy():
        out["scipy"] = baselines.scipy_fit
    return out


# The arithmetic no running-sum scorer avoids: per candidate, one entering and one
# leaving pixel per disk column plus the centre column, 4r + 4 byte load-adds,
# at VECTOR_LANES candidates a vector and LOADS_PER_CYCLE vector loads a cycle.
VECTOR_LANES = 32
LOADS_PER_CYCLE = 2


def clock_hz():
    """The CPU's clock as the kernel reports it (the first core's), else 2 GHz."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":", 1)[1]) * 1e6
    except (OSError, ValueError):
        pass
    return 2e9


def window_candidates(case):
    """The window's candidates that any scorer has to score: cut at 0, and past
    the image only as far as a disk still reaches it (size - 1 + r)."""
    x_lo, x_hi, y_lo, y_hi = baselines.window(case.guess, case.space)
    cols = min(x_hi, case.width - 1 + case.radius) - x_lo + 1
    rows = min(y_hi, case.height - 1 + case.radius) - y_lo + 1
    return max(cols, 0) * max(rows, 0)


def arithmetic_floor(case):
    """Seconds of the unavoidable arithmetic of the case on one thread."""
    candidates = window_candidates(case)
    return candidates * (4 * case.radius + 4) / (VECTOR_LANES * LOADS_PER_CYCLE) / clock_hz()


def scipy_taps(case):
    """Multiply-adds of ndimage.correlate over the reachable region."""
    side = 2 * case.space + 1 + 2 * case.radius
    return side * side * int(np.count_nonzero(baselines.weight_kernel(case.radius)))


# ---------------------------------------------------------------- timing


def run_slice(function, slice_seconds):
    """Calls function until slice_seconds of measured time (at least once); the times."""
    times, total = [], 0.0
    clock = time.perf_counter
    while True:
        start = clock()
        function()
        elapsed = clock() - start
        times.append(elapsed)
        total += elapsed
        if total >= slice_seconds:
            return times


@dataclass
class Plan:
    min_runs: int
    budget: float
    cap: float
    slice: float


FULL = Plan(min_runs=20, budget=0.5, cap=5.0, slice=0.02)
QUICK = Plan(min_runs=3, budget=0.03, cap=0.3, slice=0.003)


class Series:
    """One method's measurement: run(slice) -> list of call times."""

    def __init__(self, name, run):
        self.name, self.run = name, run
        self.times, self.done, self.single = [], False, False

    def median(self):
        return statistics.median(self.times) if self.times else None


def interleave(series, plan):
    """Takes turns, one slice each, in a rotating order, until every series is done."""
    turn = 0
    start = time.perf_counter()
    while True:
        active = [s for s in series if not s.done]
        if not active:
            return
        shift = turn % len(active)
        for s in active[shift:] + active[:shift]:
            s.times += s.run(plan.slice)
            total = sum(s.times)
            if (len(s.times) >= plan.min_runs and total >= plan.budget) or total >= plan.cap:
                s.done = True
        turn += 1
        if time.perf_counter() - start > 20 * plan.cap * len(series):
            raise RuntimeError("measurement does not end")


def first_call(function, plan):
    """The first (checking, warming) call: its answer, and its time when that is
    already over the cap (the method is then not run again)."""
    start = time.perf_counter()
    answer = function()
    elapsed = time.perf_counter() - start
    return answer, (elapsed if elapsed >= plan.cap else None)


# ---------------------------------------------------------------- child processes


class Worker:
    """A child process running circle_fit with a fixed RINGSPOT_NUM_THREADS."""

    def __init__(self, threads):
        env = dict(os.environ, RINGSPOT_NUM_THREADS=str(threads))
        self.threads = threads
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            text=True,
            bufsize=1,
        )

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker with {self.threads} threads ended")
        return json.loads(line)

    def answer(self, case, radius=None, space=None):
        return tuple(self.ask(op="answer", case=case.id, radius=radius, space=space)["answer"])

    def series(self, name, case):
        return Series(name, lambda s: self.ask(op="time", case=case.id, slice=s)["times"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def worker_main():
    frames = {}
    for line in sys.stdin:
        request = json.loads(line)
        case = ALL_CASES[request["case"]]
        if case.id not in frames:
            frames[case.id] = frame(case)
        image = frames[case.id]
        radius = case.radius if request.get("radius") is None else request["radius"]
        space = case.space if request.get("space") is None else request["space"]
        call = lambda: ringspot.circle_fit(image, case.guess, radius, space)  # noqa: E731
        if request["op"] == "answer":
            reply = {"answer": list(call())}
        else:
            reply = {"times": run_slice(call, request["slice"])}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


def _status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def _reset_high_water():
    """Sets VmHWM to the current resident size; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return _status_kib("VmHWM") <= _status_kib("VmRSS") + 4
    except OSError:
        return False


def peak_extra_kib(function):
    """Growth of the resident high-water mark over one call, in KiB (None if unknown)."""
    if not _reset_high_water():
        return None
    before = _status_kib("VmRSS")
    function()
    return max(0, _status_kib("VmHWM") - before)


def _anonymous_kib():
    """The process's anonymous resident memory, counted page by page (exact, where the
    status file's counters may not yet hold other threads' latest pages)."""
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    raise KeyError("Anonymous")


def peak_extra_anon_kib(function):
    """The anonymous memory `function` adds, in KiB (None if unknown): the larger of the growth of
    the resident high-water mark less that of the file-backed pages (the module's code paged in on
    its first run), and the anonymous pages it leaves resident (the copies the threads keep)."""
    try:
        # Free heap pages go back first (the frame's construction left some): a copy
        # placed in them would add nothing to the resident size.
        import ctypes

        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass
    if not _reset_high_water():
        return None
    before, file_before, anon_before = _status_kib("VmRSS"), _status_kib("RssFile"), _anonymous_kib()
    function()
    peak = _status_kib("VmHWM") - before - max(0, _status_kib("RssFile") - file_before)
    return max(0, peak, _anonymous_kib() - anon_before)


def memory_main(case_id, with_scipy, warm=False):
    """In a fresh process: the peak extra memory of each method on one case. Warm: what 20 calls
    on the case add after a tiny search started the pool (the copies that every thread that
    took part keeps, which a single call's count misses when it finds some workers asleep),
    without the code paged in."""
    case = ALL_CASES[case_id]
    image = frame(case)
    args = (image, case.guess, case.radius, case.space)
    if warm:
        tiny = ALL_CASES["tiny"]
        ringspot.circle_fit(frame(tiny), tiny.guess, tiny.radius, tiny.space)
        print(
            json.dumps({"ringspot own": peak_extra_anon_kib(lambda: [ringspot.circle_fit(*args) for _ in range(20)])})
        )
        return
    out = {"ringspot first": peak_extra_kib(lambda: ringspot.circle_fit(*args))}
    if out["ringspot first"] is None:
        # No way to reset the mark: the fresh process's maximum resident size, which
        # may hide the call behind the frame's own construction.
        import resource

        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        ringspot.circle_fit(*args)
        out["ringspot first"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        out["approximate"] = True
    else:
        out["ringspot later"] = peak_extra_kib(lambda: ringspot.circle_fit(*args))
        for name, function in _methods().items():
            if name == "scipy" and not with_scipy:
                continue
            out[name] = peak_extra_kib(lambda: function(*args))
    print(json.dumps(out))


def measure_memory(case, plan, scipy_ok):
    out = {}
    # The first call of a fresh process and the methods'; then the search's own memory at the
    # default thread count and at one thread, whose one copy of the region is the measure.
    runs = [
        (["--with-scipy"] if scipy_ok else [], {}, None),
        (["--warm"], {}, None),
        (["--warm"], {"RINGSPOT_NUM_THREADS": "1"}, "ringspot own T=1"),
    ]
    for extra, env, name in runs:
        child = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--memory", case.id] + extra,
            capture_output=True,
            text=True,
            env=dict(os.environ, **env),
        )
        if child.returncode != 0:
            sys.stderr.write(child.stderr)
            continue
        got = json.loads(child.stdout)
        out.update({name: got["ringspot own"]} if name else got)
    return out


# ---------------------------------------------------------------- the machine


def machine_lines():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        model = platform.processor() or "unknown"
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    quota = "none"
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            limit, period = f.read().split()
            if limit != "max":
                quota = f"{int(limit) / int(period):g} CPUs"
    except (OSError, ValueError):
        pass
    versions = [f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    try:
        import cv2

        versions.append(f"OpenCV {cv2.__version__} ({cv2.getNumThreads()} threads)")
    except ImportError:
        versions.append("OpenCV n/a")
    try:
        import scipy

        versions.append(f"SciPy {scipy.__version__}")
    except ImportError:
        versions.append("SciPy n/a")
    try:
        import matplotlib

        versions.append(f"matplotlib {matplotlib.__version__}")
    except ImportError:
        versions.append("matplotlib n/a")
    commit = subprocess.run(
        ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    setting = os.environ.get("RINGSPOT_NUM_THREADS")
    try:
        load = "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        load = "load average unknown"
    return [
        f"machine: {model}; {os.cpu_count()} CPUs, {usable} usable, cgroup quota {quota}; "
        f"{platform.system()} {platform.release()}; {load} at the start",
        "versions: " + ", ".join(versions),
        f"ringspot: {ringspot.__file__} (repository HEAD {commit or 'unknown'}); default T: "
        + (
            f"RINGSPOT_NUM_THREADS={setting}"
            if setting
            else f"unset, so the pool takes the usable CPUs ({usable}) within the quota"
        )
        + f"; {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}",
    ]


# ---------------------------------------------------------------- formatting


def fmt_time(seconds, single=False):
    if seconds is None:
        return "n/a"
    if isinstance(seconds, str):
        return seconds
    mark = "*" if single else ""
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs{mark}"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms{mark}"
    return f"{seconds:.2f} s{mark}"


def fmt_kib(kib):
    if kib is None:
        return "n/a"
    if kib < 1024:
        return f"{kib} KiB"
    return f"{kib / 1024:.1f} MiB"


def table(header, rows):
    widths = [max(len(str(x)) for x in column) for column in zip(header, *rows)]
    line = lambda cells: "  ".join(  # noqa: E731
        str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(cells, widths))
    )
    out = [line(header), "-" * len(line(header))]
    out += [line(r) for r in rows]
    return "\n".join(out)


# ---------------------------------------------------------------- the benchmark


BASELINE_COLUMNS = ["opencv", "matchTemplate", "numpy", "scipy"]


def bench_case(case, plan, one_thread, scipy_max_taps):
    image = frame(case)
    args = (image, case.guess, case.radius, case.space)
    answer = ringspot.circle_fit(*args)
    single_answer = one_thread.answer(case)
    assert single_answer == answer, (case.id, "one thread", single_answer, answer)
    series = [Series("ringspot", lambda s: run_slice(lambda: ringspot.circle_fit(*args), s))]
    series.append(one_thread.series("ringspot T=1", case))
    skipped = {}
    opencv_float64 = False
    methods = _methods()
    for name in BASELINE_COLUMNS:
        if name not in methods:
            continue
        if name == "scipy" and scipy_taps(case) > scipy_max_taps:
            skipped[name] = "skip"
            continue
        function = methods[name]
        if name == "matchTemplate" and not baselines.opencv_match_is_exact(*args):
            # float32 through the DFT loses whole counts on this frame: no answer to time.
            skipped[name] = "inexact"
            continue
        if name == "opencv":
            # float32 is the faster choice, taken when it loses nothing on this frame.
            opencv_float64 = not baselines.opencv_f32_is_exact(*args)
            if not opencv_float64:
                function = baselines.opencv_fit_f32
        got, slow = first_call(lambda: function(*args), plan)
        assert got == answer, (case.id, name, got, answer)
        s = Series(name, (lambda f: lambda sl: run_slice(lambda: f(*args), sl))(function))
        if slow is not None:
            s.times, s.done, s.single = [slow], True, True
        series.append(s)
    series.append(Series("floor", lambda s: run_slice(lambda: baselines.floor_count(*args), s)))
    # The same call on a region of one pixel: what the call costs beside the read.
    one_pixel = (image, case.guess, 0, 0)
    series.append(Series("floor call", lambda s: run_slice(lambda: baselines.floor_count(*one_pixel), s)))
    interleave(series, plan)
    result = {"case": case.id, "label": case.label, "answer": list(answer), "times": {}, "single": {}}
    for s in series:
        result["times"][s.name] = s.median()
        result["single"][s.name] = s.single
        result.setdefault("runs", {})[s.name] = len(s.times)
    for name, why in skipped.items():
        result["times"][name] = why
    # The two-part floor: the region read once (measured above, less what the
    # call costs on one pixel, so that the read is the bytes at the bandwidth
    # the region gets) or the arithmetic.
    result["read floor"] = max(result["times"]["floor"] - result["times"]["floor call"], 0.0)
    result["arithmetic floor"] = arithmetic_floor(case)
    result["two-part floor"] = max(result["read floor"], result["arithmetic floor"])
    result["opencv float64"] = opencv_float64
    return result


def bench_scaling(case, plan, workers):
    series, answers = [], set()
    for threads, worker in workers.items():
        answers.add(worker.answer(case))
        series.append(worker.series(threads, case))
    assert len(answers) == 1, (case.id, answers)
    interleave(series, plan)
    times = {s.name: s.median() for s in series}
    return {"case": case.id, "label": case.label, "times": times, "runs": {s.name: len(s.times) for s in series}}


def bench_overhead(plan):
    case = ALL_CASES["tiny"]
    image = frame(case)
    ringspot.circle_fit(image, case.guess, case.radius, case.space)
    series = [
        Series("circle_fit tiny", lambda s: run_slice(lambda: ringspot.circle_fit(image, case.guess, 3, 2), s)),
        Series("circle_fit r=0 s=0", lambda s: run_slice(lambda: ringspot.circle_fit(image, case.guess, 0, 0), s)),
        Series("count_nonzero(img == 255)", lambda s: run_slice(lambda: np.count_nonzero(image == 255), s)),
    ]
    interleave(series, plan)
    return {s.name: s.median() for s in series}


def best_baseline(times):
    numbers = [(times[n], n) for n in BASELINE_COLUMNS if isinstance(times.get(n), float)]
    return min(numbers) if numbers else (None, None)


def ratio(a, b):
    return "n/a" if a is None or b is None else f"{a / b:.2f}x"


def write_plot(path, results):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "matplotlib is not installed: no plot"
    # The floor's bar is the table's: the larger of the read and the arithmetic.
    names = ["ringspot", "ringspot T=1"] + BASELINE_COLUMNS + ["two-part floor"]
    fig, ax = plt.subplots(figsize=(max(8, 1.6 * len(results)), 5))
    width = 0.8 / len(names)
    absent = []
    for k, name in enumerate(names):
        xs, ys = [], []
        for i, r in enumerate(results):
            t = r[name] if name == "two-part floor" else r["times"].get(name, "n/a")
            x = i + (k - (len(names) - 1) / 2) * width
            if isinstance(t, float):
                xs.append(x)
                ys.append(t * 1e3)
            else:
                absent.append((x, t))
        if xs:
            ax.bar(xs, ys, width, label=name)
    ax.set_yscale("log")
    for x, text in absent:
        ax.annotate(
            text,
            (x, 0),
            xycoords=("data", "axes fraction"),
            xytext=(0, 4),
            textcoords="offset points",
            rotation=90,
            ha="center",
            va="bottom",
            fontsize="x-small",
        )
    ax.set_ylabel("median time per call (ms, log scale)")
    ax.set_xticks(range(len(results)))
    ax.set_xticklabels([f"{r['label']}\nr{ALL_CASES[r['case']].radius} s{ALL_CASES[r['case']].space}" for r in results])
    ax.set_title("circle_fit and its baselines")
    ax.legend(fontsize="small", ncol=3)
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return f"plot: {path}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="few runs: a smoke test of the benchmark")
    parser.add_argument("--cases", help="comma-separated case ids: " + ", ".join(ALL_CASES))
    parser.add_argument("--plot", default=os.path.join(HERE, "results", "bench.png"))
    parser.add_argument("--json", help="write every number to this file")
    parser.add_argument(
        "--scipy-max-taps", type=float, help="skip SciPy above this many multiply-adds (2e9; 1e8 with --quick)"
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--memory", help=argparse.SUPPRESS)
    parser.add_argument("--warm", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--with-scipy", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker_main()
    if args.memory:
        return memory_main(args.memory, args.with_scipy, args.warm)

    plan = QUICK if args.quick else FULL
    if args.scipy_max_taps is None:
        args.scipy_max_taps = 1e8 if args.quick else 2e9
    chosen = list(ALL_CASES)
    if args.cases:
        chosen = [c.strip() for c in args.cases.split(",") if c.strip()]
        unknown = [c for c in chosen if c not in ALL_CASES]
        if unknown:
            parser.error(f"unknown case {', '.join(unknown)}; the cases are {', '.join(ALL_CASES)}")
    main_cases = [c for c in CASES if c.id in chosen]
    scaling_cases = [ALL_CASES[i] for i in SCALING_IDS if i in chosen]
    cpus = os.cpu_count() or 1
    thread_counts = sorted({t for t in (1, 2, 4, 8) if t <= cpus} | {cpus})

    header = machine_lines()
    for line in header:
        print(line)
    print(
        f"medians of >= {plan.min_runs} runs and >= {plan.budget:g} s per cell (at most {plan.cap:g} s;"
        " '*' = one run, slower than that); methods interleaved"
    )
    print(flush=True)
    report = {"machine": header, "plan": vars(plan), "cases": [], "scaling": [], "overhead": None}

    workers = {}

    def worker(threads):
        if threads not in workers:
            workers[threads] = Worker(threads)
        return workers[threads]

    try:
        if main_cases:
            rows = []
            memory_rows = []
            have = _methods()
            for case in main_cases:
                result = bench_case(case, plan, worker(1), args.scipy_max_taps)
                # SciPy's memory only where it takes well under a second.
                scipy_ok = "scipy" in have and scipy_taps(case) <= min(5e8, args.scipy_max_taps)
                result["memory_kib"] = measure_memory(case, plan, scipy_ok)
                report["cases"].append(result)
                t, single, mem = result["times"], result["single"], result["memory_kib"]
                best, best_name = best_baseline(t)
                cell = lambda n: fmt_time(t.get(n), single.get(n)) if n in t else "n/a"  # noqa: E731
                opencv_cell = cell("opencv") + (" f64" if result["opencv float64"] and "opencv" in t else "")
                rs_mem = fmt_kib(mem.get("ringspot first")) + " / " + fmt_kib(mem.get("ringspot later"))
                rows.append(
                    [
                        f"{case.label} {case.height}x{case.width} r{case.radius} s{case.space}",
                        cell("ringspot"),
                        cell("ringspot T=1"),
                        opencv_cell,
                        cell("matchTemplate"),
                        cell("numpy"),
                        cell("scipy"),
                        fmt_time(result["read floor"]),
                        fmt_time(result["arithmetic floor"]),
                        ratio(t["ringspot T=1"], result["two-part floor"]),
                        ratio(best, t["ringspot"]),
                        ratio(best, t["ringspot T=1"]),
                        best_name or "n/a",
                        rs_mem,
                    ]
                )
                own, copy = mem.get("ringspot own"), mem.get("ringspot own T=1")
                memory_rows.append(
                    [case.label, f"{case.height * case.width / 2**20:.1f} MiB"]
                    + [
                        fmt_kib(mem.get(n)) if n in mem else "n/a"
                        for n in ("ringspot first", "ringspot later", "ringspot own", "ringspot own T=1")
                    ]
                    + [f"{own / copy:.2f}" if own is not None and copy else "n/a"]
                    + [fmt_kib(mem.get(n)) if n in mem else "n/a" for n in ("opencv", "numpy", "scipy")]
                )
                print(f"  measured {case.id}", file=sys.stderr, flush=True)
            print("circle_fit against the baselines (median time per call)")
            print(
                table(
                    [
                        "case",
                        "ringspot",
                        "T=1",
                        "OpenCV",
                        "matchT",
                        "NumPy",
                        "SciPy",
                        "read",
                        "arith",
                        "T=1/floor",
                        "best/rs",
                        "best/rs T=1",
                        "best",
                        "rs peak mem first / later",
                    ],
                    rows,
                )
            )
            print(
                "best/rs: the fastest of OpenCV filter2D, OpenCV matchTemplate (TM_CCORR), NumPy and SciPy over "
                "ringspot (above 1: ringspot is faster).\n"
                "The floor is two parts, not answers: read = np.count_nonzero(region == 255), the region read once, "
                "measured here, less the same call on one pixel; arith = candidates x (4r + 4) byte load-adds at "
                f"{VECTOR_LANES} lanes x {LOADS_PER_CYCLE} loads a cycle at {clock_hz() / 1e9:.2f} GHz; "
                "T=1/floor is ringspot at one thread over the larger of the two.\n"
                "OpenCV runs in float32 where that gives every score of the window exactly, else in float64 ('f64')."
            )
            print()
            print("peak extra memory of one call (growth of the resident high-water mark)")
            print(
                table(
                    [
                        "case",
                        "image",
                        "ringspot first",
                        "ringspot later",
                        "ringspot own",
                        "own T=1",
                        "own/T=1",
                        "OpenCV",
                        "NumPy",
                        "SciPy",
                    ],
                    memory_rows,
                )
            )
            print(
                "first: a fresh process's first call, the pool's start and the module's code paged in included; "
                "later: the next call; own: what 20 calls on the frame add after a tiny search started the pool "
                "(the copies each thread that took part keeps), less the code paged in; own T=1: the same at one "
                "thread, one copy of the region."
            )
            print(flush=True)

        if scaling_cases:
            rows = []
            for case in scaling_cases:
                result = bench_scaling(case, plan, {t: worker(t) for t in thread_counts})
                report["scaling"].append(result)
                base = result["times"][1]
                for threads in thread_counts:
                    t = result["times"][threads]
                    rows.append(
                        [
                            f"{case.label} {case.height}x{case.width} r{case.radius} s{case.space}",
                            threads,
                            fmt_time(t),
                            f"{base / t:.2f}",
                            f"{base / t / threads:.2f}",
                        ]
                    )
                print(f"  measured scaling {case.id}", file=sys.stderr, flush=True)
            print("scaling with RINGSPOT_NUM_THREADS (one child process per thread count)")
            print(table(["case", "T", "time", "speed-up", "speed-up / T"], rows))
            print(flush=True)

        if "tiny" in chosen:
            overhead = bench_overhead(plan)
            report["overhead"] = overhead
            print(
                "calling overhead (tiny 64x64 frame, from a Python loop): "
                + "; ".join(f"{name} {fmt_time(t)}" for name, t in overhead.items())
            )
    finally:
        for w in workers.values():
            w.close()

    try:
        print("load average at the end: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    except OSError:
        pass
    if args.plot and report["cases"]:
        print(write_plot(args.plot, report["cases"]))
    if args.json:
        print(write_json(args.json, report))


def write_json(path, report):
    """Writes the report to `path` (its folder made if need be); the line that says where."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(report, f, indent=1)
    return f"json: {path}"


if __name__ == "__main__":
    main()
