"""A long run of calls mixing answers with every kind of failure: nothing
grows, no reference is lost or kept, no borrow stays registered."""

import gc
import os
import sys
import time
import tracemalloc

import numpy as np
import pytest

from borrow_support import Participant
from ringspot import circle_fit
from support import UNDER_ASAN, reference_fit

CALLS = 100_000
WARM_UP = 10_000


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("from __index__")


class NonsenseIndex:
    def __index__(self):
        return "seven"


def call_kinds(image, held):
    """(name, call, expected answer or exception class name): one of each kind
    of outcome. Every object a call sees is made here, once."""
    # No small int among them: CPython shares those, so their counts move with
    # everything else the process does.
    guess, radius, search_space = (6, 5), np.int64(2), np.uint16(3)
    list_image, int8_image = image.tolist(), image.astype(np.int8)
    short_guess, big, raising, nonsense = (6,), 2**70, RaisingIndex(), NonsenseIndex()
    keywords = {"img": image, "initial_guess": guess, "radius": radius, "search_space": search_space}
    odd_keywords = dict(keywords, **{"search space": 1})
    answer = reference_fit(image, guess, 2, 3)
    kinds = [
        ("answer", lambda: circle_fit(image, guess, radius, search_space), answer),
        ("answer by keywords", lambda: circle_fit(**keywords), answer),
        ("binding: missing", lambda: circle_fit(image, guess, radius), "TypeError"),
        ("binding: odd keyword", lambda: circle_fit(**odd_keywords), "TypeError"),
        ("binding: too many", lambda: circle_fit(image, guess, radius, search_space, 1), "TypeError"),
        ("conversion: negative", lambda: circle_fit(image, guess, -1, search_space), "OverflowError"),
        ("conversion: huge", lambda: circle_fit(image, guess, radius, big), "OverflowError"),
        ("conversion: short guess", lambda: circle_fit(image, short_guess, radius, search_space), "ValueError"),
        ("conversion: __index__ raises", lambda: circle_fit(image, guess, raising, search_space), "ZeroDivisionError"),
        ("conversion: __index__ nonsense", lambda: circle_fit(image, guess, nonsense, search_space), "TypeError"),
        ("refused image: list", lambda: circle_fit(list_image, guess, radius, search_space), "TypeError"),
        ("refused image: int8", lambda: circle_fit(int8_image, guess, radius, search_space), "TypeError"),
        ("borrow refused", lambda: circle_fit(held, guess, radius, search_space), "InternalFailure"),
    ]
    watched = [
        image,
        held,
        guess,
        radius,
        search_space,
        list_image,
        int8_image,
        short_guess,
        big,
        raising,
        nonsense,
        keywords,
        odd_keywords,
    ]
    return kinds, watched


def outcome(call):
    try:
        return call()
    except BaseException as error:  # InternalFailure is not an Exception
        if type(error).__name__ == "InternalFailure" and not str(error).endswith(": AlreadyBorrowed"):
            return "unexpected InternalFailure: " + str(error)
        return type(error).__name__


@pytest.mark.slow
def test_a_long_mixed_run_leaks_nothing(capfd):
    other = Participant()
    image = np.zeros((16, 16), np.uint8)
    image[4:7, 5:9] = 255
    held = image.copy()
    assert other.acquire_write(held) == 0
    kinds, watched = call_kinds(image, held)
    counts_before = [sys.getrefcount(obj) for obj in watched]
    mismatches, first_mismatch = 0, None
    started = time.perf_counter()
    tracemalloc.start()
    try:
        for index in range(CALLS):
            name, call, expected = kinds[index % len(kinds)]
            got = outcome(call)
            if got != expected:
                mismatches += 1
                first_mismatch = first_mismatch or (name, got)
            if index == WARM_UP:
                gc.collect()
                rss_warm, traced_warm = resident_bytes(), tracemalloc.get_traced_memory()[0]
            if index % 10_000 == 0:
                capfd.readouterr()  # the borrow refusals' reports, dropped as they come
        gc.collect()
        rss_end, traced_end = resident_bytes(), tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
        other.release_write(held)
    seconds = time.perf_counter() - started
    capfd.readouterr()
    with capfd.disabled():
        print(
            f"\nsoak: {CALLS} calls in {seconds:.1f} s over {len(kinds)} kinds; "
            f"RSS {rss_warm / 2**20:.1f} -> {rss_end / 2**20:.1f} MiB, "
            f"traced {traced_warm / 1024:.1f} -> {traced_end / 1024:.1f} KiB after {WARM_UP} warm-up calls"
        )
    # Every call gave what its kind gives: the answer or the exception named.
    assert mismatches == 0, (mismatches, first_mismatch)
    assert [sys.getrefcount(obj) for obj in watched] == counts_before
    assert traced_end - traced_warm < 64 * 1024
    # AddressSanitizer keeps freed blocks in quarantine (256 MiB by default)
    # to catch late uses, so resident memory grows under it by design.
    if not UNDER_ASAN:
        assert rss_end - rss_warm < 4 * 2**20
    for array in (image, held):
        assert other.acquire_write(array) == 0
        other.release_write(array)
