"""The package's version: the installed distribution's, or the source tree's own."""

from __future__ import annotations

from importlib import metadata

# pyproject.toml's version, for a source tree used without installing it; a test keeps the two equal.
SOURCE_VERSION = "0.1.0"


def installed_version() -> str:
    try:
        return metadata.version("ringspot")
    except metadata.PackageNotFoundError:
        return SOURCE_VERSION


__version__ = installed_version()
