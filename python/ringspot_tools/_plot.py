"""Pictures of a fit and of a track (matplotlib, imported only when drawing)."""

from __future__ import annotations

import math
import numbers
from collections import abc
from typing import TYPE_CHECKING, Any, List, NamedTuple, Optional, SupportsIndex, Tuple, Union

import numpy as np

from ringspot_tools._arguments import U32_MAX, Coordinate, guess_pair, whole
from ringspot_tools._fit import MAX_RING, MIN_FILL, _axis, cut_region, margin_of, settings_of, share
from ringspot_tools._frames import crop, sliced_frame
from ringspot_tools._threshold import (
    LOCAL_K,
    Polarity,
    Threshold,
    check_local_k,
    check_polarity,
    check_threshold,
    counted,
)
from ringspot_tools._track import Track

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure, SubFigure
    from numpy.typing import ArrayLike, NDArray

    from ringspot_tools._fit import Fit

FOUND_COLOUR = "tab:green"
LOST_COLOUR = "tab:red"
CENTRE_COLOUR = "tab:orange"
WINDOW_COLOUR = "yellow"
# The counted pixels are tinted in this colour, this opaque, over the grey picture.
MASK_RGBA = (0.12, 0.56, 1.0, 0.45)
# Paths of several spots, in turn; each bright enough to see over a grey frame.
PATH_COLOURS = ("tab:orange", "tab:cyan", "tab:pink", "tab:olive", "tab:purple", "yellow", "tab:blue", "tab:brown")
# Error bars shorter than a pixel are drawn magnified (by 2, 5, 10, 20, ...) to
# at least this share of the radius and a pixel, so that they can be seen; the
# legend says by how much.
VISIBLE_ERROR = 0.25
# The path takes this much of plot_track's height, the fill strip the rest.
PATH_SHARE = 3.0 / 4.0


def _matplotlib() -> Any:
    try:
        import matplotlib.axes
        import matplotlib.font_manager
        import matplotlib.patches
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'ringspot[cli]'") from None
    return matplotlib


def _positive_zoom(zoom: Any) -> float:
    if isinstance(zoom, bool) or not isinstance(zoom, numbers.Real):
        raise TypeError(f"zoom must be a positive number of radii, not {type(zoom).__name__}")
    value = float(zoom)
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"zoom must be a positive number of radii, got {zoom!r}")
    return value


class _View(NamedTuple):
    """The part of the frame drawn: rows top..bottom and columns left..right
    (half-open, inside the frame), and the axes' limits (None: the whole frame)."""

    top: int
    bottom: int
    left: int
    right: int
    limits: Optional[Tuple[float, float, float, float]]


def _view_of(fit: Fit, zoom: Optional[float], rows: int, cols: int) -> _View:
    if zoom is None:
        return _View(0, rows, 0, cols, None)
    reach = zoom * max(fit.radius, 1)
    low_x, high_x, low_y, high_y = fit.x - reach, fit.x + reach, fit.y - reach, fit.y + reach
    top = min(rows, max(0, math.floor(low_y)))
    left = min(cols, max(0, math.floor(low_x)))
    bottom = max(top, min(rows, math.ceil(high_y) + 1))
    right = max(left, min(cols, math.ceil(high_x) + 1))
    return _View(top, bottom, left, right, (low_x, high_x, high_y, low_y))


def _level_of(fit: Fit, threshold: Threshold) -> Optional[float]:
    """The one level that stands for the rule: a number as given, else what the fit chose."""
    if threshold is not None and not isinstance(threshold, str):
        return float(threshold)
    return None if math.isnan(fit.level) else fit.level


def _counted_pixels(
    source: Any,
    dtype: np.dtype[Any],
    region: NDArray[Any],
    view: _View,
    fit: Fit,
    threshold: Threshold,
    dark: bool,
    local_k: float,
    window: Optional[Tuple[Tuple[int, int], int]],
    size: Tuple[int, int],
) -> Optional[NDArray[np.bool_]]:
    """Which pixels of the view counted, or None when that cannot be told."""
    if threshold == "local" and window is not None:
        # A level for every pixel: the crop cut again exactly as the search cut it.
        (gx, gy), search_space = window
        settings = settings_of(threshold, "dark" if dark else "bright", MIN_FILL, MAX_RING, "auto", local_k)
        margin = margin_of(fit.radius, search_space, settings)
        xs = _axis(gx, search_space, fit.radius, margin, size[1])
        ys = _axis(gy, search_space, fit.radius, margin, size[0])
        mask = np.zeros(region.shape, np.bool_)
        top, bottom = max(ys.start, view.top), min(ys.stop, view.bottom)
        left, right = max(xs.start, view.left), min(xs.stop, view.right)
        if top < bottom and left < right:
            piece = cut_region(
                source,
                dtype,
                settings,
                (ys.start, ys.stop),
                (xs.start, xs.stop),
                (gx - xs.start, gy - ys.start),
                fit.radius,
            )
            seen = piece.image[top - ys.start : bottom - ys.start, left - xs.start : right - xs.start] > 0
            mask[top - view.top : bottom - view.top, left - view.left : right - view.left] = seen
        return mask
    level = _level_of(fit, threshold)
    if level is None and dtype != np.bool_ and dtype != np.uint8:
        return None
    if dtype == np.bool_:
        level = None
    return counted(region, level, dark)


