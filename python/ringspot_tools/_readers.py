"""Frames from files, one at a time: pictures (every page of a multi-page TIFF,
every frame of an animated GIF), .npy frames and stacks, and videos (through
PyAV); and the command's frames, checked in the command's words."""

from __future__ import annotations

import contextlib
import os
import warnings
from pathlib import Path
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Generator,
    Iterator,
    List,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

import numpy as np

from ringspot_tools._arguments import Refusal, one_line
from ringspot_tools._frames import (
    API_WORDS,
    COMMAND_WORDS,
    ConvertedFrame,
    Problem,
    check_frame,
    frame_problem,
    grey_frame,
    is_colour,
)

if TYPE_CHECKING:
    from numpy.typing import NDArray

GREY_MODES = ("1", "L", "LA", "I", "I;16", "I;16B", "I;16L", "I;16N", "F")
# The most pixels a picture file may declare unless --max-pixels says otherwise:
# Pillow's own default guard against decompression bombs (a quarter GiB of RGB).
MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3
# Files read as videos; any other name but .npy is read as a picture.
VIDEO_SUFFIXES = frozenset(
    (".mp4", ".m4v", ".mov", ".avi", ".mkv", ".webm", ".mpg", ".mpeg", ".ts", ".mts", ".m2ts", ".wmv", ".flv")
    + (".ogv", ".3gp", ".mxf", ".y4m")
)
# Where each message says the pixel limit is set.
COMMAND_LIMIT = "--max-pixels sets it"
API_LIMIT = "PIL.Image.MAX_IMAGE_PIXELS sets it"

T = TypeVar("T")
PathLike = Union[str, "os.PathLike[str]"]


class FileRefusal(Refusal, ValueError):
    """A file that cannot be read as frames, in one line that names it: the
    command's refusal, and a ValueError to a caller of track()."""


class ReaderMissing(Refusal, ImportError):
    """The library that reads a kind of file is not installed: the command's
    refusal, and an ImportError naming the extra to install to a caller of track()."""


def need_reader(module: str, path: Path, extra: str) -> Any:
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        kind = "video" if extra == "video" else (path.suffix or "picture")
        raise ReaderMissing(
            f"{path}: reading {kind} files needs {module.split('.')[0]}: pip install 'ringspot[{extra}]'"
        ) from None


def read_npy(path: Path) -> NDArray[Any]:
    """The array of a .npy file, memory-mapped: nothing is read until a frame of it is used."""
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except Exception as error:
        # A malformed header fails in many ways (ValueError, SyntaxError,
        # tokenize.TokenError, EOFError, ...), differing between NumPy versions.
        raise FileRefusal(f"{path}: cannot read it as a .npy array ({one_line(error)})") from None
    if not isinstance(array, np.ndarray):
        raise FileRefusal(f"{path}: not a single .npy array")
    return array


def with_pixel_limit(path: Path, max_pixels: Optional[int], limit: str, failure: str, action: Callable[[], T]) -> T:
    """action() under Pillow's decompression-bomb guard set to max_pixels (None:
    Pillow's own setting, which a caller may have changed).

    A picture past the limit (Pillow's warning as much as its error) and any
    failure to read the file become one refusal naming `path`; Pillow's other
    warnings are not shown.
    """
    image_module = need_reader("PIL.Image", path, "cli")
    saved = image_module.MAX_IMAGE_PIXELS
    if max_pixels is not None:
        image_module.MAX_IMAGE_PIXELS = max_pixels
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            warnings.simplefilter("error", image_module.DecompressionBombWarning)
            return action()
    except (image_module.DecompressionBombError, image_module.DecompressionBombWarning):
        raise FileRefusal(
            f"{path}: the image is larger than the limit of {image_module.MAX_IMAGE_PIXELS} pixels ({limit})"
        ) from None
    except Refusal:
        raise
    except Exception as error:
        # Damaged files fail in many ways (OSError, SyntaxError, struct.error, zlib.error, MemoryError, ...).
        raise FileRefusal(f"{path}: {failure} ({one_line(error)})") from None
    finally:
        image_module.MAX_IMAGE_PIXELS = saved


