"""Synthetic spot sequences with known sub-pixel truth, for stating how well
tracking works.

`make_sequence(radius, variant)` renders a bright disk of radius R moving
along a smooth closed path over an uneven background, with the nuisances a
real camera shows: Gaussian pixel noise, a static saturated reflection,
single-pixel specks, and sub-pixel jitter on the motion. Each variant adds one
difficulty on top of that (see make_sequence). The true centre of every frame
is returned beside the frames, with flags saying whether the spot is wholly
in view or wholly out of it.

Events sit on a fixed timeline of LAP frames (one lap of the path), so a
sequence shorter than LAP sees only the early part of it: the twin's closest
approach comes at frame TWIN_FRAME, the "leave" variant is out of the frame
around frame LAP / 2, and the "dim" variant reaches its bright region near
frame DIM_FRAME. A shorter sequence is the first frames of a longer one with
the same seed.

Coordinates are (x, y): x the column, y the row, pixel (c, r) centred at
(c, r), so the frame covers [-0.5, width - 0.5] x [-0.5, height - 0.5].
"""

from __future__ import annotations

import functools
import math
from dataclasses import dataclass
from statistics import NormalDist

import numpy as np

VARIANTS = ("plain", "blurred", "dim", "twin", "leave")
RADII = (4, 12, 40)

DEFAULT_SHAPES = {4: (240, 320), 12: (360, 480), 40: (480, 640)}

LAP = 500  # frames in one lap of the path
TWIN_FRAME = 200  # the twin's closest approach
DIM_FRAME = 150  # the "dim" spot is at the middle of its bright region
LEVEL = 200.0
DIM_LEVEL = 35.0
NOISE = 6.0
SPECK_FRACTION = 0.0003
REFLECTION_LEVEL = 245.0  # absolute, so that noise saturates a good share of its pixels
JITTER = 0.08  # px, per axis, independent each frame
TWIN_APPROACH = 2.5  # closest approach, in radii

_SUB = 4  # supersampling per axis on the disk's edge
_SUB_OFFSETS = (np.arange(_SUB) + 0.5) / _SUB - 0.5


@dataclass(frozen=True)
class Sequence:
    """A rendered sequence and its truth (see make_sequence)."""

    frames: np.ndarray  # uint8 (n, height, width)
    truth: np.ndarray  # float64 (n, 2): the tracked spot's centre (x, y), NaN where absent
    present: np.ndarray  # bool (n,): centre in the frame and >= 90 % of the disk in it
    absent: np.ndarray  # bool (n,): no part of the disk in the frame
    radius: float
    level: float  # the spot's peak above its local background
    noise: float  # sigma of the Gaussian pixel noise
    twin: np.ndarray  # float64 (n, 2): the twin's centre, NaN where there is none or it is wholly out
    reflection: tuple  # (x, y, radius) of the static reflection


