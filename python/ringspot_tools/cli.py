"""The ringspot command: fit one image, track a sequence, or run the demo.

Bad input (a missing or unreadable file, a malformed argument, an image that is
not one grey or bool frame, a picture of more pixels than --max-pixels, an
output that would overwrite an input) ends the command with one line on
standard error and exit status 2. Outputs are written only when the whole
command has succeeded: each beside its name, then all renamed at the end.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import tokenize
import warnings
from dataclasses import asdict
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple, TypeVar

import numpy as np

from ringspot_tools._demo import FRAME_COUNTS as DEMO_FRAMES
from ringspot_tools._demo import RADII as DEMO_RADII
from ringspot_tools._files import OutputFailure, Outputs
from ringspot_tools._fit import U32_MAX, Fit, fit
from ringspot_tools._track import Track, track

if TYPE_CHECKING:
    from numpy.typing import NDArray

INSTALL_HINT = "pip install 'ringspot[cli]'"
GREY_MODES = ("1", "L", "LA", "I", "I;16", "I;16B", "I;16L", "I;16N", "F")
# The most pixels a picture file may declare unless --max-pixels says otherwise:
# Pillow's own default guard against decompression bombs (a quarter GiB of RGB).
MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3

T = TypeVar("T")


class Refusal(Exception):
    """Bad input: reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise Refusal(message)


def whole(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if not 0 <= value <= U32_MAX:
        raise argparse.ArgumentTypeError(f"expected an integer from 0 to {U32_MAX}, got {value}")
    return value


def positive(text: str) -> int:
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected an integer of at least 1, got {value}")
    return value


def pair(text: str) -> Tuple[int, int]:
    parts = text.split(",")
    try:
        if len(parts) != 2:
            raise argparse.ArgumentTypeError("")
        x, y = whole(parts[0].strip()), whole(parts[1].strip())
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"expected two integers X,Y from 0 to {U32_MAX}, got {text!r}"
        ) from None
    return x, y


def number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError("expected a number, got NaN")
    return value


def need(module: str, purpose: str) -> Any:
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        raise Refusal(f"{purpose} needs {module.split('.')[0]}: {INSTALL_HINT}") from None


def read_npy(path: Path) -> NDArray[Any]:
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except Exception as error:
        # A malformed header fails in many ways (ValueError, SyntaxError,
        # tokenize.TokenError, EOFError, ...), differing between NumPy versions.
        raise Refusal(f"{path}: cannot read it as a .npy array ({one_line(error)})") from None
    if not isinstance(array, np.ndarray):
        raise Refusal(f"{path}: not a single .npy array")
    return array


def with_pixel_limit(path: Path, max_pixels: int, failure: str, action: Callable[[], T]) -> T:
    """action() under Pillow's decompression-bomb guard set to max_pixels.

    A picture past the limit (Pillow's warning as much as its error) and any
    failure to read the file become one refusal naming `path`; Pillow's other
    warnings are not shown.
    """
    image_module = need("PIL.Image", f"reading {path.suffix or 'image'} files")
    saved = image_module.MAX_IMAGE_PIXELS
    image_module.MAX_IMAGE_PIXELS = max_pixels
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            warnings.simplefilter("error", image_module.DecompressionBombWarning)
            return action()
    except (image_module.DecompressionBombError, image_module.DecompressionBombWarning):
        raise Refusal(
            f"{path}: the image is larger than the limit of {max_pixels} pixels (--max-pixels sets it)"
        ) from None
    except Exception as error:
        # Damaged files fail in many ways (OSError, SyntaxError, struct.error, zlib.error, MemoryError, ...).
        raise Refusal(f"{path}: {failure} ({one_line(error)})") from None
    finally:
        image_module.MAX_IMAGE_PIXELS = saved


def open_picture(path: Path, threshold: Optional[float], max_pixels: int) -> Any:
    """The image opened (header only) and checked: grey, or colour with a threshold."""
    image_module = need("PIL.Image", f"reading {path.suffix or 'image'} files")
    picture = with_pixel_limit(path, max_pixels, "cannot read it as an image", lambda: image_module.open(path))
    if picture.mode not in GREY_MODES and threshold is None:
        picture.close()
        raise Refusal(f"{path}: a colour image ({picture.mode}) needs --threshold; it is then converted to grey")
    return picture


