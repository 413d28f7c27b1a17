"""The ringspot command: fit one image, track a sequence, or run the demo.

Bad input (a missing or unreadable file, a malformed argument, an image that is
not one grey or bool frame, a picture of more pixels than --max-pixels, an
output that would overwrite an input) ends the command with one line on
standard error and exit status 2. Outputs are written only when the whole
command has succeeded: each beside its name, then all renamed at the end.

A command is a handler, taking the parsed arguments and returning the exit
status (None for 0), and a block in parser() that ends with
set_defaults(handler=...). The handler checks its outputs before it reads
anything.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib
import json
import math
import os
import sys
import time
import warnings
from dataclasses import asdict
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from ringspot_tools._arguments import Parser, Refusal, need, one_line, positive_number_text, share_text, threshold_text
from ringspot_tools._arguments import number_text as number
from ringspot_tools._arguments import pair_text as pair
from ringspot_tools._arguments import positive_text as positive
from ringspot_tools._arguments import whole_text as whole
from ringspot_tools._demo import FRAME_COUNTS as DEMO_FRAMES
from ringspot_tools._demo import RADII as DEMO_RADII
from ringspot_tools._files import OutputFailure, Outputs, check_outputs
from ringspot_tools._fit import MAX_RING, MIN_FILL, Fit, fit
from ringspot_tools._frames import COMMAND_WORDS, NothingCounts
from ringspot_tools._readers import MAX_PIXELS, NpyFrames, command_frame, frame_source, load_frame, read_npy
from ringspot_tools._table import csv_lines, json_lines, sidecar_path, stage_csv
from ringspot_tools._threshold import LOCAL_K
from ringspot_tools._track import LOSS_RULES, Track, track
from ringspot_tools._version import __version__

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["main", "number", "pair", "parser", "positive", "whole"]


def figure(purpose: str, size: Tuple[float, float]) -> Any:
    need("matplotlib", purpose)
    from matplotlib.figure import Figure

    return Figure(figsize=size)


def save(outputs: Outputs, fig: Any, path: str) -> None:
    outputs.stage(path, lambda temporary: fig.savefig(temporary, dpi=100, bbox_inches="tight"))


def fit_fields(result: Fit) -> Dict[str, Any]:
    fields = asdict(result)
    return {key: (None if isinstance(value, float) and math.isnan(value) else value) for key, value in fields.items()}


SATURATED_HINT = "the disk is smaller than the spot: use a larger radius"


def quality(args: argparse.Namespace) -> Dict[str, Any]:
    """The keyword arguments of fit() and track() that the search options give."""
    return dict(
        threshold=args.threshold,
        polarity=args.polarity,
        min_fill=args.min_fill,
        max_ring=None if args.no_ring else args.max_ring,
        centroid=args.centroid,
        local_k=args.local_k,
    )


@contextlib.contextmanager
def warnings_as_lines() -> Iterator[None]:
    """The library's NothingCounts warnings shown as the command's one-line
    warnings on standard error, in its own words (--threshold)."""
    with warnings.catch_warnings():
        warnings.simplefilter("always", NothingCounts)
        show = warnings.showwarning

        def show_line(
            message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None
        ) -> None:
            if isinstance(message, NothingCounts):
                print(f"ringspot: warning: {message.text(COMMAND_WORDS)}", file=sys.stderr)
            else:
                show(message, category, filename, lineno, file, line)

        warnings.showwarning = show_line
        yield


def command_fit(args: argparse.Namespace) -> None:
    check_outputs([args.image], [("--overlay", args.overlay)])
    if len(args.guess) != 1:
        raise Refusal("fit takes one --guess")
    if args.zoom is not None and not args.overlay:
        raise Refusal("--zoom needs --overlay")
    frame = load_frame(args.image, args.threshold, args.max_pixels, args.channel)
    fig = figure("--overlay", (6.4, 5.2) if args.zoom is None else (6.0, 6.0)) if args.overlay else None
    with warnings_as_lines():
        result = fit(frame, args.guess[0], args.radius, args.search, **quality(args))
    with Outputs() as outputs:
        if fig is not None:
            from ringspot_tools._plot import draw_fit

            shown = frame if args.threshold is None else np.asarray(frame)
            draw_fit(
                fig.subplots(),
                shown,
                result,
                zoom=args.zoom,
                guess=args.guess[0],
                search_space=args.search,
                threshold=args.threshold,
                polarity=args.polarity,
                local_k=args.local_k,
            )
            save(outputs, fig, args.overlay)
        outputs.commit()
    if args.json:
        print(json.dumps(fit_fields(result)))
    else:
        print(
            f"x={result.x} y={result.y} cx={result.cx:.3f} cy={result.cy:.3f} "
            f"score={result.score} fill={result.fill:.3f} found={'yes' if result.found else 'no'}"
            + (" at_edge=yes" if result.at_edge else "")
            + (" saturated=yes" if result.saturated else "")
        )
    if result.saturated:
        print(f"ringspot: {SATURATED_HINT}", file=sys.stderr)


def plot_file(outputs: Outputs, track_result: Track, path: str, truth: Optional[NDArray[Any]] = None) -> None:
    from ringspot_tools._plot import plot_track, track_figure_size

    fig = figure("--plot", track_figure_size(track_result))
    axes = plot_track(track_result, fig=fig)
    if truth is not None:
        axes.path.plot(
            truth[:, 0], truth[:, 1], "--", color="tab:cyan", linewidth=3.0, alpha=0.8, label="true path", zorder=1
        )
        axes.path.legend(loc="upper right", fontsize="small")
    save(outputs, fig, path)


def command_track(args: argparse.Namespace) -> None:
    sidecar = sidecar_path(args.csv) if args.csv else None
    check_outputs(args.frames, [("--csv", args.csv), ("--csv's sidecar", sidecar), ("--plot", args.plot)])
    if args.plot:
        need("matplotlib", "--plot")
    if args.dask is not None:
        result, total, elapsed = track_on_dask(args)
    else:
        frames = frame_source(args.frames, args.threshold, args.max_pixels, args.channel)
        progress = sys.stderr.isatty()
        if progress:
            need("tqdm", "the progress bar")
        start = time.perf_counter()
        several = len(args.guess) > 1
        with warnings_as_lines():
            result = track(
                frames,
                None if several else args.guess[0],
                args.radius,
                args.search,
                guesses=args.guess if several else None,
                on_loss=args.on_loss,
                progress=progress,
                **quality(args),
            )
        elapsed = time.perf_counter() - start
        # Counted when every frame was read; else the files' own count, if they give one.
        total = frames.total
    if args.channel is not None:
        # The frames reached track() as that channel already: the record says which it was.
        result.parameters["channel"] = args.channel
    with Outputs() as outputs:
        if args.csv:
            stage_csv(outputs, result, args.csv)
        if args.plot:
            plot_file(outputs, result, args.plot)
        outputs.commit()
    if args.json:
        for line in json_lines(result):
            print(line)
    elif not args.csv:
        for line in csv_lines(result, "{:.3f}".format):
            print(line)
    frames_done = len(np.unique(result.frame))
    rate = frames_done / elapsed if elapsed > 0 else math.inf
    found = int(result.found.sum())
    spots = f" ({len(args.guess)} spots)" if len(args.guess) > 1 else ""
    fits = f" of {len(result)}" if len(args.guess) > 1 else ""
    print(
        f"tracked {frames_done}{'' if total is None else f' of {total}'} frames{spots}, found in {found}{fits}, "
        f"{rate:.0f} frames/s",
        file=sys.stderr,
    )
    if result.saturated.any():
        print(f"ringspot: on {int(result.saturated.sum())} frames {SATURATED_HINT}", file=sys.stderr)


# --dask: the same track, its frames read and searched on a Dask cluster.

DASK_HINT = "pip install 'ringspot[dask]'"
# Workers of --dask local without N: the usable CPUs, at most this many.
MAX_LOCAL_WORKERS = 8
TIFF_SUFFIXES = (".tif", ".tiff")


def dask_address(text: str) -> str:
    """--dask: a scheduler's address, or local, or local:N with N of 1 or more."""
    if text.startswith("local:"):
        count = text.partition(":")[2]
        if not (count.isascii() and count.isdigit() and int(count) >= 1):
            raise argparse.ArgumentTypeError(f"local:N needs a number of workers of 1 or more, not {count!r}")
    elif not text.strip():
        raise argparse.ArgumentTypeError("give a scheduler's address (tcp://host:8786) or local[:N]")
    return text


