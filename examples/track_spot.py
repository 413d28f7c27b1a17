"""Tracks a spot through a short synthetic sequence with ringspot_tools.

Each frame is a grey image; pixels at or above the threshold count. The fit of
each frame seeds the next one's guess. Prints the first fit and a summary of
the track, and writes the track as CSV when given a path.
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

import numpy as np

from ringspot_tools import fit, track

if TYPE_CHECKING:
    import numpy.typing as npt


def frames(count: int, radius: float) -> npt.NDArray[np.uint8]:
    rows, cols = np.mgrid[:120, :160]
    stack = np.zeros((count, 120, 160), np.uint8)
    for index in range(count):
        x, y = 40.0 + 2.3 * index, 30.0 + 1.6 * index
        stack[index] = np.where((cols - x) ** 2 + (rows - y) ** 2 <= radius * radius, 220, 30)
    return stack


def main() -> None:
    stack = frames(30, 7.5)
    first = fit(stack[0], (42, 28), 8, 6, threshold=128)
    print(
        f"first frame: ({first.x}, {first.y}), sub-pixel ({first.cx:.2f}, {first.cy:.2f}), "
        f"score {first.score}, fill {first.fill:.2f}, found {first.found}"
    )
    path = track(stack, (42, 28), 8, 6, threshold=128)
    print(f"found in {int(path.found.sum())} of {len(path)} frames; last at ({path.cx[-1]:.2f}, {path.cy[-1]:.2f})")
    if len(sys.argv) > 1:
        path.to_csv(sys.argv[1])


if __name__ == "__main__":
    main()
