"""Writing files whole or not at all, and the command's check of its outputs before it reads anything."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from types import TracebackType
from typing import Callable, List, Optional, Sequence, Tuple, Type, Union

from ringspot_tools._arguments import Refusal

PathLike = Union[str, "os.PathLike[str]"]


class OutputFailure(Exception):
    """An output could not be written; `reason` names the output, never its temporary file."""

    def __init__(self, path: PathLike, reason: str) -> None:
        super().__init__(f"{os.fspath(path)}: {reason}")
        self.path = os.fspath(path)
        self.reason = reason


def write_atomic(path: PathLike, write: Callable[[str], None]) -> None:
    """Calls write(temporary path) for a file beside `path`, then renames it over `path`.

    The temporary file keeps the target's extension (plot writers read the
    format from it). If write raises, the temporary file is removed and
    `path` is left as it was.
    """
    with Outputs(reasons=False) as outputs:
        outputs.stage(path, write)
        outputs.commit()


class Outputs:
    """Files written together: each beside its name, all renamed at the end.

    Use it as a context manager: stage() every output, then commit(). Leaving
    the block without commit(), or by an exception, removes every temporary
    file and leaves the targets as they were.

    With `reasons`, a failure is raised as OutputFailure naming the target
    (never its temporary file); otherwise the writer's own exception propagates.
    """

    def __init__(self, reasons: bool = True) -> None:
        self._staged: List[Tuple[str, Path]] = []
        self._reasons = reasons

    def __enter__(self) -> Outputs:
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        self.discard()

    def stage(self, path: PathLike, write: Callable[[str], None]) -> None:
        """Calls write(temporary path) for a file beside `path`, to be renamed over it by commit()."""
        target = Path(path)
        temporary = ""
        try:
            handle, temporary = tempfile.mkstemp(
                dir=target.parent, prefix=f".{target.name}.", suffix=target.suffix or ".tmp"
            )
            os.close(handle)
            self._staged.append((temporary, target))
            write(temporary)
            # mkstemp makes the file private; give it the mode a new file would get.
            os.chmod(temporary, _existing_mode(target) if target.exists() else 0o666 & ~_umask())
        except Exception as error:
            if not self._reasons:
                raise _naming_target(error, temporary, os.fspath(path))
            raise OutputFailure(path, _reason(error, temporary, os.fspath(path))) from None

    def commit(self) -> None:
        """Renames every staged file over its target, in the order staged."""
        while self._staged:
            temporary, target = self._staged[0]
            try:
                os.replace(temporary, target)
            except OSError as error:
                if not self._reasons:
                    raise _naming_target(error, temporary, os.fspath(target))
                raise OutputFailure(target, _reason(error, temporary, os.fspath(target))) from None
            del self._staged[0]

    def discard(self) -> None:
        """Removes the temporary files not yet renamed."""
        while self._staged:
            temporary, _ = self._staged.pop()
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass


def _naming_target(error: Exception, temporary: str, path: str) -> Exception:
    """The error as the caller should see it: an OSError about the temporary
    file (which the caller never named) is raised again, of the same type,
    about `path`; any other error as it is."""
    if not isinstance(error, OSError):
        return error
    target = Path(path)
    names = [
        Path(os.fspath(name)) for name in (error.filename, error.filename2) if isinstance(name, (str, os.PathLike))
    ]
    # The temporary file, or the one mkstemp was trying to make when it failed.
    if not any(
        os.fspath(name) in (temporary, os.path.abspath(temporary))
        or (name.parent == target.parent and name.name.startswith(f".{target.name}."))
        for name in names
    ):
        return error
    again = type(error)(error.errno, error.strerror, path)
    again.__cause__ = None
    again.__suppress_context__ = True
    return again


def _reason(error: BaseException, temporary: str, path: str) -> str:
    """The error in one line, with the temporary file's name (which the user never gave) replaced by `path`."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror  # without the file names
    else:
        text = str(error)
        if temporary:
            text = text.replace(os.path.abspath(temporary), path).replace(temporary, path)
    return "cannot write it ({})".format(" ".join(text.split()) or type(error).__name__)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _existing_mode(path: Path) -> int:
    return path.stat().st_mode & 0o777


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