def picture_array(path: Path, picture: Any, max_pixels: int) -> NDArray[Any]:
    """The opened picture's pixels; the picture is closed."""
    def decode() -> NDArray[Any]:
        if picture.mode == "1":
            return np.asarray(picture, dtype=bool)
        if picture.mode not in GREY_MODES or picture.mode == "LA":
            return np.asarray(picture.convert("L"))
        return np.asarray(picture)

    try:
        return with_pixel_limit(path, max_pixels, "cannot decode the image", decode)
    finally:
        picture.close()


def checked_frame(path: Path, array: NDArray[Any], threshold: Optional[float]) -> None:
    if array.ndim != 2:
        raise Refusal(f"{path}: an image must have 2 axes (rows, columns), this one has shape {array.shape}")
    if threshold is None and array.dtype not in (np.uint8, np.bool_):
        raise Refusal(f"{path}: a {array.dtype} image needs --threshold")
    if threshold is not None and array.dtype == np.bool_:
        raise Refusal(f"{path}: a 1-bit image takes no --threshold")
    if array.dtype.kind not in "buif":
        raise Refusal(f"{path}: pixels of type {array.dtype} are not grey levels")


def existing(path_text: str) -> Path:
    path = Path(path_text)
    if not path.is_file():
        raise Refusal(f"{path}: no such file")
    return path


def load_frame(path_text: str, threshold: Optional[float], max_pixels: int) -> NDArray[Any]:
    path = existing(path_text)
    if path.suffix.lower() == ".npy":
        array = np.asarray(read_npy(path))
    else:
        array = picture_array(path, open_picture(path, threshold, max_pixels), max_pixels)
    checked_frame(path, array, threshold)
    return array


def frame_source(paths: Sequence[str], threshold: Optional[float], max_pixels: int) -> Tuple[Iterator[Any], int]:
    """Checks every file first (headers only), then yields the frames one at a time."""
    files = [existing(text) for text in paths]
    if len(files) == 1 and files[0].suffix.lower() == ".npy":
        stack = read_npy(files[0])
        if stack.ndim == 2:
            stack = stack[None]
        if stack.ndim != 3:
            raise Refusal(f"{files[0]}: a stack of frames must have 3 axes (frame, rows, columns), this one has shape {stack.shape}")
        if len(stack) == 0:
            raise Refusal(f"{files[0]}: the stack holds no frames")
        checked_frame(files[0], stack[0], threshold)
        return iter(stack), len(stack)
    arrays: List[Optional[NDArray[Any]]] = []
    for path in files:
        if path.suffix.lower() == ".npy":
            array = read_npy(path)
            checked_frame(path, array, threshold)
            arrays.append(array)
        else:
            # The header checked, the file closed: a long sequence must not hold a file open per frame.
            open_picture(path, threshold, max_pixels).close()
            arrays.append(None)

    def frames() -> Iterator[Any]:
        for path, array in zip(files, arrays):
            if array is None:
                array = picture_array(path, open_picture(path, threshold, max_pixels), max_pixels)
            else:
                array = np.asarray(array)
            checked_frame(path, array, threshold)
            yield array

    return frames(), len(files)


def figure(purpose: str, size: Tuple[float, float]) -> Any:
    need("matplotlib", purpose)
    from matplotlib.figure import Figure

    return Figure(figsize=size)


def save(outputs: Outputs, fig: Any, path: str) -> None:
    outputs.stage(path, lambda temporary: fig.savefig(temporary, dpi=100, bbox_inches="tight"))


def same_file(one: str, other: str) -> bool:
    """Whether two paths name one file: the same after resolving links, or one file by two hard links."""
    if os.path.realpath(one) == os.path.realpath(other):
        return True
    try:
        return os.path.samefile(one, other)
    except OSError:  # one of them does not exist (yet)
        return False


