"""The image a call searches is the one it accepted: `img` is accepted before
the integers are converted, and their `__index__` (user code) may reshape,
retype or restride the very array object. None of that reaches the search or
the read borrow given back at the end."""

import warnings

import numpy as np
import pytest

from ringspot import circle_fit
from support import reference_fit


def accepted_image():
    # Bright pixels in columns past the first half, so a narrower or
    # restrided reading of the same bytes misses them.
    image = np.zeros((4, 8), np.uint8)
    image[1, 5] = 255
    image[2, 6] = 255
    return image


def set_strides(array, strides):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # setting strides is deprecated in NumPy 2
        array.strides = strides


# (name, what __index__ does to the array). Each leaves a valid array that
# describes other elements than the accepted one.
MUTATIONS = [
    ("dtype to uint16", lambda a: setattr(a, "dtype", np.uint16)),
    ("dtype to int8", lambda a: setattr(a, "dtype", np.int8)),
    ("shape to 1-D", lambda a: setattr(a, "shape", (32,))),
    ("shape to 3-D", lambda a: setattr(a, "shape", (2, 2, 8))),
    ("shape to 8x4", lambda a: setattr(a, "shape", (8, 4))),
    ("strides to repeat row 0", lambda a: set_strides(a, (0, 1))),
    ("dtype, then shape", lambda a: (setattr(a, "dtype", np.uint32), setattr(a, "shape", (8,)))),
]


class MutatingIndex:
    def __init__(self, array, mutate, value):
        self.array, self.mutate, self.value = array, mutate, value

    def __index__(self):
        self.mutate(self.array)
        return self.value


# Where the mutating integer goes: each integer converted after acceptance.
PLACES = ["guess x", "guess y", "radius", "search_space"]


def call_mutating_at(image, place, mutate):
    values = {"guess x": 4, "guess y": 2, "radius": 1, "search_space": 4}
    values[place] = MutatingIndex(image, mutate, values[place])
    return circle_fit(image, (values["guess x"], values["guess y"]), values["radius"], values["search_space"])


@pytest.mark.parametrize("mutation, mutate", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_the_search_reads_the_image_as_accepted(other, mutation, mutate):
    expected = reference_fit(accepted_image(), (4, 2), 1, 4)
    for place in PLACES:
        image = accepted_image()
        assert call_mutating_at(image, place, mutate) == expected, (mutation, place)
        assert (image.dtype, image.shape, image.strides) != (np.uint8, (4, 8), (8, 1)), "nothing was mutated"
        # The read borrow given back is the one taken: the array, as it is
        # now, can be held for writing at once.
        assert other.acquire_write(image) == 0, (mutation, place)
        other.release_write(image)


@pytest.mark.parametrize("mutation, mutate", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_a_mutation_before_a_bad_argument_leaves_no_borrow(other, mutation, mutate):
    image = accepted_image()
    with pytest.raises(OverflowError):
        circle_fit(image, (4, 2), MutatingIndex(image, mutate, 1), -1)
    assert other.acquire_write(image) == 0, mutation
    other.release_write(image)


def test_the_original_layout_is_what_another_writer_conflicts_with(other):
    # The call's borrow stays on the accepted bytes while its array object
    # shows other ones: a writer of the accepted rows is refused meanwhile.
    image = accepted_image()
    seen = []

    class Index:
        def __index__(self):
            image.shape = (32,)
            seen.append(other.acquire_write(image[:8]))  # the accepted row 0, as bytes
            unrelated = np.zeros(8, np.uint8)
            seen.append(other.acquire_write(unrelated))
            other.release_write(unrelated)
            return 1

    assert circle_fit(image, (4, 2), Index(), 4) == reference_fit(accepted_image(), (4, 2), 1, 4)
    assert seen == [-1, 0]
    assert other.acquire_write(image) == 0
    other.release_write(image)
