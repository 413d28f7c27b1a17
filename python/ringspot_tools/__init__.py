"""Tools around ringspot.circle_fit: a fit that says what it found, tracking
through frames, plots and the ``ringspot`` command.

Coordinates are (x, y) with x the column (the array's second axis) and y the
row (its first axis). Pixel (x, y) has its centre at (x, y): a sub-pixel
centre of (10.5, 3.0) lies on the border between columns 10 and 11 of row 3.
"""

from ringspot_tools._find import find
from ringspot_tools._fit import Fit, fit
from ringspot_tools._frames import NothingCounts
from ringspot_tools._plot import draw_fit, plot_track
from ringspot_tools._track import Track, TrackRow, track
from ringspot_tools._version import __version__

__all__ = ["Fit", "NothingCounts", "Track", "TrackRow", "__version__", "draw_fit", "find", "fit", "plot_track", "track"]
