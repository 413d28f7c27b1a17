"""Helpers shared by the test modules: fresh interpreters and a reference search."""

import os
import subprocess
import sys
import textwrap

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
