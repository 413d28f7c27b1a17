"""Finds a laser spot in a synthetic camera frame.

Makes a realistic 8-bit frame (noisy background, clutter, one thresholded
bright disk at a known centre), calls ringspot.circle_fit from a guess a few
pixels off, and prints the guess, the found centre, the true centre and the
time the call took.
"""

from __future__ import annotations

import argparse
import time
from typing import TYPE_CHECKING, Tuple

import numpy as np

import ringspot

if TYPE_CHECKING:
    from numpy.typing import NDArray


def synthetic_frame(height: int, width: int, centre: Tuple[int, int], radius: int, seed: int) -> NDArray[np.uint8]:
    rng = np.random.default_rng(seed)
    frame = rng.normal(40.0, 12.0, size=(height, width))
    # Clutter: dim rectangles and lines, and a few saturated specks far from the spot.
    for _ in range(12):
        top, left = rng.integers(0, height - 30), rng.integers(0, width - 30)
        frame[top : top + rng.integers(5, 30), left : left + rng.integers(5, 30)] += rng.uniform(30, 120)
    for _ in range(6):
        frame[rng.integers(0, height), :] += rng.uniform(10, 60)
    rows, cols = np.mgrid[:height, :width]
    cx, cy = centre
    distance2 = (cols - cx) ** 2 + (rows - cy) ** 2
    specks = (rng.random((height, width)) < 0.0005) & (distance2 > (4 * radius) ** 2)
    frame[specks] = 255
    # The spot itself, with a soft halo that the threshold cuts off.
    frame += 150.0 * np.exp(-distance2 / (2.0 * (1.5 * radius) ** 2))
    image = np.clip(frame, 0, 254).astype(np.uint8)
    image[distance2 <= radius * radius] = 255
    image[specks] = 255
    return image


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=1024)
    parser.add_argument("--radius", type=int, default=24)
    parser.add_argument("--search-space", type=int, default=12)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    true_centre = (int(args.width * 0.61), int(args.height * 0.37))
    frame = synthetic_frame(args.height, args.width, true_centre, args.radius, args.seed)
    guess = (true_centre[0] - 5, true_centre[1] + 4)

    start = time.perf_counter()
    found = ringspot.circle_fit(frame, guess, args.radius, args.search_space)
    elapsed = time.perf_counter() - start
    # The first call also starts the worker pool; the next frame's call does not.
    start = time.perf_counter()
    again = ringspot.circle_fit(frame, guess, args.radius, args.search_space)
    next_elapsed = time.perf_counter() - start
    assert again == found

    print(f"frame:       {args.width} x {args.height}, radius {args.radius}, search half-width {args.search_space}")
    print(f"guess:       {guess}")
    print(f"found:       {found}")
    print(f"true centre: {true_centre}")
    print(
        f"call took:   {elapsed * 1e3:.2f} ms (first call, starts the worker pool); "
        f"{next_elapsed * 1e3:.2f} ms the next time"
    )
    if found != true_centre:
        raise SystemExit("the found centre is not the true centre")


if __name__ == "__main__":
    main()