def _error_factor(fit: Fit) -> float:
    """1, or the least of 2, 5, 10, 20, 50, ... that makes the longer error bar
    at least a pixel and a quarter of the radius long."""
    errors = [e for e in (fit.cx_err, fit.cy_err) if math.isfinite(e) and e > 0]
    if not errors or max(errors) >= 1.0:
        return 1.0
    wanted = max(1.0, VISIBLE_ERROR * fit.radius) / max(errors)
    decade = 10.0 ** math.floor(math.log10(wanted))
    return next(step * decade for step in (1.0, 2.0, 5.0, 10.0) if step * decade >= wanted * (1 - 1e-9))


def draw_fit(
    ax: Axes,
    frame: ArrayLike,
    fit: Fit,
    *,
    zoom: Optional[float] = None,
    guess: Optional[Tuple[Coordinate, Coordinate]] = None,
    search_space: Optional[SupportsIndex] = None,
    threshold: Threshold = None,
    polarity: Polarity = "bright",
    local_k: float = LOCAL_K,
    legend: bool = True,
) -> None:
    """Shows the frame in grey with what the fit saw and found.

    Drawn: the pixels that counted, tinted blue over the grey (the mask); the
    winning disk's outline (green when found, red when not) with its integer
    centre (+); the sub-pixel centre (x) with its error bars, one standard
    deviation each way (bars shorter than a pixel are magnified by the least
    of 2, 5, 10, 20, ... that makes them a pixel and a quarter of the radius
    long, and the legend says by how much);
    with guess and search_space, the search window: a dashed square around
    the pixels that were candidate centres. The title says found or not found,
    the fill, and at_edge and saturated when they hold.

    zoom=K shows K radii (at least K pixels) each way from the winning centre
    (fit.x, fit.y) instead of the whole frame; only that part of the frame is read.
    threshold, polarity, local_k are what the fit was made with; they say which
    pixels counted: a number as given, "otsu" (or None for a grey frame) the
    level the fit chose (fit.level); "local" sets a level for every pixel: with
    guess and search_space the search's own crop is cut again, so the mask is
    exactly what was searched (and ends where the search's crop did); without
    them the level at the guess (fit.level) stands for all. A uint8 frame
    counted without a threshold shows its pixels of 255 (0 when dark), a bool
    frame its True (False) pixels. A colour frame is shown without a mask.

    Pixel (c, r) is drawn centred at (c, r), so the marks fall where fit's
    coordinates say.
    """
    mpl = _matplotlib()
    zoom = None if zoom is None else _positive_zoom(zoom)
    check_threshold(threshold)
    dark = check_polarity(polarity)
    local_k = check_local_k(local_k)
    if search_space is not None and guess is None:
        raise TypeError("draw_fit needs the guess to draw the window of search_space")
    centre = None if guess is None else guess_pair(guess)
    half = None if search_space is None else whole(search_space, "search_space")

    sliced = sliced_frame(frame)
    source: Any = np.asarray(frame) if sliced is None else frame
    shape, dtype = (source.shape, source.dtype) if sliced is None else sliced
    colour_frame = len(shape) == 3 and shape[-1] in (3, 4)
    if len(shape) != 2 and not colour_frame:
        raise ValueError(f"draw_fit needs a frame of 2 axes (rows, columns), this one has shape {tuple(shape)}")
    view = _view_of(fit, zoom, shape[0], shape[1])
    if colour_frame:
        region = np.asarray(source[view.top : view.bottom, view.left : view.right])
    else:
        region = crop(source, dtype, (view.top, view.bottom), (view.left, view.right))
    extent = (view.left - 0.5, view.right - 0.5, view.bottom - 0.5, view.top - 0.5)
    shown = region.view(np.uint8) if region.dtype == np.bool_ else region
    ax.imshow(shown, cmap="gray", interpolation="nearest", extent=extent if zoom is not None else None)

    handles: List[Any] = []
    if not colour_frame:
        window = None if centre is None or half is None else (centre, half)
        mask = _counted_pixels(source, dtype, region, view, fit, threshold, dark, local_k, window, (shape[0], shape[1]))
        if mask is not None:
            tint = np.zeros(mask.shape + (4,), np.float32)
            tint[mask] = MASK_RGBA
            ax.imshow(tint, interpolation="nearest", extent=extent, label="counted pixels")
            level = _level_of(fit, threshold)
            rule = "local levels" if threshold == "local" and window is not None else None
            if rule is None and dtype == np.bool_:
                rule = "False" if dark else "True"
            elif rule is None and level is None:
                rule = "= 0" if dark else "= 255"
            elif rule is None and level is not None:
                rule = f"{'<=' if dark else '>='} {level:g}"
            handles.append(
                mpl.patches.Patch(facecolor=MASK_RGBA, label="counted" + ("" if rule is None else f" ({rule})"))
            )

    colour = FOUND_COLOUR if fit.found else LOST_COLOUR
    handles.append(
        ax.add_patch(
            mpl.patches.Circle(
                (fit.x, fit.y), fit.radius, fill=False, edgecolor=colour, linewidth=1.5, label=f"disk, r = {fit.radius}"
            )
        )
    )
    ax.plot([fit.x], [fit.y], "+", color=colour, markersize=10 if zoom is None else 14, markeredgewidth=1.2)
    if centre is not None and half is not None:
        low_x, high_x = max(0, centre[0] - half), min(U32_MAX, centre[0] + half)
        low_y, high_y = max(0, centre[1] - half), min(U32_MAX, centre[1] + half)
        handles.append(
            ax.add_patch(
                mpl.patches.Rectangle(
                    (low_x - 0.5, low_y - 0.5),
                    high_x - low_x + 1,
                    high_y - low_y + 1,
                    fill=False,
                    edgecolor=WINDOW_COLOUR,
                    linestyle="--",
                    linewidth=1.2,
                    label=f"search window, {2 * half + 1} px",
                )
            )
        )
    elif centre is not None:
        handles.extend(ax.plot([centre[0]], [centre[1]], "s", color=WINDOW_COLOUR, fillstyle="none", label="guess"))
    if math.isfinite(fit.cx) and math.isfinite(fit.cy):
        factor = _error_factor(fit)
        errors = [e * factor if math.isfinite(e) else 0.0 for e in (fit.cx_err, fit.cy_err)]
        label = "sub-pixel centre" if not any(errors) else "sub-pixel centre, ±1σ"
        if factor != 1.0 and any(errors):
            label += f" ×{factor:g}"
        handles.append(
            ax.errorbar(
                [fit.cx],
                [fit.cy],
                xerr=[errors[0]],
                yerr=[errors[1]],
                fmt="x",
                color=CENTRE_COLOUR,
                markersize=7 if zoom is None else 10,
                elinewidth=1.5,
                capsize=3,
                label=label,
            )
        )
    if view.limits is not None:
        ax.set_xlim(view.limits[0], view.limits[1])
        ax.set_ylim(view.limits[2], view.limits[3])

    verdict = "found" if fit.found else "not found, best"
    flags = "".join(
        text for flag, text in ((fit.at_edge, ", at the window's edge"), (fit.saturated, ", saturated")) if flag
    )
    where = (
        f"({fit.cx:.2f}, {fit.cy:.2f})" if math.isfinite(fit.cx) and math.isfinite(fit.cy) else f"({fit.x}, {fit.y})"
    )
    ax.set_title(f"{verdict} at {where}, fill {fit.fill:.2f}{flags}", color=colour, fontsize="medium")
    if legend:
        ax.legend(handles=handles, loc="upper left", fontsize="small", framealpha=0.85)


