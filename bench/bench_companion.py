"""What the companion costs beside the search: fit() against circle_fit alone on
the thresholded crop, track() on the demo's frames, and find() on a whole frame.

Runs on one search thread (RINGSPOT_NUM_THREADS=1, set here before the module
is imported) and prints medians of repeated runs, and their ratios, from one
run. Usage: python bench/bench_companion.py [--repeats N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from typing import Callable, Dict, List

os.environ.setdefault("RINGSPOT_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ringspot  # noqa: E402
from ringspot_tools import find, fit, track  # noqa: E402
from ringspot_tools._demo import THRESHOLD, synthetic_sequence  # noqa: E402


def median_seconds(call: Callable[[], object], repeats: int, inner: int) -> float:
    times: List[float] = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(inner):
            call()
        times.append((time.perf_counter() - start) / inner)
    return statistics.median(times)


def typical_frame() -> np.ndarray:
    """1024 x 1280 grey frame with one anti-aliased spot of radius 24 over noise."""
    rng = np.random.default_rng(0)
    rows, cols = np.mgrid[:1024, :1280]
    spot = 150.0 * np.clip(24.5 - np.hypot(cols - 600.3, rows - 500.7), 0.0, 1.0)
    return np.clip(40.0 + rng.normal(0.0, 10.0, rows.shape) + spot, 0, 255).astype(np.uint8)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    rows: Dict[str, float] = {}

    frame = typical_frame()
    guess, radius, search = (600, 500), 24, 12
    reach = search + radius
    crop = frame[guess[1] - reach : guess[1] + reach + 1, guess[0] - reach : guess[0] + reach + 1]
    mask = np.where(crop >= 128, 255, 0).astype(np.uint8)
    rows["circle_fit on the thresholded crop"] = median_seconds(
        lambda: ringspot.circle_fit(mask, (reach, reach), radius, search), args.repeats, 2000
    )
    rows["threshold and circle_fit on the crop"] = median_seconds(
        lambda: ringspot.circle_fit(
            np.where(
                frame[guess[1] - reach : guess[1] + reach + 1, guess[0] - reach : guess[0] + reach + 1] >= 128, 255, 0
            ).astype(np.uint8),
            (reach, reach),
            radius,
            search,
        ),
        args.repeats,
        2000,
    )
    for centroid in ("auto", "weighted", "binary"):
        rows[f'fit(threshold=128, centroid="{centroid}")'] = median_seconds(
            lambda: fit(frame, guess, radius, search, threshold=128, centroid=centroid), args.repeats, 300
        )
    rows['fit(threshold="otsu")'] = median_seconds(
        lambda: fit(frame, guess, radius, search, threshold="otsu"), args.repeats, 100
    )
    rows['fit(threshold="local")'] = median_seconds(
        lambda: fit(frame, guess, radius, search, threshold="local"), args.repeats, 30
    )
    base = rows["circle_fit on the thresholded crop"]
    print("1024 x 1280 grey frame, radius 24, search half-width 12, one search thread")
    print(f"{'':44s} {'median':>10s} {'x circle_fit':>13s}")
    for name, seconds in rows.items():
        print(f"{name:44s} {seconds * 1e6:8.1f} us {seconds / base:12.1f}x")

    stack, truth = synthetic_sequence(240, 480, 640, 11.5, 1)
    start_guess = (int(round(truth[0, 0])), int(round(truth[0, 1])))
    print("\nthe demo's 240 frames of 640 x 480, radius 12, search half-width 16")
    for name, kwargs in (
        ("threshold=170", {"threshold": THRESHOLD}),
        ('threshold="local"', {"threshold": "local"}),
        ('threshold=170, on_loss="reacquire"', {"threshold": THRESHOLD, "on_loss": "reacquire"}),
    ):
        seconds = median_seconds(lambda: track(stack, start_guess, 12, 16, **kwargs), max(3, args.repeats // 2), 1)
        print(f"track({name}): {len(stack) / seconds:8.0f} frames/s")
    seconds = median_seconds(lambda: find(stack[0], 12, threshold=THRESHOLD, count=5), args.repeats, 10)
    print(f"\nfind(count=5) on a whole 640 x 480 frame, radius 12: {seconds * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
