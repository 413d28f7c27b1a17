"""How well track() follows a spot through sequences with a known truth (see
sequences.py): false finds while the spot is out of the frame, frames lost
while it is in, and the error of the sub-pixel centre, with threshold="local"
and on_loss="reacquire" and every other argument at its default."""

import numpy as np
import pytest

from ringspot_tools import track
from sequences import RADII, make_sequence

CASES = [(radius, variant) for radius in RADII for variant in ("plain", "blurred", "dim", "twin", "leave")]
# The largest mean error of the centre on the plain spot, by radius.
PLAIN_ERROR = {4: 0.06, 12: 0.1, 40: 0.1}


def follow(radius, variant, frames=500, seed=0):
    """The sequence and what track() made of it, from the first frame where the spot is in."""
    sequence = make_sequence(radius, variant, frames=frames, seed=seed)
    first = int(np.flatnonzero(sequence.present)[0])
    guess = tuple(np.rint(sequence.truth[first]).astype(int))
    result = track(sequence.frames[first:], guess, radius, max(6, radius // 4), threshold="local", on_loss="reacquire")
    truth = sequence.truth[first:]
    error = np.hypot(result.cx - truth[:, 0], result.cy - truth[:, 1])
    return sequence, first, result, error


@pytest.mark.parametrize("radius, variant", CASES, ids=[f"R{r}-{v}" for r, v in CASES])
def test_the_spot_is_followed_lost_rarely_and_never_made_up(radius, variant):
    sequence, first, result, error = follow(radius, variant)
    present, absent = sequence.present[first:], sequence.absent[first:]
    # A frame is lost when nothing is reported or the centre is more than max(2, R/2) px off.
    good = result.found & (error <= max(2.0, radius / 2))
    assert (present & ~good).sum() <= 0.03 * present.sum()
    assert (absent & result.found).sum() <= 0.01 * max(1, absent.sum())
    if variant == "leave":
        back = np.arange(len(present)) > np.flatnonzero(absent)[-1]
        assert absent.sum() > 100 and good[back & present].mean() > 0.97
    if variant == "plain":
        assert error[present].mean() <= PLAIN_ERROR[radius]
    # Lost frames say so: no position, no uncertainty.
    assert np.isnan(result.cx[~result.found]).all() and np.isnan(result.cx_err[~result.found]).all()
    assert np.isfinite(result.cx_err[result.found]).all()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_dim_large_spot_keeps_its_centre_where_the_bright_regions_edge_crosses_it(seed):
    # Where the region's edge runs through the spot, the local background takes
    # part of the spot for its own: the centre of what still counts strays
    # (2.8-12.3 px off on average on these seeds, fed back as the next guess),
    # while the disk still fits the spot, and its own centre is taken. On seed 1
    # the edge leaves too little of the spot to fill the disk on some 60 frames.
    sequence, first, result, error = follow(40, "dim", seed=seed)
    present = sequence.present[first:]
    good = result.found & (error <= 20)
    assert (present & ~good).sum() <= 0.15 * present.sum()
    assert error[present & result.found].mean() <= 0.6