def picture_pixels(picture: Any) -> NDArray[Any]:
    """The pixels of the picture's current page: bool for 1-bit, the grey levels
    of grey modes (an alpha channel dropped), RGB or RGBA for colour; any other
    mode (a palette, CMYK, ...) as RGB."""
    # Decoded first, so that a damaged file fails as itself: NumPy before 1.20
    # turns a failed array conversion into an object of shape ().
    picture.load()
    mode = picture.mode
    if mode == "1":
        return np.asarray(picture, dtype=bool)
    if mode in ("LA", "La"):
        return np.asarray(picture.convert("L"))
    if mode in GREY_MODES or mode in ("RGB", "RGBA"):
        return np.asarray(picture)
    return np.asarray(picture.convert("RGB"))


class FileFrames:
    """One file's frames, the file opened and its header checked when made.

    count   how many frames it holds (None when the file does not say);
    exact   whether count is the file's own word, not an estimate;
    frames() reads them in order, one at a time.
    """

    path: Path
    count: Optional[int] = 1
    exact = True

    def frames(self) -> Generator[NDArray[Any], None, None]:
        raise NotImplementedError

    def first(self) -> NDArray[Any]:
        """The first frame; the file is closed again."""
        reading = self.frames()
        try:
            return next(reading)
        finally:
            reading.close()


class NpyFrames(FileFrames):
    """A .npy file: one frame, or with `stack` a frame (2 axes) or a stack of them
    (3 axes, or 4 with colour last)."""

    def __init__(self, path: Path, stack: bool) -> None:
        self.path = path
        shape = read_npy(path).shape  # the header only: the file is mapped again to read it
        self.stack = stack and not len(shape) == 2
        if self.stack:
            if not (len(shape) == 3 or (len(shape) == 4 and is_colour(shape[1:]))):
                raise FileRefusal(
                    f"{path}: a stack of frames must have 3 axes (frame, rows, columns), or 4 with colour last "
                    f"(frame, rows, columns, 3 or 4), this one has shape {shape}"
                )
            if shape[0] == 0:
                raise FileRefusal(f"{path}: the stack holds no frames")
            self.count = shape[0]

    def frames(self) -> Generator[NDArray[Any], None, None]:
        array = read_npy(self.path)
        if self.stack:
            yield from array
        else:
            yield array


class PictureFrames(FileFrames):
    """A picture file, read by Pillow: every page or frame of it, in order."""

    def __init__(self, path: Path, max_pixels: Optional[int], limit: str) -> None:
        self.path = path
        self.max_pixels = max_pixels
        self.limit = limit
        picture = self._open()
        try:
            # An animated GIF is scanned to its end for the count; a broken one fails here.
            self.count = self._call("cannot read it as an image", lambda: int(getattr(picture, "n_frames", 1)))
        finally:
            picture.close()

    def _call(self, failure: str, action: Callable[[], T]) -> T:
        return with_pixel_limit(self.path, self.max_pixels, self.limit, failure, action)

    def _open(self) -> Any:
        image_module = need_reader("PIL.Image", self.path, "cli")
        return self._call("cannot read it as an image", lambda: image_module.open(self.path))

    def frames(self) -> Generator[NDArray[Any], None, None]:
        image_module = need_reader("PIL.Image", self.path, "cli")
        limit = image_module.MAX_IMAGE_PIXELS if self.max_pixels is None else self.max_pixels
        picture = self._open()
        try:
            for index in range(self.count or 1):
                page = "the image" if self.count == 1 else f"frame {index} of {self.count}"
                if index:
                    self._call(f"cannot read {page}", lambda: picture.seek(index))
                    # Pillow guards the first page only.
                    if limit is not None and picture.width * picture.height > limit:
                        raise FileRefusal(
                            f"{self.path}: {page} is larger than the limit of {limit} pixels ({self.limit})"
                        )
                yield self._call(f"cannot decode {page}", lambda: picture_pixels(picture))
        finally:
            picture.close()