def local_workers(address: str) -> int:
    count = address.partition(":")[2]
    if count:
        return int(count)
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return min(usable, MAX_LOCAL_WORKERS)


def dask_module() -> Any:
    """ringspot_tools.dask, once distributed is known to be there too."""
    try:
        importlib.import_module("distributed")
        from ringspot_tools import dask as on_dask
    except ImportError:
        raise Refusal(f"--dask needs dask and distributed: {DASK_HINT}") from None
    return on_dask


@contextlib.contextmanager
def dask_client(on_dask: Any, address: str) -> Iterator[Any]:
    """A Client of the scheduler at `address`, or of a LocalCluster started for
    local[:N] on 127.0.0.1; closed, with that cluster, however the block ends."""
    distributed = importlib.import_module("distributed")
    cluster = None
    if address == "local" or address.startswith("local:"):
        with warnings.catch_warnings():
            # Its HTTP server (health checks, no dashboard) takes another port if 8787 is taken.
            warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
            cluster = on_dask.local_cluster(local_workers(address), host="127.0.0.1", dashboard_address=None)
        try:
            client = distributed.Client(cluster)
        except BaseException:
            cluster.close()
            raise
    else:
        try:
            client, _ = on_dask.connect(address, on_dask.CONNECT_TIMEOUT)
        except ConnectionError as error:
            raise Refusal(f"--dask: {one_line(error)}") from None
    try:
        yield client
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def plain_tiff(path: Path) -> bool:
    """Whether every page of the TIFF file is one that read_tiffs() gives exactly
    as the command's own reader does: little-endian, uncompressed or deflated
    without a predictor, grey (uint8, uint16, float32) or 8-bit RGB or RGBA
    stored interleaved."""
    try:
        tifffile = importlib.import_module("tifffile")
        with tifffile.TiffFile(path) as tif:
            if tif.byteorder != "<":
                return False
            for each in tif.pages:
                page = each.keyframe
                samples, extra = int(page.samplesperpixel), tuple(int(e) for e in page.extrasamples)
                dtype = np.dtype(page.dtype)
                photometric = int(page.photometric)
                if int(page.compression) not in (1, 8, 32946) or int(page.predictor) != 1:
                    return False
                if photometric == 1 and samples == 1:  # min-is-black
                    plain = dtype in (np.uint8, np.uint16, np.float32)
                else:  # RGB, or RGB and unassociated alpha
                    plain = photometric == 2 and (samples == 3 or extra == (2,)) and dtype == np.uint8
                    plain = plain and samples in (3, 4) and int(page.planarconfig) == 1
                if not plain:
                    return False
    except Exception:
        # Not a TIFF tifffile reads, or attributes it does not have: left to the command's reader.
        return False
    return True