def make_sequence(
    radius: int,
    variant: str,
    frames: int = 500,
    seed: int = 0,
    shape: tuple = None,
    *,
    noise: float = None,
) -> Sequence:
    """Render `frames` frames of a spot of radius `radius` for `variant`.

    What each variant is for:

    - "plain": the baseline, one bright disk: the accuracy a tracker reaches
      when only noise, specks, the background and the reflection are there.
    - "blurred": the disk convolved with a Gaussian of sigma max(1, R/4):
      edges that are ramps, not steps.
    - "dim": a disk only about 6 noise sigmas (35 levels) above its
      background, whose path crosses a broad soft-edged region brighter than
      the disk's own peak anywhere else on the path: no fixed absolute
      threshold both catches the spot and leaves that region out.
    - "twin": a second identical disk passes once within 2.5 R (centre to
      centre) of the tracked one at frame TWIN_FRAME and then moves away for
      good: a tracker must not swap to it or be pulled towards it.
    - "leave": the disk goes out over one edge, is wholly out for a quarter
      of each lap (around frame LAP / 2) and comes back further along the
      edge: losing it, saying so, and finding it again.

    shape is (rows, columns); the default depends on the radius
    (DEFAULT_SHAPES) and any other radius needs one. `noise` overrides the
    Gaussian sigma; 0 also leaves out the specks, giving frames whose only
    error is the rounding to 8 bits (for checking the renderer itself).

    The spot's profile is the fraction of each pixel's area inside the circle
    (4 x 4 supersampling on the edge, each sample itself a 1/4 px ramp), times
    `level`, added to the background; "blurred" convolves that with a
    Gaussian. Pixels are clipped to 0..255 after the noise, so where the
    background is above about 55 a bright spot's core saturates, as on a
    camera; its edge, and so its centre, stay where they are.
    """
    if variant not in VARIANTS:
        raise ValueError(f"variant must be one of {VARIANTS}, not {variant!r}")
    if radius < 1:
        raise ValueError("radius must be at least 1")
    if shape is None:
        if radius not in DEFAULT_SHAPES:
            raise ValueError(f"radius {radius} has no default shape; pass shape=(rows, columns)")
        shape = DEFAULT_SHAPES[radius]
    height, width = (int(v) for v in shape)
    if min(height, width) < 8 * radius:
        raise ValueError(f"a frame of {height} x {width} is too small for radius {radius}")
    if frames < 1:
        raise ValueError("frames must be at least 1")
    R = float(radius)
    sigma = NOISE if noise is None else float(noise)
    level = DIM_LEVEL if variant == "dim" else LEVEL

    # Separate streams, so that the layout never depends on the frame count
    # and a short sequence is the start of a long one.
    layout_ss, jitter_ss, twin_ss, noise_ss, speck_ss = np.random.SeedSequence(seed).spawn(5)
    rng = np.random.default_rng(layout_ss)

    lap_track, t0 = _lap_path(rng, R, height, width, variant)
    n_lap = lap_track.shape[0]
    index = (t0 + np.arange(frames)) % n_lap
    truth = lap_track[index] + np.random.default_rng(jitter_ss).normal(0.0, JITTER, (frames, 2))

    twin = np.full((frames, 2), np.nan)
    lap_twin = None
    if variant == "twin":
        # The twin's offset from the tracked spot moves in a straight line, so
        # their distance falls to its minimum once, at TWIN_FRAME, and then
        # grows for good.
        angle = rng.uniform(0, 2 * math.pi)
        along = np.array([math.cos(angle), math.sin(angle)])
        across = np.array([-along[1], along[0]]) * rng.choice([-1.0, 1.0])
        speed = _speeds(R)[2]

        def twin_at(frame_numbers, track):
            steps = (np.asarray(frame_numbers, float) - TWIN_FRAME)[:, None]
            return track + TWIN_APPROACH * R * across + steps * speed * along

        frame_numbers = np.arange(frames)
        smooth = lap_track[index]
        twin = twin_at(frame_numbers, smooth) + np.random.default_rng(twin_ss).normal(0.0, JITTER, (frames, 2))
        lap_numbers = np.arange(LAP)
        lap_twin = twin_at(lap_numbers, lap_track[(t0 + lap_numbers) % n_lap])

    static = _background(rng, height, width)
    if variant == "dim":
        static += _bright_region(lap_track[(t0 + DIM_FRAME) % n_lap], lap_track, static, R, level, height, width)
    reflection = _place_reflection(rng, lap_track, lap_twin, R, height, width)
    rx, ry, rr = reflection
    c0, r0 = max(int(rx - rr - 2), 0), max(int(ry - rr - 2), 0)
    c1, r1 = min(int(rx + rr + 3), width), min(int(ry + rr + 3), height)
    block = (slice(r0, r1), slice(c0, c1))
    cover = _disk_coverage(rx, ry, rr, c0, r0, c1 - c0, r1 - r0)
    static[block] += cover * (REFLECTION_LEVEL - static[block])
    static += 0.5  # so that the truncating cast to uint8 rounds

    blur = max(1.0, R / 4) if variant == "blurred" else 0.0
    spot = _SpotRenderer(R, blur, height, width)
    # The flags come from the geometry; the drawing below ignores them and
    # draws whatever part of the disk's patch overlaps the frame, so a wrong
    # flag would show in the pixels.
    centres = truth.copy()
    absent = spot.distance_outside(truth) >= R
    truth[absent] = np.nan
    twin_centres = twin.copy()
    if variant == "twin":
        twin[spot.distance_outside(twin) >= R] = np.nan

    out = np.empty((frames, height, width), np.uint8)
    present = np.zeros(frames, bool)
    noise_rng = np.random.default_rng(noise_ss)
    speck_rng = np.random.default_rng(speck_ss)
    table = _unit_normal_table() * np.float32(sigma)
    specks = int(round(SPECK_FRACTION * height * width)) if sigma > 0 else 0
    buf = np.empty((height, width), np.float32)
    for i in range(frames):
        if sigma > 0:
            # A table of normal quantiles indexed by 16-bit integers: a third
            # of the time of drawing normals, and indistinguishable once
            # rounded to 8 bits (the tails stop at 4.3 sigma).
            np.take(table, noise_rng.integers(0, 65536, size=(height, width), dtype=np.uint16), out=buf, mode="clip")
            buf += static
        else:
            buf[...] = static
        present[i] = spot.add(buf, centres[i], level) >= 0.9 and spot.centre_inside(centres[i])
        if variant == "twin":
            spot.add(buf, twin_centres[i], level)
        np.clip(buf, 0.0, 255.9, out=buf)
        frame = out[i]
        frame[...] = buf
        if specks:
            frame.reshape(-1)[speck_rng.integers(0, height * width, size=specks)] = 255

    return Sequence(
        frames=out,
        truth=truth,
        present=present,
        absent=absent,
        radius=R,
        level=level,
        noise=sigma,
        twin=twin,
        reflection=(float(rx), float(ry), float(rr)),
    )


