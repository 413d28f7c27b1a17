"""Helpers shared by the test modules: fresh interpreters, a lowered address
space in a child, the table of memory layouts and a reference search."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

U32_MAX = 2**32 - 1


def under_address_sanitizer():
    """Whether AddressSanitizer's runtime is in this process (the suite's
    sanitizer run preloads it into the interpreter)."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


UNDER_ASAN = under_address_sanitizer()
# For tests that lower RLIMIT_AS: a process under AddressSanitizer maps
# terabytes of shadow memory at start, so it cannot live in a limited space.
ASAN_NEEDS_ADDRESS_SPACE = (
    "AddressSanitizer maps terabytes of shadow memory up front, so a process under it cannot run "
    "with a lowered address-space limit (RLIMIT_AS)"
)
limits_address_space = pytest.mark.skipif(UNDER_ASAN, reason=ASAN_NEEDS_ADDRESS_SPACE)

# The prelude of a child that lowers its address space: it defines
# lower_address_space(), which caps RLIMIT_AS at what the process maps now
# plus `headroom` bytes; `keep_hard` lowers the soft limit alone, so that the
# child (or a process it forks) can lift it again.
ADDRESS_SPACE_PRELUDE = """
import resource

def lower_address_space(headroom=256 << 20, keep_hard=False):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1] if keep_hard else None
    with open("/proc/self/status") as status:
        size_kb = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = size_kb * 1024 + headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit if hard is None else hard))
"""


def with_address_space_prelude(code):
    """`code` (indented or not) for run_fresh, after ADDRESS_SPACE_PRELUDE."""
    return ADDRESS_SPACE_PRELUDE + textwrap.dedent(code)


def run_fresh(code, env=None, check=True, timeout=120):
    """Runs `code` in a new interpreter; returns the finished process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )
    if check and process.returncode != 0:
        raise AssertionError(
            f"child failed with {process.returncode}\nstdout:\n{process.stdout}\nstderr:\n{process.stderr}"
        )
    return process


# ------------------------------------------------------------ memory layouts


def stepped(logical, steps=(2, 3), start=(0, 0), gaps=0):
    """`logical` as every steps[0]-th row and steps[1]-th column, from `start`,
    of a larger picture whose other pixels are `gaps` (None: each pixel
    repeated over the gaps that follow it)."""
    rows, cols = logical.shape
    if gaps is None:
        return np.repeat(np.repeat(logical, steps[0], axis=0), steps[1], axis=1)[:: steps[0], :: steps[1]]
    big = np.full((start[0] + steps[0] * rows, start[1] + steps[1] * cols), gaps, np.uint8)
    view = big[start[0] :: steps[0], start[1] :: steps[1]][:rows, :cols]
    view[...] = logical
    return view


def padded(logical):
    big = np.full((logical.shape[0] + 4, logical.shape[1] + 6), 255, np.uint8)
    big[2:-2, 3:-3] = logical
    return big[2:-2, 3:-3]


def read_only(logical):
    array = logical.copy()
    array.flags.writeable = False
    return array


def memoryview_backed(logical):
    buffer = bytearray(logical.tobytes())
    return np.frombuffer(memoryview(buffer), np.uint8).reshape(logical.shape)


def broadcast_row(logical):
    row = logical[:1] if logical.shape[0] else np.zeros((1, logical.shape[1]), np.uint8)
    return np.broadcast_to(row, logical.shape)


def broadcast_column(logical):
    column = logical[:, :1] if logical.shape[1] else np.zeros((logical.shape[0], 1), np.uint8)
    return np.broadcast_to(column, logical.shape)


# Every memory layout the tests hand over: name -> (2-D uint8 logical image ->
# an array in that layout). Each test picks the layouts it uses by name. The
# broadcast ones (zero strides) show a picture of their own, made from
# `logical` and of its shape; every other one shows `logical` itself.
LAYOUTS = {
    "C": np.ascontiguousarray,
    "Fortran": np.asfortranarray,
    "transposed twice": lambda a: np.ascontiguousarray(a.T).T,
    "flipped rows": lambda a: np.ascontiguousarray(a[::-1])[::-1],
    "flipped columns": lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
    "flipped": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "stepped": lambda a: stepped(a, gaps=None),
    "stepped by 3 and 2": lambda a: stepped(a, steps=(3, 2)),
    "stepped slice": lambda a: stepped(a, start=(1, 2)),
    "padded": padded,
    "read-only": read_only,
    "memoryview-backed": memoryview_backed,
    "broadcast row": broadcast_row,
    "broadcast column": broadcast_column,
    "broadcast first pixel": lambda a: np.broadcast_to(a[0, 0], a.shape),  # needs a pixel
    "broadcast 255": lambda a: np.broadcast_to(np.uint8(255), a.shape),
}


def layouts(logical, names):
    """(name, array) for each of the named LAYOUTS, made from `logical`."""
    for name in names:
        yield name, LAYOUTS[name](logical)


# ------------------------------------------------------- reference search


def reference_score(pixels, rows, cols, x, y, radius):
    """The disk score spelled out: every offset pair, four samples each."""
    total = 0
    for i in range(radius + 1):
        for j in range(radius + 1):
            if i * i + j * j > radius * radius:
                continue
            for col, row in ((x + i, y + j), (x - i, y + j), (x + i, y - j), (x - i, y - j)):
                if 0 <= row < rows and 0 <= col < cols and pixels[row][col] == 255:
                    total += 1
    return total


def reference_fit(image, guess, radius, search_space):
    """The winning (x, y): the last candidate, x outer and y inner, with the highest score."""
    rows, cols = image.shape
    pixels = image.tolist()
    gx, gy = guess
    x_lo, x_hi = max(0, gx - search_space), min(U32_MAX, gx + search_space)
    y_lo, y_hi = max(0, gy - search_space), min(U32_MAX, gy + search_space)
    best = (0, 0, 0)
    for x in range(x_lo, x_hi + 1):
        for y in range(y_lo, y_hi + 1):
            score = reference_score(pixels, rows, cols, x, y, radius)
            if not best[2] > score:
                best = (x, y, score)
    return best[0], best[1]
