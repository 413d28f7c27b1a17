"""The benchmark's baselines give circle_fit's answers, so that its times compare like with like."""

import os
import sys

import numpy as np
import pytest

import ringspot
from support import reference_fit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
import baselines  # noqa: E402


def random_case(rng):
    rows, cols = (int(n) for n in rng.integers(0, 24, size=2))
    density = rng.choice([0.0, 0.02, 0.2, 0.6])
    image = rng.integers(0, 255, size=(rows, cols), dtype=np.uint8)  # never 255
    image[rng.random((rows, cols)) < density] = 255
    radius = int(rng.integers(0, 7))
    space = int(rng.integers(0, 7))
    # Guesses inside, beside and well past the image, and near 0 so that the window is cut.
    gx = int(rng.integers(0, cols + 12))
    gy = int(rng.integers(0, rows + 12))
    return image, (gx, gy), radius, space


def test_numpy_baseline_matches_circle_fit_and_the_reference():
    rng = np.random.default_rng(2024)
    for _ in range(150):
        image, guess, radius, space = random_case(rng)
        want = reference_fit(image, guess, radius, space)
        assert ringspot.circle_fit(image, guess, radius, space) == want
        assert baselines.numpy_fit(image, guess, radius, space) == want, (image.shape, guess, radius, space)


def test_numpy_scores_are_the_reference_scores():
    from support import reference_score

    rng = np.random.default_rng(7)
    for _ in range(20):
        image, guess, radius, space = random_case(rng)
        scores, x_lo, y_lo = baselines.numpy_scores(image, guess, radius, space)
        pixels = image.tolist()
        for iy in range(scores.shape[0]):
            for ix in range(scores.shape[1]):
                x, y = x_lo + ix, y_lo + iy
                # The reference counts each disk pixel once per sample of its four
                # mirrored offsets, which gives the row, column and centre weights.
                assert scores[iy, ix] == reference_score(pixels, *image.shape, x, y, radius)


def test_ties_go_to_the_greatest_x_then_the_greatest_y():
    image = np.zeros((9, 9), dtype=np.uint8)
    image[2, 6] = image[6, 2] = image[6, 6] = 255  # three equal single pixels
    for fit in (baselines.numpy_fit, ringspot.circle_fit):
        assert fit(image, (4, 4), 0, 4) == (6, 6)
    image[6, 6] = 0
    for fit in (baselines.numpy_fit, ringspot.circle_fit):
        assert fit(image, (4, 4), 0, 4) == (6, 2)


def test_nothing_bright_gives_the_last_candidate():
    image = np.full((5, 7), 254, dtype=np.uint8)
    assert baselines.numpy_fit(image, (3, 2), 2, 3) == ringspot.circle_fit(image, (3, 2), 2, 3) == (6, 5)


def test_window_entirely_past_the_image_reaches_back_into_it():
    image = np.zeros((6, 6), dtype=np.uint8)
    image[5, 5] = 255
    # Window x, y in 9..13: of those, only (9, 9) lies within radius 6 of (5, 5).
    want = reference_fit(image, (11, 11), 6, 2)
    assert want == (9, 9)
    assert baselines.numpy_fit(image, (11, 11), 6, 2) == want
    assert ringspot.circle_fit(image, (11, 11), 6, 2) == want


def test_region_is_a_view_inside_and_padded_past_the_edge():
    image = np.arange(100, dtype=np.uint8).reshape(10, 10)
    reach, x_lo, y_lo, nx, ny = baselines.region(image, (5, 5), 1, 2)
    assert (x_lo, y_lo, nx, ny) == (3, 3, 5, 5)
    assert np.shares_memory(reach, image) and np.array_equal(reach, image[2:9, 2:9])
    reach, x_lo, y_lo, nx, ny = baselines.region(image, (1, 8), 2, 3)
    # Columns 0-2 .. 4+2 and rows 5-2 .. 11+2, zeros where the image ends.
    assert (x_lo, y_lo, nx, ny) == (0, 5, 5, 7)
    assert reach.shape == (11, 9)
    assert np.array_equal(reach[0:7, 2:9], image[3:10, 0:7])
    assert not reach[7:].any() and not reach[:, :2].any()


def test_half_widths_are_the_exact_disk_rows():
    for radius in range(0, 40):
        for dy, w in enumerate(baselines.half_widths(radius)):
            assert w * w + dy * dy <= radius * radius < (w + 1) ** 2 + dy * dy


@pytest.mark.parametrize("name", ["opencv_fit", "opencv_fit_f32", "opencv_match_fit", "scipy_fit"])
def test_library_baselines_match_circle_fit(name):
    needs = {"opencv_fit": "cv2", "opencv_fit_f32": "cv2", "opencv_match_fit": "cv2", "scipy_fit": "scipy.ndimage"}[
        name
    ]
    pytest.importorskip(needs)
    fit = getattr(baselines, name)
    rng = np.random.default_rng(99)
    for _ in range(60):
        image, guess, radius, space = random_case(rng)
        assert fit(image, guess, radius, space) == ringspot.circle_fit(image, guess, radius, space)


def test_match_template_scores_are_the_window_and_its_check_says_when_they_are_exact():
    pytest.importorskip("cv2")
    rng = np.random.default_rng(5)
    for _ in range(20):
        image, guess, radius, space = random_case(rng)
        scores, x_lo, y_lo = baselines.opencv_match_scores(image, guess, radius, space)
        exact, _, _ = baselines.numpy_scores(image, guess, radius, space)
        assert scores.shape == exact.shape
        assert np.array_equal(scores, exact) == baselines.opencv_match_is_exact(image, guess, radius, space)
        assert np.array_equal(scores, exact), (image.shape, guess, radius, space)  # small sums: float32 is exact
