"""Many Python threads calling at once while another participant writes
through the shared borrow registry, and calls in child processes of every
start method."""

import multiprocessing
import queue
import threading
import time

import numpy as np
import pytest

from borrow_support import Participant
from ringspot import circle_fit
from support import reference_fit

THREADS = 8
CALLS = 500


def spot_image(rows, cols, centre, radius):
    y, x = np.mgrid[:rows, :cols]
    return np.where((x - centre[0]) ** 2 + (y - centre[1]) ** 2 <= radius**2, 255, 0).astype(np.uint8)


class Probe:
    """A request to the writer: try to write this image now."""

    def __init__(self, image):
        self.image = image
        self.code = None
        self.answered = threading.Event()


class ProbingIndex:
    """An integer whose conversion runs while its call holds the read borrow
    of `image`: it asks the writer thread to write that image meanwhile, and
    waits for the answer (the write must be refused)."""

    def __init__(self, value, image, probes, codes):
        self.value, self.image, self.probes, self.codes = value, image, probes, codes

    def __index__(self):
        probe = Probe(self.image)
        self.probes.put(probe)
        if not probe.answered.wait(timeout=60):
            raise RuntimeError("the writer thread did not answer")
        self.codes.append(probe.code)
        return self.value


def test_threads_with_a_writer_get_right_answers_or_clean_refusals():
    other = Participant()
    shared = spot_image(24, 30, (17, 9), 3)
    privates = [spot_image(20, 20, (4 + i, 15 - i), 2) for i in range(THREADS)]
    shared_case = (shared, (15, 11), 3, 4)
    # Per thread: (arguments, expected answer, whether a refusal may come)
    cases = [
        [
            (shared_case, reference_fit(*shared_case), True),
            ((privates[i], (8, 10), 2, 5), reference_fit(privates[i], (8, 10), 2, 5), False),
        ]
        for i in range(THREADS)
    ]
    done = threading.Event()
    probes = queue.Queue()
    probe_codes = []
    writer_codes = {0: 0, -1: 0}
    refusals = [0] * THREADS
    shared_answers = [0] * THREADS
    wrong = []

    def writer():
        # Alternates between the whole shared image and a band of its rows,
        # holding each for a while, then leaving the image free for a while.
        views = [shared, shared[5:12]]
        turn = 0
        while not done.is_set():
            while True:
                try:
                    probe = probes.get_nowait()
                except queue.Empty:
                    break
                probe.code = other.acquire_write(probe.image)
                if probe.code == 0:
                    other.release_write(probe.image)
                probe.answered.set()
            view = views[turn % 2]
            turn += 1
            code = other.acquire_write(view)
            writer_codes[code] = writer_codes.get(code, 0) + 1
            if code == 0:
                time.sleep(0.001)  # the readers run while the write borrow is held
                other.release_write(view)
            time.sleep(0.001)

    shared_calls = [0] * THREADS
    deadline = time.monotonic() + 60

    def both_sides_seen():
        return writer_codes[0] > 0 and sum(refusals) > 0 and sum(shared_answers) > 0

    def reader(number):
        # CALLS calls at least; on a loaded machine a few more, until the
        # writer has had its turn and refused a call (bounded in time).
        call = -1
        while True:
            call += 1
            if call >= CALLS and (both_sides_seen() or time.monotonic() > deadline):
                break
            if cases[number][call % 2][2]:
                shared_calls[number] += 1
            (image, guess, radius, search_space), expected, may_be_refused = cases[number][call % 2]
            if call % 125 < 2:
                radius = ProbingIndex(radius, image, probes, probe_codes)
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
    print(
        f"shared answered {sum(shared_answers)}, refused {sum(refusals)}; "
        f"writes {writer_codes}; writes during a call {len(probe_codes)}"
    )
    assert wrong == []
    # A call holding its borrow refuses every writer, on shared and private images.
    assert len(probe_codes) > THREADS and set(probe_codes) == {-1}, probe_codes
    # Calls on the shared image were answered and refused; writes granted.
    assert sum(refusals) > 0 and sum(shared_answers) > 0, (refusals, shared_answers)
    assert sum(refusals) + sum(shared_answers) == sum(shared_calls) >= THREADS * CALLS // 2
    assert writer_codes[0] > 0, writer_codes
    assert set(writer_codes) <= {0, -1}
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
