"""The read borrow of the image in the shared borrow registry, seen from
another participant (borrow_support.py plays one through ctypes)."""

import numpy as np
import pytest

from borrow_support import ATTR, CALL_TWICE, INSTALL_TABLE, Participant, array_module
from ringspot import circle_fit
from support import limits_address_space, run_fresh, with_address_space_prelude


def blob():
    image = np.zeros((8, 10), np.uint8)
    image[2:5, 5:8] = 255
    return image


def test_the_registry_is_published_on_the_array_module():
    circle_fit(np.zeros((1, 1), np.uint8), (0, 0), 0, 0)
    capsule = getattr(array_module(), ATTR)
    assert type(capsule).__name__ == "PyCapsule"
    assert f'"{ATTR}"' in repr(capsule)
    assert Participant().table.version == 1


def internal_failure_of(call):
    try:
        call()
    except BaseException as error:  # InternalFailure is not an Exception
        return error
    raise AssertionError("no failure")


def test_an_image_held_for_writing_is_refused_until_released(other):
    image = blob()
    assert other.acquire_write(image) == 0
    try:
        error = internal_failure_of(lambda: circle_fit(image, (5, 3), 1, 2))
        assert type(error).__name__ == "InternalFailure"
        assert str(error).endswith(": AlreadyBorrowed")
        assert "argument 'img'" not in str(error)
        assert other.acquire_write(image) == -1  # still only the other's write borrow
    finally:
        other.release_write(image)
    assert circle_fit(image, (5, 3), 1, 2) == (6, 3)
    # Nothing of that call stays registered: the array can be written at once.
    assert other.acquire_write(image) == 0
    other.release_write(image)


def test_a_view_of_memory_held_for_writing_is_refused(other):
    image = blob()
    assert other.acquire_write(image[1:6]) == 0
    try:
        assert str(internal_failure_of(lambda: circle_fit(image[3:], (5, 3), 1, 2))).endswith(": AlreadyBorrowed")
        assert circle_fit(image[6:], (5, 0), 1, 0) == (5, 0)  # rows the writer cannot reach
    finally:
        other.release_write(image[1:6])


def test_reads_go_alongside_reads(other):
    image = blob()
    assert other.acquire_read(image) == 0
    assert other.acquire_read(image) == 0
    try:
        assert circle_fit(image, (5, 3), 1, 2) == (6, 3)
        assert other.acquire_write(image) == -1
        other.release_read(image)
        assert other.acquire_write(image) == -1  # one read borrow left
    finally:
        other.release_read(image)
    assert other.acquire_write(image) == 0  # the count went back to nothing
    other.release_write(image)


def test_even_columns_are_granted_while_odd_columns_are_written(other):
    image = np.zeros((6, 8), np.uint8)
    image[:, ::2] = 255
    assert other.acquire_write(image[:, 1::2]) == 0
    try:
        assert circle_fit(image[:, ::2], (1, 2), 0, 1) == (2, 3)
    finally:
        other.release_write(image[:, 1::2])


def test_even_rows_are_refused_while_odd_rows_are_written(other):
    image = np.zeros((8, 6), np.uint8)
    assert other.acquire_write(image[1::2]) == 0
    try:
        error = internal_failure_of(lambda: circle_fit(image[::2], (1, 1), 0, 1))
        assert str(error).endswith(": AlreadyBorrowed")
    finally:
        other.release_write(image[1::2])


def test_regions_end_after_the_last_element_whole(other):
    # The element size comes from the descriptor, whose layout differs
    # between NumPy 1.x and 2.x: the first float64 reaches byte 7, not byte 0.
    values = np.zeros(4, np.float64)
    as_bytes = values.view(np.uint8)
    assert other.acquire_write(values[0:1]) == 0
    try:
        assert other.acquire_read(as_bytes[7:8]) == -1
        assert other.acquire_read(as_bytes[8:9]) == 0
        other.release_read(as_bytes[8:9])
    finally:
        other.release_write(values[0:1])


def test_acquire_write_on_a_read_only_array_gives_minus_two(other):
    image = blob()
    image.flags.writeable = False
    assert other.acquire_write(image) == -2
    assert circle_fit(image, (5, 3), 1, 2) == (6, 3)  # nothing was registered


def test_a_bad_argument_after_img_leaves_no_borrow(other):
    image = blob()
    for bad in [dict(radius=-1), dict(radius="x"), dict(initial_guess=(1,)), dict(search_space=1.5)]:
        arguments = dict(img=image, initial_guess=(5, 3), radius=1, search_space=1)
        arguments.update(bad)
        with pytest.raises((TypeError, ValueError, OverflowError)):
            circle_fit(**arguments)
        assert other.acquire_write(image) == 0
        other.release_write(image)


def test_a_conversion_cannot_write_the_image_meanwhile(other):
    image = blob()
    seen = []

    class Index:
        def __index__(self):
            seen.append(other.acquire_write(image))
            return 1

    assert circle_fit(image, (5, 3), Index(), 2) == (6, 3)
    assert seen == [-1]


def test_a_nested_internal_failure_is_resumed_by_the_outer_call(other):
    held = blob()

    class NestedIndex:
        def __index__(self):
            return circle_fit(held, (0, 0), 0, 0)[0]

    assert other.acquire_write(held) == 0
    try:
        error = internal_failure_of(lambda: circle_fit(blob(), (5, 3), NestedIndex(), 0))
    finally:
        other.release_write(held)
    assert type(error).__name__ == "InternalFailure"
    assert str(error).endswith(": AlreadyBorrowed")


