"""The synthetic sequences say what they render: shapes and flags, the truth
at the rendered spot's centre, leaving and coming back, the twin's pass, the
nuisances' sizes, and the same frames for the same seed."""

import numpy as np
import pytest

from sequences import DEFAULT_SHAPES, LAP, RADII, TWIN_APPROACH, TWIN_FRAME, VARIANTS, make_sequence


def disk_mask(shape, centre, radius):
    rows, cols = np.mgrid[: shape[0], : shape[1]]
    return (cols - centre[0]) ** 2 + (rows - centre[1]) ** 2 <= radius**2


def far_frame(seq, points, distance):
    """A frame whose spots (tracked and twin) are all more than `distance`
    from every one of `points`."""
    gaps = [np.hypot(*(spots - np.asarray(p, float)).T) for spots in (seq.truth, seq.twin) for p in points]
    gap = np.nanmin(np.where(np.isnan(gaps), np.inf, gaps), axis=0)
    j = int(np.argmax(gap))
    assert gap[j] > distance, "the path never gets far enough from these points"
    return j


@pytest.mark.parametrize("radius", RADII)
@pytest.mark.parametrize("variant", VARIANTS)
def test_shapes_and_flags(radius, variant):
    n = 20
    seq = make_sequence(radius, variant, frames=n, seed=3)
    rows, cols = DEFAULT_SHAPES[radius]
    assert seq.frames.dtype == np.uint8 and seq.frames.shape == (n, rows, cols)
    assert seq.truth.dtype == np.float64 and seq.truth.shape == (n, 2)
    assert seq.twin.dtype == np.float64 and seq.twin.shape == (n, 2)
    assert seq.present.dtype == bool and seq.present.shape == (n,)
    assert seq.absent.dtype == bool and seq.absent.shape == (n,)
    assert not (seq.present & seq.absent).any()
    assert (np.isnan(seq.truth).any(axis=1) == seq.absent).all()
    assert seq.radius == radius and seq.noise == 6.0
    assert seq.level == (35.0 if variant == "dim" else 200.0)
    if variant == "twin":  # NaN while it is wholly out of the frame, both coordinates at once
        assert (np.isnan(seq.twin[:, 0]) == np.isnan(seq.twin[:, 1])).all()
    else:
        assert np.isnan(seq.twin).all()

    x, y, r = seq.reflection
    assert r == pytest.approx(1.8 * radius)
    assert r <= x <= cols - 1 - r and r <= y <= rows - 1 - r
    # Its edge stays clear of the spot's edge.
    gap = np.hypot(seq.truth[:, 0] - x, seq.truth[:, 1] - y) - r - radius
    assert np.nanmin(gap) >= radius

    inside = seq.truth[seq.present]
    assert ((inside >= -0.5) & (inside < [cols - 0.5, rows - 0.5])).all()
    # Sub-pixel motion at the stated speeds (averaged over 5 frames past the jitter).
    speed = np.hypot(*(seq.truth[5:] - seq.truth[:-5]).T) / 5
    assert 0.2 < np.nanmin(speed) and np.nanmax(speed) < 2.3


# Pixels that belong to the spot: the disk, or the blurred disk to 3 sigma.
WINDOW = {"plain": lambda r: 1.5 * r, "dim": lambda r: 1.5 * r, "blurred": lambda r: r + 3 * max(1.0, r / 4)}


