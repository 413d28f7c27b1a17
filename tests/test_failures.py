"""How failures leave the module: InternalFailure, its report on standard
error, the resumed failure, its way through pickle to another process, and
the context of raised errors."""

import pickle
import re
from pathlib import Path

import numpy as np
import pytest

from borrow_support import Participant
from ringspot import circle_fit
from support import run_fresh

TESTS = str(Path(__file__).parent)

# A child whose `import numpy` fails until it lifts the block.
NUMPY_BLOCKED = """
import sys
sys.modules["numpy"] = None
import ringspot
"""


def test_numpy_out_of_reach_is_an_internal_failure():
    child = run_fresh(
        NUMPY_BLOCKED
        + """
classes = []
for attempt in range(2):
    try:
        ringspot.circle_fit([1], "not even a tuple", -1, 2.5)
    except BaseException as error:
        classes.append(type(error))
        assert not isinstance(error, Exception)
        assert type(error).__name__ == "InternalFailure"
        assert type(error).__module__ == "ringspot_runtime"
        assert error.args == (str(error),)
        print("message:", error)
assert classes[0] is classes[1]
assert not hasattr(ringspot, "InternalFailure")
del sys.modules["numpy"]
import numpy as np
print("after:", ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 1, 1))
""",
        env={"RINGSPOT_BACKTRACE": "0"},
    )
    messages = [line for line in child.stdout.splitlines() if line.startswith("message:")]
    assert len(messages) == 2
    for line in messages:
        assert line.startswith("message: Failed to access NumPy array API capsule: <class 'ModuleNotFoundError'>")
    assert "after: (1, 1)" in child.stdout
    reports = child.stderr.split("\nringspot: internal failure in thread '")
    assert len(reports) == 3, child.stderr  # text before the first, then two reports
    for report in reports[1:]:
        assert "Failed to access NumPy array API capsule: " in report
        assert "image_acceptance.cpp:" in report
    assert "RINGSPOT_BACKTRACE=1" in reports[1]
    assert "RINGSPOT_BACKTRACE=1" not in reports[2]


def test_backtrace_setting_puts_a_backtrace_in_the_report():
    child = run_fresh(
        NUMPY_BLOCKED
        + """
try:
    ringspot.circle_fit([1], (0, 0), 0, 0)
except BaseException as error:
    print(type(error).__name__)
""",
        env={"RINGSPOT_BACKTRACE": "1"},
    )
    assert child.stdout.strip() == "InternalFailure"
    assert "backtrace:\n" in child.stderr
    assert "ringspot.abi3.so" in child.stderr
    assert "RINGSPOT_BACKTRACE=1 in the environment" not in child.stderr


def test_binding_errors_come_before_numpy_is_needed():
    child = run_fresh(
        NUMPY_BLOCKED
        + """
try:
    ringspot.circle_fit([1], (0, 0), 0)
except TypeError as error:
    print(error)
"""
    )
    assert child.stdout.strip() == "circle_fit() missing 1 required positional argument: 'search_space'"
    assert child.stderr == ""


def test_internal_failure_coming_back_through_python_is_resumed():
    # __index__ raises an InternalFailure (the class reached through a caught
    # instance); the conversion that called it resumes it as an internal failure.
    child = run_fresh(
        NUMPY_BLOCKED
        + """
try:
    ringspot.circle_fit([1], (0, 0), 0, 0)
except BaseException as error:
    InternalFailure = type(error)
del sys.modules["numpy"]
import numpy as np

class Inner:
    def __index__(self):
        raise InternalFailure("inner failure text")

class Unreadable:
    def __str__(self):
        raise RuntimeError("no text")

class InnerUnreadable:
    def __index__(self):
        raise InternalFailure(Unreadable())

for radius in (Inner(), InnerUnreadable()):
    try:
        ringspot.circle_fit(np.zeros((2, 2), np.uint8), (0, 0), radius, 0)
    except BaseException as error:
        print("outer:", type(error) is InternalFailure, error)
"""
    )
    lines = child.stdout.splitlines()
    assert lines[0] == "outer: True inner failure text"
    assert lines[1].startswith("outer: True ") and "without a readable message" in lines[1]
    stderr = child.stderr
    assert stderr.count("Python stack trace below:\n") == 2
    banner, _, rest = stderr.partition("Python stack trace below:\n")
    assert "resumed" in banner.splitlines()[-1]
    assert "Traceback (most recent call last):" in rest
    # (3.13 also shows the source line of code run with -c)
    assert re.search(r"in __index__\n(    raise .*\n)?ringspot_runtime.InternalFailure: inner failure text\n", rest)
    # A resumed failure is not reported again (only the first, numpy one, is).
    assert stderr.count("ringspot: internal failure in thread") == 1


