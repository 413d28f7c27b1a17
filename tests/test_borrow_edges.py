"""The shared borrow registry at its edges: a capsule of another kind under the
registry's attribute, a table of the right name whose functions are null, and arrays that describe more bytes than a 64-bit
address can count."""

from pathlib import Path

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from borrow_support import CALL_TWICE, INSTALL_TABLE, Participant
from ringspot import circle_fit
from support import run_fresh

TESTS = str(Path(__file__).parent)

FOREIGN_CAPSULE_CHILD = """
import ctypes, sys
sys.path.insert(0, {tests!r})
import numpy as np
from borrow_support import ATTR, array_module

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
# Something a table reader would follow into the weeds: pointers to itself.
storage = (ctypes.c_void_p * 8)()
for slot in range(8):
    storage[slot] = ctypes.addressof(storage)
names = {{"none": None}}
{make_capsule}
setattr(array_module(), ATTR, capsule)
{call_twice}print("kept", getattr(array_module(), ATTR) is capsule)
"""

# (name, code that binds `capsule`): each a capsule whose name is not exactly
# the attribute's name.
FOREIGN_CAPSULES = [
    ("another module's C API", "import datetime\ncapsule = datetime.datetime_CAPI"),
    ("no name", "capsule = capsule_new(ctypes.addressof(storage), None, None)"),
    (
        "the name with a suffix",
        "name = ctypes.c_char_p(b'_SHARED_BORROW_API.v2')\n"
        "capsule = capsule_new(ctypes.addressof(storage), name, None)",
    ),
    (
        "a prefix of the name",
        "name = ctypes.c_char_p(b'_SHARED_BORROW_AP')\ncapsule = capsule_new(ctypes.addressof(storage), name, None)",
    ),
    (
        "the name in another case",
        "name = ctypes.c_char_p(b'_shared_borrow_api')\ncapsule = capsule_new(ctypes.addressof(storage), name, None)",
    ),
]


def refused_twice(child, error_class):
    """The messages of the child's two calls, each refused as the step's
    internal failure that names `error_class`, and the lines it printed after."""
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stdout.splitlines()
    assert len(lines) >= 2, child.stdout
    messages = []
    for line in lines[:2]:
        kind, _, message = line.partition(" | ")
        assert kind == "InternalFailure"
        assert message.startswith(f"Interal borrow checking API error: <class '{error_class}'>"), message
        messages.append(message)
    return messages, lines[2:]


@pytest.mark.parametrize("make_capsule", [c[1] for c in FOREIGN_CAPSULES], ids=[c[0] for c in FOREIGN_CAPSULES])
def test_a_capsule_of_another_name_is_refused_every_time(make_capsule):
    child = run_fresh(
        FOREIGN_CAPSULE_CHILD.format(tests=TESTS, make_capsule=make_capsule, call_twice=CALL_TWICE), check=False
    )
    messages, rest = refused_twice(child, "ValueError")
    for message in messages:
        assert "incorrect name" in message
    assert rest == ["kept True"]  # not replaced by a registry of ours
    assert "ringspot: internal failure in thread" in child.stderr


NULL_FUNCTION_CHILD = """
import ctypes, sys
sys.path.insert(0, {tests!r})
import numpy as np
from borrow_support import ACQUIRE, RELEASE, Table, ATTR, array_module

calls = []

def acquire(registry, array):
    calls.append("acquire")
    return 0

def release(registry, array):
    calls.append("release")

functions = {{"acquire_read": ACQUIRE(acquire), "acquire_write": ACQUIRE(acquire),
             "release_read": RELEASE(release), "release_write": RELEASE(release)}}
for field in {null_fields!r}:
    functions[field] = type(functions[field])()  # a null function pointer
table = Table({version}, None, *functions.values())
{install_table}{call_twice}print("calls", calls)
print("kept", getattr(array_module(), ATTR) is capsule)
"""

TABLE_FUNCTIONS = ["acquire_read", "acquire_write", "release_read", "release_write"]
# (version, null functions, text the refusal names): every function is
# checked, the ones ringspot never calls too, before the table is used.
NULL_FUNCTION_TABLES = [(1, [field], f"null {field} function") for field in TABLE_FUNCTIONS] + [
    (1, TABLE_FUNCTIONS, "null acquire_read function"),
    (2, ["release_write"], "null release_write function"),
    (0, TABLE_FUNCTIONS, "version 0 of the shared borrow checking protocol is not supported"),
]


@pytest.mark.parametrize(
    "version, null_fields, named",
    NULL_FUNCTION_TABLES,
    ids=[
        f"v{version} null {'+'.join(fields) if len(fields) < 4 else 'all'}"
        for version, fields, _ in NULL_FUNCTION_TABLES
    ],
)
def test_a_table_with_null_functions_is_refused_every_time(version, null_fields, named):
    child = run_fresh(
        NULL_FUNCTION_CHILD.format(
            tests=TESTS, version=version, null_fields=null_fields, install_table=INSTALL_TABLE, call_twice=CALL_TWICE
        ),
        check=False,
    )
    messages, rest = refused_twice(child, "TypeError")
    for message in messages:
        assert named in message
    # Not one function of the table was called, and it was not replaced by a registry of ours.
    assert rest == ["calls []", "kept True"]


HUGE_ROW_STRIDE = 2**33


def huge_image(row_stride):
    """2^33 rows 2^33 bytes apart over one bright byte: it describes about
    2^66 bytes, though a search of pixel (0, 0) alone reads only that byte."""
    return as_strided(np.full(1, 255, np.uint8), shape=(2**33, 1), strides=(row_stride, 1))


@pytest.mark.parametrize("row_stride", [HUGE_ROW_STRIDE, -HUGE_ROW_STRIDE], ids=["rows forward", "rows backward"])
def test_an_image_of_more_than_2_63_bytes_is_searched_and_held_whole(row_stride):
    other = Participant()
    image = huge_image(row_stride)
    assert circle_fit(image, (0, 0), 0, 0) == (0, 0)
    # Its row 1 lies 2^33 bytes away, inside what the image describes: a
    # writer of that row conflicts with the image's read borrow.
    row_one = image[1:2]
    assert other.acquire_write(row_one) == 0
    try:
        with pytest.raises(BaseException, match=r": AlreadyBorrowed$") as raised:
            circle_fit(image, (0, 0), 0, 0)
        assert type(raised.value).__name__ == "InternalFailure"
    finally:
        other.release_write(row_one)
    # Nothing stays: the whole image can be written, then read again.
    assert other.acquire_write(image) == 0
    other.release_write(image)
    assert circle_fit(image, (0, 0), 0, 0) == (0, 0)


def test_huge_images_in_more_axes_still_conflict_only_where_they_meet():
    other = Participant()
    base = np.zeros(64, np.uint8)
    base[0] = 255
    # Even bytes against odd bytes of one image of about 2^64 bytes: the two
    # ranges overlap, but no byte is shared.
    whole = as_strided(base, shape=(2**30, 2**32), strides=(2**34, 1))
    even = whole[:, ::2]
    odd = whole[:4, 1:8:2]
    assert other.acquire_write(odd) == 0
    try:
        assert circle_fit(even, (0, 0), 0, 0) == (0, 0)
    finally:
        other.release_write(odd)
    assert other.acquire_write(even) == 0
    other.release_write(even)