def _speeds(R):
    """(slowest, fastest, mean) speed in px a frame: larger spots move
    faster, since a pixel is a smaller part of their radius."""
    grow = min(max((R - 4) / 36, 0.0), 1.0)
    slow, fast = 0.3 + 0.1 * grow, 1.5 + 0.5 * grow
    return slow, fast, (slow + fast) / 2


def _lap_path(rng, R, height, width, variant):
    """The smooth centre at each of LAP frames of a lap, and the lap frame
    that is frame 0."""
    # A convex closed curve: an ellipse of the frame's aspect with small 2nd
    # and 3rd harmonics (small enough to keep the curvature positive, so the
    # part beyond an edge is one arc and "leave" leaves once a lap).
    theta = np.linspace(0, 2 * math.pi, 4097)
    bulge = 1 + rng.uniform(0.02, 0.06) * np.sin(2 * theta + rng.uniform(0, 2 * math.pi))
    bulge += rng.uniform(0.0, 0.03) * np.sin(3 * theta + rng.uniform(0, 2 * math.pi))
    if rng.random() < 0.5:
        theta = -theta
    curve = np.stack([width * bulge * np.cos(theta), height * bulge * np.sin(theta)], axis=1)
    seg = np.hypot(*np.diff(curve, axis=0).T)
    arc = np.concatenate([[0.0], np.cumsum(seg)])

    slow, fast, mean = _speeds(R)
    margin = R + 2 * max(1.0, R / 4) + 2
    scale = mean * LAP / arc[-1]
    fit = min((width - 1 - 2 * margin) / np.ptp(curve[:, 0]), (height - 1 - 2 * margin) / np.ptp(curve[:, 1]))
    scale = min(scale, fit)  # a small frame slows the spot down rather than cut its path
    curve *= scale
    arc *= scale

    # Speed varies smoothly between slow and fast three times a lap; the arc
    # length is its closed-form integral, so a lap takes exactly LAP frames.
    cycles, phase = 3, rng.uniform(0, 2 * math.pi)
    tau = np.arange(LAP, dtype=float)
    wave = 2 * math.pi * cycles * tau / LAP + phase
    half = (fast - slow) / 2
    travelled = mean * tau - half * LAP / (2 * math.pi * cycles) * (np.sin(wave) - math.sin(phase))
    where = (travelled * arc[-1] / (mean * LAP)) % arc[-1]
    path = np.stack([np.interp(where, arc, curve[:, 0]), np.interp(where, arc, curve[:, 1])], axis=1)

    low = margin - curve.min(axis=0)
    high = np.array([width - 1, height - 1]) - margin - curve.max(axis=0)
    centre = low + (high - low) * rng.uniform(0.25, 0.75, 2)
    path += centre
    if variant != "leave":
        return path, int(rng.integers(0, LAP))

    # Push the path over one edge until a quarter of the lap has the disk
    # wholly out, then start the lap so that the time out is centred on LAP / 2.
    edge = int(rng.integers(0, 4))
    axis, sign = edge % 2, (1.0 if edge < 2 else -1.0)
    bound = (width, height)[axis] - 0.5 if sign > 0 else -0.5
    outside = sign * (path[:, axis] - bound)
    path[:, axis] += sign * (R + 4 * JITTER - np.quantile(outside, 0.75))
    out = sign * (path[:, axis] - bound) >= R
    angles = 2 * math.pi * np.flatnonzero(out) / LAP
    middle = math.atan2(np.sin(angles).mean(), np.cos(angles).mean()) % (2 * math.pi) * LAP / (2 * math.pi)
    return path, int(round(middle - LAP / 2)) % LAP


