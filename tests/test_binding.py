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


IMG = np.zeros((2, 2), np.uint8)
FOUR = (IMG, (0, 0), 1, 1)

MISSING_4 = "circle_fit() missing 4 required positional arguments: 'img', 'initial_guess', 'radius', and 'search_space'"

# (description, positional arguments, keyword arguments as pairs in call order, message)
BINDING_ERRORS = [
    ("no arguments", (), [], MISSING_4),
    (
        "one",
        FOUR[:1],
        [],
        "circle_fit() missing 3 required positional arguments: 'initial_guess', 'radius', and 'search_space'",
    ),
    ("two", FOUR[:2], [], "circle_fit() missing 2 required positional arguments: 'radius' and 'search_space'"),
    ("three", FOUR[:3], [], "circle_fit() missing 1 required positional argument: 'search_space'"),
    (
        "missing in parameter order",
        FOUR[:1],
        [("radius", 5)],
        "circle_fit() missing 2 required positional arguments: 'initial_guess' and 'search_space'",
    ),
    (
        "keywords only, last missing",
        (),
        [("search_space", 1), ("img", IMG), ("radius", 1)],
        "circle_fit() missing 1 required positional argument: 'initial_guess'",
    ),
    ("five", FOUR + (1,), [], "circle_fit() takes 4 positional arguments but 5 were given"),
    ("six", FOUR + (1, 2), [], "circle_fit() takes 4 positional arguments but 6 were given"),
    (
        "too many wins over keywords",
        FOUR + (1,),
        [("bogus", 1), ("radius", 2)],
        "circle_fit() takes 4 positional arguments but 5 were given",
    ),
    ("multiple values", FOUR, [("radius", 1)], "circle_fit() got multiple values for argument 'radius'"),
    ("wrong case", FOUR, [("Radius", 1)], "circle_fit() got an unexpected keyword argument 'Radius'"),
    (
        "first keyword decides: unexpected",
        FOUR,
        [("foo", 1), ("radius", 1)],
        "circle_fit() got an unexpected keyword argument 'foo'",
    ),
    (
        "first keyword decides: multiple",
        FOUR,
        [("radius", 1), ("foo", 1)],
        "circle_fit() got multiple values for argument 'radius'",
    ),
    (
        "unexpected wins over missing",
        (),
        [("img", IMG), ("foo", 1)],
        "circle_fit() got an unexpected keyword argument 'foo'",
    ),
    (
        "before any conversion",
        ([1], "x", -1, 2.5),
        [("bogus", 0)],
        "circle_fit() got an unexpected keyword argument 'bogus'",
    ),
    (
        "lone surrogate key",
        FOUR,
        [("bad\udcffkey", 1)],
        "circle_fit() got an unexpected keyword argument 'bad\ufffd\ufffd\ufffdkey'",
    ),
    ("unicode key", FOUR, [("rädius", 1)], "circle_fit() got an unexpected keyword argument 'rädius'"),
]


@pytest.mark.parametrize(
    "args, keywords, message",
    [case[1:] for case in BINDING_ERRORS],
    ids=[case[0] for case in BINDING_ERRORS],
)
def test_binding_errors(args, keywords, message):
    with pytest.raises(TypeError) as raised:
        circle_fit(*args, **dict(keywords))
    assert type(raised.value) is TypeError
    assert str(raised.value) == message


class Name(str):
    """A str subclass used as a keyword name."""


def test_a_str_subclass_keyword_binds_by_its_text():
    keywords = {Name("img"): IMG, Name("initial_guess"): (0, 0), Name("radius"): 1, Name("search_space"): 1}
    assert circle_fit(**keywords) == circle_fit(*FOUR)
    with pytest.raises(TypeError, match=r"^circle_fit\(\) got an unexpected keyword argument 'other'$"):
        circle_fit(*FOUR, **{Name("other"): 1})


class BadStr(str):
    """A keyword name whose str() fails."""

    def __str__(self):
        raise RuntimeError("str() of the keyword failed")


def test_a_keyword_whose_str_fails_is_reported_as_unraisable():
    seen = []
    import sys

    previous = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        with pytest.raises(TypeError) as raised:
            circle_fit(*FOUR, **{BadStr("zzz"): 1})
    finally:
        sys.unraisablehook = previous
    assert str(raised.value) == "circle_fit() got an unexpected keyword argument '<unprintable BadStr object>'"
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, RuntimeError)
