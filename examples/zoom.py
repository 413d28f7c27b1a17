"""A star of radius about 4 in a frame of 1200 x 1600, fitted and drawn twice:
the whole frame, where the star is a speck too small to see, and zoomed to 4
radii around the fit, where the search window, the pixels that counted, the
disk and the sub-pixel centre with its error bars show.

Prints the fit and writes the picture to the path given (default zoom.png).
The same zoomed picture from the command:
ringspot fit star.npy --guess 1013,402 --radius 4 --search 8 --threshold local --overlay zoom.png --zoom 4
"""

from __future__ import annotations

import math
import sys
from typing import TYPE_CHECKING, Tuple

import numpy as np

from ringspot_tools import draw_fit, fit

if TYPE_CHECKING:
    import numpy.typing as npt

RADIUS = 4
SEARCH = 8
ZOOM = 4
GUESS = (1013, 402)


def star_frame(seed: int = 5) -> Tuple[npt.NDArray[np.uint16], Tuple[float, float]]:
    """A 12-bit frame: sky with a slow gradient and noise, faint stars, and the
    star to fit (a blurred spot, sigma 1.6 px) at its true centre."""
    rng = np.random.default_rng(seed)
    height, width = 1200, 1600
    rows, cols = np.mgrid[:height, :width]
    sky = 300.0 + 0.05 * cols + 0.03 * rows + rng.normal(0.0, 12.0, (height, width))
    for _ in range(40):
        x, y = rng.uniform(0, width), rng.uniform(0, height)
        top, left = max(0, int(y) - 8), max(0, int(x) - 8)
        patch = np.s_[top : int(y) + 9, left : int(x) + 9]
        sky[patch] += rng.uniform(60, 400) * np.exp(-((cols[patch] - x) ** 2 + (rows[patch] - y) ** 2) / (2 * 1.6**2))
    centre = (1010.37, 405.62)
    patch = np.s_[390:422, 994:1026]
    sky[patch] += 1600.0 * np.exp(-((cols[patch] - centre[0]) ** 2 + (rows[patch] - centre[1]) ** 2) / (2 * 1.6**2))
    return np.clip(np.rint(sky), 0, 4095).astype(np.uint16), centre


def main() -> None:
    frame, truth = star_frame()
    result = fit(frame, GUESS, RADIUS, SEARCH, threshold="local")
    error = math.hypot(result.cx - truth[0], result.cy - truth[1])
    print(
        f"found {result.found}: ({result.cx:.3f} +- {result.cx_err:.3f}, {result.cy:.3f} +- {result.cy_err:.3f}), "
        f"fill {result.fill:.2f}; true centre ({truth[0]}, {truth[1]}), {error:.3f} px off"
    )
    path = sys.argv[1] if len(sys.argv) > 1 else "zoom.png"
    try:
        from matplotlib.figure import Figure
        from matplotlib.patches import Rectangle
    except ImportError:
        return
    figure = Figure(figsize=(11.0, 4.6), layout="constrained")
    whole, near = figure.subplots(1, 2, width_ratios=(1.45, 1.0))
    draw_fit(whole, frame, result, guess=GUESS, search_space=SEARCH, threshold="local", legend=False)
    reach = ZOOM * RADIUS
    whole.add_patch(
        Rectangle((result.x - reach, result.y - reach), 2 * reach, 2 * reach, fill=False, edgecolor="white", lw=1)
    )
    whole.annotate(
        "the zoomed part",
        (result.x - reach, result.y + reach),
        (result.x - 420, result.y + 330),
        color="white",
        arrowprops=dict(arrowstyle="->", color="white"),
    )
    whole.set_title("the whole frame: " + whole.get_title(), fontsize="medium")
    draw_fit(near, frame, result, zoom=ZOOM, guess=GUESS, search_space=SEARCH, threshold="local")
    near.set_title(f"zoom={ZOOM}: " + near.get_title(), fontsize="medium")
    figure.savefig(path, dpi=100)


if __name__ == "__main__":
    main()
