"""Conversion of initial_guess, radius and search_space."""

import collections
import fractions

import numpy as np
import pytest

from ringspot import circle_fit
from support import U32_MAX

IMAGE = np.zeros((3, 3), np.uint8)
Pair = collections.namedtuple("Pair", "x y")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSubclass(int):
    def __index__(self):  # never consulted: an int's own value is used
        raise AssertionError("__index__ of an int subclass was called")


class TupleSubclass(tuple):
    def __len__(self):  # never consulted: the tuple's own length is used
        return 5


# (value, the integer it must stand for)
GOOD_INTEGERS = [
    (0, 0),
    (U32_MAX, U32_MAX),
    (True, 1),
    (False, 0),
    (IntSubclass(7), 7),
    (Index(9), 9),
    (np.uint32(U32_MAX), U32_MAX),
    (np.int64(5), 5),
    (np.uint8(3), 3),
    (np.int16(1), 1),
]


SMALL_INTEGERS = [case for case in GOOD_INTEGERS if case[1] < 10]


@pytest.mark.parametrize("value, expected", SMALL_INTEGERS, ids=lambda v: repr(v))
def test_good_integers_as_search_space(value, expected):
    # On an image of zeros the answer is the window's last candidate,
    # guess + search_space: it shows the converted value.
    assert circle_fit(IMAGE, (0, 1), 0, value) == (expected, 1 + expected)


@pytest.mark.parametrize("value, expected", GOOD_INTEGERS, ids=lambda v: repr(v))
def test_good_integers_as_guess_items(value, expected):
    assert circle_fit(IMAGE, (value, value), 0, 0) == (expected, expected)
    assert circle_fit(IMAGE, (3, value), 0, 0) == (3, expected)


@pytest.mark.parametrize("value", [0, 1, True, IntSubclass(4), Index(2), np.uint64(3), U32_MAX])
def test_good_integers_as_radius(value):
    bright = np.full((3, 3), 255, np.uint8)
    assert circle_fit(bright, (1, 1), value, 0) == (1, 1)


@pytest.mark.parametrize(
    "guess, expected",
    [(Pair(4, 6), (4, 6)), (TupleSubclass((2, 8)), (2, 8)), ((Index(1), IntSubclass(2)), (1, 2))],
    ids=["namedtuple", "tuple subclass", "items by __index__"],
)
def test_tuple_kinds_as_guess(guess, expected):
    assert circle_fit(IMAGE, guess, 1, 0) == expected


def test_radius_true_is_one_and_search_space_false_is_zero():
    image = np.zeros((5, 5), np.uint8)
    image[2, 3] = 255
    # Window x 0..2, y 1..3: radius 1 reaches the bright pixel from (2, 2);
    # radius 0 reaches nothing, so the last candidate wins.
    assert circle_fit(image, (1, 2), True, 1) == (2, 2)
    assert circle_fit(image, (1, 2), False, 1) == (2, 3)
    # Half-width 0: the guess itself, although (3, 2) would score higher.
    assert circle_fit(image, (2, 2), True, False) == (2, 2)


def test_results_are_fresh_tuples_of_ints():
    first = circle_fit(IMAGE, (np.uint32(1), np.uint32(2)), 0, 0)
    second = circle_fit(IMAGE, (np.uint32(1), np.uint32(2)), 0, 0)
    assert first == second == (1, 2)
    assert first is not second
    assert type(first) is tuple and [type(v) for v in first] == [int, int]