NESTED_CHILD = """
import ctypes, sys
sys.path.insert(0, {tests!r})
import numpy as np
from borrow_support import Participant
from ringspot import circle_fit

other = Participant()
held = np.zeros((4, 4), np.uint8)
assert other.acquire_write(held) == 0

class NestedIndex:
    def __index__(self):
        return circle_fit(held, (0, 0), 0, 0)[0]

try:
    circle_fit(np.zeros((4, 4), np.uint8), (1, 1), NestedIndex(), 0)
except BaseException as error:
    print(type(error).__name__, "|", error)
"""


def test_the_resumed_failure_prints_its_python_traceback(tmp_path):
    from pathlib import Path

    child = run_fresh(NESTED_CHILD.format(tests=str(Path(__file__).parent)))
    kind, _, message = child.stdout.strip().partition(" | ")
    assert kind == "InternalFailure"
    assert message.endswith(": AlreadyBorrowed")
    stderr = child.stderr
    report, _, resumed = stderr.partition("Python stack trace below:\n")
    assert "AlreadyBorrowed" in report and "resumed" in report.splitlines()[-1]
    assert "Traceback (most recent call last):" in resumed
    assert "in __index__" in resumed
    assert resumed.rstrip().endswith(message)
    assert stderr.count("ringspot: internal failure in thread") == 1  # reported once, where it started


FOREIGN_REGISTRY_CHILD = """
import ctypes, sys
sys.path.insert(0, {tests!r})
import numpy as np
from borrow_support import ACQUIRE, RELEASE, Table, ATTR, array_module

calls = []

def acquire_read(registry, array):
    calls.append(("acquire_read", array.shape))
    return {read_code}

def release_read(registry, array):
    calls.append(("release_read", array.shape))

def unused(registry, array):
    calls.append(("unexpected", array.shape))
    return 0

callbacks = [ACQUIRE(acquire_read), ACQUIRE(unused), RELEASE(release_read), RELEASE(unused)]
table = Table({version}, None, *callbacks)
{install_table}{call_twice}print("calls", calls)
print("kept", getattr(array_module(), ATTR) is capsule)
"""


def run_with_foreign_registry(version, read_code=0):
    from pathlib import Path

    child = run_fresh(
        FOREIGN_REGISTRY_CHILD.format(
            tests=str(Path(__file__).parent),
            version=version,
            read_code=read_code,
            install_table=INSTALL_TABLE,
            call_twice=CALL_TWICE,
        )
    )
    return child.stdout.splitlines()


@pytest.mark.parametrize("version", [1, 2])
def test_a_registry_installed_by_another_module_is_used(version):
    lines = run_with_foreign_registry(version)
    assert lines[:2] == ["result (1, 1)", "result (1, 1)"]
    assert lines[2] == "calls " + repr([("acquire_read", (3, 4)), ("release_read", (3, 4))] * 2)
    assert lines[3] == "kept True"


def test_a_registry_of_version_zero_is_refused_every_time():
    lines = run_with_foreign_registry(0)
    for line in lines[:2]:
        kind, _, message = line.partition(" | ")
        assert kind == "InternalFailure"
        assert message.startswith("Interal borrow checking API error: <class 'TypeError'>")
        assert "version 0" in message
    assert lines[2] == "calls []"


@pytest.mark.parametrize("code", [-1, 1, -2, 7])
def test_return_codes_of_another_registry(code):
    lines = run_with_foreign_registry(1, read_code=code)
    expected = "AlreadyBorrowed" if code == -1 else f"Unexpected return code {code} from borrow checking API"
    kind, _, message = lines[0].partition(" | ")
    assert kind == "InternalFailure"
    assert message.endswith(expected)
    # A refused borrow is not given back.
    assert lines[2] == "calls " + repr([("acquire_read", (3, 4))] * 2)


def test_a_non_capsule_attribute_is_refused():
    child = run_fresh(
        f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        import numpy as np
        from borrow_support import ATTR, array_module
        setattr(array_module(), ATTR, "not a capsule")
        import ringspot
        try:
            ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 0, 0)
        except BaseException as error:
            print(error)
        """
    )
    assert child.stdout.startswith(
        "Interal borrow checking API error: <class 'TypeError'>: TypeError(\"'str' object cannot be converted to 'PyCapsule'\")"
    )


def test_only_an_absent_attribute_installs_a_registry():
    # Another error while the attribute is read must not install a second
    # registry: the call fails, nothing is set, and the next call installs one.
    child = run_fresh(
        f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        import numpy as np
        from borrow_support import ATTR, array_module
        module = array_module()

        def failing_lookup(name):
            if name == ATTR:
                raise MemoryError("no memory for the lookup")
            raise AttributeError(name)

        module.__getattr__ = failing_lookup
        import ringspot
        try:
            ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 0, 0)
        except BaseException as error:
            print(type(error).__name__, error)
        print(ATTR in vars(module))
        del module.__getattr__
        print(ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 0, 0), ATTR in vars(module))
        """
    )
    failure, installed, after = child.stdout.splitlines()
    assert failure.startswith("InternalFailure Interal borrow checking API error: <class 'MemoryError'>"), failure
    assert installed == "False"
    assert after == "(0, 0) True"


@limits_address_space
def test_an_internal_failure_in_the_search_gives_the_borrow_back():
    from pathlib import Path

    child = run_fresh(
        with_address_space_prelude(
            f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import numpy as np
        from borrow_support import Participant
        from ringspot import circle_fit
        lower_address_space()
        image = np.zeros((4, 4), np.uint8)
        try:
            circle_fit(image, (1, 1), 1, 1)
        except BaseException as error:
            print(type(error).__name__)
        other = Participant()
        print(other.acquire_write(image))
        """
        ),
        env={"RINGSPOT_NUM_THREADS": "20000"},
    )
    assert child.stdout.split() == ["InternalFailure", "0"]