def cluster_frames(on_dask: Any, args: argparse.Namespace) -> Optional[Tuple[Path, Any]]:
    """The frames as an array that the workers read, chunk by chunk, and the file
    of the first frame: a single .npy stack (memory-mapped) or plain TIFF files
    (read_tiffs); or None, for files read and tracked by one task."""
    paths = [Path(os.path.abspath(text)) for text in args.frames]
    if args.channel is not None or not all(path.is_file() for path in paths):
        return None
    suffixes = {path.suffix.lower() for path in paths}
    if suffixes == {".npy"} and len(paths) == 1 and NpyFrames(paths[0], True).stack:
        stack = read_npy(paths[0])
        if isinstance(stack, np.memmap) and stack.flags.c_contiguous:
            return paths[0], stack
        return None
    if suffixes <= set(TIFF_SUFFIXES) and all(plain_tiff(path) for path in paths):
        return paths[0], on_dask.read_tiffs([str(path) for path in paths], on_dask.FRAMES_PER_TASK)
    return None


def track_files_task(paths: List[str], args: argparse.Namespace) -> Tuple[Track, Optional[int], List[str]]:
    """On a worker: the files read and tracked as the command does it in one
    process; the track, the frame count and the warnings, in the command's words."""
    from ringspot_tools.dask import one_search_thread

    one_search_thread()
    frames = frame_source(paths, args.threshold, args.max_pixels, args.channel)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", NothingCounts)
        result = track(frames, args.guess[0], args.radius, args.search, on_loss=args.on_loss, **quality(args))
    lines = [item.message.text(COMMAND_WORDS) for item in caught if isinstance(item.message, NothingCounts)]
    return result, frames.total, lines


