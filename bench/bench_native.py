"""Times ringspot_tools._native as a Python caller sees it, on one thread.

    python bench/bench_native.py

score_map: the whole-frame map of a 640x480 mask (x0 = y0 = 0, out 480x640) at
radius 4, 12 and 40. disk_moments: one aperture of radius 4, 12 and 40 on a
640x480 float64 frame, and the calling cost alone (a negative radius reads no
pixel). background_plane: the ring the companion fits its background in at
disk radius r = 4, 12, 24 and 40 (inner = max(1.3 r + 1.5, 1.6 r), outer =
max(inner + 2.5, 2.2 r), clip 3, sample 512), on a uint8 and a float64 frame of
noise, beside the same rule in NumPy. centre: the grey-level centre over r + 1
of a blurred spot of radius r on a tilted uint8 background (at most 10 moves,
tolerance 0.05), from 1.5 pixels off. Times are the best of several repeats of
a loop of calls, per call.
"""

import platform
import timeit

import numpy as np

from ringspot_tools import _native


def per_call(call, number, repeat=15):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def ring_of(radius):
    inner = max(1.3 * radius + 1.5, 1.6 * radius)
    return inner, max(inner + 2.5, 2.2 * radius)


def background_in_numpy(values, x, y, inner, outer):
    """The rule background_plane follows, in NumPy (clip 3, sample 512, least spread 1)."""
    half = int(outer)
    box = values[y - half : y + half + 1, x - half : x + half + 1]
    dy, dx = np.indices(box.shape, dtype=np.float64) - half
    d2 = dx**2 + dy**2
    ring = (d2 > inner * inner) & (d2 <= outer * outer)
    v, u, w = box[ring].astype(np.float64), dx[ring], dy[ring]
    sample = v[:: max(1, v.size // 512)]
    median = float(np.median(sample))
    noise = max(1.4826 * float(np.median(np.abs(sample - median))), 1.0)
    keep = np.abs(v - median) <= 3.0 * noise
    v, u, w = v[keep], u[keep], w[keep]
    normal = [
        [v.size, u.sum(), w.sum()],
        [u.sum(), (u * u).sum(), (u * w).sum()],
        [w.sum(), (u * w).sum(), (w * w).sum()],
    ]
    return np.linalg.solve(normal, [v.sum(), (v * u).sum(), (v * w).sum()])


def spot_frame(radius, x, y):
    rows, cols = np.indices((480, 640))
    d = np.hypot(cols - x, rows - y)
    spot = 180.0 / (1.0 + np.exp((d - radius) / 0.8))
    rng = np.random.default_rng(2)
    return np.clip(30 + 0.05 * (cols - x) + spot + rng.normal(0, 3, d.shape), 0, 255).astype(np.uint8)


def main():
    print(f"ringspot_tools._native on {platform.machine()}, Python {platform.python_version()}, NumPy {np.__version__}")
    rng = np.random.default_rng(1)
    mask = np.where(rng.random((480, 640)) < 0.3, 255, 0).astype(np.uint8)
    out = np.empty((480, 640), np.int64)
    print("score_map, whole 640x480 frame:")
    for radius in (4, 12, 40):
        seconds = per_call(lambda: _native.score_map(mask, radius, 0, 0, out), number=20)
        print(f"  r {radius:<3} {seconds * 1e3:8.3f} ms")
    values = rng.random((480, 640))
    print("disk_moments, float64 640x480 frame:")
    for radius in (-1.0, 4.0, 12.0, 40.0):
        seconds = per_call(lambda: _native.disk_moments(values, 320.3, 240.6, radius, -1.0, 0.1), number=20000)
        label = "call alone" if radius < 0 else f"r {radius:<4}"
        print(f"  {label:<10} {seconds * 1e6:8.3f} us")
    frames = {
        "uint8": rng.normal(100, 5, (480, 640)).clip(0, 255).astype(np.uint8),
        "float64": rng.normal(100, 5, (480, 640)),
    }
    print("background_plane, the companion's ring at disk radius r (ring pixels; uint8, float64; NumPy on float64):")
    for radius in (4, 12, 24, 40):
        inner, outer = ring_of(radius)
        count = _native.background_plane(frames["uint8"], 320, 240, inner, outer, 3.0, 512, 1.0)[0]
        times = [
            per_call(lambda f=frame: _native.background_plane(f, 320, 240, inner, outer, 3.0, 512, 1.0), number=2000)
            for frame in frames.values()
        ]
        numpy_time = per_call(
            lambda: background_in_numpy(frames["float64"], 320, 240, inner, outer), number=100, repeat=5
        )
        print(
            f"  r {radius:<3} {count:6d} px  {times[0] * 1e6:8.3f} us  {times[1] * 1e6:8.3f} us"
            f"   NumPy {numpy_time * 1e6:8.1f} us"
        )
    print("centre, r + 1 over a spot of radius r on uint8, from 1.5 px off (moves made):")
    for radius in (4, 12, 24, 40):
        frame = spot_frame(radius, 320.4, 240.7)
        level, slope_x, slope_y = 30.0, 0.05, 0.0
        arguments = (frame, 319, 242, radius + 1.0, level, slope_x, slope_y, 0.05, 10)
        seconds = per_call(lambda a=arguments: _native.centre(*a), number=2000)
        moves = next(n for n in range(11) if _native.centre(*arguments[:-1], n) == _native.centre(*arguments))
        print(f"  r {radius:<3} {seconds * 1e6:8.3f} us  ({moves} moves)")


if __name__ == "__main__":
    main()
