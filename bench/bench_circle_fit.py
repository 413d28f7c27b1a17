"""Times circle_fit against what a user would otherwise write, in one run.

Baselines, each returning the same answer as circle_fit (checked):
  numpy   the weighted disk as a kernel, correlated with the 255-mask over the
          window through sliding_window_view and tensordot;
  opencv  the same kernel through cv2.filter2D (when OpenCV is installed).
ringspot runs with the pool's default thread count, and once more in a child
process with RINGSPOT_NUM_THREADS=1 to show the single-thread speed.

    python bench/bench_circle_fit.py [--repeat N]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import ringspot

CASES = [
    # (name, height, width, radius, search half-width)
    ("laser spot", 1024, 1280, 24, 12),
    ("small bead, wide search", 1024, 1280, 5, 40),
    ("pupil", 480, 640, 60, 8),
    ("coin, wide search", 1080, 1920, 90, 24),
]


def frame(height, width, radius, seed=1):
    rng = np.random.default_rng(seed)
    image = (rng.random((height, width)) < 0.02).astype(np.uint8) * 255
    cy, cx = height // 2 + 3, width // 2 - 4
    rows, cols = np.ogrid[:height, :width]
    image[(cols - cx) ** 2 + (rows - cy) ** 2 <= radius * radius] = 255
    return image, (width // 2, height // 2)


def weight_kernel(radius):
    offsets = np.arange(-radius, radius + 1)
    j, i = np.meshgrid(offsets, offsets, indexing="ij")
    inside = i * i + j * j <= radius * radius
    weights = np.where(i == 0, 2, 1) * np.where(j == 0, 2, 1)
    return np.where(inside, weights, 0).astype(np.float32)


def pick(scores, x_lo, y_lo):
    """Highest score; among equals the greatest x, then the greatest y."""
    best = scores.max()
    ys, xs = np.nonzero(scores == best)
    order = np.lexsort((ys, xs))
    k = order[-1]
    return int(x_lo + xs[k]), int(y_lo + ys[k])


def padded_region(image, guess, radius, space):
    gx, gy = guess
    bright = (image == 255).astype(np.float32)
    # Padded index = image index + radius + space, so the rows that the
    # candidates gy - space .. gy + space reach start at padded row gy.
    padded = np.pad(bright, radius + space)
    size = 2 * space + 1
    return padded[gy : gy + size + 2 * radius, gx : gx + size + 2 * radius], gx - space, gy - space


def numpy_fit(image, guess, radius, space):
    region, x_lo, y_lo = padded_region(image, guess, radius, space)
    windows = np.lib.stride_tricks.sliding_window_view(region, weight_kernel(radius).shape)
    scores = np.tensordot(windows, weight_kernel(radius), axes=([2, 3], [0, 1]))
    return pick(np.rint(scores), x_lo, y_lo)


def opencv_fit(image, guess, radius, space):
    import cv2

    region, x_lo, y_lo = padded_region(image, guess, radius, space)
    full = cv2.filter2D(region, cv2.CV_32F, weight_kernel(radius), borderType=cv2.BORDER_CONSTANT)
    size = 2 * space + 1
    scores = full[radius : radius + size, radius : radius + size]
    return pick(np.rint(scores), x_lo, y_lo)


def best_time(function, repeat):
    function()  # warm caches (and, the first time, the worker pool)
    result, times = None, []
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def single_thread_times(repeat):
    """ringspot with one worker, in a child so that the pool size is fresh."""
    code = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import bench_circle_fit as b
out = []
for name, h, w, r, s in b.CASES:
    image, guess = b.frame(h, w, r)
    out.append(b.best_time(lambda: b.ringspot.circle_fit(image, guess, r, s), {repeat})[0])
print(json.dumps(out))
"""
    env = dict(os.environ, RINGSPOT_NUM_THREADS="1")
    child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(child.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    try:
        import cv2  # noqa: F401

        have_opencv = True
    except ImportError:
        have_opencv = False

    # ringspot first, for every case: BLAS threads that the NumPy baseline
    # leaves spinning would otherwise compete with the worker pool.
    frames = [frame(h, w, r) for _, h, w, r, _ in CASES]
    ours = [
        best_time(lambda: ringspot.circle_fit(image, guess, r, s), args.repeat)
        for (image, guess), (_, _, _, r, s) in zip(frames, CASES)
    ]
    singles = single_thread_times(args.repeat)
    header = f"{'case':<26}{'ringspot':>12}{'1 thread':>12}{'numpy':>12}{'opencv':>12}{'vs numpy':>10}{'vs opencv':>11}"
    print(f"threads: default pool of {os.cpu_count()} CPUs; times are the best of {args.repeat}, in ms")
    print(header)
    print("-" * len(header))
    for (name, h, w, r, s), (image, guess), (our_time, answer), single in zip(CASES, frames, ours, singles):
        theirs, numpy_answer = best_time(lambda: numpy_fit(image, guess, r, s), max(1, args.repeat // 2))
        assert numpy_answer == answer, (name, numpy_answer, answer)
        cv_text, cv_ratio = "n/a", "n/a"
        if have_opencv:
            cv_time, cv_answer = best_time(lambda: opencv_fit(image, guess, r, s), args.repeat)
            assert cv_answer == answer, (name, cv_answer, answer)
            cv_text, cv_ratio = f"{cv_time * 1e3:.2f}", f"{cv_time / our_time:.1f}x"
        print(
            f"{name:<26}{our_time * 1e3:>12.2f}{single * 1e3:>12.2f}{theirs * 1e3:>12.2f}{cv_text:>12}"
            f"{theirs / our_time:>9.1f}x{cv_ratio:>11}"
        )


if __name__ == "__main__":
    main()