def track_on_dask(args: argparse.Namespace) -> Tuple[Track, Optional[int], float]:
    """The track of --dask, the frame count and the seconds it took on the cluster."""
    if len(args.guess) > 1:
        raise Refusal("--dask follows one spot: give one --guess (several spots are tracked without --dask)")
    on_dask = dask_module()
    planned = cluster_frames(on_dask, args)
    first = None
    if planned is not None:
        # The first frame, read here: checked as the command checks it, and kept for --plot.
        path, stack = planned
        raw = stack[0].compute(scheduler="synchronous") if hasattr(stack, "compute") else stack[0]
        first = np.asarray(command_frame(path, np.asarray(raw), args.threshold, None))
    with dask_client(on_dask, args.dask) as client:
        start = time.perf_counter()
        if planned is None:
            paths = [os.path.abspath(text) for text in args.frames]
            result, total, lines = client.submit(track_files_task, paths, args, pure=False).result()
            for line in lines:
                print(f"ringspot: warning: {line}", file=sys.stderr)
        else:
            stack = planned[1]
            table = on_dask.track_frames(
                stack, args.guess[0], args.radius, args.search, on_loss=args.on_loss, **quality(args)
            )
            result = dataclasses.replace(on_dask.to_track(client.compute(table).result()), first=first)
            total = int(stack.shape[0])
        elapsed = time.perf_counter() - start
    return result, total, elapsed


def command_demo(args: argparse.Namespace) -> int:
    from ringspot_tools._demo import THRESHOLD, synthetic_sequence

    if not (DEMO_FRAMES[0] <= args.frames <= DEMO_FRAMES[1] and DEMO_RADII[0] <= args.radius <= DEMO_RADII[1]):
        raise Refusal(
            f"the demo needs {DEMO_FRAMES[0]} to {DEMO_FRAMES[1]} frames "
            f"and a radius of {DEMO_RADII[0]} to {DEMO_RADII[1]}"
        )
    check_outputs([], [("--plot", args.plot)])
    if args.plot:
        need("matplotlib", "the demo's plot")
    stack, truth = synthetic_sequence(args.frames, 480, 640, args.radius - 0.5, args.seed)
    guess = (int(round(truth[0, 0])), int(round(truth[0, 1])))
    search = 16
    start = time.perf_counter()
    result = track(stack, guess, args.radius, search, threshold=THRESHOLD)
    elapsed = time.perf_counter() - start
    whole_error = np.hypot(result.x - truth[:, 0], result.y - truth[:, 1])
    fine_error = np.hypot(result.cx - truth[:, 0], result.cy - truth[:, 1])
    print(
        f"ringspot demo: {args.frames} frames of 640 x 480, a spot of radius {args.radius - 0.5} moving "
        f"over clutter and noise, threshold {THRESHOLD}, radius {args.radius}, search half-width {search}"
    )
    print(f"found in:               {int(result.found.sum())} of {len(result)} frames")
    print(f"integer centre error:   mean {np.nanmean(whole_error):.3f} px, max {np.nanmax(whole_error):.3f} px")
    print(f"sub-pixel centre error: mean {np.nanmean(fine_error):.3f} px, max {np.nanmax(fine_error):.3f} px")
    print(
        f"speed:                  {len(result) / elapsed:.0f} frames/s ({elapsed / len(result) * 1e3:.2f} ms a frame)"
    )
    if args.plot:
        with Outputs() as outputs:
            plot_file(outputs, result, args.plot, truth)
            outputs.commit()
        print(f"plot:                   {args.plot}")
    if not (result.found.all() and np.mean(whole_error) <= 1.0 and np.mean(fine_error) <= 0.25):
        print("ringspot demo: the track strays from the true path", file=sys.stderr)
        return 1
    return 0


