"""The ringspot command: fit one image, track a sequence, or run the demo.

Bad input (a missing or unreadable file, a malformed argument, an image that is
not one grey or bool frame) ends the command with one line on standard error
and exit status 2, before anything is written.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from dataclasses import asdict
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

import numpy as np

from ringspot_tools._files import write_atomic
from ringspot_tools._fit import U32_MAX, Fit, fit
from ringspot_tools._track import Track, track

if TYPE_CHECKING:
    from numpy.typing import NDArray

INSTALL_HINT = "pip install 'ringspot[cli]'"
GREY_MODES = ("1", "L", "LA", "I", "I;16", "I;16B", "I;16L", "I;16N", "F")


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
    except (OSError, ValueError) as error:
        raise Refusal(f"{path}: cannot read it as a .npy array ({one_line(error)})") from None
    if not isinstance(array, np.ndarray):
        raise Refusal(f"{path}: not a single .npy array")
    return array


def open_picture(path: Path, threshold: Optional[float]) -> Any:
    """The image opened (header only) and checked: grey, or colour with a threshold."""
    image_module = need("PIL.Image", f"reading {path.suffix or 'image'} files")
    try:
        picture = image_module.open(path)
    except (OSError, ValueError) as error:
        raise Refusal(f"{path}: cannot read it as an image ({one_line(error)})") from None
    if picture.mode not in GREY_MODES and threshold is None:
        raise Refusal(f"{path}: a colour image ({picture.mode}) needs --threshold; it is then converted to grey")
    return picture


def picture_array(path: Path, picture: Any) -> NDArray[Any]:
    try:
        if picture.mode == "1":
            return np.asarray(picture, dtype=bool)
        if picture.mode not in GREY_MODES or picture.mode == "LA":
            picture = picture.convert("L")
        return np.asarray(picture)
    except (OSError, ValueError) as error:
        raise Refusal(f"{path}: cannot decode the image ({one_line(error)})") from None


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


def load_frame(path_text: str, threshold: Optional[float]) -> NDArray[Any]:
    path = existing(path_text)
    if path.suffix.lower() == ".npy":
        array = np.asarray(read_npy(path))
    else:
        array = picture_array(path, open_picture(path, threshold))
    checked_frame(path, array, threshold)
    return array


def frame_source(paths: Sequence[str], threshold: Optional[float]) -> Tuple[Iterator[Any], int]:
    """Checks every file first (headers only), then yields the frames one at a time."""
    files = [existing(text) for text in paths]
    if len(files) == 1 and files[0].suffix.lower() == ".npy":
        stack = read_npy(files[0])
        if stack.ndim == 2:
            stack = stack[None]
        if stack.ndim != 3:
            raise Refusal(f"{files[0]}: a stack of frames must have 3 axes (frame, rows, columns), this one has shape {stack.shape}")
        checked_frame(files[0], stack[0], threshold)
        return iter(stack), len(stack)
    pictures: List[Any] = []
    for path in files:
        if path.suffix.lower() == ".npy":
            array = read_npy(path)
            checked_frame(path, array, threshold)
            pictures.append(array)
        else:
            pictures.append(open_picture(path, threshold))

    def frames() -> Iterator[Any]:
        for path, picture in zip(files, pictures):
            array = np.asarray(picture) if isinstance(picture, np.ndarray) else picture_array(path, picture)
            checked_frame(path, array, threshold)
            yield array

    return frames(), len(files)


def figure(purpose: str, size: Tuple[float, float]) -> Any:
    need("matplotlib", purpose)
    from matplotlib.figure import Figure

    return Figure(figsize=size)


def save(fig: Any, path: str) -> None:
    write_atomic(path, lambda temporary: fig.savefig(temporary, dpi=100, bbox_inches="tight"))


def one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def fit_fields(result: Fit) -> Dict[str, Any]:
    fields = asdict(result)
    return {key: (None if isinstance(value, float) and math.isnan(value) else value) for key, value in fields.items()}


def command_fit(args: argparse.Namespace) -> None:
    frame = load_frame(args.image, args.threshold)
    fig = figure("--overlay", (6.4, 5.2)) if args.overlay else None
    result = fit(frame, args.guess, args.radius, args.search, threshold=args.threshold)
    if fig is not None:
        from ringspot_tools._plot import draw_fit

        shown = frame if args.threshold is None else np.asarray(frame)
        draw_fit(fig.subplots(), shown, result)
        save(fig, args.overlay)
    if args.json:
        print(json.dumps(fit_fields(result)))
    else:
        print(
            f"x={result.x} y={result.y} cx={result.cx:.3f} cy={result.cy:.3f} "
            f"score={result.score} fill={result.fill:.3f} found={'yes' if result.found else 'no'}"
        )


def plot_file(track_result: Track, path: str, truth: Optional[NDArray[Any]] = None) -> None:
    from ringspot_tools._plot import plot_track

    fig = figure("--plot", (6.4, 4.8))
    ax = fig.subplots()
    plot_track(ax, track_result)
    if truth is not None:
        ax.plot(truth[:, 0], truth[:, 1], "--", color="tab:cyan", linewidth=2.0, label="true path", zorder=1)
        ax.legend(loc="upper right", fontsize="small")
    save(fig, path)


def command_track(args: argparse.Namespace) -> None:
    if args.plot:
        need("matplotlib", "--plot")
    frames, total = frame_source(args.frames, args.threshold)
    progress = sys.stderr.isatty()
    if progress:
        need("tqdm", "the progress bar")
    start = time.perf_counter()
    result = track(
        frames, args.guess, args.radius, args.search,
        threshold=args.threshold, on_loss=args.on_loss, progress=progress,
    )
    elapsed = time.perf_counter() - start
    if args.csv:
        result.to_csv(args.csv)
    else:
        write_table(result)
    if args.plot:
        plot_file(result, args.plot)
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
        plot_file(result, args.plot, truth)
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

    one = commands.add_parser("fit", help="fit one image")
    one.add_argument("image", help="an image file (PNG, TIFF, ...) or a 2-axis .npy array")
    search_options(one)
    one.add_argument("--overlay", metavar="OUT.png", help="write the image with the disk drawn on it")
    one.add_argument("--json", action="store_true", help="print the result as one JSON object")

    many = commands.add_parser("track", help="track through a sequence of frames")
    many.add_argument("frames", nargs="+", metavar="FRAMES", help="image files in order, or one .npy stack")
    search_options(many)
    many.add_argument("--on-loss", choices=("hold", "widen", "stop"), default="hold",
                      help="on a frame where nothing is found: keep the position, widen the search, or stop")
    many.add_argument("--csv", metavar="OUT.csv", help="write the track as CSV (default: print it)")
    many.add_argument("--plot", metavar="OUT.png", help="write the path over the first frame and the score")

    demo = commands.add_parser("demo", help="track a synthetic moving spot and compare with its true path")
    demo.add_argument("--frames", type=whole, default=240)
    demo.add_argument("--radius", type=whole, default=12)
    demo.add_argument("--seed", type=whole, default=1)
    demo.add_argument("--plot", default="ringspot-demo.png", metavar="OUT.png",
                      help="where to write the plot (default: %(default)s; '' for none)")
    return top


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        args = parser().parse_args(argv)
        if args.command == "demo" and (args.frames < 2 or args.radius < 1):
            raise Refusal("the demo needs at least 2 frames and a radius of at least 1")
        handlers: Dict[str, Callable[[argparse.Namespace], Optional[int]]] = {
            "fit": command_fit, "track": command_track, "demo": command_demo,
        }
        status = handlers[args.command](args)
        return int(status or 0)
    except Refusal as refusal:
        print(f"ringspot: error: {one_line(refusal)}", file=sys.stderr)
        return 2
    except (OSError, ValueError, TypeError) as error:
        print(f"ringspot: error: {one_line(error)}", file=sys.stderr)
        return 2