def check_outputs(inputs: Sequence[str], outputs: Sequence[Tuple[str, Optional[str]]]) -> None:
    """Refuses, before any file is read, an output (option, path) that would overwrite
    an input or another output, names a folder, or lies in no writable folder."""
    given: List[Tuple[str, str]] = []
    for option, text in outputs:
        if not text:
            continue
        target = Path(text)
        if target.is_dir():
            raise Refusal(f"{text}: {option} names a folder")
        folder = target.parent
        if not folder.is_dir():
            raise Refusal(f"{text}: cannot write it (no folder {folder})")
        if not os.access(folder, os.W_OK | os.X_OK):
            raise Refusal(f"{text}: cannot write it (the folder {folder} is not writable)")
        for name in inputs:
            if same_file(text, name):
                raise Refusal(f"{text}: {option} would overwrite the input {name}")
        for other_option, other in given:
            if same_file(text, other):
                raise Refusal(f"{text}: {option} and {other_option} name the same file")
        given.append((option, text))


def one_line(error: BaseException) -> str:
    # A TokenError's text is its arguments' tuple (message, position).
    text = str(error.args[0]) if isinstance(error, tokenize.TokenError) and error.args else str(error)
    return " ".join(text.split()) or type(error).__name__


def fit_fields(result: Fit) -> Dict[str, Any]:
    fields = asdict(result)
    return {key: (None if isinstance(value, float) and math.isnan(value) else value) for key, value in fields.items()}


def command_fit(args: argparse.Namespace) -> None:
    frame = load_frame(args.image, args.threshold, args.max_pixels)
    fig = figure("--overlay", (6.4, 5.2)) if args.overlay else None
    result = fit(frame, args.guess, args.radius, args.search, threshold=args.threshold)
    with Outputs() as outputs:
        if fig is not None:
            from ringspot_tools._plot import draw_fit

            shown = frame if args.threshold is None else np.asarray(frame)
            draw_fit(fig.subplots(), shown, result)
            save(outputs, fig, args.overlay)
        outputs.commit()
    if args.json:
        print(json.dumps(fit_fields(result)))
    else:
        print(
            f"x={result.x} y={result.y} cx={result.cx:.3f} cy={result.cy:.3f} "
            f"score={result.score} fill={result.fill:.3f} found={'yes' if result.found else 'no'}"
        )


def plot_file(outputs: Outputs, track_result: Track, path: str, truth: Optional[NDArray[Any]] = None) -> None:
    from ringspot_tools._plot import plot_track

    fig = figure("--plot", (6.4, 4.8))
    ax = fig.subplots()
    plot_track(ax, track_result)
    if truth is not None:
        ax.plot(truth[:, 0], truth[:, 1], "--", color="tab:cyan", linewidth=2.0, label="true path", zorder=1)
        ax.legend(loc="upper right", fontsize="small")
    save(outputs, fig, path)


def command_track(args: argparse.Namespace) -> None:
    if args.plot:
        need("matplotlib", "--plot")
    frames, total = frame_source(args.frames, args.threshold, args.max_pixels)
    progress = sys.stderr.isatty()
    if progress:
        need("tqdm", "the progress bar")
    start = time.perf_counter()
    result = track(
        frames, args.guess, args.radius, args.search,
        threshold=args.threshold, on_loss=args.on_loss, progress=progress,
    )
    elapsed = time.perf_counter() - start
    with Outputs() as outputs:
        if args.csv:
            outputs.stage(args.csv, result.to_csv)
        if args.plot:
            plot_file(outputs, result, args.plot)
        outputs.commit()
    if not args.csv:
        write_table(result)
    rate = len(result) / elapsed if elapsed > 0 else math.inf
    print(
        f"tracked {len(result)} of {total} frames, found in {int(result.found.sum())}, "
        f"{rate:.0f} frames/s",
        file=sys.stderr,
    )


def write_table(result: Track) -> None:
    print("frame,x,y,cx,cy,score,fill,found")
    for row in zip(result.frame, result.x, result.y, result.cx, result.cy, result.score, result.fill, result.found):
        index, x, y, cx, cy, score, fill, found = row
        print(f"{index},{x},{y},{cx:.3f},{cy:.3f},{score},{fill:.3f},{int(found)}")


