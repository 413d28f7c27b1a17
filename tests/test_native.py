"""ringspot_tools._native as a Python caller sees it: score_map, disk_moments,
background_plane and centre against NumPy definitions written here, in every
memory layout, their refusals, and the score map's best cell against circle_fit."""

import math
import subprocess
import sys

import numpy as np
import pytest

from ringspot import circle_fit
from ringspot_tools import _native
from ringspot_tools._threshold import otsu_level_reference
from support import LAYOUTS, UNDER_ASAN, layouts, run_fresh

# ------------------------------------------------------------------ oracles


def scores_by_definition(mask, radius, x0, y0, shape):
    """Each 255 pixel within `radius` of a candidate adds 1, times 2 on the
    candidate's column and times 2 again on its row."""
    rows, cols = np.nonzero(np.asarray(mask) == 255)
    ys = y0 + np.arange(shape[0], dtype=object)[:, None, None]
    xs = x0 + np.arange(shape[1], dtype=object)[None, :, None]
    dx, dy = cols - xs, rows - ys  # exact Python ints: candidates reach 2**62
    inside = dx * dx + dy * dy <= radius * radius
    weight = np.where(dx == 0, 2, 1) * np.where(dy == 0, 2, 1)
    return (inside * weight).sum(axis=2).astype(np.int64) if len(rows) else np.zeros(shape, np.int64)


def moments_by_definition(values, cx, cy, radius, inner, offset):
    values = np.asarray(values)
    rows, cols = np.indices(values.shape)
    dx, dy = cols - cx, rows - cy
    d2 = dx**2 + dy**2
    inside = (d2 <= radius**2) & (radius >= 0)
    if inner >= 0:
        inside &= d2 > inner**2
    v = np.maximum(values.astype(np.float64) - offset, 0.0)[inside]
    dx, dy = dx[inside], dy[inside]
    return (int(inside.sum()), v.sum(), (v * dx).sum(), (v * dy).sum(), (dx**2).sum(), (dy**2).sum(), (v**2).sum())


def ring_by_definition(values, x, y, inner, outer):
    """The ring's values in float64 and their offsets from (x, y), in row-major order."""
    values = np.asarray(values)
    rows, cols = np.indices(values.shape)
    dx, dy = cols - np.float64(x), rows - np.float64(y)
    with np.errstate(over="ignore"):  # squares past the largest double are inf
        d2 = dx**2 + dy**2
        inside = (d2 <= np.float64(outer) ** 2) & (outer >= 0)
        if inner >= 0:
            inside &= d2 > np.float64(inner) ** 2
    return values[inside].astype(np.float64), dx[inside].astype(np.float64), dy[inside].astype(np.float64)


def determinant_3x3(a):
    """By the rule of Sarrus: exact for the integer sums of a lattice."""
    return (
        a[0][0] * a[1][1] * a[2][2]
        + a[0][1] * a[1][2] * a[2][0]
        + a[0][2] * a[1][0] * a[2][1]
        - a[0][2] * a[1][1] * a[2][0]
        - a[0][0] * a[1][2] * a[2][1]
        - a[0][1] * a[1][0] * a[2][2]
    )


