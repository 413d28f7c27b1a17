"""The search on the worker pool: the answer never depends on the thread
count, the pool's size follows the settings, and it survives fork()."""

import json
import multiprocessing
import os
import random
import threading

import numpy as np
import pytest

from ringspot import circle_fit
from support import U32_MAX, UNDER_ASAN, limits_address_space, reference_fit, run_fresh, with_address_space_prelude

SETTING, LEGACY = "RINGSPOT_NUM_THREADS", "RINGSPOT_NUM_CPUS"


def cases():
    rows, cols = np.mgrid[:7, :9]
    blob = np.where((cols - 5) ** 2 + (rows - 3) ** 2 <= 4, 255, 0).astype(np.uint8)
    fixed = [
        (blob, (3, 3), 2, 3),
        (np.array([[0, 255, 0, 255, 0]], np.uint8), (2, 0), 0, 2),
        (np.zeros((0, 4), np.uint8), (0, 0), 1, 1),
        (np.zeros((9, 9), np.uint8), (4, 4), 2, 6),
        (np.full((1, 1), 255, np.uint8), (U32_MAX, U32_MAX), 1, 2),
        (np.full((3, 3), 255, np.uint8), (U32_MAX, 5), 1, 0),
        (np.full((3, 3), 255, np.uint8), (7, U32_MAX), 1, 0),
        (np.full((3, 3), 255, np.uint8), (100, 100), 1, 0),
    ]
    rng = random.Random(5)
    for _ in range(40):
        rows, cols = rng.randrange(0, 10), rng.randrange(0, 12)
        image = np.array([[rng.choice([0, 0, 255]) for _ in range(cols)] for _ in range(rows)], np.uint8)
        image = image.reshape(rows, cols)
        guess = (rng.randrange(0, 14), rng.randrange(0, 12))
        fixed.append((image, guess, rng.randrange(0, 5), rng.randrange(0, 6)))
    return fixed


CASES = cases()


@pytest.mark.parametrize("threads", [1, 2, 3, 8, 64])
def test_the_answer_does_not_depend_on_the_thread_count(tmp_path, threads):
    expected = [list(reference_fit(*case)) for case in CASES]
    payload = tmp_path / "cases.json"
    payload.write_text(
        json.dumps([[case[0].tolist(), list(case[0].shape), list(case[1]), case[2], case[3]] for case in CASES])
    )
    child = run_fresh(
        f"""
        import json
        import numpy as np
        import ringspot
        answers = []
        for pixels, shape, guess, radius, space in json.load(open({str(payload)!r})):
            image = np.array(pixels, np.uint8).reshape(shape)
            answers.append(list(ringspot.circle_fit(image, tuple(guess), radius, space)))
        print(json.dumps(answers))
        """,
        env={SETTING: str(threads)},
    )
    assert json.loads(child.stdout) == expected


def thread_delta(env, before_search="", after_first="", timeout=120):
    """Threads started by the first search of a fresh child (and by a second one)."""
    child = run_fresh(
        f"""
        import os
        import numpy as np
        import ringspot

        def threads():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

        {before_search}
        before = threads()
        assert ringspot.circle_fit(np.zeros((3, 3), np.uint8), (100, 100), 1, 0) == (100, 100)
        first = threads()
        {after_first}
        ringspot.circle_fit(np.zeros((3, 3), np.uint8), (1, 1), 1, 3)
        print(first - before, threads() - first)
        """,
        env=env,
        timeout=timeout,
    )
    started, later = map(int, child.stdout.split())
    assert later == 0, "a later search started more threads"
    return started


# Room for the interpreter, not for thousands of 2 MiB stacks.
LIMITED_ADDRESS_SPACE = with_address_space_prelude(
    """
    import numpy as np
    import ringspot
    image = np.zeros((3, 3), np.uint8)
    lower_address_space()
    """
)


def clean_env(**settings):
    env = {name: value for name, value in os.environ.items() if name not in (SETTING, LEGACY)}
    env.update(settings)
    return env


@pytest.fixture(scope="module")
def default_count():
    count = thread_delta(clean_env())
    assert 1 <= count <= len(os.sched_getaffinity(0))
    return count


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({SETTING: "5"}, 5),
        ({SETTING: "0", LEGACY: "5"}, "default"),
        ({SETTING: "+3"}, 3),
        ({SETTING: "3 ", LEGACY: "5"}, 5),
        ({SETTING: "abc", LEGACY: "5"}, 5),
        ({SETTING: "abc"}, "default"),
        ({LEGACY: "4"}, 4),
        ({LEGACY: "0"}, "default"),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else str(v),
)
def test_the_thread_count_follows_the_settings(default_count, settings, expected):
    env = clean_env(**settings)
    assert thread_delta(env, timeout=300) == (default_count if expected == "default" else expected)


@limits_address_space
def test_the_thread_count_is_capped_at_65535():
    # Starting 65535 threads would load the machine: a tight address-space
    # limit makes the start fail early, and the failure names how many the
    # pool set out to start.
    child = run_fresh(
        LIMITED_ADDRESS_SPACE
        + """
try:
    ringspot.circle_fit(image, (0, 0), 1, 0)
    print("started")
except BaseException as error:
    print(error)
""",
        env=clean_env(**{SETTING: "70000"}),
    )
    assert " of 65535): " in child.stdout, child.stdout


def test_a_narrowed_affinity_mask_lowers_the_default(default_count):
    cpus = sorted(os.sched_getaffinity(0))
    assert thread_delta(clean_env(), before_search=f"os.sched_setaffinity(0, {{{cpus[0]}}})") == 1
    if len(cpus) >= 2:
        two = f"os.sched_setaffinity(0, {{{cpus[0]}, {cpus[1]}}})"
        assert thread_delta(clean_env(), before_search=two) == min(2, default_count)


