"""The arguments' checks, in one place: those of fit() and track() (TypeError or
ValueError naming the argument) and the command's argument types (text in, one
line of refusal out)."""

from __future__ import annotations

import argparse
import math
import numbers
import operator
import tokenize
from typing import Any, NoReturn, SupportsFloat, SupportsIndex, Tuple, Union

# circle_fit's coordinates, radius and half-width are unsigned 32-bit integers.
U32_MAX = 2**32 - 1
INSTALL_HINT = "pip install 'ringspot[cli]'"
# A coordinate of a guess: an integer, or a real number that is rounded half up.
Coordinate = Union[SupportsIndex, SupportsFloat]


class Refusal(Exception):
    """Bad input to the command: reported as one line, exit status 2."""


class Parser(argparse.ArgumentParser):
    """The command's parser: a bad argument is a Refusal, not argparse's usage and exit."""

    def error(self, message: str) -> NoReturn:
        raise Refusal(message)


def need(module: str, purpose: str) -> Any:
    """The module imported, or a refusal saying what needs it and how to install it."""
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        raise Refusal(f"{purpose} needs {module.split('.')[0]}: {INSTALL_HINT}") from None


def one_line(error: BaseException) -> str:
    # A TokenError's text is its arguments' tuple (message, position).
    text = str(error.args[0]) if isinstance(error, tokenize.TokenError) and error.args else str(error)
    return " ".join(text.split()) or type(error).__name__


def whole(value: Any, name: str) -> int:
    """An integer argument from 0 to 2^32 - 1, as circle_fit takes it."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= number <= U32_MAX:
        raise ValueError(f"{name} must be from 0 to {U32_MAX}, got {number}")
    return number


def coordinate(value: Any, name: str) -> int:
    """A guess's coordinate: an integer as it is, a real number rounded half up
    (2.5 is 3, -0.5 is 0); then from 0 to 2^32 - 1, as circle_fit takes it."""
    if type(value) is int and 0 <= value <= U32_MAX:
        return value
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral):
        number = float(value)
        if not math.isfinite(number):
            raise ValueError(f"{name} must be a finite number, got {number}")
        value = math.floor(number + 0.5)
    return whole(value, name)


def guess_pair(value: Any) -> Tuple[int, int]:
    try:
        gx, gy = value
    except (TypeError, ValueError):
        raise TypeError("guess must be a pair of numbers (x, y)") from None
    return coordinate(gx, "guess x"), coordinate(gy, "guess y")


def integer_text(text: str) -> int:
    """The command's integers are written in decimal."""
    try:
        return int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None


def whole_text(text: str) -> int:
    value = integer_text(text)
    if not 0 <= value <= U32_MAX:
        raise argparse.ArgumentTypeError(f"expected an integer from 0 to {U32_MAX}, got {value}")
    return value


def positive_text(text: str) -> int:
    value = integer_text(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected an integer of at least 1, got {value}")
    return value


def pair_text(text: str) -> Tuple[int, int]:
    parts = text.split(",")
    try:
        if len(parts) != 2:
            raise argparse.ArgumentTypeError("")
        x, y = whole_text(parts[0].strip()), whole_text(parts[1].strip())
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected two integers X,Y from 0 to {U32_MAX}, got {text!r}") from None
    return x, y


def number_text(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if math.isnan(value):
        raise argparse.ArgumentTypeError("expected a number, got NaN")
    return value


def threshold_text(text: str) -> Any:
    """A number, or one of the threshold rules' words."""
    if text in ("otsu", "local"):
        return text
    try:
        return number_text(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(f"expected a number, otsu or local, got {text!r}") from None


def share_text(text: str) -> float:
    value = number_text(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text!r}")
    return value


def positive_number_text(text: str) -> float:
    value = number_text(text)
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value