class TrackAxes(NamedTuple):
    """plot_track's two axes: the path over the first frame, the fill of each frame below it."""

    path: Axes
    strip: Axes


def _min_fill_of(track: Track, min_fill: Optional[float]) -> float:
    if min_fill is not None:
        return share(min_fill, "min_fill")
    parameters = getattr(track, "parameters", None)
    if isinstance(parameters, abc.Mapping) and parameters.get("min_fill") is not None:
        return share(parameters["min_fill"], "min_fill")
    return MIN_FILL


def track_figure_size(track: Track, width: float = 6.4) -> Tuple[float, float]:
    """A figure size (inches) in which plot_track(track, fig=...) shows the first
    frame as wide as the strip below it, at most 9.6 inches high."""
    rows, cols = (3, 4) if track.first is None else np.shape(track.first)[:2]
    aspect = rows / max(cols, 1)
    # Matplotlib's default margins leave 0.775 of the width and 0.77 of the
    # height to the grid, and the path gets PATH_SHARE of it less the gap.
    grid = 0.77 * PATH_SHARE / (1.0 + 0.3 * 0.5)
    height = max(4.0, 0.775 * width * aspect / grid)
    if height > 9.6:
        width, height = width * 9.6 / height, 9.6
    return width, height


def _constrained(figure: Any) -> bool:
    """Whether a constrained layout engine places the figure's axes (and makes room for their labels)."""
    root = getattr(figure, "figure", figure)
    engine = getattr(root, "get_layout_engine", None)
    if engine is None:
        return bool(root.get_constrained_layout())
    return type(engine()).__name__ == "ConstrainedLayoutEngine"


