"""Pictures of a fit and of a track (matplotlib, imported only when drawing)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from numpy.typing import ArrayLike

    from ringspot_tools._fit import Fit
    from ringspot_tools._track import Track


def _patches() -> Any:
    try:
        import matplotlib.patches
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'ringspot[cli]'") from None
    return matplotlib.patches


def draw_fit(ax: Axes, frame: ArrayLike, fit: Fit) -> None:
    """Shows the frame in grey with the winning disk, its centre (+) and the sub-pixel centre (x).

    Pixel (c, r) is drawn centred at (c, r), so the marks fall where fit's
    coordinates say.
    """
    patches = _patches()
    ax.imshow(np.asarray(frame), cmap="gray", interpolation="nearest")
    colour = "tab:green" if fit.found else "tab:red"
    ax.add_patch(patches.Circle((fit.x, fit.y), fit.radius, fill=False, edgecolor=colour, linewidth=1.2))
    ax.plot([fit.x], [fit.y], "+", color=colour, markersize=10)
    if fit.found:
        ax.plot([fit.cx], [fit.cy], "x", color="tab:orange", markersize=7)
    ax.set_title(f"({fit.x}, {fit.y})  score {fit.score}  fill {fit.fill:.2f}" + ("" if fit.found else "  not found"))


def plot_track(ax: Axes, track: Track) -> Axes:
    """Draws the sub-pixel path of each spot over the first frame on `ax` (with the
    disk where it was first found), broken where the spot was lost, and the score
    of each frame in a strip below it; returns the strip's axes. Frames where a
    spot was lost are marked on the strip in red. The strip lies outside `ax`:
    save with bbox_inches="tight" to keep it whole."""
    patches = _patches()
    if track.first is not None:
        ax.imshow(track.first, cmap="gray", interpolation="nearest")
    found = track.found
    strip: Axes = ax.inset_axes((0.0, -0.45, 1.0, 0.3))
    particles = np.unique(track.particle)
    for particle in particles:
        rows = track.particle == particle
        label = "path" if len(particles) == 1 else f"spot {int(particle)}"
        # Lost frames hold NaN, which breaks the line instead of joining across the gap.
        colour = "tab:orange" if len(particles) == 1 else None
        ax.plot(track.cx[rows], track.cy[rows], "-", color=colour, linewidth=1.0, label=label, zorder=2)
        kept = rows & found
        if kept.any():
            first = np.flatnonzero(kept)[0]
            ax.add_patch(
                patches.Circle(
                    (track.x[first], track.y[first]), track.radius, fill=False, edgecolor="tab:green", linewidth=1.0
                )
            )
        strip.plot(track.frame[rows], track.score[rows], "-", linewidth=1.0)
    frames = len(np.unique(track.frame))
    if len(particles) > 1:
        ax.set_title(f"{frames} frames, {len(particles)} spots, found in {int(found.sum())} of {len(track)} fits")
    else:
        ax.set_title(f"{frames} frames, found in {int(found.sum())}")
    lost = ~found
    if lost.any():
        strip.plot(track.frame[lost], track.score[lost], "o", color="tab:red", markersize=3)
    strip.set_xlabel("frame")
    strip.set_ylabel("score")
    return strip
