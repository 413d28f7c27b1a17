"""A synthetic camera sequence: a noisy spot moving over clutter, with its true path."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Tuple

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

# The spot is drawn about this bright and the threshold sits well below it, so
# a few of its pixels (the noise's far tail) drop out and a few halo pixels come in.
SPOT_LEVEL = 225.0
THRESHOLD = 170

# The command's bounds on the demo (inclusive). The frames are made whole in
# memory, 0.3 MB each at 640 x 480 (1000 frames: 300 MB and half a minute), and
# the path keeps three radii from the edges, which a radius past 64 leaves too
# little of a 480-row frame for.
FRAME_COUNTS = (2, 1000)
RADII = (1, 64)


def synthetic_sequence(
    frames: int, height: int, width: int, radius: float, seed: int
) -> Tuple[NDArray[np.uint8], NDArray[np.float64]]:
    """Returns (stack of uint8 frames, true centres (x, y) of shape (frames, 2)).

    The spot is every pixel whose centre lies within `radius` of the true centre
    (search it with a radius half a pixel larger, so the whole spot fits under the
    winning disk),
    which moves along a Lissajous curve by fractional steps. Around it: a soft
    halo, Gaussian noise, dim rectangles, bright bars far from the path and
    saturated specks anywhere.
    """
    rng = np.random.default_rng(seed)
    t = np.arange(frames, dtype=np.float64)
    margin = 3.0 * radius
    path = np.stack(
        [
            width / 2 + (width / 2 - margin) * np.sin(2 * math.pi * t / frames + 0.3),
            height / 2 + (height / 2 - margin) * np.sin(4 * math.pi * t / frames),
        ],
        axis=1,
    )
    path += rng.uniform(-0.5, 0.5, size=path.shape)

    background = np.full((height, width), 40.0)
    for _ in range(15):
        top, left = int(rng.integers(0, height - 20)), int(rng.integers(0, width - 20))
        background[top : top + int(rng.integers(5, 60)), left : left + int(rng.integers(5, 60))] += rng.uniform(20, 90)
    rows, cols = np.mgrid[:height, :width]
    # Two bright bars in the corners, away from the path, that a whole-frame search would find.
    bar = int(radius)
    background[: bar // 2, : 4 * bar] = 255.0
    background[height - bar // 2 :, width - 4 * bar :] = 255.0

    stack = np.empty((frames, height, width), np.uint8)
    for index, (cx, cy) in enumerate(path):
        distance2 = (cols - cx) ** 2 + (rows - cy) ** 2
        frame = background + rng.normal(0.0, 12.0, size=(height, width))
        frame += 90.0 * np.exp(-distance2 / (2.0 * (1.2 * radius) ** 2))
        inside = distance2 <= radius * radius
        frame[inside] = SPOT_LEVEL + rng.normal(0.0, 25.0, size=int(inside.sum()))
        frame[rng.random((height, width)) < 0.0004] = 255.0
        stack[index] = np.clip(frame, 0, 255).astype(np.uint8)
    return stack, path