def _label_room(mpl: Any) -> Tuple[float, float]:
    """Inches under an axes taken by its tick labels (with their ticks and pads),
    and by the axis label below them."""
    params = mpl.rcParams
    font = mpl.font_manager.FontProperties

    def points(size: Any) -> float:
        return float(font(size=size).get_size_in_points())

    ticks = params["xtick.major.size"] + params["xtick.major.pad"] + 1.3 * points(params["xtick.labelsize"])
    label = params["axes.labelpad"] + 1.3 * points(params["axes.labelsize"])
    return (ticks + 6.0) / 72.0, label / 72.0


def _gap(mpl: Any, height: float) -> float:
    """The hspace of two rows in a place `height` inches high that leaves the
    path's tick labels room above the strip."""
    ticks, _ = _label_room(mpl)
    return min(1.0, 2.0 * ticks / max(height - ticks, 1e-6))


def _track_axes(track: Track, ax: Optional[Axes], fig: Union[None, Figure, SubFigure]) -> TrackAxes:
    """Two axes, the path above the strip: in `ax`'s place (ax becomes the path),
    filling `fig`, or in a new figure. Without a constrained layout, which makes
    room for labels itself, the gap between them holds the path's tick labels and,
    in ax's place, the strip's axis label is kept inside it, so that the pair
    takes no more room below than a single axes would."""
    mpl = _matplotlib()
    ratios = (PATH_SHARE, 1.0 - PATH_SHARE)
    if ax is None:
        if fig is None:
            from matplotlib.figure import Figure

            fig = Figure(figsize=track_figure_size(track))
        pars = fig.subplotpars
        height = (pars.top - pars.bottom) * fig.bbox.height / fig.dpi
        grid = fig.add_gridspec(2, 1, height_ratios=ratios, hspace=0.0 if _constrained(fig) else _gap(mpl, height))
        return TrackAxes(fig.add_subplot(grid[0]), fig.add_subplot(grid[1]))
    parent = ax.get_figure()
    assert parent is not None, "an Axes always has a figure"
    # Matplotlib before 3.7 gives an Axes placed by hand no get_subplotspec.
    slot = getattr(ax, "get_subplotspec", lambda: None)()
    box = ax.get_position(original=True)
    height = box.height * parent.bbox.height / parent.dpi
    _, label = _label_room(mpl)
    below = min(0.2, label / max(height, 1e-6))
    if slot is not None and _constrained(parent):
        inner = slot.subgridspec(2, 1, height_ratios=ratios, hspace=0.0)
    elif slot is not None:
        body = slot.subgridspec(2, 1, height_ratios=(1.0 - below, below), hspace=0.0)[0]
        inner = body.subgridspec(2, 1, height_ratios=ratios, hspace=_gap(mpl, height * (1.0 - below)))
    if slot is not None:
        ax.set_subplotspec(inner[0])
        return TrackAxes(ax, parent.add_subplot(inner[1]))
    # An Axes placed by hand: its box split the same way.
    ticks, _ = _label_room(mpl)
    bottom = box.y0 + below * box.height
    usable = box.height * (1.0 - below) - min(0.5, ticks / max(height, 1e-6)) * box.height
    strip_height = usable * ratios[1]
    ax.set_position((box.x0, box.y1 - usable * ratios[0], box.width, usable * ratios[0]))
    return TrackAxes(ax, parent.add_axes((box.x0, bottom, box.width, strip_height)))


