"""Many Python threads calling at once while another participant writes
through the shared borrow registry, and calls in child processes of every
start method."""

import multiprocessing
import threading
import time

import numpy as np
import pytest

from ringspot import circle_fit
from support import reference_fit
from test_borrow import Participant

THREADS = 8
CALLS = 500


def spot_image(rows, cols, centre, radius):
    y, x = np.mgrid[:rows, :cols]
    return np.where((x - centre[0]) ** 2 + (y - centre[1]) ** 2 <= radius**2, 255, 0).astype(np.uint8)


class YieldingIndex:
    """An integer whose conversion lets other threads run, so that they meet
    the call while it holds its read borrow."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


def test_threads_with_a_writer_get_right_answers_or_clean_refusals():
    other = Participant()
    shared = spot_image(24, 30, (17, 9), 3)
    privates = [spot_image(20, 20, (4 + i, 15 - i), 2) for i in range(THREADS)]
    # Cases per thread: (image, guess, radius, search_space, expected, may be refused)
    shared_case = (shared, (15, 11), 3, 4)
    expected_shared = reference_fit(*shared_case)
    cases = [
        [
            (shared_case, expected_shared, True),
            ((privates[i], (8, 10), 2, 5), reference_fit(privates[i], (8, 10), 2, 5), False),
        ]
        for i in range(THREADS)
    ]
    done = threading.Event()
    writer_codes = {0: 0, -1: 0}
    refusals = [0] * THREADS
    shared_answers = [0] * THREADS
    wrong = []

    def writer():
        # Alternates between the whole shared image and a band of its rows.
        views = [shared, shared[5:12]]
        turn = 0
        while not done.is_set():
            view = views[turn % 2]
            turn += 1
            code = other.acquire_write(view)
            writer_codes[code] = writer_codes.get(code, 0) + 1
            if code == 0:
                time.sleep(0)  # other threads run while the write borrow is held
                other.release_write(view)
            time.sleep(0.0005)  # and while it is not

    def reader(number):
        for call in range(CALLS):
            (image, guess, radius, search_space), expected, may_be_refused = cases[number][call % 2]
            if call % 3 == 0:
                radius = YieldingIndex(radius)
            try:
                result = circle_fit(image, guess, radius, search_space)
            except BaseException as error:  # InternalFailure derives from BaseException
                if not (type(error).__name__ == "InternalFailure" and str(error).endswith(": AlreadyBorrowed")):
                    wrong.append((number, call, repr(error)))
                elif not may_be_refused:
                    wrong.append((number, call, "a private image was refused"))
                else:
                    refusals[number] += 1
                continue
            if result != expected:
                wrong.append((number, call, result, expected))
            elif may_be_refused:
                shared_answers[number] += 1

    writer_thread = threading.Thread(target=writer)
    readers = [threading.Thread(target=reader, args=(n,)) for n in range(THREADS)]
    writer_thread.start()
    for thread in readers:
        thread.start()
    for thread in readers:
        thread.join(timeout=300)
    done.set()
    writer_thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in readers + [writer_thread])
    print(f"shared answered {sum(shared_answers)}, refused {sum(refusals)}; writes {writer_codes}")
    assert wrong == []
    # Both sides met each other: calls on the shared image were answered
    # and refused, writes granted and refused.
    assert sum(refusals) > 0 and sum(shared_answers) > 0, (refusals, shared_answers)
    assert sum(refusals) + sum(shared_answers) == THREADS * CALLS // 2
    assert writer_codes[-1] > 0 and writer_codes[0] > 0, writer_codes
    assert set(writer_codes) == {0, -1}
    # Nothing is left registered: every image can be held for writing now.
    for image in [shared, shared[5:12]] + privates:
        assert other.acquire_write(image) == 0
        other.release_write(image)


def answers_in_child(seed):
    """Runs in a child process: a few searches, and the child's own registry."""
    rng = np.random.RandomState(seed)
    image = (rng.rand(16, 18) < 0.3).astype(np.uint8) * 255
    other = Participant()
    results = [circle_fit(image, (8, 8), radius, 4) for radius in (0, 1, 2)]
    held = other.acquire_write(image)
    try:
        circle_fit(image, (8, 8), 1, 4)
        refused = False
    except BaseException as error:
        refused = str(error).endswith(": AlreadyBorrowed")
    other.release_write(image)
    return seed, results, held, refused


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_child_processes_of_every_start_method_answer_alike(method):
    if method not in multiprocessing.get_all_start_methods():
        pytest.skip(f"{method} is not available on this platform")
    circle_fit(np.zeros((2, 2), np.uint8), (0, 0), 1, 1)  # the parent's pool and registry exist
    seeds = [1, 2, 3, 4]
    expected = []
    for seed in seeds:
        image = (np.random.RandomState(seed).rand(16, 18) < 0.3).astype(np.uint8) * 255
        expected.append((seed, [reference_fit(image, (8, 8), r, 4) for r in (0, 1, 2)], 0, True))
    with multiprocessing.get_context(method).Pool(2) as pool:
        assert pool.map(answers_in_child, seeds, chunksize=1) == expected
