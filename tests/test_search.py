"""What circle_fit computes: the worked examples, and every layout NumPy can
hand over against a plain reference search."""

import random

import numpy as np
import pytest

from ringspot import circle_fit
from support import U32_MAX, layouts, reference_fit, run_fresh


def blob():
    rows, cols = np.mgrid[:7, :9]
    return np.where((cols - 5) ** 2 + (rows - 3) ** 2 <= 4, 255, 0).astype(np.uint8)


def single_pixel():
    image = np.zeros((5, 5), np.uint8)
    image[2, 2] = 255
    return image


FULL = np.full((5, 5), 255, np.uint8)
TIE = np.array([[0, 255, 0, 255, 0]], np.uint8)

# (name, image, guess, radius, search_space, answer)
WORKED_EXAMPLES = [
    ("blob", blob(), (3, 3), 2, 3, (5, 3)),
    ("tie goes to the later candidate", TIE, (2, 0), 0, 2, (3, 0)),
    ("nothing found: zeros", np.zeros((4, 4), np.uint8), (1, 1), 1, 1, (2, 2)),
    ("nothing found: 254 is not bright", np.full((4, 4), 254, np.uint8), (1, 1), 1, 1, (2, 2)),
    ("search_space 0 far outside", FULL, (100, 100), 3, 0, (100, 100)),
    ("high edge", np.full((1, 1), 255, np.uint8), (U32_MAX, U32_MAX), 1, 2, (U32_MAX, U32_MAX)),
    ("low edge keeps the blob", blob(), (0, 0), 2, 5, (5, 3)),
    ("empty: no rows", np.zeros((0, 5), np.uint8), (0, 0), 1, 1, (1, 1)),
    ("empty: no columns", np.zeros((5, 0), np.uint8), (0, 0), 1, 1, (1, 1)),
    ("far right scores nothing", FULL, (U32_MAX, 2), 1, 0, (U32_MAX, 2)),
    ("radius larger than the image", FULL, (1, 1), 40, 1, (2, 2)),
]


@pytest.mark.parametrize(
    "image, guess, radius, search_space, answer",
    [case[1:] for case in WORKED_EXAMPLES],
    ids=[case[0] for case in WORKED_EXAMPLES],
)
def test_worked_examples(image, guess, radius, search_space, answer):
    result = circle_fit(image, guess, radius, search_space)
    assert result == answer
    assert type(result) is tuple and all(type(v) is int for v in result)


# The layouts of the shared table that show `logical` itself.
SAME_PICTURE = [
    "C",
    "Fortran",
    "flipped rows",
    "flipped columns",
    "flipped",
    "transposed twice",
    "stepped slice",
    "read-only",
]


def broadcasts(logical):
    """Zero-stride arrays of the same shape, made from parts of `logical`."""
    rows, cols = logical.shape
    names = ["broadcast row", "broadcast column"] if rows > 0 else []
    if rows > 0 and cols > 0:
        names.append("broadcast first pixel")
    return layouts(logical, names)


def random_case(rng):
    rows, cols = rng.randrange(0, 9), rng.randrange(0, 11)
    values = [0, 0, 0, 255, 255, 254, 1]
    logical = np.array([[rng.choice(values) for _ in range(cols)] for _ in range(rows)], np.uint8).reshape(rows, cols)
    radius, search_space = rng.randrange(0, 7), rng.randrange(0, 6)

    def coordinate(length):
        return rng.choice(
            [
                rng.randrange(0, max(length, 1)),  # inside
                0,
                max(length - 1, 0),  # edges
                length + rng.randrange(0, 4),  # just outside
                U32_MAX - rng.randrange(0, 3),  # at the top of the range
            ]
        )

    return logical, (coordinate(cols), coordinate(rows)), radius, search_space


def test_every_layout_matches_the_reference():
    rng = random.Random(20261218)
    checked = 0
    for _ in range(160):
        logical, guess, radius, search_space = random_case(rng)
        expected = reference_fit(logical, guess, radius, search_space)
        for name, array in layouts(logical, SAME_PICTURE):
            np.testing.assert_array_equal(array, logical)
            assert circle_fit(array, guess, radius, search_space) == expected, (name, logical, guess, radius)
            checked += 1
        for name, array in broadcasts(logical):
            expected_here = reference_fit(np.array(array), guess, radius, search_space)
            assert circle_fit(array, guess, radius, search_space) == expected_here, (name, logical, guess, radius)
    assert checked > 1000


