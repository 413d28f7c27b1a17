"""Times ringspot.circle_fit at the default thread count and at one thread beside busy neighbours.

    python bench/bench_loaded.py [--quick] [--cases ID,ID,...] [--neighbours N] [--json PATH]

A machine shared with other work is the usual place for a search: the worker processes
of a multiprocessing or Dask job, each with a pool of its own, on the same cores. This
bench starts N neighbour processes (the usable CPUs unless told) before it measures:
half of them spin in a plain Python loop, the other half call circle_fit on frames of
their own, again and again, on their own pools at the default thread count. Each
neighbour stops by itself once the bench has run for --load-seconds, or as soon as the
bench process is gone, and the bench ends them all when it finishes or fails.

Then, per case, this process calls circle_fit at the default thread count and a child
process with RINGSPOT_NUM_THREADS=1 calls it on the same frame; the two take turns in
short slices (as in bench_circle_fit.py), their answers checked equal first. It prints
the median time per call of both and their ratio: above 1, the default thread count
loses to one thread on a busy machine. --neighbours 0 measures the same without load.

--cases takes the ids of bench_circle_fit.py's cases and the 1536x1536 frames r57-s64,
r6-s200 and r20-s120 (all of them unless told). Times are medians of at least 20 runs
and 0.5 s per cell (3 runs and 30 ms with --quick), at most 5 s (0.3 s) per cell.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import bench_circle_fit as bench  # noqa: E402
import ringspot  # noqa: E402

LOADED_CASES = [
    bench.Case("r57-s64", "1536 frame", 1536, 1536, 57, 64, (760, 770), (9, -12), 21),
    bench.Case("r6-s200", "1536 frame", 1536, 1536, 6, 200, (768, 768), (-97, 143), 22, 0.01),
    bench.Case("r20-s120", "1536 frame", 1536, 1536, 20, 120, (700, 820), (41, 66), 23),
]
CASES = {case.id: case for case in bench.CASES + LOADED_CASES}
# What the searching neighbours search, in turn.
NEIGHBOUR_CASES = LOADED_CASES


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# ---------------------------------------------------------------- neighbours


def neighbour_main(kind, seconds, parent):
    """Spins or searches until `seconds` have passed or the bench process is gone."""
    until = time.monotonic() + seconds
    frames = [(bench.frame(case), case) for case in NEIGHBOUR_CASES] if kind == "search" else []
    for image, case in frames:
        ringspot.circle_fit(image, case.guess, case.radius, case.space)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    turn = 0
    while time.monotonic() < until and os.getppid() == parent:
        if kind == "spin":
            for _ in range(20000):
                pass
        else:
            image, case = frames[turn % len(frames)]
            ringspot.circle_fit(image, case.guess, case.radius, case.space)
            turn += 1


class Neighbours:
    """N busy processes on the same cores: the first half spin, the rest search."""

    def __init__(self, count, seconds):
        self.processes = []
        self.spinning = count // 2
        self.searching = count - self.spinning
        env = {key: value for key, value in os.environ.items() if key != "RINGSPOT_NUM_THREADS"}
        try:
            for k in range(count):
                kind = "spin" if k < self.spinning else "search"
                command = [sys.executable, os.path.abspath(__file__), "--neighbour", kind]
                command += ["--neighbour-seconds", f"{seconds:g}", "--neighbour-parent", str(os.getpid())]
                self.processes.append(
                    subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env, text=True)
                )
            for process in self.processes:
                if process.stdout.readline().strip() != "ready":
                    raise RuntimeError("a neighbour process did not start")
        except BaseException:
            self.stop()
            raise

    def alive(self):
        return sum(process.poll() is None for process in self.processes)

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout is not None:
                process.stdout.close()
        self.processes = []


# ---------------------------------------------------------------- one thread, in a child


class OneThread(bench.Worker):
    """A child process of this script calling circle_fit with RINGSPOT_NUM_THREADS=1."""

    def __init__(self):
        self.threads = 1
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=dict(os.environ, RINGSPOT_NUM_THREADS="1"),
            text=True,
            bufsize=1,
        )


def worker_main():
    frames = {}
    for line in sys.stdin:
        request = json.loads(line)
        case = CASES[request["case"]]
        if case.id not in frames:
            frames[case.id] = bench.frame(case)
        image = frames[case.id]
        call = lambda: ringspot.circle_fit(image, case.guess, case.radius, case.space)  # noqa: E731
        reply = (
            {"answer": list(call())}
            if request["op"] == "answer"
            else {"times": bench.run_slice(call, request["slice"])}
        )
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


def measure(case, plan, one_thread):
    image = bench.frame(case)
    args = (image, case.guess, case.radius, case.space)
    answer = ringspot.circle_fit(*args)
    single = one_thread.answer(case)
    assert single == answer, (case.id, "one thread", single, answer)
    series = [
        bench.Series("default", lambda s: bench.run_slice(lambda: ringspot.circle_fit(*args), s)),
        one_thread.series("T=1", case),
    ]
    bench.interleave(series, plan)
    return {s.name: s.median() for s in series}, {s.name: len(s.times) for s in series}


# ---------------------------------------------------------------- main


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="few runs: a smoke test of the benchmark")
    parser.add_argument("--cases", help="comma-separated case ids: " + ", ".join(CASES))
    parser.add_argument("--neighbours", type=int, help="busy neighbour processes (the usable CPUs unless told)")
    parser.add_argument(
        "--load-seconds", type=float, default=900.0, help="the neighbours stop by themselves after this (900)"
    )
    parser.add_argument("--json", help="write every number to this file")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--neighbour", choices=["spin", "search"], help=argparse.SUPPRESS)
    parser.add_argument("--neighbour-seconds", type=float, help=argparse.SUPPRESS)
    parser.add_argument("--neighbour-parent", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker_main()
    if args.neighbour:
        return neighbour_main(args.neighbour, args.neighbour_seconds, args.neighbour_parent)

    plan = bench.QUICK if args.quick else bench.FULL
    chosen = list(CASES)
    if args.cases:
        chosen = [c.strip() for c in args.cases.split(",") if c.strip()]
        unknown = [c for c in chosen if c not in CASES]
        if unknown:
            parser.error(f"unknown case {', '.join(unknown)}; the cases are {', '.join(CASES)}")
    count = usable_cpus() if args.neighbours is None else args.neighbours
    if count < 0:
        parser.error("--neighbours must be 0 or more")
    if args.load_seconds <= 0:
        parser.error("--load-seconds must be more than 0")

    for line in bench.machine_lines():
        print(line)
    one_thread = OneThread()
    neighbours = None
    rows, report = [], {"machine": bench.machine_lines(), "neighbours": count, "cases": []}
    try:
        neighbours = Neighbours(count, args.load_seconds)
        print(
            f"beside {count} neighbour processes on the same {usable_cpus()} CPUs: {neighbours.spinning} spinning, "
            f"{neighbours.searching} calling circle_fit on pools of their own (default thread count)"
        )
        print(
            f"medians of >= {plan.min_runs} runs and >= {plan.budget:g} s per cell (at most {plan.cap:g} s); "
            "default T in this process and T=1 in a child, interleaved"
        )
        print(flush=True)
        for case_id in chosen:
            case = CASES[case_id]
            times, runs = measure(case, plan, one_thread)
            if neighbours.alive() != count:
                raise RuntimeError("a neighbour process ended before the measurement did")
            report["cases"].append({"case": case.id, "times": times, "runs": runs})
            rows.append(
                [
                    f"{case.id} {case.height}x{case.width} r{case.radius} s{case.space}",
                    bench.fmt_time(times["default"]),
                    bench.fmt_time(times["T=1"]),
                    bench.ratio(times["default"], times["T=1"]),
                ]
            )
            print(f"  measured {case.id}", file=sys.stderr, flush=True)
    finally:
        if neighbours is not None:
            neighbours.stop()
        one_thread.close()
    print("circle_fit beside the neighbours (median time per call)")
    print(bench.table(["case", "default T", "T=1", "default/T=1"], rows))
    worst = max(r["times"]["default"] / r["times"]["T=1"] for r in report["cases"])
    print(f"worst default/T=1: {worst:.2f}x")
    try:
        print("load average at the end: " + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    except OSError:
        pass
    if args.json:
        print(bench.write_json(args.json, report))


if __name__ == "__main__":
    main()
