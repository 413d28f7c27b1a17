"""Property tests: arguments of every kind, image layouts against the
reference search, and an image mutated by the conversions that follow its
acceptance. Example counts come from the profile chosen in conftest.py."""

import collections
import operator
import warnings

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from borrow_support import Participant  # noqa: E402
from ringspot import circle_fit  # noqa: E402
from support import LAYOUTS as SHARED_LAYOUTS  # noqa: E402
from support import U32_MAX, layouts, reference_fit  # noqa: E402

# An __index__ that returns an int subclass is deprecated, not refused.
pytestmark = pytest.mark.filterwarnings("ignore:__index__ returned non-int:DeprecationWarning")

# ---------------------------------------------------------------- arguments


class IndexFailure(Exception):
    """Raised by an `__index__` below; no other code raises it."""


class Indexable:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def __repr__(self):
        return f"Indexable({self.result!r})"


class IntSubclass(int):
    pass


Pair = collections.namedtuple("Pair", "x y")


class TupleSubclass(tuple):
    pass


# Integers the search can afford (the window and the disk stay small) and
# every other kind of integer, which conversion must refuse or take.
small_ints = st.integers(0, 5)
any_ints = st.one_of(
    small_ints,
    st.integers(-(2**70), 2**70),
    st.sampled_from([-1, U32_MAX, U32_MAX + 1, 2**63, -(2**63), 2**64, 10**30]),
)
int_likes = st.one_of(
    any_ints,
    st.booleans(),
    any_ints.map(IntSubclass),
    small_ints.map(np.uint8),
    any_ints.filter(lambda v: -(2**63) <= v < 2**63).map(np.int64),
    st.one_of(
        any_ints,
        st.sampled_from([IndexFailure("no"), OverflowError("own"), TypeError("own"), MemoryError()]),
        st.sampled_from(["seven", 7.0, None, IntSubclass(3), True, [1]]),
    ).map(Indexable),
)
scalars = st.one_of(
    int_likes,
    st.floats(allow_nan=True),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.none(),
    st.complex_numbers(max_magnitude=4),
)
guesses = st.one_of(
    st.tuples(int_likes, int_likes),
    st.tuples(int_likes, int_likes).map(lambda t: Pair(*t)),
    st.tuples(int_likes, int_likes).map(TupleSubclass),
    st.lists(int_likes, max_size=3).map(tuple),
    st.lists(int_likes, min_size=2, max_size=2),
    scalars,
)


def small_image(values=(0, 255)):
    return st.tuples(st.integers(0, 6), st.integers(0, 6), st.randoms(use_true_random=False)).map(
        lambda t: np.array([[t[2].choice(values) for _ in range(t[1])] for _ in range(t[0])], np.uint8).reshape(t[:2])
    )


images = st.one_of(
    small_image(),
    small_image().map(lambda a: a.astype(np.int8)),
    small_image().map(lambda a: a.ravel()),
    small_image().map(lambda a: a[None]),
    small_image().map(lambda a: a.tolist()),
    small_image().map(lambda a: a.astype(np.float32)),
    scalars,
)
# Keys that bind, keys that collide with positional arguments, and odd ones.
keyword_names = st.one_of(
    st.sampled_from(["img", "initial_guess", "radius", "search_space"]),
    st.sampled_from(["search space", "", "Radius", "radius\0", "\u00e9", "img ", "self", "kwargs"]),
    st.text(max_size=4),
)

# What a call may raise: the conversion and binding errors, and whatever an
# __index__ raised itself. Nothing else (no SystemError, no InternalFailure).
ALLOWED = (TypeError, ValueError, OverflowError, IndexFailure, MemoryError)
NAMES = ["img", "initial_guess", "radius", "search_space"]


def converted(img, guess, radius, search_space):
    """(x, y, radius, search_space) when every argument is one circle_fit
    takes, else None; the rules of the README, spelled out in Python."""
    if not isinstance(img, np.ndarray) or img.ndim != 2 or img.dtype != np.uint8:
        return None
    if not isinstance(guess, tuple) or len(guess) != 2:
        return None
    try:
        values = [operator.index(v) for v in (*guess, radius, search_space)]
    except BaseException:
        return None
    return tuple(values) if all(0 <= v <= U32_MAX for v in values) else None


def affordable(value):
    """Whether a value keeps the search small when it is taken."""
    try:
        number = operator.index(value)
    except BaseException:
        return True  # refused before any search
    return not (0 <= number <= U32_MAX) or number <= 5


def outcome_of(call):
    """The result, checked to be a pair of ints, or the one exception raised."""
    try:
        result = call()
    except ALLOWED as error:
        return error
    assert type(result) is tuple and len(result) == 2, result
    assert all(type(v) is int and 0 <= v <= U32_MAX for v in result), result
    return result


def check_against_reference(outcome, img, valid):
    if valid is None:
        assert isinstance(outcome, BaseException), outcome
    else:
        x, y, radius, search_space = valid
        assert outcome == reference_fit(img, (x, y), radius, search_space)


@given(img=images, guess=guesses, radius=int_likes, search_space=int_likes)
def test_any_positional_arguments_give_the_answer_or_one_error(img, guess, radius, search_space):
    hypothesis.assume(affordable(radius) and affordable(search_space))
    outcome = outcome_of(lambda: circle_fit(img, guess, radius, search_space))
    check_against_reference(outcome, img, converted(img, guess, radius, search_space))


