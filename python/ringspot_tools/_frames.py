"""Frames: the rules a frame must meet, and reading one from an array, a dataset
read by slicing, or the command's files (pictures and .npy arrays)."""

from __future__ import annotations

import enum
import operator
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Optional, Sequence, Tuple, TypeVar

import numpy as np

from ringspot_tools._arguments import Refusal, need, one_line
from ringspot_tools._threshold import check_threshold

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

GREY_MODES = ("1", "L", "LA", "I", "I;16", "I;16B", "I;16L", "I;16N", "F")
# The most pixels a picture file may declare unless --max-pixels says otherwise:
# Pillow's own default guard against decompression bombs (a quarter GiB of RGB).
MAX_PIXELS = 1024 * 1024 * 1024 // 4 // 3

T = TypeVar("T")


class Problem(enum.Enum):
    """What can be wrong with a frame, in the order frame_problem looks."""

    COLOUR = "3 axes, the last of 3 or 4: a colour picture"
    AXES = "not 2 axes"
    MASK_WITH_THRESHOLD = "bools with a threshold"
    NOT_NUMBERS = "neither numbers nor bools"
    NEEDS_THRESHOLD = "numbers other than uint8 without a threshold"


def frame_problem(shape: Tuple[int, ...], dtype: np.dtype[Any], threshold: Any) -> Optional[Problem]:
    """The frame rules, once: a frame has 2 axes (rows, columns); with no threshold
    it is uint8 (255 counts) or bool (True counts); with one it holds numbers."""
    if len(shape) == 3 and shape[-1] in (3, 4):
        return Problem.COLOUR
    if len(shape) != 2:
        return Problem.AXES
    if dtype.kind == "b":
        return None if threshold is None else Problem.MASK_WITH_THRESHOLD
    if dtype.kind not in "uif":
        return Problem.NOT_NUMBERS
    if threshold is None and dtype != np.uint8:
        return Problem.NEEDS_THRESHOLD
    return None


def check_frame(shape: Tuple[int, ...], dtype: np.dtype[Any], threshold: Any) -> None:
    """The frame rules in the library's words: ValueError or TypeError."""
    problem = frame_problem(shape, dtype, threshold)
    if problem is Problem.COLOUR:
        raise ValueError(f"a colour frame (shape {shape}) is not accepted: convert it to grey first")
    if problem is Problem.AXES:
        raise ValueError(f"a frame must have 2 axes (rows, columns), this one has {len(shape)}")
    if problem is Problem.MASK_WITH_THRESHOLD:
        raise ValueError("a bool mask takes no threshold: True pixels count")
    if problem is Problem.NEEDS_THRESHOLD:
        raise TypeError(f"a {dtype} frame needs a threshold (pixels >= threshold count)")
    if problem is Problem.NOT_NUMBERS:
        raise TypeError(f"a frame must hold numbers or bools, not {dtype}")
    check_threshold(threshold)


def sliced_frame(frame: object) -> Optional[Tuple[Tuple[int, ...], np.dtype[Any]]]:
    """Shape and dtype of a frame that is read by slicing it, or None.

    A frame that is not a NumPy array but has a shape, a NumPy dtype and
    indexing (an HDF5 or Zarr dataset, say) is read one crop at a time, so that
    only the reachable part of it is ever loaded. Anything else is taken whole
    by np.asarray (for a NumPy array, a view).
    """
    if isinstance(frame, np.ndarray) or not hasattr(type(frame), "__getitem__"):
        return None
    try:
        shape = tuple(operator.index(n) for n in getattr(frame, "shape"))
        dtype = np.dtype(getattr(frame, "dtype"))
    except (AttributeError, TypeError):
        return None
    return shape, dtype


def frame_view(frame: ArrayLike, threshold: Any) -> Tuple[Any, Tuple[int, int], np.dtype[Any]]:
    """The frame as something to cut 2-axis crops from, with its shape and dtype,
    checked against the threshold it comes with."""
    source: Any
    sliced = sliced_frame(frame)
    if sliced is None:
        source = np.asarray(frame)
        shape, dtype = source.shape, source.dtype
    else:
        source = frame
        shape, dtype = sliced
    check_frame(shape, dtype, threshold)
    return source, (shape[0], shape[1]), dtype


def crop(source: Any, dtype: np.dtype[Any], rows: Tuple[int, int], columns: Tuple[int, int]) -> NDArray[Any]:
    """source[rows, columns] (half-open ranges) as an array, checked to be what a frame of `dtype` gives."""
    (top, bottom), (left, right) = rows, columns
    region = np.asarray(source[top:bottom, left:right])
    if region.shape != (bottom - top, right - left) or region.dtype != dtype:
        raise ValueError(
            f"frame[{top}:{bottom}, {left}:{right}] gave a {region.dtype} array of shape "
            f"{region.shape}, not {dtype} of shape {(bottom - top, right - left)}"
        )
    return region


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
        # Decoded here, so that a damaged file fails as itself: NumPy before 1.20
        # turns a failed array conversion into an object of shape ().
        picture.load()
        if picture.mode == "1":
            return np.asarray(picture, dtype=bool)
        if picture.mode not in GREY_MODES or picture.mode == "LA":
            return np.asarray(picture.convert("L"))
        return np.asarray(picture)

    try:
        return with_pixel_limit(path, max_pixels, "cannot decode the image", decode)
    finally:
        picture.close()


def check_file_frame(path: Path, array: NDArray[Any], threshold: Optional[float]) -> None:
    """The frame rules, in the command's words (an image named by its file, --threshold)."""
    problem = frame_problem(array.shape, array.dtype, threshold)
    if problem is Problem.NOT_NUMBERS and threshold is None:
        # The command asks for a threshold before it looks at what the pixels are.
        problem = Problem.NEEDS_THRESHOLD
    if problem is Problem.COLOUR or problem is Problem.AXES:
        raise Refusal(f"{path}: an image must have 2 axes (rows, columns), this one has shape {array.shape}")
    if problem is Problem.NEEDS_THRESHOLD:
        raise Refusal(f"{path}: a {array.dtype} image needs --threshold")
    if problem is Problem.MASK_WITH_THRESHOLD:
        raise Refusal(f"{path}: a 1-bit image takes no --threshold")
    if problem is Problem.NOT_NUMBERS:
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
    check_file_frame(path, array, threshold)
    return array


def frame_source(paths: Sequence[str], threshold: Optional[float], max_pixels: int) -> Tuple[Iterator[Any], int]:
    """Checks every file first (headers only), then yields the frames one at a time."""
    files = [existing(text) for text in paths]
    if len(files) == 1 and files[0].suffix.lower() == ".npy":
        stack = read_npy(files[0])
        if stack.ndim == 2:
            stack = stack[None]
        if stack.ndim != 3:
            raise Refusal(
                f"{files[0]}: a stack of frames must have 3 axes (frame, rows, columns), this one has shape {stack.shape}"
            )
        if len(stack) == 0:
            raise Refusal(f"{files[0]}: the stack holds no frames")
        check_file_frame(files[0], stack[0], threshold)
        return iter(stack), len(stack)
    arrays: List[Optional[NDArray[Any]]] = []
    for path in files:
        if path.suffix.lower() == ".npy":
            array = read_npy(path)
            check_file_frame(path, array, threshold)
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
            check_file_frame(path, array, threshold)
            yield array

    return frames(), len(files)
