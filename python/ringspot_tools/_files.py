"""Writing a file whole or not at all."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path
from typing import Callable, Union

PathLike = Union[str, "os.PathLike[str]"]


def write_atomic(path: PathLike, write: Callable[[str], None]) -> None:
    """Calls write(temporary path) for a file beside `path`, then renames it over `path`.

    The temporary file keeps the target's extension (plot writers read the
    format from it). If write raises, the temporary file is removed and
    `path` is left as it was.
    """
    target = Path(path)
    handle, temporary = tempfile.mkstemp(
        dir=target.parent, prefix=f".{target.name}.", suffix=target.suffix or ".tmp"
    )
    os.close(handle)
    try:
        write(temporary)
        # mkstemp makes the file private; give it the mode a new file would get.
        os.chmod(temporary, _existing_mode(target) if target.exists() else 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _existing_mode(path: Path) -> int:
    return path.stat().st_mode & 0o777