@given(
    img=images,
    keywords=st.dictionaries(keyword_names, st.one_of(int_likes, guesses, images), max_size=5),
    positional=st.integers(0, 4),
)
def test_any_keywords_give_the_answer_or_one_error(img, keywords, positional):
    hypothesis.assume(all(affordable(value) for value in keywords.values()))
    args = [img, (1, 1), 1, 1][:positional]
    outcome = outcome_of(lambda: circle_fit(*args, **keywords))
    unknown = set(keywords) - set(NAMES)
    twice = set(keywords) & set(NAMES[:positional])
    bound = dict(zip(NAMES, args), **keywords)
    if unknown or twice or set(bound) != set(NAMES):
        assert isinstance(outcome, TypeError), (outcome, keywords)
    else:
        check_against_reference(outcome, bound["img"], converted(*(bound[name] for name in NAMES)))


# ------------------------------------------------------------------ layouts


class Subclass(np.ndarray):
    def __array_finalize__(self, obj):
        self.finalized = True


# (name, logical image -> array showing that image): layouts of the shared
# table, then array kinds of these tests' own.
LAYOUTS = [
    (name, SHARED_LAYOUTS[name])
    for name in [
        "C",
        "Fortran",
        "transposed twice",
        "flipped",
        "stepped by 3 and 2",
        "padded",
        "read-only",
        "memoryview-backed",
    ]
] + [
    ("subclass", lambda a: a.copy().view(Subclass)),
    ("masked array", lambda a: np.ma.masked_array(a.copy(), mask=a == 0)),
    ("matrix", lambda a: np.asmatrix(a.copy())),
]


def broadcast_layouts(a):
    """Arrays with zero strides, and the logical image each shows."""
    return layouts(a, ["broadcast row", "broadcast column", "broadcast 255"])


@given(
    logical=small_image(values=(0, 255, 254, 1)),
    guess=st.tuples(st.integers(0, 9), st.integers(0, 9)),
    radius=st.integers(0, 4),
    search_space=st.integers(0, 3),
)
def test_every_layout_gives_the_reference_answer(logical, guess, radius, search_space):
    expected = reference_fit(logical, guess, radius, search_space)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)  # np.matrix
        for name, make in LAYOUTS:
            array = make(logical)
            assert circle_fit(array, guess, radius, search_space) == expected, name
    for name, array in broadcast_layouts(logical):
        assert circle_fit(array, guess, radius, search_space) == reference_fit(
            np.array(array), guess, radius, search_space
        ), name


# ----------------------------------------------- mutations from __index__


def set_strides(array, strides):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        array.strides = strides


MUTATIONS = {
    "dtype uint16": lambda a: setattr(a, "dtype", np.uint16),
    "dtype uint64": lambda a: setattr(a, "dtype", np.uint64),
    "dtype int8": lambda a: setattr(a, "dtype", np.int8),
    "shape 1-D": lambda a: setattr(a, "shape", (a.size,)),
    "shape 3-D": lambda a: setattr(a, "shape", (2, a.shape[0] // 2, a.shape[1])),
    "shape transposed": lambda a: setattr(a, "shape", a.shape[::-1]),
    "strides row 0": lambda a: set_strides(a, (0, a.strides[1])),
    "resize (refused)": lambda a: a.resize((1, 1)),
    "read-only": lambda a: setattr(a.flags, "writeable", False),
    "fill": lambda a: a.fill(0),
}


@pytest.fixture(scope="module")
def participant():
    return Participant()


class Hook:
    def __init__(self, action):
        self.action = action

    def __index__(self):
        return self.action()


@given(
    seeds=st.randoms(use_true_random=False),
    mutations=st.lists(st.sampled_from(sorted(MUTATIONS)), min_size=1, max_size=3),
    place=st.sampled_from(["x", "y", "radius", "search_space"]),
    write_meanwhile=st.sampled_from([None, "whole", "first row", "other memory"]),
)
def test_an_image_mutated_by_a_conversion_is_searched_as_accepted(
    participant, seeds, mutations, place, write_meanwhile
):
    image = np.array([[seeds.choice((0, 255)) for _ in range(8)] for _ in range(4)], np.uint8)
    # A view of the image as accepted: it keeps that dtype, shape and strides
    # whatever happens to `image`, and shows what its memory holds.
    as_accepted = image[...]
    other_memory = np.zeros((4, 8), np.uint8)
    values = {"x": 3, "y": 2, "radius": 1, "search_space": 2}
    codes = []

    def mutate():
        if write_meanwhile is not None:
            target = {"whole": image, "first row": image[:1], "other memory": other_memory}[write_meanwhile]
            codes.append(participant.acquire_write(target))
            if codes[-1] == 0:
                participant.release_write(target)
        for name in mutations:
            try:
                MUTATIONS[name](image)
            except (ValueError, AttributeError, TypeError, IndexError):
                pass  # one that cannot apply: resize while referenced, a shape that does not fit
        return values[place]

    arguments = dict(values, **{place: Hook(mutate)})
    answer = circle_fit(image, (arguments["x"], arguments["y"]), arguments["radius"], arguments["search_space"])
    # The search ran after every conversion: it saw the accepted layout over
    # the memory as the mutations (a fill) left it.
    assert answer == reference_fit(as_accepted, (3, 2), 1, 2)
    if write_meanwhile is not None:
        assert codes == [0 if write_meanwhile == "other memory" else -1]
    # The borrow given back was the one taken: the memory, under the layout
    # it was accepted with and under the one it has now, can be written.
    if not image.flags.writeable:
        image.flags.writeable = True  # it owns its memory
    for array in (as_accepted, image):
        assert participant.acquire_write(array) == 0, mutations
        participant.release_write(array)