def background_by_definition(values, x, y, inner, outer, clip, sample, min_spread):
    v, u, w = ring_by_definition(values, x, y, inner, outer)
    if v.size == 0:
        return (0, 0.0, 0.0, 0.0, math.nan)
    picked = v[:: max(1, v.size // sample)]
    with np.errstate(invalid="ignore"):
        median = float(np.median(picked))
        noise = max(1.4826 * float(np.median(np.abs(picked - median))), min_spread)
        keep = np.abs(v - median) <= clip * noise
    count = v.size
    if int(keep.sum()) < 12:
        return (count, median, 0.0, 0.0, noise)
    v, u, w = v[keep], u[keep], w[keep]
    with np.errstate(invalid="ignore", over="ignore"):
        normal = [
            [float(v.size), u.sum(), w.sum()],
            [u.sum(), (u * u).sum(), (u * w).sum()],
            [w.sum(), (u * w).sum(), (w * w).sum()],
        ]
        determinant = determinant_3x3(normal)
    if determinant == 0 or not math.isfinite(determinant):
        return (count, median, 0.0, 0.0, noise)
    level, slope_x, slope_y = np.linalg.solve(np.array(normal), [v.sum(), (v * u).sum(), (v * w).sum()])
    return (count, float(level), float(slope_x), float(slope_y), noise)


def centre_by_definition(values, x, y, radius, level, slope_x, slope_y, tolerance, steps):
    def moments(cx, cy):
        offset = level + slope_x * (cx - x) + slope_y * (cy - y)
        _, s0, sx, sy, sxx, syy, _ = moments_by_definition(values, cx, cy, radius, -1, offset)
        return s0, sx - slope_x * sxx, sy - slope_y * syy, sxx, syy

    nan = (math.nan,) * 5
    cx, cy = x, y
    total, mx, my, sxx, syy = moments(cx, cy)
    for _ in range(steps):
        if total <= 0:
            return nan
        nx, ny = cx + mx / total, cy + my / total
        moved = math.hypot(nx - cx, ny - cy)
        cx, cy = nx, ny
        total, mx, my, sxx, syy = moments(cx, cy)
        if moved < tolerance:
            break
    if total <= 0:
        return nan
    return (cx + mx / total, cy + my / total, total, sxx, syy)


def random_mask(shape, seed, density=0.4):
    rng = np.random.default_rng(seed)
    return np.where(rng.random(shape) < density, 255, rng.integers(0, 255, shape)).astype(np.uint8)


def filled_map(mask, radius, x0, y0, shape):
    out = np.full(shape, -1, np.int64)
    assert _native.score_map(mask, radius, x0, y0, out) is None
    return out


# ---------------------------------------------------------------- score map

# (x0, y0, map shape) from the mask's shape (rows, cols) and the radius.
ORIGINS = {
    "the frame and its border": lambda rows, cols, r: (-3, -2, (rows + 4, cols + 6)),
    "past the top left": lambda rows, cols, r: (-r - 4, -r - 2, (9, 11)),
    "past the bottom right": lambda rows, cols, r: (cols + r - 5, rows + r - 3, (7, 8)),
    "wholly outside": lambda rows, cols, r: (cols + r + 1, -r - 9, (3, 4)),
    "at the origin's limits": lambda rows, cols, r: (-(2**62), 2**62 - 2, (3, 3)),
}


@pytest.mark.parametrize("radius", [0, 1, 2, 4, 12, 13])
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_score_map_is_the_definition_in_every_layout(layout, radius):
    logical = random_mask((11, 17), seed=radius)
    ((_, mask),) = layouts(logical, [layout])
    for name, origin in ORIGINS.items():
        x0, y0, shape = origin(*logical.shape, radius)
        expected = scores_by_definition(mask, radius, x0, y0, shape)
        np.testing.assert_array_equal(filled_map(mask, radius, x0, y0, shape), expected, err_msg=name)


@pytest.mark.parametrize(
    "radius, x0, y0, shape",
    [
        (40, -45, -41, (6, 70)),  # disks wider than the mask
        (150, 20, 30, (3, 4)),  # all bright: scores past 2**16
        (2**32 - 1, -(2**32) + 3, 5, (3, 4)),  # the largest radius, from the reach's far edge
        (2**31, 0, 0, (2, 2)),
    ],
)
def test_score_map_is_the_definition_for_large_radii(radius, x0, y0, shape):
    mask = np.full((60, 70), 255, np.uint8) if radius == 150 else random_mask((9, 13), seed=radius % 1000)
    np.testing.assert_array_equal(
        filled_map(mask, radius, x0, y0, shape), scores_by_definition(mask, radius, x0, y0, shape)
    )


def test_score_map_of_an_empty_mask_or_map():
    assert filled_map(np.zeros((0, 5), np.uint8), 3, -1, -1, (2, 3)).tolist() == [[0, 0, 0], [0, 0, 0]]
    for shape in [(0, 0), (0, 4), (4, 0)]:
        assert filled_map(random_mask((5, 6), seed=2), 3, 0, 0, shape).shape == shape


def test_score_map_may_write_over_its_own_mask():
    out = np.zeros((6, 4), np.int64)
    mask = out.view(np.uint8)  # 6 x 32 bytes: the mask is read in full before out is written
    mask[:, ::3] = 255
    expected = scores_by_definition(mask.copy(), 2, -1, 0, out.shape)
    _native.score_map(mask, 2, -1, 0, out)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("radius", [3, 8, 12])
@pytest.mark.parametrize("seed", range(4))
def test_best_cell_of_the_whole_frame_is_circle_fits_answer(seed, radius):
    rng = np.random.default_rng(seed)
    frame = random_mask((50, 70), seed=seed, density=0.15)
    rows, cols = np.indices(frame.shape)
    cy, cx = rng.integers(0, 50), rng.integers(0, 70)
    frame[(cols - cx) ** 2 + (rows - cy) ** 2 <= radius**2] = 255
    side = max(frame.shape)  # circle_fit's square window from (0, 0) covers the frame
    scores = filled_map(frame, radius, 0, 0, (side, side))
    best = max((scores[y, x], x, y) for y in range(side) for x in range(side))
    assert circle_fit(frame, (0, 0), radius, side - 1) == best[1:]


# ------------------------------------------------------------- disk moments

DTYPES = [np.uint8, np.uint16, np.float32, np.float64]
APERTURES = [
    # cx, cy, radius, inner, offset
    (10.0, 8.0, 5.0, -1.0, 0.0),
    (10.25, 7.5, 4.5, -1.0, 12.5),
    (3.7, 11.2, 7.3, 2.0, -4.0),
    (0.0, 0.0, 3, 0, 0),  # ints accepted; inner 0 leaves the centre pixel out
    (-2.5, 6.0, 4.0, -1.0, 1.0),
    (12.3, 9.6, 0.5, -1.0, 0.0),
    (12.0, 9.0, 0.0, -1.0, 0.0),
    (8.0, 8.0, -1.0, -1.0, 0.0),  # a negative radius holds nothing
    (5.0, 5.0, 100.0, 3.0, 0.0),  # the whole image but a small hole
    (-40.0, 5.0, 10.0, -1.0, 0.0),  # wholly outside
    (7.5, 6.5, 6.0, 5.5, 30.0),  # a ring
]


def random_values(dtype, seed, shape=(19, 27)):
    rng = np.random.default_rng(seed)
    if np.issubdtype(dtype, np.integer):
        return rng.integers(0, np.iinfo(dtype).max, shape).astype(dtype)
    return rng.uniform(-20.0, 300.0, shape).astype(dtype)


def expect_moments(values, *aperture):
    count, *sums = _native.disk_moments(values, *aperture)
    want_count, *want_sums = moments_by_definition(values, *aperture)
    assert type(count) is int and all(type(s) is float for s in sums)
    assert count == want_count
    assert sums == pytest.approx(want_sums, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("aperture", APERTURES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_disk_moments_are_the_definition(dtype, aperture):
    expect_moments(random_values(dtype, seed=len(str(aperture))), *aperture)


@pytest.mark.parametrize(
    "layout", ["Fortran", "flipped", "stepped", "broadcast row", "broadcast column", "read-only", "stepped slice"]
)
def test_disk_moments_in_every_layout(layout):
    ((_, values),) = layouts(random_values(np.uint8, seed=3), [layout])
    expect_moments(values, 10.4, 8.6, 6.5, 1.5, 40.0)
    expect_moments(np.asarray(values, np.float64).T, 8.6, 10.4, 6.5, 1.5, 40.0)


def test_disk_moments_edges_are_exact_in_float64():
    values = np.ones((11, 11))
    # The 81 lattice points of the disk of radius 5, 12 of them at distance exactly 5.
    assert _native.disk_moments(values, 5, 5, 5, -1, 0)[0] == 81
    assert _native.disk_moments(values, 5, 5, 5, 4.999999, 0)[0] == 12
    assert _native.disk_moments(values, 5, 5, 5, 5, 0)[0] == 0


def test_a_nan_value_in_the_aperture_stays_nan():
    values = np.ones((9, 9))
    values[4, 6] = np.nan
    count, s0, *_ = _native.disk_moments(values, 4.0, 4.0, 2.0, -1.0, 0.0)
    assert count == 13 and np.isnan(s0)
    assert _native.disk_moments(values, 4.0, 4.0, 1.5, -1.0, 0.0)[1] == 9.0


# --------------------------------------------------------- background plane

RINGS = [
    # x, y, inner, outer, clip, sample, min_spread
    (24.6, 19.2, 6.4, 14.1, 3.0, 512, 1.0),  # inside the image
    (2.3, 3.8, 5.0, 12.5, 3.0, 64, 1.0),  # cut by the top and left edges, every 2nd pixel sampled
    (47.5, 37.0, 3.0, 9.0, 2.5, 7, 0.5),  # cut by the bottom and right edges, a sparse sample
    (24, 19, 0, 30, 3, 512, 1),  # ints; cut on all four sides
    (-5.5, 20.0, 4.0, 10.0, 1.5, 512, 1.0),  # mostly outside
    (25.0, 20.0, -1.0, 3.5, 3.0, 5, 0.1),  # a negative inner bound excludes nothing
    (24, 19, 6.0, 6.1, 3.0, 512, 1.0),  # a thin ring: 8 pixels
    (20.2, 18.9, 4.0, 11.0, 0.0, 512, 0.0),  # clip 0: the median's ties alone
    (-30.0, 20.0, 4.0, 10.0, 3.0, 512, 1.0),  # wholly outside: empty
    (20.0, 20.0, 5.0, 4.0, 3.0, 512, 1.0),  # inner past outer: empty
    (20.0, 20.0, 3.0, -1.0, 3.0, 512, 1.0),  # a negative outer bound holds nothing
]


def expect_background(values, *ring, want=None):
    got = _native.background_plane(values, *ring)
    want = background_by_definition(values, *ring) if want is None else want
    assert type(got[0]) is int and all(type(n) is float for n in got[1:])
    assert got[0] == want[0]
    assert got[1:] == pytest.approx(want[1:], rel=1e-9, abs=1e-9, nan_ok=True)
    return got


@pytest.mark.parametrize("ring", RINGS, ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_background_plane_is_the_definition(dtype, ring):
    expect_background(random_values(dtype, seed=len(str(ring)), shape=(40, 50)), *ring)


@pytest.mark.parametrize(
    "layout", ["Fortran", "flipped", "stepped by 3 and 2", "broadcast row", "broadcast column", "read-only"]
)
@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
def test_background_plane_in_every_layout(dtype, layout):
    ((_, values),) = layouts(random_values(dtype, seed=5, shape=(40, 50)), [layout])
    for ring in RINGS[:5]:
        expect_background(values, *ring)


def tilted(shape, x, y, level, slope_x, slope_y, dtype=np.float64):
    rows, cols = np.indices(shape)
    return (level + slope_x * (cols - x) + slope_y * (rows - y)).astype(dtype)


def blob(values, x, y, radius, height):
    rows, cols = np.indices(values.shape)
    values[(cols - x) ** 2 + (rows - y) ** 2 <= radius**2] += height
    return values


# (values, x, y): a plane about (x, y) of level 50 (1000), slopes 0.3 and -0.2 (3 and -2).
PLANES = {
    "noiseless float64": (tilted((60, 70), 30.4, 25.7, 50.0, 0.3, -0.2), 30.4, 25.7),
    "noiseless uint16, integer slopes": (tilted((60, 70), 31, 27, 1000, 3, -2, np.uint16), 31, 27),
    "a bright blob in the ring": (
        blob(tilted((60, 70), 30.4, 25.7, 50.0, 0.3, -0.2), 40.0, 30.0, 2.5, 1e3),
        30.4,
        25.7,
    ),
}


@pytest.mark.parametrize("name", sorted(PLANES))
def test_background_plane_recovers_a_tilted_plane(name):
    values, x, y = PLANES[name]
    truth = (1000.0, 3.0, -2.0) if values.dtype == np.uint16 else (50.0, 0.3, -0.2)
    _, level, slope_x, slope_y, _ = expect_background(values, x, y, 8.0, 16.0, 3.0, 512, 1.0)
    assert (level, slope_x, slope_y) == pytest.approx(truth, rel=1e-9, abs=1e-9)


def test_the_clip_leaves_the_blob_out():
    values, x, y = PLANES["a bright blob in the ring"]
    assert ring_by_definition(values, x, y, 8.0, 16.0)[0].max() > 1000  # the blob is in the ring
    unclipped = expect_background(values, x, y, 8.0, 16.0, 1e9, 512, 1.0)
    assert unclipped[1] > 55.0  # with every pixel kept, the blob lifts the plane


@pytest.mark.parametrize("min_spread", [0.0, 1.0])
def test_the_noise_is_at_least_min_spread(min_spread):
    # A flat frame at 100 with a fifth of its pixels at 102: no spread about the median.
    values = np.where(np.random.default_rng(12).random((40, 50)) < 0.2, 102, 100).astype(np.uint8)
    _, level, _, _, noise = expect_background(values, 24.5, 19.5, 5.0, 15.0, 3.0, 512, min_spread)
    assert noise == min_spread and (level > 100.2) == (min_spread == 1.0)  # all kept, or the 100s alone


@pytest.mark.parametrize(
    "shape, x, y",
    [((60, 1), 0, 30), ((1, 60), 30, 0)],  # one column or one row: every pixel on one line
    ids=["one column", "one row"],
)
def test_a_singular_plane_falls_back_to_the_median(shape, x, y):
    values = random_values(np.float64, seed=8, shape=shape)
    count, level, slope_x, slope_y, noise = expect_background(values, x, y, 2.0, 20.0, 3.0, 512, 1.0)
    ring = ring_by_definition(values, x, y, 2.0, 20.0)[0]
    assert count == 36 and level == np.median(ring) and (slope_x, slope_y) == (0.0, 0.0)
    assert int((np.abs(ring - level) <= 3 * noise).sum()) >= 12  # a plane was asked for


def test_a_plane_with_sums_past_the_largest_double_falls_back_to_the_median():
    values = random_values(np.float64, seed=9, shape=(5, 5))
    # Every pixel is at d^2 = inf from a centre at -1e160, within an outer bound of 1e160.
    count, level, slope_x, slope_y, _ = expect_background(values, -1e160, 2.0, -1.0, 1e160, 3.0, 512, 1e9)
    assert count == 25 and level == np.median(values) and (slope_x, slope_y) == (0.0, 0.0)


@pytest.mark.parametrize(
    "ring", [(24, 19, 6.0, 6.1, 3.0, 512, 1.0), (20.2, 18.9, 4.0, 11.0, 0.0, 512, 0.0)], ids=["thin ring", "clip 0"]
)
def test_few_kept_pixels_fall_back_to_the_median(ring):
    values = random_values(np.float64, seed=10, shape=(40, 50))
    pixels = ring_by_definition(values, *ring[:4])[0]
    count, level, slope_x, slope_y, noise = _native.background_plane(values, *ring)
    assert count == pixels.size and level == np.median(pixels) and (slope_x, slope_y) == (0.0, 0.0)
    assert int((np.abs(pixels - level) <= ring[4] * noise).sum()) < 12


def test_the_sample_is_every_kth_pixel_of_the_ring():
    # A ring of values 0 .. count - 1 in row-major order: the sample's median tells which were taken.
    values = np.zeros((40, 50))
    rows, cols = np.indices(values.shape)
    inside = ((cols - 24.5) ** 2 + (rows - 19.5) ** 2 > 6.0**2) & ((cols - 24.5) ** 2 + (rows - 19.5) ** 2 <= 15.0**2)
    count = int(inside.sum())
    values[inside] = np.arange(count)
    for sample in (1, 2, 7, 100, count // 2, count, 10**9):
        step = max(1, count // sample)
        got = _native.background_plane(values, 24.5, 19.5, 6.0, 15.0, -1.0, sample, 0.0)  # clip < 0: no plane
        assert got[:4] == (count, float(np.median(np.arange(0, count, step))), 0.0, 0.0), sample


def test_a_nan_in_the_sample_makes_the_median_and_noise_nan():
    values = random_values(np.float64, seed=11, shape=(40, 50))
    values[19, 14] = np.nan  # the ring's first pixel of its row: in a sample of every pixel
    count, level, slope_x, slope_y, noise = _native.background_plane(values, 24.5, 19.5, 6.0, 12.0, 3.0, 10**6, 1.0)
    assert count > 0 and math.isnan(level) and math.isnan(noise) and (slope_x, slope_y) == (0.0, 0.0)
    # Left out of a sparse sample, the NaN pixel is left out of the plane too.
    expect_background(values, 24.5, 19.5, 6.0, 12.0, 3.0, 5, 1.0)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reports an allocation past its limit instead of failing it")
def test_a_ring_whose_spans_cannot_be_held_is_a_memory_error():
    values = np.broadcast_to(np.float64(1.0), (2**44, 1))  # a petabyte of row spans
    with pytest.raises(MemoryError, match="^not enough memory for the background ring's row spans and sample$"):
        _native.background_plane(values, 0.0, 0.0, -1.0, 1e14, 3.0, 512, 1.0)
    assert _native.background_plane(values[:100], 0.0, 50.0, -1.0, 10.0, 3.0, 512, 1.0)[:2] == (21, 1.0)


# ------------------------------------------------------------------ centre


def spot_image(dtype, seed, shape=(40, 50), x=21.3, y=17.8, sigma=2.5):
    """A Gaussian spot of height 150 on a tilted background of level 20 and noise."""
    rows, cols = np.indices(shape)
    rng = np.random.default_rng(seed)
    spot = 150 * np.exp(-((cols - x) ** 2 + (rows - y) ** 2) / (2 * sigma**2))
    values = 20 + 0.3 * (cols - 20) - 0.2 * (rows - 18) + spot + rng.normal(0, 2, shape)
    return np.clip(values, 0, None).astype(dtype)


CENTRES = [
    # x, y, radius, level, slope_x, slope_y, tolerance, steps
    (20, 18, 6.0, 20.0, 0.0, 0.0, 0.05, 10),
    (20.0, 18.0, 7.5, 20.0, 0.3, -0.2, 0.01, 20),  # the tilt taken out
    (23.6, 15.1, 5.0, 25.0, 0.3, -0.2, 0.05, 0),  # no move: the first aperture's centroid
    (22.0, 19.0, 4.0, 20.0, 0.0, 0.0, 0.0, 1000),  # tolerance 0: every move asked for
    (1.5, 2.5, 6.0, 10.0, 0.1, 0.1, 0.05, 10),  # cut by the image's corner, far from the spot
    (20.0, 18.0, 6.0, 20.0, 0.3, -0.2, 1e9, 5),  # one move
]


def expect_centre(values, *arguments):
    got = _native.centre(values, *arguments)
    assert all(type(n) is float for n in got)
    assert got == pytest.approx(centre_by_definition(values, *arguments), rel=1e-9, abs=1e-9, nan_ok=True)
    return got


@pytest.mark.parametrize("arguments", CENTRES, ids=str)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_centre_is_the_definition(dtype, arguments):
    expect_centre(spot_image(dtype, seed=len(str(arguments))), *arguments)


@pytest.mark.parametrize("layout", ["Fortran", "flipped", "stepped by 3 and 2", "read-only", "broadcast row"])
def test_centre_in_every_layout(layout):
    ((_, values),) = layouts(spot_image(np.uint16, seed=3), [layout])
    for arguments in CENTRES[:3]:
        expect_centre(values, *arguments)


def test_the_iterated_binary_centre_of_a_mask():
    rows, cols = np.indices((40, 50))
    inside = (cols - 23.37) ** 2 + (rows - 16.81) ** 2 <= 7.3**2
    mask = np.where(inside, 255, 0).astype(np.uint8)
    cx, cy, total, _, _ = expect_centre(mask, 20, 14, 9.0, 254.0, 0.0, 0.0, 0.05, 10)
    # The aperture holds the whole disk at the end: its centre is the mean of its pixels.
    assert (cx, cy, total) == pytest.approx((cols[inside].mean(), rows[inside].mean(), inside.sum()), rel=1e-12)


@pytest.mark.parametrize(
    "values, level, steps",
    [
        (np.zeros((20, 20), np.uint8), 0.0, 10),
        (np.full((20, 20), 30.0), 30.0, 10),  # nothing above the level
        (np.full((20, 20), 30.0, np.float32), 31.0, 0),
    ],
    ids=["zeros", "at the level", "below the level, no move"],
)
def test_centre_of_an_all_dark_image_is_nan(values, level, steps):
    got = _native.centre(values, 10.0, 10.0, 5.0, level, 0.0, 0.0, 0.05, steps)
    assert len(got) == 5 and all(math.isnan(n) for n in got)


def test_a_nan_in_the_aperture_ends_the_centre_as_nan():
    values = spot_image(np.float64, seed=4)
    values[18, 21] = np.nan
    assert all(math.isnan(n) for n in _native.centre(values, 20.0, 18.0, 6.0, 20.0, 0.0, 0.0, 0.05, 10))
    cx, cy, total, sxx, syy = _native.centre(values, 20.0, 18.0, 6.0, 20.0, 0.0, 0.0, 0.05, 0)
    assert (
        all(math.isnan(n) for n in (cx, cy, total))
        and (sxx, syy) == moments_by_definition(values, 20.0, 18.0, 6.0, -1, 20.0)[4:6]
    )


# -------------------------------------------------------------- refusals

ZEROS = np.zeros((4, 5), np.int64)
MASK = np.zeros((4, 5), np.uint8)
VALUES = np.zeros((4, 5))


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def misaligned_out():
    return np.frombuffer(bytearray(8 * 20 + 1), np.uint8)[1:].view(np.int64).reshape(4, 5)


def score_map_with(**changes):
    arguments = {"mask": MASK, "radius": 2, "x0": 0, "y0": 0, "out": ZEROS.copy()}
    arguments.update(changes)
    return lambda: _native.score_map(**arguments)


def disk_moments_with(**changes):
    arguments = {"values": VALUES, "cx": 1.0, "cy": 1.0, "radius": 2.0, "inner": -1.0, "offset": 0.0}
    arguments.update(changes)
    return lambda: _native.disk_moments(**arguments)


def background_plane_with(**changes):
    arguments = {
        "values": VALUES,
        "x": 1.0,
        "y": 1.0,
        "inner": 1.0,
        "outer": 2.0,
        "clip": 3.0,
        "sample": 512,
        "min_spread": 1.0,
    }
    arguments.update(changes)
    return lambda: _native.background_plane(**arguments)


def centre_with(**changes):
    arguments = {
        "values": VALUES,
        "x": 1.0,
        "y": 1.0,
        "radius": 2.0,
        "level": 0.0,
        "slope_x": 0.0,
        "slope_y": 0.0,
        "tolerance": 0.05,
        "steps": 10,
    }
    arguments.update(changes)
    return lambda: _native.centre(**arguments)


MASK_TARGET = "'2-D uint8 ndarray'"
VALUES_TARGET = "'2-D uint8, uint16, float32 or float64 ndarray'"
REFUSED = [
    (score_map_with(mask=[[0]]), TypeError, f"^argument 'mask': 'list' object cannot be converted to {MASK_TARGET}$"),
    (
        score_map_with(mask=np.zeros((2, 2, 2), np.uint8)),
        TypeError,
        f"'ndarray' object cannot be converted to {MASK_TARGET}",
    ),
    (
        score_map_with(mask=np.zeros((2, 2), np.uint16)),
        TypeError,
        "^argument 'mask': 'ndarray' object cannot be converted",
    ),
    (score_map_with(radius=-1), OverflowError, "^out of range integral type conversion attempted$"),
    (score_map_with(radius=2**32), OverflowError, "^out of range integral type conversion attempted$"),
    (score_map_with(radius=1.5), TypeError, "^argument 'radius': 'float' object cannot be interpreted as an integer$"),
    (score_map_with(x0=2**62 + 1), OverflowError, "^out of range integral type conversion attempted$"),
    (score_map_with(y0=-(2**62) - 1), OverflowError, "^out of range integral type conversion attempted$"),
    (score_map_with(x0=2**70), OverflowError, "too (big|large) to convert"),
    (score_map_with(y0="1"), TypeError, "^argument 'y0': 'str' object cannot be interpreted as an integer$"),
    (
        score_map_with(out=[[0]]),
        TypeError,
        "^argument 'out': 'list' object cannot be converted to '2-D int64 ndarray'$",
    ),
    (score_map_with(out=np.zeros((4, 5))), TypeError, "^argument 'out': expected dtype int64, got float64$"),
    (score_map_with(out=np.zeros((4, 5), np.int32)), TypeError, "^argument 'out': expected dtype int64, got int32$"),
    (score_map_with(out=np.zeros((4, 5), np.uint64)), TypeError, "^argument 'out': expected dtype int64, got uint64$"),
    (score_map_with(out=np.zeros((4, 5), ">i8")), TypeError, "^argument 'out': expected dtype int64, got >i8$"),
    (score_map_with(out=np.zeros((2, 2, 2), np.int64)), ValueError, "^out must have 2 axes, not 3$"),
    (score_map_with(out=np.zeros(4, np.int64)), ValueError, "^out must have 2 axes, not 1$"),
    (score_map_with(out=read_only(ZEROS)), ValueError, "^out is read-only$"),
    (score_map_with(out=np.asfortranarray(ZEROS)), ValueError, "^out must be C-contiguous$"),
    (score_map_with(out=ZEROS.copy()[:, ::2]), ValueError, "^out must be C-contiguous$"),
    (score_map_with(out=misaligned_out()), ValueError, "^out must be aligned to its 8-byte elements$"),
    (
        lambda: _native.score_map(MASK, 1, 0, 0),
        TypeError,
        r"^score_map\(\) missing 1 required positional argument: 'out'$",
    ),
    (score_map_with(r=3), TypeError, r"^score_map\(\) got an unexpected keyword argument 'r'$"),
    (
        disk_moments_with(values=[[1.0]]),
        TypeError,
        f"^argument 'values': 'list' object cannot be converted to {VALUES_TARGET}$",
    ),
    (
        disk_moments_with(values=np.zeros(5)),
        TypeError,
        f"^argument 'values': 'ndarray' object cannot be converted to {VALUES_TARGET}$",
    ),
    (
        disk_moments_with(values=np.zeros((2, 2), np.int32)),
        TypeError,
        "^argument 'values': expected dtype uint8, uint16, float32 or float64, got int32$",
    ),
    (disk_moments_with(values=np.zeros((2, 2), ">f8")), TypeError, "got >f8$"),
    (disk_moments_with(values=np.zeros((2, 2), np.float16)), TypeError, "got float16$"),
    (disk_moments_with(cx="1"), TypeError, "^argument 'cx': must be real number, not str$"),
    (disk_moments_with(cy=float("nan")), ValueError, "^cy must be finite, not nan$"),
    (disk_moments_with(radius=float("inf")), ValueError, "^radius must be finite, not inf$"),
    (disk_moments_with(inner=-float("inf")), ValueError, "^inner must be finite, not -inf$"),
    (disk_moments_with(offset=np.float32("nan")), ValueError, "^offset must be finite, not "),
    (disk_moments_with(cx=10**400), OverflowError, "too large to convert to float"),
    (
        lambda: _native.disk_moments(VALUES, 1, 1, 1, 1, 1, 1),
        TypeError,
        r"^disk_moments\(\) takes 6 positional arguments but 7 were given$",
    ),
    (
        background_plane_with(values=[[1.0]]),
        TypeError,
        f"^argument 'values': 'list' object cannot be converted to {VALUES_TARGET}$",
    ),
    (background_plane_with(values=np.zeros((2, 2), np.int16)), TypeError, "got int16$"),
    (background_plane_with(x=float("nan")), ValueError, "^x must be finite, not nan$"),
    (background_plane_with(outer=float("inf")), ValueError, "^outer must be finite, not inf$"),
    (background_plane_with(clip="3"), TypeError, "^argument 'clip': must be real number, not str$"),
    (background_plane_with(min_spread=float("nan")), ValueError, "^min_spread must be finite, not nan$"),
    (background_plane_with(sample=0), ValueError, "^sample must be at least 1, not 0$"),
    (background_plane_with(sample=-3), ValueError, "^sample must be at least 1, not -3$"),
    (
        background_plane_with(sample=512.0),
        TypeError,
        "^argument 'sample': 'float' object cannot be interpreted as an integer$",
    ),
    (background_plane_with(sample=2**62 + 1), OverflowError, "^out of range integral type conversion attempted$"),
    (background_plane_with(sample=2**70), OverflowError, "too (big|large) to convert"),
    (
        lambda: _native.background_plane(VALUES, 1, 1, 1, 2, 3, 512),
        TypeError,
        r"^background_plane\(\) missing 1 required positional argument: 'min_spread'$",
    ),
    (centre_with(values=np.zeros((2, 2), ">f4")), TypeError, "^argument 'values': expected dtype .* got >f4$"),
    (centre_with(y=-float("inf")), ValueError, "^y must be finite, not -inf$"),
    (centre_with(radius=float("nan")), ValueError, "^radius must be finite, not nan$"),
    (centre_with(slope_y=float("inf")), ValueError, "^slope_y must be finite, not inf$"),
    (centre_with(tolerance=float("nan")), ValueError, "^tolerance must be finite, not nan$"),
    (centre_with(level=None), TypeError, "^argument 'level': must be real number, not NoneType$"),
    (centre_with(steps=-1), ValueError, "^steps must be from 0 to 1000, not -1$"),
    (centre_with(steps=1001), ValueError, "^steps must be from 0 to 1000, not 1001$"),
    (centre_with(steps=10.0), TypeError, "^argument 'steps': 'float' object cannot be interpreted as an integer$"),
    (centre_with(steps=2**63), OverflowError, "too (big|large) to convert"),
    (
        lambda: _native.centre(VALUES, 1, 1, 2, 0, 0, 0, 0.05, 10, 1),
        TypeError,
        r"^centre\(\) takes 9 positional arguments but 10 were given$",
    ),
    (centre_with(tol=0.1), TypeError, r"^centre\(\) got an unexpected keyword argument 'tol'$"),
]


@pytest.mark.parametrize("call, error, message", REFUSED, ids=[case[2] for case in REFUSED])
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_refused_call_leaves_out_as_it_was():
    out = np.full((3, 3), 7, np.int64)
    with pytest.raises(OverflowError):
        _native.score_map(np.full((3, 3), 255, np.uint8), 2**32, 0, 0, out)
    assert (out == 7).all()


# --------------------------------------------------------------- the module


def test_both_modules_raise_one_internal_failure_class():
    child = run_fresh(
        """
        import sys
        import numpy as np
        import ringspot
        from ringspot_tools import _native
        name = "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2 else "numpy.core.multiarray"
        sys.modules[name] = None  # NumPy's table out of reach for both modules' first calls
        raised = []
        for call in (
            lambda: ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 1, 1),
            lambda: _native.disk_moments(np.zeros((2, 2)), 0, 0, 1, -1, 0),
        ):
            try:
                call()
            except BaseException as error:
                raised.append(type(error))
        print(raised[0] is raised[1] is sys.modules["ringspot_runtime"].InternalFailure)
        """
    )
    assert child.stdout.split() == ["True"], child.stdout + child.stderr


def test_the_stub_agrees_with_the_module():
    pytest.importorskip("mypy")
    # The stub's array types come from numpy.typing, which NumPy has had since 1.20.
    pytest.importorskip("numpy.typing")
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "ringspot_tools._native", "--ignore-missing-stub"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr


# ------------------------------------------------------------------ local levels


def uneven_frame(dtype, seed, shape=(97, 131)):
    """Noise over light rising to the right, a brighter square and a dark one."""
    rng = np.random.default_rng(seed)
    rows, cols = np.indices(shape)
    values = 60 + 0.5 * cols + rng.normal(0, 6, shape)
    values[40:60, 50:70] += 90
    values[10:20, 10:22] -= 50
    return np.clip(values, 0, 250).astype(dtype)


@pytest.mark.parametrize("dark", [False, True], ids=["bright", "dark"])
@pytest.mark.parametrize("radius", [0, 1, 3, 12, 40, 200])
@pytest.mark.parametrize("dtype", DTYPES + [np.int16, np.bool_], ids=lambda d: np.dtype(d).name)
def test_local_levels_are_the_definition(dtype, radius, dark):
    from ringspot_tools._threshold import local_levels, local_levels_reference

    values = uneven_frame(dtype, seed=radius)
    got = local_levels(values, radius, dark, 3.5)
    assert got.dtype == np.float64 and got.shape == values.shape
    np.testing.assert_allclose(got, local_levels_reference(values, radius, dark, 3.5), rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("shape", [(0, 5), (1, 1), (1, 40), (40, 1), (3, 2)])
def test_local_levels_of_thin_and_empty_regions(shape):
    from ringspot_tools._threshold import local_levels, local_levels_reference

    values = np.arange(np.prod(shape), dtype=np.float64).reshape(shape) % 7
    np.testing.assert_allclose(local_levels(values, 4, False, 4.0), local_levels_reference(values, 4, False, 4.0))


@pytest.mark.parametrize("layout", ["Fortran", "flipped", "stepped by 3 and 2", "read-only", "broadcast row"])
def test_local_levels_in_every_layout(layout):
    logical = uneven_frame(np.uint16, seed=5)
    expected = np.empty(logical.shape)
    _native.local_levels(logical, 6, False, 4.0, expected)
    ((_, values),) = layouts(logical, [layout])
    got = np.empty(values.shape)
    _native.local_levels(values, 6, False, 4.0, got)
    if layout != "broadcast row":
        np.testing.assert_array_equal(got, expected)
    else:
        levels = np.empty(values.shape)
        _native.local_levels(np.ascontiguousarray(values), 6, False, 4.0, levels)
        np.testing.assert_array_equal(got, levels)


def test_local_levels_may_be_written_over_their_values():
    values = uneven_frame(np.float64, seed=2)
    expected = np.empty(values.shape)
    _native.local_levels(values, 5, True, 4.0, expected)
    _native.local_levels(values, 5, True, 4.0, values)
    np.testing.assert_array_equal(values, expected)


def _read_only(shape):
    out = np.empty(shape)
    out.flags.writeable = False
    return out


@pytest.mark.parametrize(
    "change, error, words",
    [
        ({"out": np.empty((5, 6), np.float32)}, TypeError, "argument 'out': expected dtype float64, got float32"),
        ({"out": np.empty(30)}, ValueError, "out must have 2 axes, not 1"),
        ({"out": np.empty((6, 5)).T}, ValueError, "out must be C-contiguous"),
        ({"out": _read_only((5, 6))}, ValueError, "out is read-only"),
        ({"out": np.empty((5, 7))}, ValueError, r"out must have the shape of values, \(5, 6\), not \(5, 7\)"),
        ({"out": [[0.0] * 6] * 5}, TypeError, "argument 'out'"),
        ({"dark": 1}, TypeError, "argument 'dark': 'int' object cannot be converted to 'bool'"),
        ({"k": float("nan")}, ValueError, "k must be finite, not nan"),
        ({"radius": -1}, ValueError, "radius must be from 0 to 4294967295, not -1"),
        ({"values": np.zeros((5, 6), np.int16)}, TypeError, "argument 'values': expected dtype uint8, uint16"),
    ],
    ids=str,
)
def test_local_levels_refuse_bad_arguments_and_write_nothing(change, error, words):
    arguments = {
        "values": np.zeros((5, 6), np.uint8),
        "radius": 2,
        "dark": False,
        "k": 4.0,
        "out": np.full((5, 6), 7.0),
    }
    arguments.update(change)
    before = np.array(arguments["out"], copy=True)
    with pytest.raises(error, match=words):
        _native.local_levels(*arguments.values())
    np.testing.assert_array_equal(np.asarray(arguments["out"]), before)


# ------------------------------------------------------------------ otsu_level


def test_otsu_level_is_the_reference():
    rng = np.random.default_rng(11)
    regions = [
        np.zeros((0, 5), np.uint8),
        np.full((7, 9), 42, np.uint8),  # one value: nothing counts
        np.array([[10, 10, 200, 200]], np.uint8),  # empty bins between: ties
        np.array([[0, 255]], np.uint8),
    ]
    for _ in range(300):
        shape = tuple(rng.integers(1, 40, 2))
        low, high = sorted(rng.integers(0, 256, 2))
        regions.append(rng.integers(low, high + 1, shape).astype(np.uint8))
        # Two populations, as a spot on a background gives.
        two = rng.normal(rng.uniform(20, 80), 8, shape)
        two[rng.random(shape) < rng.uniform(0.05, 0.5)] += rng.uniform(30, 170)
        regions.append(np.clip(two, 0, 255).astype(np.uint8))
    for region in regions:
        for view in (region, region[::-1, ::2], np.asfortranarray(region)):
            for dark in (False, True):
                assert _native.otsu_level(view, dark) == otsu_level_reference(view, dark)


def test_otsu_level_refuses_other_arrays():
    with pytest.raises(TypeError):
        _native.otsu_level(np.zeros((3, 3), np.uint16), False)
    with pytest.raises(TypeError, match="dark"):
        _native.otsu_level(np.zeros((3, 3), np.uint8), 0)
