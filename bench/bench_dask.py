"""fit over many frames: one process against ringspot_tools.dask on a LocalCluster
of 1, 2, 4 and 8 worker processes of one thread each, reading from Zarr and
from a folder of TIFF files.

Prints frames/s and CPU milliseconds a frame (the workers' own CPU time, read
from each process) and a calibration row: a fixed CPU loop timed in the same
run, so that a loaded machine shows in the numbers. Then one sequence of a
spot moving smoothly, tracked: track() in one process against track_frames()
on the largest cluster, chained and speculative (answers checked equal first).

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


def jumping(index):
    return 300 + index % 200, 400 + index % 150


def smooth(index):
    return 300 + 0.7 * index, 400 + 0.4 * index


def make_frames(count, seed=1, path=jumping):
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[:ROWS, :COLS]
    for index in range(count):
        frame = (rng.random((ROWS, COLS)) * 100).astype(np.uint8)
        x, y = path(index)
        frame[(cols - x) ** 2 + (rows - y) ** 2 <= (RADIUS - 0.5) ** 2] = 255
        yield frame, (x, y)


def zarr_store(path, count):
    """A Zarr array for `count` frames, 16 whole frames a chunk, zstd-compressed."""
    import zarr

    return zarr.create_array(
        str(path),
        shape=(count, ROWS, COLS),
        chunks=(16, ROWS, COLS),
        dtype="u1",
        compressors=zarr.codecs.ZstdCodec(level=3),
    )


def write_inputs(folder, count):
    import tifffile

    store = zarr_store(folder / "frames.zarr", count)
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


def write_sequence(folder, count):
    store = zarr_store(folder / "sequence.zarr", count)
    for index, (frame, _) in enumerate(make_frames(count, seed=2, path=smooth)):
        store[index] = frame
    return store


def tracking(store, workers):
    """track() in one process, then track_frames() chained and speculative on a
    cluster of `workers`: (name, frames/s, CPU ms a frame) rows."""
    import dask.array as da
    from distributed import Client

    count, guess = store.shape[0], tuple(int(v) for v in smooth(0))
    start, cpu = time.perf_counter(), time.process_time()
    # Read a Zarr chunk at once: track(store) would decode each chunk once a frame.
    blocks = (frame for first in range(0, count, 16) for frame in np.asarray(store[first : first + 16]))
    expected = rt.track(blocks, guess, RADIUS, SEARCH).to_dataframe()
    rows = [("track: one process", count / (time.perf_counter() - start), (time.process_time() - cpu) / count * 1e3)]
    cluster = rd.local_cluster(workers, host="127.0.0.1", dashboard_address=None)
    try:
        with Client(cluster) as client:
            for method in ("chain", "speculative"):
                frames = da.from_zarr(store)
                got = rd.track_frames(frames, guess, RADIUS, SEARCH, frames_per_task=32, method=method).compute()
                if not (got.reset_index(drop=True).equals(expected)):
                    raise SystemExit(f"track_frames(method={method!r}) differs from track()")
                before = sum(worker_cpu(client))
                start = time.perf_counter()
                rd.track_frames(frames, guess, RADIUS, SEARCH, frames_per_task=32, method=method).compute()
                elapsed = time.perf_counter() - start
                spent = sum(worker_cpu(client)) - before
                rows.append((f"track: {method} {workers} x 1", count / elapsed, spent / count * 1e3))
    finally:
        cluster.close()
    return rows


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
        sequence = write_sequence(Path(folder), count)
        rows += [(name, rate, cpu, "") for name, rate, cpu in tracking(sequence, workers[-1])]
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