def _background(rng, height, width):
    """A tilted plane plus a few broad soft blobs, rescaled to 30..90."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    angle = rng.uniform(0, 2 * math.pi)
    level = (math.cos(angle) * x / width + math.sin(angle) * y / height).astype(np.float32)
    size = min(height, width)
    for _ in range(int(rng.integers(3, 6))):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        spread = rng.uniform(0.12, 0.3) * size
        amplitude = rng.choice([-1.0, 1.0]) * rng.uniform(0.4, 1.0)
        level += np.float32(amplitude) * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / np.float32(2 * spread**2))
    low, high = level.min(), level.max()
    return (30 + 60 * (level - low) / (high - low)).astype(np.float32)


def _bright_region(centre, lap_track, background, R, level, height, width):
    """A broad soft-edged plateau centred on the path at `centre`, bright
    enough that its whole area clears any threshold which the dim spot
    clears anywhere on its path."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    radius = max(3 * R, 0.15 * min(height, width))
    edge = max(3.0, 0.15 * radius)  # half-width of the raised-cosine edge
    d = np.sqrt((x - np.float32(centre[0])) ** 2 + (y - np.float32(centre[1])) ** 2)
    t = np.clip((d - (radius - edge)) / (2 * edge), 0.0, 1.0)
    shape = (0.5 + 0.5 * np.cos(np.pi * t)).astype(np.float32)
    cols = np.clip(np.rint(lap_track[:, 0]).astype(int), 0, width - 1)
    rows = np.clip(np.rint(lap_track[:, 1]).astype(int), 0, height - 1)
    path_peak = float((background[rows, cols] + level).max())
    floor = float(background[shape >= 0.999].min())
    amplitude = max(60.0, path_peak + 15 - floor)
    return np.float32(amplitude) * shape


def _place_reflection(rng, lap_track, lap_twin, R, height, width):
    """(x, y, radius) of the reflection: radius 1.8 R, wholly in the frame,
    its edge at least R + 4 px from the spot's edge all along the path (and
    from the twin's where it can be), at a random such place."""
    rr = 1.8 * R
    step = max(4.0, rr / 3)
    low, high = rr + 3, np.array([width, height]) - 1 - rr - 3
    xs = np.arange(low, high[0], step)
    ys = np.arange(low, high[1], step)
    cx, cy = (g.ravel() for g in np.meshgrid(xs, ys))

    def clearance(points):
        d2 = (cx[:, None] - points[None, :, 0]) ** 2 + (cy[:, None] - points[None, :, 1]) ** 2
        return np.sqrt(d2.min(axis=1))

    # A grid point leaves room for a nudge of up to half a step either way.
    need = rr + 2 * R + 4 + step * 0.71
    good = clearance(lap_track) >= need
    if lap_twin is not None:
        inside = (lap_twin[:, 0] > -R) & (lap_twin[:, 0] < width - 1 + R)
        inside &= (lap_twin[:, 1] > -R) & (lap_twin[:, 1] < height - 1 + R)
        if inside.any():
            both = good & (clearance(lap_twin[inside]) >= need)
            if both.any():
                good = both
    if not good.any():
        raise ValueError(f"a frame of {height} x {width} leaves no room for the reflection at radius {R:g}")
    k = rng.choice(np.flatnonzero(good))
    x, y = np.clip(np.array([cx[k], cy[k]]) + rng.uniform(-step / 2, step / 2, 2), low, high)
    return float(x), float(y), rr