def plot_track(
    track_or_ax: Union[Track, Axes],
    old_track: Optional[Track] = None,
    *,
    ax: Optional[Axes] = None,
    fig: Union[None, Figure, SubFigure] = None,
    min_fill: Optional[float] = None,
) -> TrackAxes:
    """Draws a track in two axes and returns them (path, strip).

    path   the sub-pixel path of each spot over the first frame, broken at
           every frame where the spot was lost, with the disk where it was
           first found; several spots in colours of their own.
    strip  the fill of each frame (one line per spot, in the same colours)
           against the found rule's min_fill (a dashed line); lost frames
           are red dots at the fill that failed.

    plot_track(track, ax=ax) divides ax's place in its figure between the two
    (ax becomes the path); fig=... fills a figure or subfigure; with neither,
    a new figure is made. plot_track(ax, track) is the same as
    plot_track(track, ax=ax). min_fill defaults to the one the track was made
    with (track.parameters, when the track has them), else MIN_FILL.
    """
    mpl = _matplotlib()
    if isinstance(track_or_ax, Track):
        if old_track is not None:
            raise TypeError("plot_track takes one track")
        track = track_or_ax
    elif isinstance(old_track, Track) and isinstance(track_or_ax, mpl.axes.Axes):
        if ax is not None:
            raise TypeError("plot_track(ax, track) takes no ax= as well")
        track, ax = old_track, track_or_ax
    else:
        raise TypeError(f"plot_track needs a Track, not {type(track_or_ax).__name__}")
    if ax is not None and fig is not None:
        raise TypeError("plot_track takes ax or fig, not both")
    rule = _min_fill_of(track, min_fill)
    path, strip = _track_axes(track, ax, fig)

    if track.first is not None:
        first = np.asarray(track.first)
        path.imshow(first.view(np.uint8) if first.dtype == np.bool_ else first, cmap="gray", interpolation="nearest")
    else:
        path.set_aspect("equal")
        path.invert_yaxis()
    found = np.asarray(track.found, bool)
    particles = np.unique(track.particle)
    several = len(particles) > 1
    for index, particle in enumerate(particles):
        rows = track.particle == particle
        colour = PATH_COLOURS[index % len(PATH_COLOURS)]
        # A lost frame is NaN, which breaks the line instead of joining across the gap.
        cx = np.where(found[rows], track.cx[rows], np.nan)
        cy = np.where(found[rows], track.cy[rows], np.nan)
        label = f"spot {int(particle)}" if several else "path"
        path.plot(cx, cy, "-", color=colour, linewidth=1.2, label=label, zorder=2)
        label = label if several else "fill"
        # A frame found between two lost ones is a line of one point: marked, so that it shows.
        here = np.isfinite(cx)
        alone = here & ~np.r_[False, here[:-1]] & ~np.r_[here[1:], False]
        if alone.any():
            path.plot(cx[alone], cy[alone], ".", color=colour, markersize=4, zorder=2)
        kept = np.flatnonzero(rows & found)
        if len(kept):
            path.add_patch(
                mpl.patches.Circle(
                    (track.x[kept[0]], track.y[kept[0]]), track.radius, fill=False, edgecolor=colour, linewidth=1.0
                )
            )
        strip.plot(track.frame[rows], track.fill[rows], "-", color=colour, linewidth=1.0, label=label)
    lost = ~found
    if lost.any():
        strip.plot(track.frame[lost], track.fill[lost], "o", color=LOST_COLOUR, markersize=3, label="lost", zorder=3)
    strip.axhline(rule, color="0.35", linestyle="--", linewidth=1.0, label=f"min_fill {rule:g}")
    strip.set_ylim(0.0, 1.05)
    strip.set_xlabel("frame")
    strip.set_ylabel("fill")
    strip.legend(loc="best", fontsize="x-small", ncol=4, framealpha=0.85)

    # The path keeps to the frame (a line drawn later does not widen it), and
    # sits on the strip when its place is wider than the frame.
    path.set_autoscale_on(False)
    path.set_anchor("S")
    frames = len(np.unique(track.frame))
    if several:
        path.set_title(f"{frames} frames, {len(particles)} spots, found in {int(found.sum())} of {len(track)} fits")
        path.legend(loc="upper right", fontsize="small")
    else:
        path.set_title(f"{frames} frames, found in {int(found.sum())}")
    return TrackAxes(path, strip)
