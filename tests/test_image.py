"""Acceptance of `img` and run-time access to NumPy."""

import sys

import numpy as np
import pytest

from ringspot import circle_fit
from support import layouts, run_fresh

TARGET = "2-D uint8 ndarray"


def refusal(type_name):
    return f"argument 'img': '{type_name}' object cannot be converted to '{TARGET}'"


REFUSED = [
    ("list of lists", [[0, 255], [255, 0]], "list"),
    ("None", None, "NoneType"),
    ("bytes", b"\x00\xff\xff\x00", "bytes"),
    ("memoryview", memoryview(np.zeros((2, 2), np.uint8)), "memoryview"),
    ("1-D uint8", np.zeros(4, np.uint8), "ndarray"),
    ("3-D uint8", np.zeros((2, 2, 1), np.uint8), "ndarray"),
    ("0-D uint8", np.array(7, np.uint8), "ndarray"),
    ("2-D int8", np.zeros((2, 2), np.int8), "ndarray"),
    ("2-D bool", np.zeros((2, 2), bool), "ndarray"),
    ("2-D uint16", np.zeros((2, 2), np.uint16), "ndarray"),
    ("2-D float64", np.zeros((2, 2), np.float64), "ndarray"),
    ("uint8 scalar", np.uint8(255), "uint8"),
]


@pytest.mark.parametrize("obj, type_name", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refusals(obj, type_name):
    with pytest.raises(TypeError) as raised:
        circle_fit(obj, (0, 0), 1, 1)
    assert type(raised.value) is TypeError
    assert str(raised.value) == refusal(type_name)


class Subclass(np.ndarray):
    pass


def accepted_arrays():
    base = np.zeros((4, 6), np.uint8)
    base[1, 4] = 255
    yield "subclass", base.view(Subclass)
    yield "masked array data is read as is", np.ma.masked_array(base, mask=base == 255)
    yield from layouts(base, ["read-only", "Fortran", "stepped", "flipped"])
    yield "equivalent descriptor", base.view(np.dtype(np.uint8, metadata={"unit": "counts"}))
    yield "byte order marked", base.view(np.dtype(">u1"))


@pytest.mark.parametrize("name, array", list(accepted_arrays()), ids=lambda v: v if isinstance(v, str) else "")
def test_accepted_arrays(name, array):
    assert circle_fit(array, (2, 2), 0, 2) == (4, 1)


def test_accepted_broadcast_and_empty_arrays():
    assert circle_fit(np.broadcast_to(np.uint8(255), (3, 3)), (1, 1), 1, 1) == (1, 1)
    assert circle_fit(np.zeros((0, 4), np.uint8), (0, 0), 1, 1) == (1, 1)
    assert circle_fit(np.zeros((4, 0), np.uint8), (0, 0), 1, 1) == (1, 1)


def test_the_descriptor_is_not_a_copy_of_the_builtin_one():
    array = np.zeros((2, 2), np.uint8).view(np.dtype(np.uint8, metadata={"unit": "counts"}))
    assert array.dtype is not np.dtype(np.uint8)
    assert array.dtype.metadata == {"unit": "counts"}


def test_only_the_img_error_is_raised_when_every_argument_is_bad():
    with pytest.raises(TypeError, match=r"^argument 'img': 'list' object"):
        circle_fit([1], [1], -1, "x")


ARRAY = np.zeros((5, 5), np.uint8)
# (positional arguments, expected exception or None for success)
REFERENCE_PATHS = [
    ((ARRAY, (1, 1), 1, 1), None),
    ((ARRAY, [1, 1], 1, 1), TypeError),
    ((ARRAY, (1, 1, 1), 1, 1), ValueError),
    ((ARRAY, (1, 1), -1, 1), OverflowError),
    ((ARRAY, (1, 1), 1, "x"), TypeError),
    ((ARRAY.astype(np.int8), (1, 1), 1, 1), TypeError),
    ((ARRAY[0], (1, 1), 1, 1), TypeError),
]


@pytest.mark.parametrize("args, exception", REFERENCE_PATHS)
def test_no_reference_is_leaked(args, exception):
    img = args[0]
    before = sys.getrefcount(img)
    for _ in range(50):
        if exception is None:
            circle_fit(*args)
        else:
            with pytest.raises(exception):
                circle_fit(*args)
    assert sys.getrefcount(img) == before


def test_the_capsule_is_read_from_the_module_named_by_the_version():
    # An import hook sees which array module circle_fit asks for.
    child = run_fresh(
        """
        import builtins, sys
        import numpy as np
        import ringspot
        asked = []
        import importlib
        original = builtins.__import__
        def spy(name, *args, **kwargs):
            asked.append(name)
            return original(name, *args, **kwargs)
        builtins.__import__ = spy
        ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 1, 1)
        count_first = len(asked)
        ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 1, 1)
        builtins.__import__ = original
        print(np.__version__.split(".")[0])
        print(" ".join(asked))
        print(len(asked) - count_first)
        """
    )
    major, asked, later = child.stdout.splitlines()
    expected = "numpy._core.multiarray" if int(major) >= 2 else "numpy.core.multiarray"
    # The version, then the array module: once for NumPy's table, once for the
    # shared borrow registry that lives on it.
    assert asked.split() == ["numpy", "numpy.lib", expected, expected]
    assert later == "0"


@pytest.mark.parametrize(
    "sabotage, rendered",
    [
        ("np.__version__ = 'not a version'", "<class 'ValueError'>"),
        ("np.__version__ = '300.0.0'", "<class '"),  # out of range, or refused by an old parser
        (
            "setattr(array_module, '_ARRAY_API', 'not a capsule')",
            "<class 'TypeError'>: TypeError(\"'str' object cannot be converted to 'PyCapsule'\")",
        ),
        ("delattr(array_module, '_ARRAY_API')", "<class 'AttributeError'>"),
    ],
    ids=["unparsable version", "major above 255", "no capsule", "missing capsule"],
)
def test_numpy_that_cannot_be_read_caches_nothing(sabotage, rendered):
    child = run_fresh(
        f"""
        import importlib
        import numpy as np
        import ringspot
        major = int(np.__version__.split(".")[0])
        array_module = importlib.import_module("numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray")
        saved_version, saved_capsule = np.__version__, array_module._ARRAY_API
        {sabotage}
        try:
            ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 0, 0)
            print("no failure")
        except BaseException as error:
            print(type(error).__name__, "|", error)
        np.__version__ = saved_version
        array_module._ARRAY_API = saved_capsule
        print(ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 0, 1))
        """
    )
    failure, after = child.stdout.splitlines()
    kind, _, message = failure.partition(" | ")
    assert kind == "InternalFailure"
    assert message.startswith("Failed to access NumPy array API capsule: " + rendered), message
    assert after == "(1, 1)"
