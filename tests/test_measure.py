"""What a winning disk holds, measured by one native call (measure) against the
same measurement step by step in NumPy and the native parts
(measure_in_python): every field, on spots of every kind of crop, and the
call's refusals; and fit() in one native call (fit_spot) against its general
path."""

import dataclasses
import math

import numpy as np
import pytest

import ringspot
from ringspot_tools import _fit, _measure, _native, fit
from ringspot_tools._fit import _axis, cut_region, margin_of, quality_of, settings_of
from ringspot_tools._measure import DISK_CENTRE_ERROR, Box, Crop, Quality
from sequences import make_sequence

RADII = (0, 1, 3, 8, 24)


def spot_frame(radius, dtype, rng, shape=(96, 112), centre=(50.3, 44.6), tilt=0.4):
    """A grey frame: a tilted, noisy background and an anti-aliased bright disk."""
    rows, cols = np.mgrid[: shape[0], : shape[1]]
    background = 40 + tilt * (cols - shape[1] / 2) + rng.normal(0, 6, shape)
    spot = 120 * np.clip(radius + 0.5 - np.hypot(cols - centre[0], rows - centre[1]), 0, 1)
    frame = background + spot
    if dtype == np.uint16:
        return np.clip(frame * 200, 0, 65535).astype(np.uint16), 200.0
    if np.dtype(dtype).kind == "f":
        return frame.astype(dtype), 1.0
    return np.clip(frame, 0, 255).astype(np.uint8), 1.0


def same(native, reference):
    """Equal fields: integers and verdicts exactly, numbers to float rounding, NaN as NaN."""
    assert native._fields == reference._fields
    for name, a, b in zip(native._fields, native, reference):
        if isinstance(b, (bool, int, np.bool_)) and not isinstance(b, float):
            assert a == b, name
        else:
            assert (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-9, abs=1e-9), (name, a, b)


def measure_both(frame, guess, radius, search, threshold, centroid="auto", polarity="bright", max_ring=0.35):
    settings = settings_of(threshold, polarity, 0.4, max_ring, centroid, 3.0)
    margin = margin_of(radius, search, settings)
    xs = _axis(guess[0], search, radius, margin, frame.shape[1])
    ys = _axis(guess[1], search, radius, margin, frame.shape[0])
    piece = cut_region(
        frame,
        frame.dtype,
        settings,
        (ys.start, ys.stop),
        (xs.start, xs.stop),
        (guess[0] - xs.start, guess[1] - ys.start),
        radius,
    )
    x, y = ringspot.circle_fit(piece.image, (guess[0] - xs.start, guess[1] - ys.start), radius, search)
    window = Box(xs.low - xs.start, xs.high - xs.start, ys.low - ys.start, ys.high - ys.start)
    quality = quality_of(settings, piece)
    return _measure.measure(piece, x, y, radius, window, quality), _measure.measure_in_python(
        piece, x, y, radius, window, quality
    )


CASES = [
    (radius, dtype, threshold, centroid)
    for radius in RADII
    for dtype, threshold in (
        (np.uint8, 100),
        (np.uint8, "otsu"),
        (np.uint8, "local"),
        (np.uint16, 20000),
        (np.float32, 100.5),
        (np.float64, 100.0),
    )
    for centroid in ("auto", "binary", "iterated", "weighted")
]


