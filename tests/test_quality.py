"""What a fit says about itself: found by the quality rule, the ring check, ties
and the centre taken over the tied plateau, at_edge, the thresholds that follow
the frame, dark spots, the grey-level centre and its uncertainty; find() and
several spots at once; and the refusals of every new argument."""

import math

import numpy as np
import pytest

from ringspot import circle_fit
from ringspot_tools import find, fit, track
from ringspot_tools._disk import full_score


def disk_frame(shape, spots, background=40.0, noise=0.0, seed=0, soft=False):
    """A float frame with spots (cx, cy, radius, level) drawn as anti-aliased
    disks (soft=True: blurred edges), plus Gaussian noise."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[: shape[0], : shape[1]]
    frame = np.full(shape, background, np.float64)
    for cx, cy, radius, level in spots:
        distance = np.hypot(cols - cx, rows - cy)
        width = 1.5 if soft else 0.5
        frame += level * np.clip((radius + width - distance) / (2 * width), 0.0, 1.0)
    return frame + rng.normal(0.0, noise, shape)


def as_uint8(frame):
    return np.clip(np.rint(frame), 0, 255).astype(np.uint8)


SPOT = as_uint8(disk_frame((60, 70), [(30.3, 27.6, 8, 200)], noise=4.0))


# (name, frame, keyword arguments, found)
VERDICTS = [
    ("a spot of the disk's size", SPOT, {"threshold": 128}, True),
    ("one speck", np.pad(np.full((1, 1), 255, np.uint8), 30), {}, False),
    ("specks pass a fill rule of 0", np.pad(np.full((1, 1), 255, np.uint8), 30), {"min_fill": 0.0}, True),
    ("a disk inside a larger blob", as_uint8(disk_frame((60, 70), [(30, 28, 20, 200)])), {"threshold": 128}, False),
    (
        "a larger blob without the ring check",
        as_uint8(disk_frame((60, 70), [(30, 28, 20, 200)])),
        {"threshold": 128, "max_ring": None},
        True,
    ),
    ("a spot half out of the window", SPOT, {"threshold": 128, "min_fill": 0.9}, False),
    ("nothing at all", np.zeros((60, 70), np.uint8), {}, False),
]


@pytest.mark.parametrize("name, frame, kwargs, found", VERDICTS, ids=[v[0] for v in VERDICTS])
def test_found_follows_the_quality_rule(name, frame, kwargs, found):
    guess = (30, 28) if "half out" not in name else (42, 28)
    result = fit(frame, guess, 8, 3, **kwargs)
    assert result.found is found
    threshold = kwargs.get("threshold")
    counted = frame >= threshold if threshold is not None else frame == 255
    expected = circle_fit(counted.astype(np.uint8) * np.uint8(255), guess, 8, 3)
    assert (result.x, result.y) == expected
    assert result.fill == result.score / full_score(8)


def test_a_disk_smaller_than_the_spot_is_centred_on_the_blob_and_said_saturated():
    truth = (40.3, 31.7)
    frame = as_uint8(disk_frame((70, 80), [(*truth, 12, 200)], noise=3.0, seed=2))
    for centroid in ("binary", "weighted"):
        result = fit(frame, (40, 32), 6, 10, threshold=128, centroid=centroid)
        # Every placement inside the spot ties: circle_fit's answer is the greatest x of the plateau,
        # the centre is the blob's.
        assert (result.x, result.y) == circle_fit(((frame >= 128) * 255).astype(np.uint8), (40, 32), 6, 10)
        assert result.x - truth[0] > 4
        assert result.saturated and result.fill == 1.0 and not result.found
        assert abs(result.cx - truth[0]) < 0.15 and abs(result.cy - truth[1]) < 0.15, centroid
    # A disk larger than the spot ties too, but is not saturated, and its centre is the spot's.
    larger = fit(frame, (40, 32), 16, 6, threshold=128, max_ring=None)
    assert not larger.saturated and larger.fill < 1.0
    assert abs(larger.cx - truth[0]) < 0.15 and abs(larger.cy - truth[1]) < 0.15


def test_at_edge_and_track_recentres_there():
    frame = as_uint8(disk_frame((80, 80), [(50.2, 40.4, 6, 200)], noise=3.0))
    short = fit(frame, (40, 40), 6, 5, threshold=128)
    assert short.at_edge and short.x == 45
    assert not fit(frame, (49, 41), 6, 5, threshold=128).at_edge
    # The spot jumps 10 px between frames, twice the window's half-width.
    frames = np.stack(
        [as_uint8(disk_frame((80, 80), [(40.0 + 10 * k, 40.4, 6, 200)], noise=3.0, seed=k)) for k in range(3)]
    )
    result = track(frames, (40, 40), 6, 5, threshold=128)
    assert result.found.all()
    assert np.abs(result.cx - (40.0 + 10 * np.arange(3))).max() < 0.2


def test_find_returns_the_best_separated_spots_that_pass():
    spots = [(30.2, 25.5, 6, 200), (90.7, 30.1, 6, 150), (60.0, 70.4, 6, 200)]
    frame = disk_frame((100, 130), spots, noise=3.0)
    frame[5:45, 105:128] = 240  # a bright slab: a disk inside it has a bright ring
    frame = as_uint8(frame)
    frame[np.random.default_rng(1).random(frame.shape) < 0.002] = 255  # specks
    found = find(frame, 6, threshold=128, count=5)
    assert len(found) == 3
    assert all(f.found for f in found)
    assert [f.score for f in found] == sorted((f.score for f in found), reverse=True)
    for spot in spots:
        assert min(math.hypot(f.cx - spot[0], f.cy - spot[1]) for f in found) < 0.3
    # Without the slab, the first is what circle_fit answers on a window covering the frame.
    frame[5:45, 105:128] = 40
    mask = ((frame >= 128) * 255).astype(np.uint8)
    assert (find(frame, 6, threshold=128)[0].x, find(frame, 6, threshold=128)[0].y) == circle_fit(mask, (65, 50), 6, 65)
    frame[5:45, 105:128] = 240
    assert len(find(frame, 6, threshold=128, count=2)) == 2
    only = find(frame, 6, threshold=128, count=5, region=(70, 10, 130, 60))
    assert len(only) == 1 and abs(only[0].cx - 90.7) < 0.3
    assert find(np.zeros((40, 40), np.uint8), 6, count=3) == []


def test_otsu_and_local_thresholds_follow_the_frame():
    # A dim spot (40 over its background) on the bright half of a frame whose
    # other half is darker than the spot's background: no one level fits both halves.
    frame = disk_frame((60, 120), [(90.4, 30.2, 5, 40)], background=30.0, noise=3.0)
    frame[:, 60:] += 100.0
    frame = as_uint8(frame)
    local = fit(frame, (88, 31), 5, 6, threshold="local")
    assert local.found and abs(local.cx - 90.4) < 0.3 and abs(local.cy - 30.2) < 0.3
    assert 130 < local.level < 170
    fixed = fit(frame, (88, 31), 5, 6, threshold=100)  # the whole bright half counts
    assert not fixed.found
    bimodal = as_uint8(disk_frame((60, 70), [(30.5, 28.5, 8, 150)], background=50.0, noise=2.0))
    otsu = fit(bimodal, (30, 28), 8, 4, threshold="otsu")
    assert 60 < otsu.level < 190 and otsu.found
    assert abs(otsu.cx - 30.5) < 0.2


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_dim_spot_against_a_bright_regions_edge_is_found_with_a_local_threshold(seed):
    # The region left of column 50 is 100 brighter, its edge a 6-pixel ramp
    # that the dim spot (40 over its background) touches: no plane through the
    # ring around the spot follows that edge, so its grey-level centre falls
    # off the disk; the background that set each pixel's level follows it.
    frame = disk_frame((80, 110), [(58.3, 40.6, 8, 40)], background=30.0, noise=3.0, seed=seed)
    ramp = np.clip((np.arange(110) - 47.0) / 6.0, 0.0, 1.0)
    frame = as_uint8(frame + 100.0 * (0.5 + 0.5 * np.cos(np.pi * ramp))[None, :])
    got = fit(frame, (58, 41), 8, 4, threshold="local")
    assert got.found and abs(got.cx - 58.3) < 1.5 and abs(got.cy - 40.6) < 0.5


@pytest.mark.parametrize("threshold", [128, "otsu", "local"])
def test_a_dark_spot_is_the_bright_spot_of_the_inverted_frame(threshold):
    bright = fit(SPOT, (30, 28), 8, 4, threshold=threshold)
    mirrored = 255 - threshold if isinstance(threshold, int) else threshold
    dark = fit(255 - SPOT, (30, 28), 8, 4, threshold=mirrored, polarity="dark")
    assert (dark.x, dark.y, dark.score, dark.found, dark.ring) == (
        bright.x,
        bright.y,
        bright.score,
        bright.found,
        bright.ring,
    )
    assert dark.cx == pytest.approx(bright.cx, abs=1e-9) and dark.cy == pytest.approx(bright.cy, abs=1e-9)
    mask = SPOT >= 128
    dark_mask, bright_mask = fit(~mask, (30, 28), 8, 4, polarity="dark"), fit(mask, (30, 28), 8, 4)
    assert (dark_mask.x, dark_mask.y, dark_mask.score, dark_mask.cx) == (
        bright_mask.x,
        bright_mask.y,
        bright_mask.score,
        bright_mask.cx,
    )


@pytest.mark.parametrize(
    "centroid, soft, tolerance",
    [("weighted", True, 0.3), ("weighted", False, 0.3), ("binary", True, 0.5)],
)
def test_the_uncertainty_matches_the_scatter_over_noise(centroid, soft, tolerance):
    truth = (25.37, 24.81)
    xs, ys, errors = [], [], []
    for seed in range(150):
        frame = disk_frame((50, 50), [(*truth, 5, 60)], noise=8.0, seed=seed, soft=soft)
        result = fit(frame, (25, 25), 6, 3, threshold=70.0, centroid=centroid)
        assert result.found
        xs.append(result.cx)
        ys.append(result.cy)
        errors.append((result.cx_err, result.cy_err))
    scatter = np.array([np.std(xs), np.std(ys)])
    stated = np.median(np.array(errors), axis=0)
    assert np.all(np.abs(stated / scatter - 1) < tolerance), (stated, scatter)
    assert abs(np.mean(xs) - truth[0]) < 3 * scatter[0] / math.sqrt(len(xs)) + 0.05


def test_several_spots_are_followed_and_never_share_a_candidate():
    n = 40
    t = np.arange(n)
    # Two spots that pass within 2.5 radii of each other half-way.
    first = np.stack([20 + 1.5 * t, 40 + 0 * t], axis=1)
    second = np.stack([80 - 1.5 * t, 40 + 0.4 * (t - n / 2) ** 2 / 40 * 2 + 14], axis=1)
    frames = np.stack(
        [as_uint8(disk_frame((90, 110), [(*first[k], 5, 200), (*second[k], 5, 200)], noise=4.0, seed=k)) for k in t]
    )
    result = track(frames, radius=5, search_space=4, guesses=[tuple(first[0]), tuple(second[0])], threshold=128)
    assert len(result) == 2 * n and result.particle.tolist() == [0, 1] * n
    for particle, truth in ((0, first), (1, second)):
        rows = result.particle == particle
        assert result.found[rows].all()
        assert np.hypot(result.cx[rows] - truth[:, 0], result.cy[rows] - truth[:, 1]).max() < 1.0
    taken = {(f, x, y) for f, x, y in zip(result.frame, result.x, result.y)}
    assert len(taken) == len(result)


def test_reacquire_comes_back_after_a_loss():
    frames = []
    truth = []
    for k in range(30):
        present = not 10 <= k < 20
        centre = (20.0 + k, 30.0) if k < 10 else (90.0 - k, 60.0)
        spots = [(*centre, 5, 200)] if present else []
        frames.append(as_uint8(disk_frame((90, 110), spots + [(95.0, 15.0, 9, 215)], noise=4.0, seed=k)))
        truth.append(centre if present else (math.nan, math.nan))
    truth = np.array(truth)
    held = track(frames, (20, 30), 5, 4, threshold=128)
    back = track(frames, (20, 30), 5, 4, threshold=128, on_loss="reacquire")
    absent = np.isnan(truth[:, 0])
    assert not held.found[20:].any()
    assert not back.found[absent].any()
    assert back.found[~absent].all()
    assert np.nanmax(np.hypot(back.cx - truth[:, 0], back.cy - truth[:, 1])) < 0.5
    assert np.isnan(back.cx[absent]).all()


def test_reacquire_with_a_local_threshold_finds_a_spot_that_stands_out_only_of_its_own_light():
    # A dim spot (40 over its background) on the dark half of a frame whose
    # other half is 100 brighter: no level of the whole frame's typical light
    # catches it, so find() alone misses it where it comes back.
    spots = [(30.4, 40.2), None, (40.3, 90.6)]
    frames = []
    for k, centre in enumerate(spots):
        frame = disk_frame((120, 160), [(*centre, 5, 40)] if centre else [], background=30.0, noise=3.0, seed=k)
        frame[:, 80:] += 100.0
        frames.append(as_uint8(frame))
    assert find(frames[2], 5, threshold="local") == []
    back = track(frames, (30, 40), 5, 6, threshold="local", on_loss="reacquire")
    assert back.found.tolist() == [True, False, True]
    assert abs(back.cx[2] - 40.3) < 0.3 and abs(back.cy[2] - 90.6) < 0.3


BAD = [
    ({"threshold": "mean"}, ValueError, "threshold must be a number or one of otsu, local"),
    ({"threshold": [1]}, TypeError, "threshold must be a number"),
    ({"polarity": "up"}, ValueError, "polarity must be one of bright, dark"),
    ({"min_fill": 1.5}, ValueError, "min_fill must be from 0 to 1"),
    ({"min_fill": "0.3"}, TypeError, "min_fill must be a number"),
    ({"min_fill": True}, TypeError, "min_fill must be a number"),
    ({"max_ring": -0.1}, ValueError, "max_ring must be from 0 to 1"),
    ({"max_ring": float("nan")}, ValueError, "max_ring must be from 0 to 1"),
    ({"centroid": "mean"}, ValueError, "centroid must be one of auto, binary, iterated, weighted"),
    ({"local_k": 0}, ValueError, "local_k must be a positive number"),
    ({"local_k": float("inf")}, ValueError, "local_k must be a positive number"),
    ({"local_k": None}, TypeError, "local_k must be a number"),
]


@pytest.mark.parametrize("kwargs, error, words", BAD, ids=[str(b[0]) for b in BAD])
@pytest.mark.parametrize("call", ["fit", "find", "track"])
def test_every_new_argument_is_refused_with_one_clear_error(call, kwargs, error, words):
    frame = SPOT
    with pytest.raises(error, match=words):
        if call == "fit":
            fit(frame, (30, 28), 8, 4, **kwargs)
        elif call == "find":
            find(frame, 8, **kwargs)
        else:
            track([frame], (30, 28), 8, 4, **kwargs)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: fit(SPOT == 255, (30, 28), 8, 4, centroid="weighted"), ValueError, "needs grey levels"),
        (lambda: find(SPOT, 8, count=-1), ValueError, "count must be from 0"),
        (lambda: find(SPOT, 8, region=(5, 5, 5, 9)), ValueError, "region must have"),
        (lambda: find(SPOT, 8, region=(1, 2, 3)), TypeError, "region must be four integers"),
        (lambda: find(SPOT, 8, min_separation=-1), ValueError, "min_separation must be from 0"),
        (lambda: track([SPOT], (1, 2), 8, 4, guesses=[(1, 2)]), TypeError, "not both or neither"),
        (lambda: track([SPOT], radius=8, search_space=4), TypeError, "not both or neither"),
        (lambda: track([SPOT], radius=8, search_space=4, guesses=[]), TypeError, "non-empty sequence"),
        (lambda: track([SPOT], radius=8, search_space=4, guesses=[(1, 2, 3)]), TypeError, "pair of numbers"),
        (lambda: track([SPOT], (1, 2), search_space=4), TypeError, "needs radius and search_space"),
        (lambda: track([SPOT], (1, 2), 8, 4, on_loss="find"), ValueError, "reacquire"),
    ],
)
def test_other_refusals(call, error, words):
    with pytest.raises(error, match=words):
        call()
