"""fit over many frames: one process against ringspot_tools.dask on a LocalCluster
of 1, 2, 4 and 8 worker processes of one thread each, reading from Zarr and
from a folder of TIFF files.

Prints frames/s and CPU milliseconds a frame (the workers' own CPU time, read
from each process) and a calibration row: a fixed CPU loop timed in the same
run, so that a loaded machine shows in the numbers.

    python bench/bench_dask.py            # 512 frames of 1024 x 1280, r 13, s 16
    python bench/bench_dask.py --quick    # 64 frames, 1 and 2 workers
"""

import argparse
import resource
import tempfile
import time
from pathlib import Path

import numpy as np

import ringspot_tools as rt
from ringspot_tools import dask as rd

ROWS, COLS, RADIUS, SEARCH = 1024, 1280, 13, 16


def calibration_ms():
    """A fixed loop of Python and NumPy work, in CPU milliseconds."""
    start = time.process_time()
    values = np.arange(200_000, dtype=np.float64)
    total = 0.0
    for _ in range(40):
        total += float(np.sqrt(values).sum())
    return (time.process_time() - start) * 1e3


def make_frames(count, seed=1):
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[:ROWS, :COLS]
    for index in range(count):
        frame = (rng.random((ROWS, COLS)) * 100).astype(np.uint8)
        x, y = 300 + index % 200, 400 + index % 150
        frame[(cols - x) ** 2 + (rows - y) ** 2 <= (RADIUS - 0.5) ** 2] = 255
        yield frame, (x, y)


def write_inputs(folder, count):
    import tifffile
    import zarr

    store = zarr.create_array(
        str(folder / "frames.zarr"),
        shape=(count, ROWS, COLS),
        chunks=(16, ROWS, COLS),
        dtype="u1",
        compressors=zarr.codecs.ZstdCodec(level=3),
    )
    guesses = []
    tiffs = folder / "tiffs"
    tiffs.mkdir()
    for index, (frame, guess) in enumerate(make_frames(count)):
        store[index] = frame
        tifffile.imwrite(tiffs / f"frame{index:05}.tif", frame, photometric="minisblack")
        guesses.append(guess)
    return store, tiffs, np.array(guesses)


def single_process(source, guesses, block):
    """fit() on every frame, the frames read `block` at a time (a Zarr chunk at once)."""
    start, cpu = time.perf_counter(), time.process_time()
    for first in range(0, len(guesses), block):
        frames = np.asarray(source[first : first + block])
        for frame, guess in zip(frames, guesses[first : first + block]):
            rt.fit(frame, tuple(guess), RADIUS, SEARCH)
    return time.perf_counter() - start, time.process_time() - cpu


def worker_cpu(client):
    return sum(client.run(lambda: resource.getrusage(resource.RUSAGE_SELF)[:2]).values(), ())


def on_cluster(workers, make_frames_of, guesses):
    from distributed import Client

    cluster = rd.local_cluster(workers, host="127.0.0.1", dashboard_address=None)
    try:
        with Client(cluster) as client:
            frames = make_frames_of()
            rd.fit_frames(frames[:32], guesses[:32], RADIUS, SEARCH, frames_per_task=16).compute()  # warm up
            before = sum(worker_cpu(client))
            start = time.perf_counter()
            rd.fit_frames(frames, guesses, RADIUS, SEARCH, frames_per_task=32).compute()
            elapsed = time.perf_counter() - start
            return elapsed, sum(worker_cpu(client)) - before
    finally:
        cluster.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    count = 64 if args.quick else 512
    workers = (1, 2) if args.quick else (1, 2, 4, 8)
    import dask.array as da
    import tifffile

    with tempfile.TemporaryDirectory() as folder:
        store, tiffs, guesses = write_inputs(Path(folder), count)
        paths = sorted(str(p) for p in tiffs.iterdir())

        class TiffFolder:
            def __getitem__(self, frames):
                return np.stack([tifffile.imread(path) for path in paths[frames]])

        rows = [("calibration loop", None, calibration_ms(), "")]
        for name, source, block, lazy in (
            ("zarr", store, 16, lambda: da.from_zarr(store)),
            ("tiff", TiffFolder(), 1, lambda: rd.read_tiffs(paths, 32)),
        ):
            elapsed, cpu = single_process(source, guesses, block)
            rows.append((f"{name}: one process", count / elapsed, cpu / count * 1e3, ""))
            for n in workers:
                elapsed, cpu = on_cluster(n, lazy, guesses)
                rows.append((f"{name}: LocalCluster {n} x 1", count / elapsed, cpu / count * 1e3, ""))
        rows.append(("calibration loop (again)", None, calibration_ms(), ""))
    print(f"{count} frames of {COLS} x {ROWS} uint8, radius {RADIUS}, search {SEARCH}")
    print(f"| {'run':<28} | frames/s | CPU ms a frame |")
    print(f"|{'-' * 30}|---------:|---------------:|")
    for name, rate, cpu, _ in rows:
        shown = "" if rate is None else f"{rate:.0f}"
        unit = " (ms)" if rate is None else ""
        print(f"| {name + unit:<28} | {shown:>8} | {cpu:>14.2f} |")


if __name__ == "__main__":
    main()
