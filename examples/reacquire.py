"""A spot that leaves the frame and comes back elsewhere, tracked twice: with
on_loss="hold" (it stays lost) and on_loss="reacquire" (it is found again),
beside a static reflection larger than the spot that neither takes for it.

Prints what each found and writes the picture to the path given (default
reacquire.png).
"""

from __future__ import annotations

import math
import sys
from typing import TYPE_CHECKING, Tuple

import numpy as np

from ringspot_tools import track

if TYPE_CHECKING:
    import numpy.typing as npt

RADIUS = 6


def sequence(count: int = 160, seed: int = 3) -> Tuple[npt.NDArray[np.uint8], npt.NDArray[np.float64]]:
    """Frames of 120 x 200 and the spot's true centre (NaN while no part of it is in view)."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[:120, :200]
    truth = np.full((count, 2), math.nan)
    frames = np.empty((count, 120, 200), np.uint8)
    for index in range(count):
        frame = 40.0 + 0.1 * cols + rng.normal(0.0, 5.0, (120, 200))
        frame[np.hypot(cols - 170.0, rows - 25.0) <= 11] = 235.0  # the reflection
        if index < 60:
            x, y = 60.0 - 1.4 * index, 70.0 + 0.2 * index  # out over the left edge
        elif index >= 100:
            x, y = 40.0 + 0.9 * (index - 100), 30.0 + 0.5 * (index - 100)  # back at the top
        else:
            x, y = math.nan, math.nan
        if not math.isnan(x) and x > -RADIUS:
            coverage = np.clip(RADIUS + 0.5 - np.hypot(cols - x, rows - y), 0.0, 1.0)
            frame += 170.0 * coverage
            truth[index] = (x, y)
        frames[index] = np.clip(np.rint(frame), 0, 255).astype(np.uint8)
    return frames, truth


def main() -> None:
    frames, truth = sequence()
    kept = {}
    for rule in ("hold", "reacquire"):
        result = track(frames, (60, 70), RADIUS, 4, threshold="local", on_loss=rule)
        out = np.isnan(truth[:, 0])
        # Wholly in view: the centre at least a radius inside the frame.
        in_view = ~out & (truth[:, 0] >= RADIUS)
        error = np.hypot(result.cx - truth[:, 0], result.cy - truth[:, 1])
        good = result.found & (error <= 2.0)
        print(
            f'on_loss="{rule}": found in {int(result.found.sum())} of {len(result)} frames, '
            f"{int((in_view & good).sum())} of the {int(in_view.sum())} where the spot is wholly in view, "
            f"{int((out & result.found).sum())} of the {int(out.sum())} where it is out"
        )
        kept[rule] = result
    path = sys.argv[1] if len(sys.argv) > 1 else "reacquire.png"
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return
    figure = Figure(figsize=(7.0, 4.8))
    axes = figure.subplots(2, 1, sharex=True)
    for ax, rule in zip(axes, ("hold", "reacquire")):
        result = kept[rule]
        ax.plot(truth[:, 0], "-", color="tab:cyan", linewidth=4, alpha=0.5, label="true x")
        ax.plot(result.frame, result.cx, ".", color="tab:green", markersize=3, label="cx where found")
        lost = result.frame[~result.found]
        ax.plot(lost, np.full(len(lost), -12.0), "|", color="tab:red", markersize=6, label="lost")
        ax.set_ylabel("x (column)")
        ax.set_ylim(-18, 100)
        ax.set_title(f'on_loss="{rule}"', fontsize="medium")
        ax.legend(loc="upper center", fontsize="small", ncol=3)
    axes[-1].set_xlabel("frame (the spot leaves over the left edge at ~45, comes back at the top at 100)")
    figure.savefig(path, dpi=100, bbox_inches="tight")


if __name__ == "__main__":
    main()