def command_demo(args: argparse.Namespace) -> int:
    from ringspot_tools._demo import THRESHOLD, synthetic_sequence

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
    print(f"speed:                  {len(result) / elapsed:.0f} frames/s ({elapsed / len(result) * 1e3:.2f} ms a frame)")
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
    commands = top.add_subparsers(dest="command", metavar="{fit,track,demo}")
    commands.required = True

    def search_options(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--guess", type=pair, required=True, metavar="X,Y", help="where to search: column,row")
        sub.add_argument("--radius", type=whole, required=True, metavar="R", help="the disk's radius in pixels")
        sub.add_argument("--search", type=whole, required=True, metavar="S", help="half-width of the search window")
        sub.add_argument(
            "--threshold", type=number, metavar="T",
            help="pixels >= T count (colour images are converted to grey); without it only 255 counts",
        )
        sub.add_argument(
            "--max-pixels", type=positive, default=MAX_PIXELS, metavar="N",
            help="refuse picture files (not .npy) of more than N pixels, a guard against "
                 "decompression bombs (default: %(default)s)",
        )

    one = commands.add_parser("fit", help="fit one image")
    one.add_argument("image", help="an image file (PNG, TIFF, ...) or a 2-axis .npy array")
    search_options(one)
    one.add_argument("--overlay", metavar="OUT.png",
                     help="write the image with the disk drawn on it (never over the input)")
    one.add_argument("--json", action="store_true", help="print the result as one JSON object")
    one.epilog = "The overlay never overwrites the input; it is written only when the fit has succeeded."

    many = commands.add_parser("track", help="track through a sequence of frames")
    many.add_argument("frames", nargs="+", metavar="FRAMES", help="image files in order, or one .npy stack")
    search_options(many)
    many.add_argument("--on-loss", choices=("hold", "widen", "stop"), default="hold",
                      help="on a frame where nothing is found: keep the position, widen the search, or stop")
    many.add_argument("--csv", metavar="OUT.csv", help="write the track as CSV (default: print it)")
    many.add_argument("--plot", metavar="OUT.png", help="write the path over the first frame and the score")
    many.epilog = "Outputs never overwrite an input; they are written only when the whole track has succeeded."

    demo = commands.add_parser("demo", help="track a synthetic moving spot and compare with its true path")
    demo.add_argument("--frames", type=whole, default=240,
                      help=f"how many frames, {DEMO_FRAMES[0]} to {DEMO_FRAMES[1]} (default: %(default)s)")
    demo.add_argument("--radius", type=whole, default=12,
                      help=f"the search radius, {DEMO_RADII[0]} to {DEMO_RADII[1]}; the spot's is half a pixel less "
                           "(default: %(default)s)")
    demo.add_argument("--seed", type=whole, default=1)
    demo.add_argument("--plot", default="ringspot-demo.png", metavar="OUT.png",
                      help="where to write the plot (default: %(default)s; '' for none)")
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = parser().parse_args(argv)
        if args.command == "demo" and not (
            DEMO_FRAMES[0] <= args.frames <= DEMO_FRAMES[1] and DEMO_RADII[0] <= args.radius <= DEMO_RADII[1]
        ):
            raise Refusal(
                f"the demo needs {DEMO_FRAMES[0]} to {DEMO_FRAMES[1]} frames "
                f"and a radius of {DEMO_RADII[0]} to {DEMO_RADII[1]}"
            )
        if args.command == "fit":
            check_outputs([args.image], [("--overlay", args.overlay)])
        elif args.command == "track":
            check_outputs(args.frames, [("--csv", args.csv), ("--plot", args.plot)])
        else:
            check_outputs([], [("--plot", args.plot)])
        handlers: Dict[str, Callable[[argparse.Namespace], Optional[int]]] = {
            "fit": command_fit, "track": command_track, "demo": command_demo,
        }
        status = handlers[args.command](args)
        return int(status or 0)
    except (Refusal, OutputFailure) as refusal:
        print(f"ringspot: error: {one_line(refusal)}", file=sys.stderr)
        return 2
    except MemoryError as error:
        print(f"ringspot: error: not enough memory ({one_line(error)})", file=sys.stderr)
        return 2
    except (OSError, ValueError, TypeError) as error:
        print(f"ringspot: error: {one_line(error)}", file=sys.stderr)
        return 2