@functools.lru_cache(maxsize=None)
def _unit_normal_table():
    """65536 equally likely values of a unit normal (quantiles at bin
    centres), rescaled to unit variance."""
    normal = NormalDist()
    table = np.array([normal.inv_cdf((k + 0.5) / 65536) for k in range(65536)])
    return (table / table.std()).astype(np.float32)


def _disk_coverage(x, y, radius, c0, r0, ncols, nrows):
    """The fraction of each pixel of the block whose top-left pixel is
    (c0, r0) that lies inside the circle, shape (nrows, ncols)."""
    cols = np.arange(c0, c0 + ncols) - x
    rows = np.arange(r0, r0 + nrows) - y
    d = np.sqrt(rows[:, None] ** 2 + cols[None, :] ** 2)
    cover = (d < radius).astype(float)
    # Only pixels near the edge are partly covered (a sub-sample is at most
    # 0.53 px from its pixel's centre and ramps over 1/8 px either side).
    edge_r, edge_c = np.nonzero(np.abs(d - radius) < 0.75)
    sx = cols[edge_c][:, None, None] + _SUB_OFFSETS[None, None, :]
    sy = rows[edge_r][:, None, None] + _SUB_OFFSETS[None, :, None]
    # A 1/4 px ramp per sub-sample rather than a step: a step's centroid
    # wanders by several hundredths of a pixel with the sub-pixel phase.
    ds = np.sqrt(sx**2 + sy**2)
    cover[edge_r, edge_c] = np.clip((radius - ds) * _SUB + 0.5, 0.0, 1.0).mean(axis=(1, 2))
    return cover


class _SpotRenderer:
    """Adds a spot at a sub-pixel centre into a frame, within a patch."""

    def __init__(self, R, blur, height, width):
        self.R, self.height, self.width = R, height, width
        self.half = int(math.ceil(R + 1))
        self.core = 2 * self.half + 2
        self.pad = int(math.ceil(4 * blur)) if blur else 0
        if blur:
            # Separable Gaussian as two small matrix products on the patch:
            # output pixel i takes core pixel j at offset i - pad - j.
            offsets = np.arange(self.core + 2 * self.pad)[:, None] - self.pad - np.arange(self.core)[None, :]
            kernel = np.exp(-0.5 * (np.arange(-self.pad, self.pad + 1) / blur) ** 2)
            kernel /= kernel.sum()
            self.matrix = np.where(
                np.abs(offsets) <= self.pad, kernel[np.clip(offsets + self.pad, 0, 2 * self.pad)], 0.0
            )

    def distance_outside(self, centres):
        """Distance from each centre to the frame's area, 0 inside, NaN for NaN."""
        x, y = centres[:, 0], centres[:, 1]
        dx = np.maximum(np.maximum(-0.5 - x, x - (self.width - 0.5)), 0.0)
        dy = np.maximum(np.maximum(-0.5 - y, y - (self.height - 0.5)), 0.0)
        return np.hypot(dx, dy)

    def centre_inside(self, centre):
        return -0.5 <= centre[0] < self.width - 0.5 and -0.5 <= centre[1] < self.height - 0.5

    def add(self, frame, centre, level):
        """Add the spot into frame (float32, in place); return the fraction of
        the (unblurred) disk's area inside the frame."""
        x, y = float(centre[0]), float(centre[1])
        reach = self.half + self.pad + 1
        if not (-reach < x < self.width + reach and -reach < y < self.height + reach):
            return 0.0  # the patch misses the frame (and far-off centres stay cheap)
        c0 = int(math.floor(x)) - self.half
        r0 = int(math.floor(y)) - self.half
        cover = _disk_coverage(x, y, self.R, c0, r0, self.core, self.core)
        total = cover.sum()
        inside = cover[
            max(0, -r0) : max(0, self.height - r0),
            max(0, -c0) : max(0, self.width - c0),
        ].sum()
        patch = cover
        if self.pad:
            patch = self.matrix @ cover @ self.matrix.T
            c0 -= self.pad
            r0 -= self.pad
        n = patch.shape[0]
        top, left = max(r0, 0), max(c0, 0)
        bottom, right = min(r0 + n, self.height), min(c0 + n, self.width)
        if top < bottom and left < right:
            frame[top:bottom, left:right] += (level * patch[top - r0 : bottom - r0, left - c0 : right - c0]).astype(
                np.float32
            )
        return inside / total