def parser() -> Parser:
    top = Parser(prog="ringspot", description="Find and track the centre of a bright disk in grey images.")
    top.add_argument("--version", action="version", version=f"ringspot {__version__}")
    commands = top.add_subparsers(dest="command")
    commands.required = True

    def search_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "--guess",
            type=pair,
            required=True,
            action="append",
            metavar="X,Y",
            help="where to search: column,row (track: once per spot to follow several)",
        )
        sub.add_argument("--radius", type=whole, required=True, metavar="R", help="the disk's radius in pixels")
        sub.add_argument("--search", type=whole, required=True, metavar="S", help="half-width of the search window")
        sub.add_argument(
            "--threshold",
            type=threshold_text,
            metavar="T",
            help="pixels >= T count, or otsu (per frame) or local (background + K spreads around the guess); "
            "without it only 255 counts. Colour images are read as grey: exactly when their channels are "
            "equal, else as their luma, which needs T",
        )
        sub.add_argument(
            "--polarity", choices=("bright", "dark"), default="bright", help="dark: pixels <= T count (a pupil)"
        )
        sub.add_argument(
            "--min-fill",
            type=share_text,
            default=MIN_FILL,
            metavar="F",
            help="found only when the disk holds at least F of its full score (default: %(default)s)",
        )
        sub.add_argument(
            "--max-ring",
            type=share_text,
            default=MAX_RING,
            metavar="F",
            help="found only when at most F of the ring just outside the disk counts (default: %(default)s)",
        )
        sub.add_argument("--no-ring", action="store_true", help="no ring check")
        sub.add_argument(
            "--centroid",
            choices=("auto", "binary", "iterated", "weighted"),
            default="auto",
            help="the sub-pixel centre: grey-level (weighted), of the counted pixels under the disk (binary) "
            "or under a disk moved onto them (iterated); auto picks as fit() does",
        )
        sub.add_argument(
            "--local-k",
            type=positive_number_text,
            default=LOCAL_K,
            metavar="K",
            help="--threshold local sits K spreads past the background (default: %(default)s)",
        )
        sub.add_argument(
            "--max-pixels",
            type=positive,
            default=MAX_PIXELS,
            metavar="N",
            help="refuse picture files (not .npy) of more than N pixels, a guard against "
            "decompression bombs (default: %(default)s)",
        )
        sub.add_argument(
            "--channel",
            type=whole,
            metavar="N",
            help="read colour images and videos as their channel N (0 red, 1 green, 2 blue, 3 alpha) instead of grey",
        )

    one = commands.add_parser("fit", help="fit one image")
    one.add_argument(
        "image",
        help="an image file (PNG, TIFF, ...; of a multi-page TIFF, an animated GIF or a video the first frame) "
        "or a 2-axis .npy array",
    )
    search_options(one)
    one.add_argument(
        "--overlay",
        metavar="OUT.png",
        help="write the image with the search window, the pixels that counted, the disk and the centre "
        "drawn on it (never over the input)",
    )
    one.add_argument(
        "--zoom",
        type=positive_number_text,
        metavar="K",
        help="the overlay shows K radii each way around the fit instead of the whole image",
    )
    one.add_argument("--json", action="store_true", help="print the result as one JSON object")
    one.epilog = "The overlay never overwrites the input; it is written only when the fit has succeeded."
    one.set_defaults(handler=command_fit)

    many = commands.add_parser("track", help="track through a sequence of frames")
    many.add_argument(
        "frames",
        nargs="+",
        metavar="FRAMES",
        help="files in order, each giving its frames: pictures (every page of a multi-page TIFF, every frame "
        "of an animated GIF), .npy frames or stacks, videos (.mp4, .avi, .mov, .mkv, .webm, ...; "
        "needs pip install 'ringspot[video]')",
    )
    search_options(many)
    many.add_argument(
        "--on-loss",
        choices=LOSS_RULES,
        default="hold",
        help="on a frame where the spot is not found: keep the position, widen the search, "
        "look for it in the whole frame, or stop",
    )
    printed = many.add_mutually_exclusive_group()
    printed.add_argument(
        "--csv",
        metavar="OUT.csv",
        help="write the track as CSV, and its parameters beside it as OUT.csv.json (default: print the CSV)",
    )
    printed.add_argument(
        "--json", action="store_true", help="print the track as JSON lines, one object a frame and spot"
    )
    many.add_argument(
        "--plot", metavar="OUT.png", help="write the path over the first frame and the fill of each frame"
    )
    many.add_argument(
        "--dask",
        type=dask_address,
        metavar="ADDRESS|local[:N]",
        help="track on a Dask cluster: a scheduler's address (tcp://host:8786), or local[:N], N processes "
        "of one thread started here (default: the usable CPUs, at most 8) and closed at the end; one --guess; "
        "the outputs are the ones written without --dask. The workers read the files themselves, at the "
        "same paths: a .npy stack memory-mapped and plain TIFF files a chunk of frames a task, other files "
        "(pictures, GIF, video, several .npy, --channel) in one task. The warning that nothing counts "
        f"without --threshold is not shown for .npy and TIFF frames. Needs {DASK_HINT}",
    )
    many.epilog = "Outputs never overwrite an input; they are written only when the whole track has succeeded."
    many.set_defaults(handler=command_track)

    demo = commands.add_parser("demo", help="track a synthetic moving spot and compare with its true path")
    demo.add_argument(
        "--frames",
        type=whole,
        default=240,
        help=f"how many frames, {DEMO_FRAMES[0]} to {DEMO_FRAMES[1]} (default: %(default)s)",
    )
    demo.add_argument(
        "--radius",
        type=whole,
        default=12,
        help=f"the search radius, {DEMO_RADII[0]} to {DEMO_RADII[1]}; the spot's is half a pixel less "
        "(default: %(default)s)",
    )
    demo.add_argument("--seed", type=whole, default=1)
    demo.add_argument(
        "--plot",
        default="ringspot-demo.png",
        metavar="OUT.png",
        help="where to write the plot (default: %(default)s; '' for none)",
    )
    demo.set_defaults(handler=command_demo)

    # The commands as usage, help and the missing-command refusal name them, from the parser itself.
    commands.metavar = "{" + ",".join(commands.choices) + "}"
    return top


# The exit status of a command that a closed pipe stopped (128 + SIGPIPE), as a shell reports it.
CLOSED_PIPE_STATUS = 141


def closed_pipe() -> int:
    """The reader of standard output has gone (`ringspot track ... | head`): stop
    quietly. Standard output is pointed at the null device, so that the
    interpreter's own flush at exit does not fail on the closed pipe again."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, ValueError):
        pass
    return CLOSED_PIPE_STATUS


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = parser().parse_args(argv)
        handler: Callable[[argparse.Namespace], Optional[int]] = args.handler
        status = int(handler(args) or 0)
        # Flushed here, so that a reader that has gone is met inside the command.
        sys.stdout.flush()
        return status
    except (Refusal, OutputFailure) as refusal:
        print(f"ringspot: error: {one_line(refusal)}", file=sys.stderr)
        return 2
    except MemoryError as error:
        print(f"ringspot: error: not enough memory ({one_line(error)})", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return closed_pipe()
    except (OSError, ValueError, TypeError) as error:
        print(f"ringspot: error: {one_line(error)}", file=sys.stderr)
        return 2
