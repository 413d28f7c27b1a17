"""bench/bench_tracking.py reports what the tools gave: its ringspot row is what
track()'s own output scores to, a tool whose package is missing says so, and
each baseline that is installed follows the plain spot."""

from __future__ import annotations

import dataclasses
import math
import os
import sys

import numpy as np
import pytest

from ringspot_tools import track
from sequences import make_sequence
from test_tracking_quality import follow

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
import bench_tracking  # noqa: E402

FRAMES = 14
RADIUS = 4
TOLERANCE = 2.0  # max(2, R / 2) at radius 4


def run(tmp_path, tools, frames=FRAMES):
    path = tmp_path / "table.md"
    argv = ["--frames", str(frames), "--radius", str(RADIUS), "--variant", "plain", "--tools", ",".join(tools)]
    rows = bench_tracking.main(argv + ["--markdown", str(path)])
    return rows, path.read_text(encoding="utf-8")


def expected_scores(found, cx, cy, truth, present, absent):
    """The numbers of a row, counted here from a track's own output."""
    error = np.hypot(cx - truth[:, 0], cy - truth[:, 1])
    with np.errstate(invalid="ignore"):
        good = found & (error <= TOLERANCE)
        off = found & np.isfinite(truth[:, 0]) & (error > TOLERANCE)
    kept = error[present & good]
    return {
        "present": int(present.sum()),
        "absent": int(absent.sum()),
        "lost": int((present & ~good).sum()),
        "false": int((absent & found).sum()),
        "wrong": int(off.sum()),
        "mean_error": float(kept.mean()),
        "rms_error": float(np.sqrt((kept**2).mean())),
    }


def assert_row_is(row, want, table):
    for name in ("present", "absent", "lost", "false", "wrong"):
        assert getattr(row, name) == want[name], name
    assert row.mean_error == pytest.approx(want["mean_error"], rel=1e-12)
    assert row.rms_error == pytest.approx(want["rms_error"], rel=1e-12)
    assert row.installed and row.frames_per_second > 0 and row.lines == bench_tracking.LINES["ringspot"]
    # The markdown shows the same numbers, written out here.
    lost = f"{100 * want['lost'] / want['present']:.1f}"
    false = f"{100 * want['false'] / want['absent']:.1f}" if want["absent"] else "-"
    line = (
        f"| {RADIUS} | plain | ringspot | {lost} | {false} | {want['wrong']} | "
        f"{want['mean_error']:.3f} | {want['rms_error']:.3f} |"
    )
    assert line in table, table


def test_the_ringspot_row_is_what_tracks_own_output_scores(tmp_path):
    (row,), table = run(tmp_path, ["ringspot"])
    # track() called by the tracking-quality test itself, on the same sequence.
    sequence, first, result, error = follow(RADIUS, "plain", frames=FRAMES)
    truth = sequence.truth[first:]
    want = expected_scores(result.found, result.cx, result.cy, truth, sequence.present[first:], sequence.absent[first:])
    assert want["present"] == FRAMES - first and want["lost"] == 0
    assert_row_is(row, want, table)


def test_lost_false_and_wrong_frames_are_counted_as_tracks_output_says(tmp_path, monkeypatch):
    # The plain sequence, with the truth changed under the frames so that every
    # count of the row has something to count: a frame said to be empty that still
    # shows the spot (a false find), two frames blanked (lost, nothing reported) and
    # a truth moved 5 px (a wrong find, and lost).
    plain = make_sequence(RADIUS, "plain", frames=FRAMES)
    first = int(np.flatnonzero(plain.present)[0])
    frames, truth = plain.frames.copy(), plain.truth.copy()
    present, absent = plain.present.copy(), plain.absent.copy()
    said_empty, blanked, moved = first + 3, [first + 6, first + 7], first + 10
    truth[said_empty] = np.nan
    present[said_empty], absent[said_empty] = False, True
    frames[blanked] = np.uint8(60)
    truth[moved, 0] += 5.0
    changed = dataclasses.replace(plain, frames=frames, truth=truth, present=present, absent=absent)
    monkeypatch.setattr(bench_tracking, "make_sequence", lambda radius, variant, frames: changed)

    (row,), table = run(tmp_path, ["ringspot"])
    guess = tuple(int(v) for v in np.rint(truth[first]))
    result = track(frames[first:], guess, RADIUS, 6, threshold="local", on_loss="reacquire")
    want = expected_scores(result.found, result.cx, result.cy, truth[first:], present[first:], absent[first:])
    assert want["false"] == 1 and want["absent"] == 1
    assert want["lost"] >= 3 and want["wrong"] >= 1
    assert not result.found[[b - first for b in blanked]].any()
    assert_row_is(row, want, table)


@pytest.mark.parametrize(
    "tool, module",
    [("trackpy", "trackpy"), ("opencv otsu", "cv2"), ("opencv fixed", "cv2"), ("photutils", "photutils")],
)
def test_a_tool_whose_package_is_missing_gets_a_not_installed_row(tmp_path, monkeypatch, tool, module):
    monkeypatch.setitem(sys.modules, module, None)  # import raises ImportError
    rows, table = run(tmp_path, ["ringspot", tool], frames=3)
    assert [row.tool for row in rows] == ["ringspot", tool]
    assert rows[0].installed and not rows[1].installed
    assert math.isnan(rows[1].mean_error) and rows[1].lost == 0
    assert f"| {RADIUS} | plain | {tool} | not installed |" in table
    assert f"| {RADIUS} | plain | ringspot | 0.0 |" in table


@pytest.mark.parametrize(
    "tool, module",
    [("trackpy", "trackpy"), ("opencv otsu", "cv2"), ("opencv fixed", "cv2"), ("photutils", "photutils")],
)
def test_an_installed_baseline_follows_the_plain_spot(tmp_path, tool, module):
    pytest.importorskip(module)
    # Otsu's level on the whole frame splits the uneven background, not the small spot:
    # it loses every frame at radius 4 (the bench's table shows it), so it is run at 12.
    radius = 12 if tool == "opencv otsu" else RADIUS
    (row,) = bench_tracking.run_case(radius, "plain", 10, [tool])
    assert row.installed and row.present > 0
    # A swapped axis or a cutout's origin left out would lose every frame.
    assert row.lost == 0 and row.wrong == 0
    assert row.mean_error < 0.5 and row.rms_error >= row.mean_error
