"""A spot that leaves the frame and comes back elsewhere, tracked twice: with
on_loss="hold" (it stays lost) and on_loss="reacquire" (it is found again),
beside a static reflection larger than the spot that neither takes for it.

Prints what each found and writes the picture to the path given (default
reacquire.png): each track's path over the first frame, broken where the spot
was lost, and its fill frame by frame against the found rule.
"""

from __future__ import annotations

import math
import sys
from typing import TYPE_CHECKING, Tuple

import numpy as np

from ringspot_tools import plot_track, track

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
    figure = Figure(figsize=(11.0, 4.4), layout="constrained")
    for ax, rule in zip(figure.subplots(1, 2), ("hold", "reacquire")):
        axes = plot_track(kept[rule], ax=ax)
        axes.path.plot(
            truth[:, 0], truth[:, 1], "--", color="tab:cyan", linewidth=3.0, alpha=0.8, label="true path", zorder=1
        )
        axes.path.legend(loc="lower right", fontsize="small")
        axes.path.set_title(f'on_loss="{rule}": ' + axes.path.get_title(), fontsize="medium")
    figure.savefig(path, dpi=100, bbox_inches="tight")


if __name__ == "__main__":
    main()