def video_error_text(error: BaseException) -> str:
    """FFmpeg's words without the file name PyAV adds to them."""
    text = getattr(error, "strerror", None)
    return " ".join(str(text).split()) if text else one_line(error)


@contextlib.contextmanager
def ffmpeg_log(av: Any) -> Iterator[List[Any]]:
    """FFmpeg's error messages while the block runs, caught rather than printed:
    a list of (level, name, text), filled as they come."""
    previous = av.logging.get_level()
    av.logging.set_level(av.logging.ERROR)
    try:
        with av.logging.Capture(local=False) as logs:
            yield logs
    finally:
        try:
            av.logging.set_level(previous)
        except (TypeError, ValueError):
            pass


class VideoFrames(FileFrames):
    """A video file, decoded by PyAV (FFmpeg) one frame at a time: grey (FFmpeg's
    luma, 8-bit), or with `rgb` as 8-bit RGB unless the video itself is grey.

    A video that FFmpeg reports as damaged while it is read, or that ends
    before the frame count its header gives, is refused: a frame skipped would
    shift the index of every frame after it.
    """

    def __init__(self, path: Path, rgb: bool) -> None:
        self.path = path
        self.av = need_reader("av", path, "video")
        with ffmpeg_log(self.av):
            container = self._open()
            try:
                stream = self._stream(container)
                self.count, self.exact = _frame_count(container, stream)
                context = stream.codec_context
                pixel_format = str(getattr(context, "pix_fmt", None) or "")
            finally:
                container.close()
        self.format = "rgb24" if rgb and not pixel_format.startswith(("gray", "ya")) else "gray"

    def _open(self) -> Any:
        try:
            return self.av.open(os.fspath(self.path))
        except Exception as error:
            raise FileRefusal(f"{self.path}: cannot read it as a video ({video_error_text(error)})") from None

    def _stream(self, container: Any) -> Any:
        if not container.streams.video:
            raise FileRefusal(f"{self.path}: holds no video stream")
        return container.streams.video[0]

    def first(self) -> NDArray[Any]:
        return np.asarray(super().first())

    def _damaged(self, reason: str) -> FileRefusal:
        return FileRefusal(f"{self.path}: the video is damaged ({reason})")

    def frames(self) -> Generator[NDArray[Any], None, None]:
        with ffmpeg_log(self.av) as logs:
            container = self._open()
            try:
                stream = self._stream(container)
                stream.codec_context.thread_type = "AUTO"
                greys = GreyConverter(self.av, self.format)
                decoding = container.decode(stream)
                decoded = 0
                while True:
                    try:
                        frame = next(decoding, None)
                        array = None if frame is None else greys.convert(frame)
                    except Exception as error:
                        raise self._damaged(f"FFmpeg: {video_error_text(error)}") from None
                    if logs:
                        raise self._damaged(f"FFmpeg: {' '.join(str(logs[0][2]).split())}")
                    if array is None:
                        break
                    decoded += 1
                    yield array
                if decoded == 0:
                    raise FileRefusal(f"{self.path}: the video holds no frames")
                if self.exact and self.count is not None and decoded < self.count:
                    raise self._damaged(f"it ends after {decoded} of the {self.count} frames its header gives")
            finally:
                container.close()


# 8-bit grey and YUV layouts whose first plane is the luma, on which alone FFmpeg's grey of them depends.
LUMA_PLANE_FORMATS = frozenset(
    ("gray", "yuv420p", "yuvj420p", "yuv422p", "yuvj422p", "yuv444p", "yuvj444p", "yuv440p", "yuvj440p", "yuv411p")
    + ("yuvj411p", "yuv410p", "nv12", "nv21", "nv16", "nv24", "nv42")
)


def luma_plane(frame: Any) -> NDArray[np.uint8]:
    """The frame's first plane as a (rows, columns) view, without its row padding."""
    plane = frame.planes[0]
    return np.frombuffer(plane, np.uint8).reshape(plane.height, plane.line_size)[:, : plane.width]