def test_raised_errors_carry_the_exception_being_handled_as_context():
    image = np.zeros((2, 2), np.uint8)
    try:
        raise KeyError("handled")
    except KeyError as error:
        handled = error
        with pytest.raises(OverflowError) as overflow:
            circle_fit(image, (0, 0), -1, 0)
        with pytest.raises(TypeError) as prefixed:
            circle_fit(image, (0, 0), 1.5, 0)
        with pytest.raises(TypeError) as binding:
            circle_fit(image)
    assert overflow.value.__context__ is handled
    assert binding.value.__context__ is handled
    assert prefixed.value.__context__ is handled
    assert prefixed.value.__cause__ is None
    assert prefixed.value.__suppress_context__ is True
    assert overflow.value.__suppress_context__ is False


def held_image_failure():
    """A real InternalFailure: the search of an image another participant holds for writing."""
    other = Participant()
    image = np.zeros((4, 4), np.uint8)
    assert other.acquire_write(image) == 0
    try:
        circle_fit(image, (1, 1), 1, 1)
    except BaseException as error:
        return error
    finally:
        other.release_write(image)
    raise AssertionError("the held image was searched")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_an_internal_failure_pickles_to_an_equal_one(protocol):
    error = held_image_failure()
    assert str(error).endswith(": AlreadyBorrowed")
    copy = pickle.loads(pickle.dumps(error, protocol))
    assert type(copy) is type(error)
    assert copy.args == error.args
    assert str(copy) == str(error)
    assert pickle.loads(pickle.dumps(type(error), protocol)) is type(error)


# The worker's task ends in a real InternalFailure; the parent prints what
# comes back. A failure that cannot be pickled comes back as a PicklingError.
WORKER_TASK = """
import sys
sys.path.insert(0, {tests!r})
from test_failures import held_image_failure

def fit_held_image():
    raise held_image_failure()
"""

WORKER_PARENT = """
import concurrent.futures, multiprocessing, sys
sys.path.insert(0, {task_dir!r})
from worker_task import fit_held_image, held_image_failure

own = held_image_failure()
if {reimported}:
    # Dropped from sys.modules: importing ringspot again puts the home back.
    del sys.modules["ringspot"], sys.modules["ringspot_runtime"]
    import ringspot
context = multiprocessing.get_context({method!r})
with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
    try:
        pool.submit(fit_held_image).result(timeout=60)
        print("no failure")
    except BaseException as error:
        print(type(error) is type(own), error.args == own.args, type(error).__name__, "|", error)
"""


@pytest.mark.parametrize(
    "method, reimported",
    [("spawn", False), ("fork", False), ("spawn", True)],
    ids=["spawn", "fork", "spawn reimported"],
)
def test_an_internal_failure_comes_back_from_a_worker_process(tmp_path, method, reimported):
    (tmp_path / "worker_task.py").write_text(WORKER_TASK.format(tests=TESTS))
    child = run_fresh(
        WORKER_PARENT.format(task_dir=str(tmp_path), method=method, reimported=reimported), check=False, timeout=90
    )
    assert child.returncode == 0, child.stderr[-3000:]
    kind, _, message = child.stdout.strip().partition(" | ")
    assert kind == "True True InternalFailure", child.stdout
    assert message.endswith(": AlreadyBorrowed"), message