@pytest.mark.parametrize("radius, dtype, threshold, centroid", CASES)
def test_the_native_measurement_is_the_reference(radius, dtype, threshold, centroid):
    rng = np.random.default_rng(radius * 31 + len(str(threshold)))
    frame, scale = spot_frame(radius, dtype, rng)
    if isinstance(threshold, (int, float)) and dtype == np.uint16:
        threshold = 100 * scale
    for guess, search in (((50, 45), max(3, radius // 2)), ((8, 90), 6), ((110, 2), 4)):
        native, reference = measure_both(frame, guess, radius, search, threshold, centroid)
        same(native, reference)


@pytest.mark.parametrize("polarity", ["bright", "dark"])
@pytest.mark.parametrize("radius", [2, 12])
def test_masks_dark_spots_and_no_ring_check_are_the_reference(polarity, radius):
    rng = np.random.default_rng(radius)
    frame, _ = spot_frame(radius, np.uint8, rng)
    if polarity == "dark":
        frame = 255 - frame
    mask = (
        np.where(frame >= 100, 255, 0).astype(np.uint8)
        if polarity == "bright"
        else np.where(frame <= 155, 0, 255).astype(np.uint8)
    )
    for threshold, image in ((None, mask), (100 if polarity == "bright" else 155, frame), (None, mask > 0)):
        for max_ring in (0.35, None):
            native, reference = measure_both(image, (50, 45), radius, 5, threshold, "auto", polarity, max_ring)
            same(native, reference)


def test_strided_crops_a_blank_window_and_a_clipped_spot_are_the_reference():
    rng = np.random.default_rng(7)
    frame, _ = spot_frame(6, np.uint8, rng)
    flipped = frame[::-1, ::-1]
    same(*measure_both(flipped, (112 - 50, 96 - 45), 6, 4, 100))
    # Nothing counts: score 0 and no centre.
    native, reference = measure_both(np.zeros((40, 40), np.uint8), (20, 20), 5, 3, 10)
    same(native, reference)
    assert native.score == 0 and math.isnan(native.cx)
    # The spot cut by the frame's edge.
    same(*measure_both(frame, (1, 44), 6, 3, 100, "iterated"))


def test_a_centre_that_strays_from_its_disk_gives_way_to_the_disks(monkeypatch):
    # A dim spot of radius 40 on the edge of a broad brighter region: the
    # local background takes part of the spot for its own, so the counted
    # pixels' centre strays from the disk that fits the spot. The disk's own
    # centre, from its neighbours' scores, is reported, a pixel's spread its error.
    sequence = make_sequence(40, "dim", frames=6, seed=2)
    frame, (tx, ty) = sequence.frames[5], sequence.truth[5]
    guess = (int(round(tx)), int(round(ty)))
    settings = settings_of("local", "bright", 0.4, 0.35, "auto", 3.0)
    margin = margin_of(40, 10, settings)
    left = _axis(guess[0], 10, 40, margin, frame.shape[1]).start
    top = _axis(guess[1], 10, 40, margin, frame.shape[0]).start
    native, reference = measure_both(frame, guess, 40, 10, "local")
    same(native, reference)
    assert native.found and native.cx_err == pytest.approx(DISK_CENTRE_ERROR) == native.cy_err
    assert math.hypot(native.cx + left - tx, native.cy + top - ty) < 0.5
    # Without the rule the counted pixels' centre is the one given, and it is off.
    # (The rules are cached: the cache is cleared once the rule is back, so that
    # no later test is measured without it.)
    try:
        with monkeypatch.context() as patched:
            patched.setattr(_measure, "AGREEMENT_RADIUS", 10**9)
            _measure._spot_rule.cache_clear()
            counted, reference = measure_both(frame, guess, 40, 10, "local")
    finally:
        _measure._spot_rule.cache_clear()
    same(counted, reference)
    assert math.hypot(counted.cx - native.cx, counted.cy - native.cy) > 1.5
    # A disk cut by the window's border keeps its counted pixels' centre.
    edge, reference = measure_both(frame, (guess[0] + 10, guess[1]), 40, 10, "local")
    same(edge, reference)
    assert edge.at_edge and edge.cx_err != pytest.approx(DISK_CENTRE_ERROR)


def test_a_tied_winner_is_measured_over_its_plateau():
    # A disk smaller than the spot ties with its neighbours: the centre is the blob's.
    frame = np.zeros((60, 60), np.uint8)
    rows, cols = np.mgrid[:60, :60]
    frame[np.hypot(cols - 30.0, rows - 28.0) <= 9] = 255
    native, reference = measure_both(frame, (30, 28), 3, 8, None)
    same(native, reference)
    # In crop coordinates: the crop starts 16 columns and 14 rows in.
    assert native.saturated and native.cx == pytest.approx(30.0 - 16) and native.cy == pytest.approx(28.0 - 14)


TIED_CASES = [
    # blob radius, disk radius, search, guess offset, threshold, centroid
    (9, 3, 8, (0, 0), None, "auto"),
    (15, 2, 20, (0, 0), None, "binary"),  # the plateau outgrows the first boxes
    (15, 2, 20, (0, 0), 100, "auto"),  # grey levels: the weighted union
    (15, 2, 20, (0, 0), 100, "iterated"),  # the union is binary for "iterated"
    (12, 4, 5, (9, 0), 100, "auto"),  # the plateau cut by the window
    (6, 6, 4, (0, 0), 100, "weighted"),  # a disk as large as the blob
    (20, 24, 3, (0, 0), 100, "auto"),  # a disk larger than the blob: ties of the whole blob inside
]


@pytest.mark.parametrize("blob, radius, search, offset, threshold, centroid", TIED_CASES)
def test_tied_plateaus_of_every_kind_are_the_reference(blob, radius, search, offset, threshold, centroid):
    rng = np.random.default_rng(blob * 7 + radius)
    rows, cols = np.mgrid[:90, :100]
    grey = 40 + 0.3 * cols + rng.normal(0, 5, rows.shape) + 150 * (np.hypot(cols - 50.4, rows - 44.7) <= blob)
    frame = np.clip(grey, 0, 255).astype(np.uint8)
    if threshold is None:
        frame = np.where(frame >= 100, 255, 0).astype(np.uint8)
    guess = (50 + offset[0], 45 + offset[1])
    native, reference = measure_both(frame, guess, radius, search, threshold, centroid)
    same(native, reference)
    for polarity in ("bright", "dark"):
        image = frame if polarity == "bright" else 255 - frame
        level = threshold if polarity == "bright" or threshold is None else 255 - threshold
        if threshold is None and polarity == "dark":
            continue
        same(*measure_both(image, guess, radius, search, level, centroid, polarity))


def test_bad_arguments_are_refused():
    image = np.zeros((10, 10), np.uint8)
    rule = _measure._spot_rule(2, Quality(0.4, 0.35, False), False)
    call = _measure._native.measure_spot
    assert call(image, None, None, 5, 5, 2, 0, 9, 0, 9, rule) is not None
    with pytest.raises(ValueError, match="must lie in the window"):
        call(image, None, None, 5, 5, 2, 6, 9, 0, 9, rule)
    with pytest.raises(ValueError, match="shape of mask"):
        call(image, np.zeros((9, 10), np.uint8), 1.0, 5, 5, 2, 0, 9, 0, 9, rule)
    with pytest.raises(TypeError, match="rule must be a tuple"):
        call(image, None, None, 5, 5, 2, 0, 9, 0, 9, rule[:-1])
    with pytest.raises(ValueError, match="centre"):
        call(image, None, None, 5, 5, 2, 0, 9, 0, 9, rule[:9] + (3,) + rule[10:])
    with pytest.raises(ValueError, match="min_fill must be finite"):
        call(image, None, None, 5, 5, 2, 0, 9, 0, 9, (rule[0], math.inf) + rule[2:])
    with pytest.raises(TypeError, match="agreement"):
        call(image, None, None, 5, 5, 2, 0, 9, 0, 9, rule[:-1] + ("1.5",))
    with pytest.raises(TypeError, match="level"):
        call(image, np.zeros((10, 10), np.uint8), np.zeros((10, 10), np.float32), 5, 5, 2, 0, 9, 0, 9, rule)


def test_the_reference_takes_scores_it_is_given():
    # The reference scores boxes itself or reads them from a map it is handed.
    image = np.zeros((20, 20), np.uint8)
    image[7:13, 7:14] = 255
    crop = Crop(image=image, signal=None, level=math.nan)
    window, quality = Box(5, 15, 5, 15), Quality(0.4, 0.35, False)
    whole = _measure.scores(image, 2, window)

    def map_around(box):
        return whole[box.y_lo - 5 : box.y_hi - 5 + 1, box.x_lo - 5 : box.x_hi - 5 + 1]

    given = _measure.measure_in_python(crop, 10, 10, 2, window, quality, map_around)
    same(_measure.measure(crop, 10, 10, 2, window, quality), given)
    assert given.saturated


# ------------------------------------------------- fit() in one native call


def fit_both(monkeypatch, frame, guess, radius, search, **settings):
    """fit() as it runs (one native call where it can) and on the general path."""
    fast = fit(frame, guess, radius, search, **settings)
    with monkeypatch.context() as patched:
        patched.setattr(_fit, "_one_call", lambda *args: None)
        general = fit(frame, guess, radius, search, **settings)
    return fast, general


def same_fit(fast, general):
    for field in dataclasses.fields(general):
        a, b = getattr(fast, field.name), getattr(general, field.name)
        if isinstance(b, float):
            assert (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b, rel=1e-9, abs=1e-9), (field.name, a, b)
        else:
            assert type(a) is type(b) and a == b, (field.name, a, b)


ONE_CALL_CASES = [
    # dtype, threshold, centroid, guess, radius, search
    (np.uint8, 100, "auto", (50, 45), 8, 6),
    (np.uint8, 100.5, "weighted", (50, 45), 3, 4),
    (np.uint8, 100, "iterated", (50, 45), 24, 3),
    (np.uint8, None, "auto", (50, 45), 8, 6),
    (np.uint8, 100, "binary", (2, 93), 6, 5),  # the window cut at the frame's corner
    (np.uint8, 0, "auto", (50, 45), 4, 2),  # everything counts
    (np.uint8, 300, "auto", (50, 45), 4, 2),  # nothing counts
    (np.uint8, -5.5, "auto", (50, 45), 4, 2),
    (np.uint16, 20000, "auto", (50, 45), 8, 6),
    (np.uint16, 70000.0, "auto", (50, 45), 8, 6),
    (np.uint8, 100, "auto", (400, 45), 8, 6),  # no disk reaches the frame
    (np.uint8, 100, "auto", (50, 45), 0, 0),
    (np.uint8, 100, "auto", (4294967295, 45), 8, 6),  # cut at 2^32 - 1
    (np.uint8, 100, "auto", (130, 45), 8, 20),  # the window partly past the frame
    (np.uint8, 100, "dark", (50, 45), 8, 6),  # dark spots: the frame turned
    (np.uint8, 100.5, "dark-weighted", (50, 45), 3, 4),
    (np.uint8, None, "dark", (50, 45), 8, 6),  # dark without a threshold: 0 counts
    (np.uint16, 20000, "dark", (50, 45), 8, 6),
    (np.uint8, -1, "dark", (50, 45), 4, 2),  # nothing counts
    (np.uint8, 255, "dark", (50, 45), 4, 2),  # everything counts
    (np.uint8, "otsu", "auto", (50, 45), 8, 6),  # the crop's Otsu level
    (np.uint8, "otsu", "dark", (50, 45), 8, 6),
    (np.uint16, "otsu", "auto", (2, 93), 8, 6),
    (np.uint8, "otsu", "auto", (400, 45), 8, 6),  # no crop: the general path's
]


@pytest.mark.parametrize("dtype, threshold, centroid, guess, radius, search", ONE_CALL_CASES)
def test_fit_in_one_call_is_the_general_path(monkeypatch, dtype, threshold, centroid, guess, radius, search):
    frame, scale = spot_frame(8, dtype, np.random.default_rng(3))
    if dtype == np.uint8 and threshold is None:
        frame = np.where(frame >= 100, 255, frame).astype(np.uint8)
    polarity = "bright"
    if centroid.startswith("dark"):
        polarity, centroid = "dark", centroid[5:] or "auto"
        frame = np.iinfo(dtype).max - frame
    fast, general = fit_both(
        monkeypatch, frame, guess, radius, search, threshold=threshold, centroid=centroid, polarity=polarity
    )
    same_fit(fast, general)


def test_fit_in_one_call_reads_any_layout_and_leaves_ties_to_the_general_path(monkeypatch):
    frame, _ = spot_frame(8, np.uint8, np.random.default_rng(4))
    for view in (frame[::-1], frame[:, ::-2], np.asfortranarray(frame), frame.T):
        same_fit(*fit_both(monkeypatch, view, (30, 40), 6, 5, threshold=100))
    # A disk smaller than the spot: tied winners, measured over their plateau.
    fast, general = fit_both(monkeypatch, frame, (50, 45), 2, 4, threshold=100)
    same_fit(fast, general)
    assert fast.saturated


def test_fit_spot_refuses_what_it_does_not_do():
    rule = _measure._spot_rule(4, Quality(0.4, 0.35, True), True)
    with pytest.raises(TypeError, match="uint8 or uint16"):
        _native.fit_spot(np.zeros((8, 8), np.float32), 4, 4, 4, 2, 20, 1.0, False, rule)
    with pytest.raises(TypeError, match="level"):
        _native.fit_spot(np.zeros((8, 8), np.uint16), 4, 4, 4, 2, 20, None, False, rule)
    with pytest.raises(ValueError, match="level must be finite"):
        _native.fit_spot(np.zeros((8, 8), np.uint8), 4, 4, 4, 2, 20, math.nan, False, rule)
    with pytest.raises(ValueError, match="margin"):
        _native.fit_spot(np.zeros((8, 8), np.uint8), 4, 4, 4, 2, 3, 1.0, False, rule)
    with pytest.raises(ValueError, match="gx"):
        _native.fit_spot(np.zeros((8, 8), np.uint8), -1, 4, 4, 2, 20, 1.0, False, rule)
    with pytest.raises(TypeError, match="dark"):
        _native.fit_spot(np.zeros((8, 8), np.uint8), 4, 4, 4, 2, 20, 1.0, 1, rule)