def test_worked_examples_hold_in_every_layout():
    for _, image, guess, radius, search_space, answer in WORKED_EXAMPLES:
        for name, array in layouts(image, SAME_PICTURE):
            assert circle_fit(array, guess, radius, search_space) == answer, name


def test_scores_past_two_to_the_thirty_one_are_exact():
    # Nine candidates on a broadcast bright image: the centre's disk holds
    # 2,827,552,964 weighted pixels, more than a 32-bit score can, and wins.
    image = np.broadcast_to(np.uint8(255), (60000, 60000))
    assert circle_fit(image, (30000, 30000), 30000, 1) == (30000, 30000)


@pytest.mark.parametrize("threads", ["", "64"])
def test_huge_windows_answer_on_any_pool(threads):
    # Windows of up to 4e10 candidates around a one-pixel image: those whose
    # disks cannot reach it are never visited.
    child = run_fresh(
        """
        import numpy as np
        from ringspot import circle_fit
        dark, bright = np.zeros((1, 1), np.uint8), np.full((1, 1), 255, np.uint8)
        for s in (20000, 50000, 100000):
            print(circle_fit(dark, (10**6, 10**6), 0, s), circle_fit(bright, (s, s), 2, s))
        """,
        env={"RINGSPOT_NUM_THREADS": threads},
    )
    assert child.stdout.split("\n")[:3] == [f"({10**6 + s}, {10**6 + s}) (0, 0)" for s in (20000, 50000, 100000)]


@pytest.mark.parametrize(
    "image, guess, radius, search_space, answer",
    [
        # The pixel's own row and column: (0, 0) scores 4, the others 2 or 1.
        (np.full((1, 1), 255, np.uint8), (0, 0), U32_MAX, U32_MAX, (0, 0)),
        (np.full((1, 1), 255, np.uint8), (0, 0), 2**31, 2**20, (0, 0)),
        # A dark image: every candidate scores 0 and the window's corner wins.
        (np.zeros((1, 1), np.uint8), (0, 0), U32_MAX, U32_MAX, (U32_MAX, U32_MAX)),
        # Off the pixel's row and column every covering candidate scores 1:
        # the greatest x whose disk still holds the pixel, then its greatest y.
        (np.full((1, 1), 255, np.uint8), (2**31, 2**31), 2**31, 2**31 - 1, (2**31 - 1, 65535)),
    ],
)
def test_huge_disks_over_a_small_image_answer_at_once(image, guess, radius, search_space, answer):
    # Windows of up to 2^64 candidates whose disks hold the whole image: once
    # these ran for years.
    child = run_fresh(
        f"""
        import numpy as np
        from ringspot import circle_fit
        image = np.array({image.tolist()}, np.uint8)
        print(circle_fit(image, {guess}, {radius}, {search_space}))
        """,
        timeout=60,
    )
    assert child.stdout.strip() == str(answer)


@pytest.mark.parametrize("threads", ["1", ""])
def test_ctrl_c_stops_a_long_search(threads):
    # A disk of radius 2^31 around an 8 x 9 image, over a window of 2^62
    # candidates that reach it without holding it: a search of years. SIGINT
    # arrives after half a second; the search stops, the image is given back,
    # and the next call answers.
    child = run_fresh(
        """
        import os, subprocess, time
        import numpy as np
        from ringspot import circle_fit
        image = np.zeros((8, 9), np.uint8)
        image[::3, ::2] = 255
        # From another process: no thread of this one runs while the search
        # holds the interpreter lock.
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
        start = time.monotonic()
        try:
            circle_fit(image, (2**31, 2**31), 2**31, 2**31 - 1)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start)
        image[0, 0] = 0
        print(circle_fit(image, (4, 4), 2, 3))
        """,
        env={"RINGSPOT_NUM_THREADS": threads},
        timeout=60,
    )
    first, second = child.stdout.splitlines()
    assert first.split()[0] == "interrupted", child.stdout
    assert float(first.split()[1]) < 5
    image = np.zeros((8, 9), np.uint8)
    image[::3, ::2] = 255
    image[0, 0] = 0
    assert second == str(reference_fit(image, (4, 4), 2, 3))