class GreyConverter:
    """A decoded frame as `format` ("gray" or "rgb24"), as frame.to_ndarray(format)
    gives it.

    FFmpeg's grey of an 8-bit YUV frame (its luma, moved to the full range) is
    a function of the luma level alone, and converting a whole frame (through
    FFmpeg or a table alike) takes about as long as decoding it: so that
    function is measured once on a probe frame of the same layout, checked
    against FFmpeg's own conversion of the first frame (and left unused if they
    differ anywhere), and applied as a table to the parts of later frames that
    are read.
    """

    def __init__(self, av: Any, format: str) -> None:
        self.av = av
        self.format = format
        self.tables: Dict[Tuple[Any, ...], Optional[NDArray[np.uint8]]] = {}

    def convert(self, frame: Any) -> Any:
        """The frame as a NumPy array, or as ConvertedFrame over its luma plane."""
        if self.format != "gray" or frame.format.name not in LUMA_PLANE_FORMATS:
            return np.asarray(frame.to_ndarray(format=self.format))
        key = (frame.format.name, getattr(frame, "color_range", None), frame.width)
        if key not in self.tables:
            grey = np.asarray(frame.to_ndarray(format="gray"))
            table = self._measured(frame)
            self.tables[key] = table if table is not None and np.array_equal(table[luma_plane(frame)], grey) else None
            return grey
        table = self.tables[key]
        if table is None:
            return np.asarray(frame.to_ndarray(format="gray"))
        # The plane's view keeps the decoded frame alive; a search converts only what it reads.
        plane = luma_plane(frame)
        rows, cols = plane.shape
        return ConvertedFrame(plane, (rows, cols), np.dtype(np.uint8), table.__getitem__)

    def _measured(self, frame: Any) -> Optional[NDArray[np.uint8]]:
        """FFmpeg's grey of every luma level 0 .. 255 in frames like `frame`, or None."""
        try:
            width = frame.width
            # Every level once, on whole 4-row blocks (the chroma of 4:1:0 covers 4 rows).
            height = 4 * -(-256 // (4 * width))
            probe = self.av.VideoFrame(width, height, frame.format.name)
            probe.color_range = frame.color_range
            for plane in probe.planes:
                np.frombuffer(plane, np.uint8)[:] = 128
            luma_plane(probe)[...] = (np.arange(width * height) % 256).reshape(height, width)
            levels = np.asarray(probe.to_ndarray(format="gray")).ravel()[:256]
        except Exception:
            # An older PyAV without color_range, planes that cannot be written, ...
            return None
        return levels.astype(np.uint8) if levels.shape == (256,) else None


def _frame_count(container: Any, stream: Any) -> Tuple[Optional[int], bool]:
    """The stream's frame count and whether the header gives it; else an estimate
    from its duration and rate (Matroska and WebM give none), or None."""
    if stream.frames:
        return int(stream.frames), True
    rate = stream.average_rate or getattr(stream, "guessed_rate", None)
    seconds = None
    if stream.duration is not None and stream.time_base:
        seconds = float(stream.duration * stream.time_base)
    elif container.duration:
        seconds = container.duration / 1_000_000
    if rate and seconds:
        return max(1, round(seconds * float(rate))), False
    return None, False


def open_frames(path: Path, max_pixels: Optional[int], limit: str, stack: bool, rgb: bool) -> FileFrames:
    """The file's frames by its name: .npy, a video, or else a picture."""
    suffix = path.suffix.lower()
    if suffix == ".npy":
        return NpyFrames(path, stack)
    if suffix in VIDEO_SUFFIXES:
        return VideoFrames(path, rgb)
    return PictureFrames(path, max_pixels, limit)


class FileSequence:
    """The frames of several files in order, each made by `convert(path, frame)`,
    read one at a time (a file is closed before the next is opened).

    total  the number of frames: counted once they have all been read, before
           that the files' own counts (None if one does not say).
    """

    def __init__(self, files: Sequence[FileFrames], convert: Callable[[Path, NDArray[Any]], Any]) -> None:
        self._files = list(files)
        self._convert = convert
        self._read = 0
        self._finished = False

    @property
    def total(self) -> Optional[int]:
        if self._finished:
            return self._read
        counts = [file.count for file in self._files]
        return None if any(count is None for count in counts) else sum(c for c in counts if c is not None)

    def __length_hint__(self) -> int:
        return self.total or 0

    def __iter__(self) -> Iterator[Any]:
        for file in self._files:
            for frame in file.frames():
                converted = self._convert(file.path, frame)
                self._read += 1
                yield converted
        self._finished = True


def existing(path_text: PathLike) -> Path:
    path = Path(os.fspath(path_text))
    if not path.is_file():
        raise FileRefusal(f"{path}: no such file")
    return path


# The library's reading of files, for track().


def path_frames(paths: Sequence[PathLike], grey: str, channel: Optional[int], threshold: Any) -> FileSequence:
    """track()'s frames from files: every file's frames in order, made grey by
    fit()'s colour rule; a bad file or frame raises ValueError or TypeError
    naming the file."""
    files = [
        open_frames(existing(item), None, API_LIMIT, True, channel is not None or grey != "auto") for item in paths
    ]

    def convert(path: Path, frame: NDArray[Any]) -> Any:
        try:
            grey_version = grey_frame(frame, grey, channel, threshold, API_WORDS)
            check_frame(tuple(grey_version.shape), grey_version.dtype, threshold)
        except (TypeError, ValueError) as error:
            raise type(error)(f"{path}: {one_line(error)}") from None
        return grey_version

    return FileSequence(files, convert)


# The command's reading of files, in its own words.


def check_file_frame(path: Path, frame: Any, threshold: Optional[float]) -> None:
    """The frame rules, in the command's words (an image named by its file, --threshold)."""
    shape, dtype = tuple(frame.shape), frame.dtype
    problem = frame_problem(shape, dtype, threshold)
    if problem is Problem.NOT_NUMBERS and threshold is None:
        # The command asks for a threshold before it looks at what the pixels are.
        problem = Problem.NEEDS_THRESHOLD
    if problem is Problem.COLOUR or problem is Problem.AXES:
        raise FileRefusal(f"{path}: an image must have 2 axes (rows, columns), this one has shape {shape}")
    if problem is Problem.NEEDS_THRESHOLD:
        raise FileRefusal(f"{path}: a {dtype} image needs --threshold")
    if problem is Problem.MASK_WITH_THRESHOLD:
        raise FileRefusal(f"{path}: a 1-bit image takes no --threshold")
    if problem is Problem.NOT_NUMBERS:
        raise FileRefusal(f"{path}: pixels of type {dtype} are not grey levels")


def command_frame(path: Path, frame: NDArray[Any], threshold: Optional[float], channel: Optional[int]) -> Any:
    """A frame of the command's files made grey (the colour rule "auto", or
    --channel) and checked."""
    try:
        grey_version = grey_frame(frame, "auto", channel, threshold, COMMAND_WORDS)
    except (TypeError, ValueError) as error:
        raise FileRefusal(f"{path}: {one_line(error)}") from None
    check_file_frame(path, grey_version, threshold)
    return grey_version


def load_frame(path_text: str, threshold: Optional[float], max_pixels: int, channel: Optional[int] = None) -> Any:
    """The one frame `ringspot fit` reads: a picture's first page, a video's
    first frame, or a .npy frame."""
    path = existing(path_text)
    frames = open_frames(path, max_pixels, COMMAND_LIMIT, False, channel is not None)
    return command_frame(path, frames.first(), threshold, channel)


def frame_source(
    paths: Sequence[str], threshold: Optional[float], max_pixels: int, channel: Optional[int] = None
) -> FileSequence:
    """The frames of `ringspot track`: every file opened and its header checked
    first, then the frames read one at a time."""
    files = [existing(text) for text in paths]
    opened = [open_frames(path, max_pixels, COMMAND_LIMIT, True, channel is not None) for path in files]
    return FileSequence(opened, lambda path, frame: command_frame(path, frame, threshold, channel))
