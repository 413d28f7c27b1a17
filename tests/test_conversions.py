"""Conversion of initial_guess, radius and search_space."""

import collections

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


class IndexRaises:
    def __index__(self):
        raise KeyError("from __index__")


class IndexRaisesTypeError:
    def __index__(self):
        raise TypeError("index refused")


class IndexRaisesTypeErrorSubclass:
    class Refused(TypeError):
        pass

    def __index__(self):
        raise self.Refused("subclass refused")


class IndexReturnsFloat:
    def __index__(self):
        return 1.5


OUT_OF_RANGE = "out of range integral type conversion attempted"
TOO_LARGE = "Python int too large to convert to C long"

# (parameter, value, exception class, message)
CONVERSION_ERRORS = [
    ("radius", -1, OverflowError, OUT_OF_RANGE),
    ("radius", U32_MAX + 1, OverflowError, OUT_OF_RANGE),
    ("search_space", -(2**63), OverflowError, OUT_OF_RANGE),
    ("radius", 2**63, OverflowError, TOO_LARGE),
    ("search_space", -(2**63) - 1, OverflowError, TOO_LARGE),
    ("radius", 1.5, TypeError, "argument 'radius': 'float' object cannot be interpreted as an integer"),
    ("radius", 1.0, TypeError, "argument 'radius': 'float' object cannot be interpreted as an integer"),
    ("search_space", "3", TypeError, "argument 'search_space': 'str' object cannot be interpreted as an integer"),
    ("search_space", None, TypeError, "argument 'search_space': 'NoneType' object cannot be interpreted as an integer"),
    ("radius", [1], TypeError, "argument 'radius': 'list' object cannot be interpreted as an integer"),
    (
        "radius",
        np.float64(2),
        TypeError,
        "argument 'radius': 'numpy.float64' object cannot be interpreted as an integer",
    ),
    ("radius", IndexRaises(), KeyError, "'from __index__'"),
    ("radius", IndexRaisesTypeError(), TypeError, "argument 'radius': index refused"),
    ("radius", IndexRaisesTypeErrorSubclass(), IndexRaisesTypeErrorSubclass.Refused, "subclass refused"),
    (
        "search_space",
        IndexReturnsFloat(),
        TypeError,
        "argument 'search_space': __index__ returned non-int (type float)",
    ),
    ("initial_guess", [1, 2], TypeError, "argument 'initial_guess': 'list' object cannot be converted to 'PyTuple'"),
    ("initial_guess", None, TypeError, "argument 'initial_guess': 'NoneType' object cannot be converted to 'PyTuple'"),
    (
        "initial_guess",
        np.array([1, 2]),
        TypeError,
        "argument 'initial_guess': 'ndarray' object cannot be converted to 'PyTuple'",
    ),
    ("initial_guess", (1, 2, 3), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("initial_guess", (), ValueError, "expected tuple of length 2, but got tuple of length 0"),
    ("initial_guess", TupleSubclass((1,)), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (
        "initial_guess",
        (1.0, 2),
        TypeError,
        "argument 'initial_guess': 'float' object cannot be interpreted as an integer",
    ),
    (
        "initial_guess",
        (1, "2"),
        TypeError,
        "argument 'initial_guess': 'str' object cannot be interpreted as an integer",
    ),
    ("initial_guess", (-1, 2), OverflowError, OUT_OF_RANGE),
    ("initial_guess", (1, 2**64), OverflowError, TOO_LARGE),
    ("initial_guess", (IndexRaises(), "never looked at"), KeyError, "'from __index__'"),
]


@pytest.mark.parametrize(
    "parameter, value, exception, message",
    CONVERSION_ERRORS,
    ids=[f"{case[0]}={case[1]!r}" for case in CONVERSION_ERRORS],
)
def test_conversion_errors(parameter, value, exception, message):
    arguments = {"img": IMAGE, "initial_guess": (0, 0), "radius": 1, "search_space": 1}
    arguments[parameter] = value
    with pytest.raises(BaseException) as raised:
        circle_fit(**arguments)
    assert type(raised.value) is exception
    assert str(raised.value) == message


def test_a_prefixed_type_error_keeps_the_cause_and_hides_the_context():
    class IndexWithCause:
        def __index__(self):
            try:
                raise LookupError("underlying")
            except LookupError as cause:
                raise TypeError("with a cause") from cause

    for value, cause_type in [(1.5, type(None)), (IndexWithCause(), LookupError)]:
        try:
            raise ValueError("being handled")
        except ValueError as error:
            handled = error
            with pytest.raises(TypeError) as raised:
                circle_fit(IMAGE, (0, 0), value, 0)
        assert type(raised.value.__cause__) is cause_type
        assert raised.value.__suppress_context__ is True
        assert raised.value.__context__ is handled


def test_untouched_errors_keep_their_identity_and_attributes():
    error = KeyError("kept")
    error.note = "attribute kept"

    class Raiser:
        def __index__(self):
            raise error

    with pytest.raises(KeyError) as raised:
        circle_fit(IMAGE, (0, 0), Raiser(), 0)
    assert raised.value is error and raised.value.note == "attribute kept"


@pytest.mark.parametrize(
    "arguments, exception, message",
    [
        (([1], [1, 2], 1.5, 0), TypeError, "argument 'img': 'list' object cannot be converted to '2-D uint8 ndarray'"),
        (
            (IMAGE, [1, 2], 1.5, 0),
            TypeError,
            "argument 'initial_guess': 'list' object cannot be converted to 'PyTuple'",
        ),
        ((IMAGE, (0, 0), -1, "x"), OverflowError, OUT_OF_RANGE),
        (
            (IMAGE, (0, 0), 1, "x"),
            TypeError,
            "argument 'search_space': 'str' object cannot be interpreted as an integer",
        ),
    ],
    ids=["img first", "initial_guess before radius", "radius before search_space", "search_space last"],
)
def test_the_first_failing_parameter_decides(arguments, exception, message):
    with pytest.raises(BaseException) as raised:
        circle_fit(*arguments)
    assert type(raised.value) is exception
    assert str(raised.value) == message


def test_later_parameters_are_not_examined():
    touched = []

    class Spy:
        def __index__(self):
            touched.append(self)
            return 0

    with pytest.raises(ValueError):
        circle_fit(IMAGE, (1, 2, 3), Spy(), Spy())
    with pytest.raises(OverflowError):
        circle_fit(IMAGE, (-1, Spy()), 0, 0)
    assert touched == []