def test_a_setting_changed_after_the_first_search_has_no_effect():
    after = f"os.environ[{SETTING!r}] = '9'"
    assert thread_delta(clean_env(**{SETTING: "3"}), after_first=after) == 3


def test_calls_that_fail_in_conversion_start_no_pool():
    child = run_fresh(
        """
        import numpy as np
        import ringspot

        def threads():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

        before = threads()
        try:
            ringspot.circle_fit(np.zeros((3, 3), np.uint8), (0, 0), -1, 0)
        except OverflowError:
            pass
        print(threads() - before)
        """,
        env=clean_env(**{SETTING: "4"}),
    )
    assert child.stdout.strip() == "0"


@limits_address_space
def test_a_pool_that_cannot_start_fails_every_call():
    child = run_fresh(
        LIMITED_ADDRESS_SPACE
        + """
for attempt in range(2):
    try:
        ringspot.circle_fit(image, (0, 0), 1, 1)
        print("no failure")
    except BaseException as error:
        print(type(error).__name__ + ": " + str(error))
""",
        env=clean_env(**{SETTING: "20000"}),
    )
    first, second = child.stdout.splitlines()
    start = "InternalFailure: The global thread pool has not been initialized.: "
    assert first.startswith(start + "could not start a worker thread ("), first
    assert " of 20000): " in first
    assert "(os error " in first
    assert second.startswith(start) and "already initialized" in second, second


@limits_address_space
def test_a_child_forked_after_a_failed_start_gets_a_pool_of_its_own():
    # The parent's start fails in a lowered address space; the child lifts the
    # soft limit again, and its first search starts a pool of its own.
    child = run_fresh(
        with_address_space_prelude(
            """
        import os, resource
        import numpy as np
        import ringspot
        image = np.zeros((3, 3), np.uint8)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        lower_address_space(keep_hard=True)
        try:
            ringspot.circle_fit(image, (0, 0), 1, 1)
            print("parent started")
        except BaseException as error:
            print("parent", type(error).__name__)
        pid = os.fork()
        if pid == 0:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            try:
                print("child", ringspot.circle_fit(image, (0, 0), 1, 1), flush=True)
            except BaseException as error:
                print("child", type(error).__name__, error, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        """
        ),
        env=clean_env(**{SETTING: "400"}),
    )
    assert child.stdout.splitlines() == ["parent InternalFailure", "child (1, 1)"], child.stdout


@limits_address_space
def test_memory_pressure_after_the_pool_started_kills_no_worker():
    # The workers are started by the first search; the address space is then
    # cut to what the process holds. A worker that made its thread-locals only
    # after that would end the process from inside the C library.
    code = with_address_space_prelude(
        """
        import time
        import numpy as np
        import ringspot
        ringspot.circle_fit(np.zeros((3, 3), np.uint8), (0, 0), 1, 1)
        lower_address_space(headroom=0)
        time.sleep(0.2)
        print("alive")
        """
    )
    for _ in range(10):
        child = run_fresh(code, env=clean_env(**{SETTING: "64"}), check=False)
        assert (child.returncode, child.stdout.strip()) == (0, "alive"), child.stderr


# AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), so
# memory given back does not leave the process under it.
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's quarantine keeps freed memory resident")
@pytest.mark.parametrize("threads", [1, 2])
def test_one_large_search_leaves_no_large_scratch_held(threads):
    # A thread keeps up to 64 MiB of scratch for its next search; the rest of
    # what one large search needed is given back when it ends.
    child = run_fresh(
        """
        import numpy as np
        import ringspot

        def resident_mib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024

        image = np.zeros((9000, 9000), np.uint8)
        image[::7, ::5] = 255
        small = np.zeros((40, 40), np.uint8)
        small[20, 20] = 255
        ringspot.circle_fit(small, (20, 20), 3, 4)
        before = resident_mib()
        # The copy and its prefix counts come to about 160 MiB.
        ringspot.circle_fit(image, (4500, 4500), 20, 4400)
        for _ in range(10):
            ringspot.circle_fit(small, (20, 20), 3, 4)
        print(resident_mib() - before)
        """,
        env=clean_env(**{SETTING: str(threads)}),
    )
    assert float(child.stdout) < 64 * threads + 16, f"{child.stdout.strip()} MiB more resident after the large search"


def test_two_python_threads_calling_at_once_get_their_own_answers():
    rng = np.random.RandomState(3)
    images = [(rng.rand(40, 50) < 0.2).astype(np.uint8) * 255 for _ in range(2)]
    expected = [circle_fit(image, (20, 20), 4, 6) for image in images]
    results = [[], []]

    def work(index):
        for _ in range(30):
            results[index].append(circle_fit(images[index], (20, 20), 4, 6))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert results == [[expected[0]] * 30, [expected[1]] * 30]


def fit_in_child(queue):
    image = np.zeros((20, 20), np.uint8)
    image[5:8, 10:13] = 255
    queue.put(circle_fit(image, (9, 9), 1, 4))


# Forking a process that has threads is the very case under test.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_searches_with_a_fresh_pool():
    image = np.zeros((20, 20), np.uint8)
    image[5:8, 10:13] = 255
    assert circle_fit(image, (9, 9), 1, 4) == (11, 6)  # the parent's pool exists now
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=fit_in_child, args=(queue,))
    child.start()
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
        pytest.fail("the forked child hung in circle_fit")
    assert child.exitcode == 0
    assert queue.get(timeout=5) == (11, 6)
