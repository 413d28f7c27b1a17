"""The pictures: draw_fit shows what the search saw (its window, the pixels that
counted, the disk, the centre with its error bars) and zooms onto it; plot_track
keeps its two axes inside the place it is given, breaks the path where the spot
was lost and sets the fill against the found rule; `ringspot fit --zoom`."""

import dataclasses
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ringspot_tools import Track, draw_fit, fit, plot_track, track
from ringspot_tools._fit import MIN_FILL
from ringspot_tools._track import FIELDS
from ringspot_tools.cli import main

pytest.importorskip("matplotlib")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.patches import Circle, Rectangle  # noqa: E402

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def star(size=(200, 260), centre=(131.4, 77.7), sigma=1.6, peak=900.0, seed=4):
    """A blurred spot of radius about 4 on a noisy sky with a slope, as uint16."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[: size[0], : size[1]]
    sky = 200.0 + 0.2 * cols + rng.normal(0.0, 8.0, size)
    sky += peak * np.exp(-((cols - centre[0]) ** 2 + (rows - centre[1]) ** 2) / (2 * sigma**2))
    return np.clip(np.rint(sky), 0, 4095).astype(np.uint16)


def disk(size=(60, 80), centre=(33.3, 24.6), radius=5.5, inside=200, outside=30):
    rows, cols = np.mgrid[: size[0], : size[1]]
    return np.where((cols - centre[0]) ** 2 + (rows - centre[1]) ** 2 <= radius**2, inside, outside).astype(np.uint8)


def drawn(frame, result, **options):
    ax = Figure().subplots()
    draw_fit(ax, frame, result, **options)
    return ax


def mask_layer(ax):
    layers = [image for image in ax.images if image.get_label() == "counted pixels"]
    assert len(layers) == 1
    return layers[0]


def weighted_count(counted, x, y, radius):
    """The disk's score over a mask of counted pixels, from the weights' definition."""
    rows, cols = np.mgrid[: counted.shape[0], : counted.shape[1]]
    dx, dy = cols - x, rows - y
    weights = 1 + (dy == 0) + (dx == 0) + ((dx == 0) & (dy == 0))
    return int((weights * ((dx**2 + dy**2 <= radius**2) & counted)).sum())


@pytest.mark.parametrize("zoom, radius", [(1, 4), (2.5, 4), (4, 7), (3, 0)])
def test_zoom_sets_the_limits_around_the_winner(zoom, radius):
    frame = disk(size=(120, 160), centre=(70.2, 50.6), radius=max(radius, 1) + 0.5)
    result = fit(frame, (70, 51), radius, 4, threshold=100)
    ax = drawn(frame, result, zoom=zoom)
    reach = zoom * max(radius, 1)
    assert ax.get_xlim() == pytest.approx((result.x - reach, result.x + reach))
    assert ax.get_ylim() == pytest.approx((result.y + reach, result.y - reach))
    # Only the part of the frame in view is drawn, at the frame's own coordinates.
    picture = ax.images[0]
    left, right, bottom, top = picture.get_extent()
    assert left <= result.x - reach and right >= result.x + reach and top <= result.y - reach
    assert picture.get_array().shape == (round(bottom - top), round(right - left))
    assert np.array_equal(
        picture.get_array(), frame[round(top + 0.5) : round(bottom + 0.5), round(left + 0.5) : round(right + 0.5)]
    )


def test_zoom_at_the_frame_edge_draws_the_part_inside():
    frame = disk(centre=(2.2, 3.1), radius=4.5)
    result = fit(frame, (3, 3), 5, 3, threshold=100)
    ax = drawn(frame, result, zoom=4)
    assert ax.get_xlim() == pytest.approx((result.x - 20, result.x + 20))
    left, right, bottom, top = ax.images[0].get_extent()
    assert (left, top) == (-0.5, -0.5) and right <= 80 and bottom <= 60


CASES = {
    "a level": (lambda: disk(inside=180), dict(threshold=100), "bright"),
    "otsu": (lambda: star(), dict(threshold="otsu"), "bright"),
    "local, with the window": (lambda: star(), dict(threshold="local"), "bright"),
    "dark": (lambda: 255 - disk(inside=180), dict(threshold=100), "dark"),
    "uint8 at 255": (lambda: disk(inside=255), dict(), "bright"),
    "a mask": (lambda: disk(inside=1, outside=0).astype(bool), dict(), "bright"),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
@pytest.mark.parametrize("zoom", [None, 3])
def test_the_mask_is_the_pixels_that_counted(case, zoom):
    make, options, polarity = CASES[case]
    frame = make()
    guess = (131, 78) if frame.dtype == np.uint16 else (33, 25)
    radius = 4 if frame.dtype == np.uint16 else 6
    result = fit(frame, guess, radius, 5, polarity=polarity, **options)
    assert result.found
    ax = drawn(frame, result, zoom=zoom, guess=guess, search_space=5, polarity=polarity, **options)
    layer = mask_layer(ax)
    alpha = np.asarray(layer.get_array())[..., 3]
    left, right, bottom, top = layer.get_extent()
    top, left = round(top + 0.5), round(left + 0.5)
    counted = np.zeros(frame.shape, bool)
    counted[top : top + alpha.shape[0], left : left + alpha.shape[1]] = alpha > 0
    # The pixels tinted under the winning disk weigh exactly its score.
    assert weighted_count(counted, result.x, result.y, radius) == result.score
    if options.get("threshold") in (100, "otsu"):
        level = result.level
        region = frame[top : top + alpha.shape[0], left : left + alpha.shape[1]]
        assert np.array_equal(alpha > 0, region <= level if polarity == "dark" else region >= level)


def test_local_without_the_window_takes_the_level_at_the_guess():
    frame = star()
    result = fit(frame, (131, 78), 4, 5, threshold="local")
    layer = mask_layer(drawn(frame, result, threshold="local"))
    assert np.array_equal(np.asarray(layer.get_array())[..., 3] > 0, frame >= result.level)


@pytest.mark.parametrize("guess, search_space", [((33, 25), 5), ((2, 40), 6), ((70, 3), 0)])
def test_the_window_is_drawn_around_its_candidates(guess, search_space):
    frame = disk()
    result = fit(frame, guess, 6, search_space, threshold=100)
    ax = drawn(frame, result, zoom=6, guess=guess, search_space=search_space)
    (window,) = [p for p in ax.patches if isinstance(p, Rectangle)]
    low_x, low_y = max(0, guess[0] - search_space), max(0, guess[1] - search_space)
    high_x, high_y = guess[0] + search_space, guess[1] + search_space
    assert window.get_xy() == pytest.approx((low_x - 0.5, low_y - 0.5))
    assert (window.get_width(), window.get_height()) == (high_x - low_x + 1, high_y - low_y + 1)
    # Every candidate centre of the search lies inside it, and the winner among them.
    assert window.contains_point(ax.transData.transform((result.x, result.y)))


def test_the_centre_and_its_error_bars_are_drawn_to_a_stated_scale():
    frame = star()
    result = fit(frame, (131, 78), 4, 5, threshold="local")
    assert 0 < result.cx_err < 0.1
    ax = drawn(frame, result, zoom=4, guess=(131, 78), search_space=5, threshold="local")
    (bars,) = ax.containers
    marker, _, (horizontal, vertical) = bars.lines
    assert (marker.get_xdata()[0], marker.get_ydata()[0]) == (result.cx, result.cy)
    label = bars.get_label()
    factor = float(label.rsplit("×", 1)[1])
    assert factor in (2, 5, 10, 20, 50, 100, 200, 500, 1000)
    half = np.ptp(horizontal.get_segments()[0][:, 0]) / 2
    assert half == pytest.approx(result.cx_err * factor)
    assert np.ptp(vertical.get_segments()[0][:, 1]) / 2 == pytest.approx(result.cy_err * factor)
    # Magnified to at least a pixel and not past the next step.
    assert 1.0 <= half < 2.5
    assert label in [text.get_text() for text in ax.get_legend().get_texts()]


@pytest.mark.parametrize("found", [True, False])
def test_the_title_and_the_disk_say_found_or_not(found):
    frame = disk() if found else np.full((60, 80), 30, np.uint8)
    result = fit(frame, (33, 25), 6, 4, threshold=100)
    assert result.found == found
    ax = drawn(frame, result, zoom=3)
    title = ax.get_title()
    assert title.startswith("found at" if found else "not found")
    (outline,) = [p for p in ax.patches if isinstance(p, Circle)]
    assert outline.center == (result.x, result.y) and outline.radius == 6
    colour = (0.17, 0.63, 0.17) if found else (0.84, 0.15, 0.16)
    assert outline.get_edgecolor()[:3] == pytest.approx(colour, abs=0.01)


@pytest.mark.parametrize(
    "options, error, words",
    [
        (dict(zoom=0), ValueError, "zoom must be a positive number"),
        (dict(zoom=-2), ValueError, "zoom must be a positive number"),
        (dict(zoom=math.nan), ValueError, "zoom must be a positive number"),
        (dict(zoom=math.inf), ValueError, "zoom must be a positive number"),
        (dict(zoom="3"), TypeError, "zoom must be a positive number of radii, not str"),
        (dict(zoom=True), TypeError, "not bool"),
        (dict(search_space=4), TypeError, "needs the guess"),
        (dict(guess=(1, 2, 3), search_space=4), TypeError, "guess must be a pair"),
        (dict(guess=(33, 25), search_space=-1), ValueError, "search_space"),
        (dict(threshold="median"), ValueError, "threshold must be"),
        (dict(polarity="up"), ValueError, "polarity"),
        (dict(local_k=0), ValueError, "local_k"),
    ],
)
def test_bad_draw_fit_arguments_are_refused(options, error, words):
    frame = disk()
    result = fit(frame, (33, 25), 6, 4, threshold=100)
    with pytest.raises(error, match=words):
        drawn(frame, result, **options)


def test_a_frame_of_other_axes_is_refused():
    result = fit(disk(), (33, 25), 6, 4, threshold=100)
    with pytest.raises(ValueError, match=r"2 axes .* shape \(2, 60, 80\)"):
        drawn(np.stack([disk(), disk()]), result)


def lost_and_back(count=30):
    """A spot that is gone for frames 10 to 17, and a second one always there."""
    rows, cols = np.mgrid[:70, :100]
    frames = np.full((count, 70, 100), 30, np.uint8)
    for index, frame in enumerate(frames):
        if not 10 <= index < 18:
            frame[(cols - 20 - 0.8 * index) ** 2 + (rows - 20) ** 2 <= 20] = 220
        frame[(cols - 70) ** 2 + (rows - 50 + 0.5 * index) ** 2 <= 20] = 220
    return frames


def path_lines(axes):
    return {line.get_label(): line for line in axes.path.lines if not line.get_label().startswith("_")}


def test_lost_frames_break_the_path_and_show_on_the_strip():
    frames = lost_and_back()
    result = track(frames, radius=4, search_space=3, threshold=128, guesses=[(20, 20), (70, 50)], min_fill=0.3)
    axes = plot_track(result)
    lines = path_lines(axes)
    assert sorted(lines) == ["spot 0", "spot 1"]
    for particle in (0, 1):
        rows = result.particle == particle
        line = lines[f"spot {particle}"]
        x, y = np.asarray(line.get_xdata(), float), np.asarray(line.get_ydata(), float)
        assert np.array_equal(np.isnan(x), ~result.found[rows]) and np.array_equal(np.isnan(y), np.isnan(x))
        assert np.array_equal(x[~np.isnan(x)], result.cx[rows & result.found])
    assert np.isnan(np.asarray(lines["spot 0"].get_xdata(), float)[10:18]).all()
    assert lines["spot 0"].get_color() != lines["spot 1"].get_color()
    (lost,) = [line for line in axes.strip.lines if line.get_label() == "lost"]
    assert np.array_equal(lost.get_xdata(), result.frame[~result.found])


def test_a_held_position_is_not_drawn_as_a_path():
    frames = lost_and_back()
    result = track(frames, (20, 20), 4, 3, threshold=128)
    # A track whose lost rows hold a position in cx too still breaks at them.
    held = dataclasses.replace(
        result, cx=np.where(result.found, result.cx, result.x), cy=np.where(result.found, result.cy, result.y)
    )
    line = path_lines(plot_track(held))["path"]
    assert np.array_equal(np.isnan(np.asarray(line.get_xdata(), float)), ~result.found)


def min_fill_line(axes):
    (line,) = [line for line in axes.strip.lines if line.get_label().startswith("min_fill")]
    return line


def test_the_strip_shows_the_fill_against_the_rule_the_track_was_made_with():
    frames = lost_and_back()
    result = track(frames, (20, 20), 4, 3, threshold=128, min_fill=0.3)
    axes = plot_track(result)
    (fill,) = [line for line in axes.strip.lines if line.get_label() == "fill"]
    assert np.array_equal(fill.get_xdata(), result.frame) and np.array_equal(fill.get_ydata(), result.fill)
    assert result.parameters["min_fill"] == 0.3
    assert list(min_fill_line(axes).get_ydata()) == [0.3, 0.3]
    assert list(min_fill_line(plot_track(result, min_fill=0.55)).get_ydata()) == [0.55, 0.55]
    bare = Track(**{name: getattr(result, name) for name in (*FIELDS, "radius")})
    assert list(min_fill_line(plot_track(bare)).get_ydata()) == [MIN_FILL, MIN_FILL]


def inside(inner, outer, slack=1e-9):
    return (
        inner.x0 >= outer.x0 - slack
        and inner.x1 <= outer.x1 + slack
        and inner.y0 >= outer.y0 - slack
        and inner.y1 <= outer.y1 + slack
    )


@pytest.mark.parametrize("call", ["plot_track(ax, track)", "plot_track(track, ax=ax)"])
def test_the_two_axes_stay_inside_the_subplot_they_are_given(call):
    result = track(lost_and_back(), (20, 20), 4, 3, threshold=128)
    fig = Figure(figsize=(10, 8))
    FigureCanvasAgg(fig)
    grid = fig.subplots(2, 2)
    places = [ax.get_subplotspec().get_position(fig) for ax in grid.flat]
    pairs = [
        plot_track(ax, result) if call.startswith("plot_track(ax") else plot_track(result, ax=ax) for ax in grid.flat
    ]
    fig.canvas.draw()
    for (path, strip), place, ax in zip(pairs, places, grid.flat):
        assert path is ax
        assert inside(path.get_position(), place) and inside(strip.get_position(), place)
        assert path.get_position().y0 > strip.get_position().y1
    # Nothing drawn for one subplot (labels, ticks, titles) runs into another's.
    renderer = fig.canvas.get_renderer()
    boxes = [[axes.get_tightbbox(renderer) for axes in pair] for pair in pairs]
    for one in range(4):
        for other in range(one + 1, 4):
            for a in boxes[one]:
                for b in boxes[other]:
                    assert not a.overlaps(b), (one, other)


@pytest.mark.parametrize("layout", [None, "constrained"])
def test_a_grid_of_tracks_does_not_overlap(layout):
    result = track(lost_and_back(), (20, 20), 4, 3, threshold=128)
    fig = Figure(figsize=(9, 7), layout=layout)
    FigureCanvasAgg(fig)
    pairs = [plot_track(ax, result) for ax in fig.subplots(2, 2).flat]
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = [axes.get_tightbbox(renderer) for pair in pairs for axes in pair]
    figure_box = fig.bbox
    for index, box in enumerate(boxes):
        assert inside(box, figure_box, slack=1.0), index
        for other in boxes[index + 1 :]:
            assert not box.overlaps(other)


def test_a_subfigure_or_a_hand_placed_axes_holds_both():
    result = track(lost_and_back(), (20, 20), 4, 3, threshold=128)
    fig = Figure(figsize=(10, 5))
    FigureCanvasAgg(fig)
    left, right = fig.subfigures(1, 2)
    pair = plot_track(result, fig=right)
    assert all(axes.get_figure() is right for axes in pair)
    placed = fig.add_axes((0.05, 0.1, 0.4, 0.8))
    box = placed.get_position()
    path, strip = plot_track(placed, result)
    fig.canvas.draw()
    assert path is placed and inside(path.get_position(original=True), box) and inside(strip.get_position(), box)
    assert path.get_position(original=True).y0 > strip.get_position().y1


def test_the_path_keeps_to_the_frame():
    result = track(lost_and_back(), (20, 20), 4, 3, threshold=128)
    path, _ = plot_track(result)
    limits = path.get_xlim(), path.get_ylim()
    path.plot([-50, 500], [-50, 500])
    assert (path.get_xlim(), path.get_ylim()) == limits == ((-0.5, 99.5), (69.5, -0.5))


@pytest.mark.parametrize(
    "args, options, words",
    [
        ((3,), {}, "needs a Track, not int"),
        (("track",), dict(ax="ax"), "takes ax or fig"),
        (("ax", "track"), dict(ax="ax"), "takes no ax="),
        (("track", "track"), {}, "one track"),
        (("track",), dict(min_fill=2), "min_fill must be from 0 to 1"),
    ],
)
def test_bad_plot_track_arguments_are_refused(args, options, words):
    result = track(lost_and_back(count=4), (20, 20), 4, 3, threshold=128)
    fig = Figure()
    ax = fig.subplots()
    names = {"track": result, "ax": ax}
    args = [names.get(a, a) if isinstance(a, str) else a for a in args]
    options = {key: names.get(value, value) if isinstance(value, str) else value for key, value in options.items()}
    if "ax" in options and args[0] is result:
        options["fig"] = fig
    with pytest.raises((TypeError, ValueError), match=words):
        plot_track(*args, **options)


@pytest.fixture
def star_file(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    np.save(tmp_path / "in" / "star.npy", star())
    return tmp_path


def test_the_command_writes_a_zoomed_overlay(star_file, capsys):
    Image = pytest.importorskip("PIL.Image")
    out = star_file / "out" / "zoom.png"
    args = ["fit", str(star_file / "in" / "star.npy"), "--guess", "131,78", "--radius", "4", "--search", "5"]
    status = main([*args, "--threshold", "local", "--overlay", str(out), "--zoom", "4"])
    assert status == 0, capsys.readouterr().err
    assert "found=yes" in capsys.readouterr().out
    with Image.open(out) as picture:
        assert picture.format == "PNG" and min(picture.size) > 300


@pytest.mark.parametrize(
    "zoom, words",
    [
        (["--zoom", "0"], "argument --zoom: expected a positive number, got '0'"),
        (["--zoom", "-1.5"], "argument --zoom: expected a positive number, got '-1.5'"),
        (["--zoom", "wide"], "argument --zoom: expected a number, got 'wide'"),
        (["--zoom", "nan"], "argument --zoom: expected a number, got NaN"),
        (["--zoom"], "argument --zoom: expected one argument"),
    ],
)
@pytest.mark.parametrize("overlay", [True, False])
def test_a_bad_zoom_is_refused_and_nothing_is_written(star_file, capsys, zoom, words, overlay):
    args = ["fit", str(star_file / "in" / "star.npy"), "--guess", "131,78", "--radius", "4", "--search", "5"]
    outputs = ["--overlay", str(star_file / "out" / "zoom.png")] if overlay else []
    assert main([*args, "--threshold", "local", *outputs, *zoom]) == 2
    printed = capsys.readouterr()
    assert printed.out == "" and printed.err == f"ringspot: error: {words}\n"
    assert list((star_file / "out").iterdir()) == []


def test_zoom_without_an_overlay_is_refused(star_file, capsys):
    args = ["fit", str(star_file / "in" / "star.npy"), "--guess", "131,78", "--radius", "4", "--search", "5"]
    assert main([*args, "--threshold", "local", "--zoom", "3"]) == 2
    printed = capsys.readouterr()
    assert printed.out == "" and printed.err == "ringspot: error: --zoom needs --overlay\n"


def test_the_zoom_example_draws_the_star(tmp_path):
    picture = tmp_path / "zoom.png"
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "zoom.py"), str(picture)], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("found True") and picture.stat().st_size > 10_000
    off = float(run.stdout.split(" px off")[0].rsplit(" ", 1)[1])
    assert off < 0.1
