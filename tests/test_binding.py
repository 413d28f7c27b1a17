"""Binding of positional and keyword arguments to the four parameters."""

import itertools

import numpy as np
import pytest

from ringspot import circle_fit

NAMES = ["img", "initial_guess", "radius", "search_space"]


def blob_call():
    rows, cols = np.mgrid[:7, :9]
    image = np.where((cols - 5) ** 2 + (rows - 3) ** 2 <= 4, 255, 0).astype(np.uint8)
    return [image, (3, 3), 2, 3]


def test_every_split_between_positional_and_keyword_binds_the_same_slots():
    values = blob_call()
    expected = circle_fit(*values)
    assert expected == (5, 3)
    for positional in range(5):
        rest = NAMES[positional:]
        for order in itertools.permutations(rest):
            keywords = {name: values[NAMES.index(name)] for name in order}
            assert circle_fit(*values[:positional], **keywords) == expected, (positional, order)