@pytest.mark.parametrize("radius", RADII)
@pytest.mark.parametrize("variant", ["plain", "blurred", "dim"])
def test_truth_is_the_rendered_centroid(radius, variant):
    # Noiseless frames: the background is static, so a frame with the spot far
    # away is the background under this one exactly (up to rounding).
    seq = make_sequence(radius, variant, frames=LAP // 2, seed=5, noise=0)
    window = WINDOW[variant](radius)
    checked = 0
    for i in range(0, LAP // 2, 25):
        mask = disk_mask(seq.frames.shape[1:], seq.truth[i], window)
        if seq.frames[i][mask].max() == 255:  # a saturated core is not the profile
            continue
        j = far_frame(seq, [seq.truth[i]], 2 * window + 2)
        diff = seq.frames[i].astype(float) - seq.frames[j]
        rows, cols = np.nonzero(mask)
        w = diff[rows, cols]
        centroid = np.array([(w * cols).sum(), (w * rows).sum()]) / w.sum()
        assert np.abs(centroid - seq.truth[i]).max() < 0.05, (i, centroid, seq.truth[i])
        assert w.max() > 0.9 * seq.level
        # The disk's area: level x pi R^2 (blurring keeps it).
        assert w.sum() / (seq.level * np.pi * radius**2) == pytest.approx(1, abs=0.01)
        checked += 1
    assert checked >= 3


@pytest.mark.parametrize("radius", RADII)
def test_leave_goes_out_once_and_comes_back_elsewhere(radius):
    seq = make_sequence(radius, "leave", frames=LAP, seed=7, noise=0)
    absent = np.flatnonzero(seq.absent)
    assert 0.18 * LAP < absent.size < 0.32 * LAP
    assert (np.diff(absent) == 1).all(), "one stretch out of the frame"
    assert (np.isnan(seq.truth).any(axis=1) == seq.absent).all()
    assert not np.isnan(seq.truth[~seq.absent]).any()
    assert seq.present[: absent[0]].any() and seq.present[absent[-1] + 1 :].any()
    # Out means wholly out: the frames either side of the stretch are not.
    rows, cols = seq.frames.shape[1:]
    for i in (absent[0] - 1, absent[-1] + 1):
        x, y = seq.truth[i]
        outside = np.hypot(max(-0.5 - x, x - cols + 0.5, 0), max(-0.5 - y, y - rows + 0.5, 0))
        assert outside < radius
    # Back in at another place along the edge, not where it went out.
    assert np.hypot(*(seq.truth[absent[-1] + 1] - seq.truth[absent[0] - 1])) > 2 * radius
    # Nothing of the spot is drawn while it is out: noiseless frames are the bare background.
    assert (seq.frames[absent] == seq.frames[absent[0]]).all()
    # Present is 90 % of the disk in the frame: a chord at 0.69 R from the centre.
    x, y = seq.truth[~seq.absent].T
    edge = np.min([x + 0.5, cols - 0.5 - x, y + 0.5, rows - 0.5 - y], axis=0) / radius
    present = seq.present[~seq.absent]
    assert edge[present].min() >= 0.68 and edge[~present].max() < 0.70
    # A partly visible frame sits between the last present one and the first absent one.
    last_in = np.flatnonzero(seq.present[: absent[0]])[-1]
    assert absent[0] - last_in > 1
    # And the frames just before it go out still show it.
    before = seq.frames[last_in].astype(int) - seq.frames[absent[0]]
    assert before[disk_mask(before.shape, seq.truth[last_in], radius / 2)].min() > 100


@pytest.mark.parametrize("radius", RADII)
def test_twin_passes_once_at_the_stated_distance(radius):
    seq = make_sequence(radius, "twin", frames=TWIN_FRAME + 81, seed=11, noise=0)
    distance = np.hypot(*(seq.twin - seq.truth).T) / radius
    closest = int(np.nanargmin(distance))
    assert abs(closest - TWIN_FRAME) <= 5
    assert distance[closest] == pytest.approx(TWIN_APPROACH, abs=0.1)
    # Then apart for good on either side: farther at every step of 20 frames.
    for side in (-1, 1):
        steps = distance[TWIN_FRAME + side * np.arange(0, 81, 20)]
        steps = steps[~np.isnan(steps)]
        assert steps.size >= 3 and (np.diff(steps) > 0).all(), steps
    # The twin is drawn, as bright as the tracked spot.
    j = far_frame(seq, [seq.truth[closest], seq.twin[closest]], 2 * radius)
    diff = seq.frames[closest].astype(int) - seq.frames[j]
    for centre in (seq.truth[closest], seq.twin[closest]):
        assert diff[disk_mask(diff.shape, centre, radius / 2)].min() > 100


@pytest.mark.parametrize("radius", RADII)
def test_nuisances(radius):
    seq = make_sequence(radius, "plain", frames=6, seed=2)
    clean = make_sequence(radius, "plain", frames=6, seed=2, noise=0)
    x, y, r = seq.reflection
    away = ~disk_mask(seq.frames.shape[1:], (x, y), r + 2)
    for i in range(6):
        away &= ~disk_mask(away.shape, seq.truth[i], 1.5 * radius)
    background = clean.frames[:, away]
    assert background.min() >= 30 and background.max() <= 90

    specks = (seq.frames[:, away] == 255).mean()
    assert 0.0002 < specks < 0.0004
    noise = seq.frames[:, away].astype(float) - background
    noise = noise[seq.frames[:, away] != 255]
    assert abs(noise.mean()) < 0.1 and noise.std() == pytest.approx(6.0, rel=0.05)

    reflection = clean.frames[0][disk_mask(away.shape, (x, y), 0.8 * r)]
    assert reflection.min() >= 240


@pytest.mark.parametrize("variant", VARIANTS)
def test_same_seed_same_frames_and_short_is_a_prefix(variant):
    a = make_sequence(4, variant, frames=30, seed=9)
    b = make_sequence(4, variant, frames=30, seed=9)
    longer = make_sequence(4, variant, frames=45, seed=9)
    other = make_sequence(4, variant, frames=30, seed=10)
    assert (a.frames == b.frames).all() and np.array_equal(a.truth, b.truth, equal_nan=True)
    assert (a.frames == longer.frames[:30]).all()
    assert np.array_equal(a.truth, longer.truth[:30], equal_nan=True)
    assert np.array_equal(a.twin, longer.twin[:30], equal_nan=True)
    assert a.reflection == longer.reflection
    assert not (a.frames == other.frames).all()
    assert not np.allclose(a.truth, other.truth, equal_nan=True)
