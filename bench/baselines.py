"""The search written the way a careful user would write it without ringspot.

Every baseline first cuts the image down to the pixels that the window's disks can
reach, columns x_lo - r .. x_hi + r and rows y_lo - r .. y_hi + r, and pads that crop
with zeros only where the window passes the image's edge. Only then does it convert
anything. Each returns the same (x, y) as ringspot.circle_fit:

  numpy_fit    prefix sums along rows (and along columns for the centre column),
               one vectorised add per disk row over the whole window;
  opencv_fit   cv2.filter2D of the mask with the weighted disk kernel, in float64
               (opencv_fit_f32 in float32, faster, exact only while the rounding
               errors of OpenCV's DFT path stay below half a count);
  opencv_match_fit
               cv2.matchTemplate(region, weighted disk, TM_CCORR) on the float32
               0/1 region: only the window's scores (a "valid" correlation, through
               the DFT for large kernels), exact while float32 holds every score
               (opencv_match_is_exact tells, per frame);
  scipy_fit    scipy.ndimage.correlate of the mask with the same kernel;
  floor_count  not an answer: np.count_nonzero(region == 255), the cost of reading
               the region once.

OpenCV and SciPy are imported lazily; `have_opencv()` and `have_scipy()` tell whether
they can be used. The disk itself (its rows' half-widths, its weights) is the
project's one, ringspot_tools._disk: the baselines differ in how they count, not in
what they count.
"""

import numpy as np

from ringspot_tools import _disk as disk

U32_MAX = 2**32 - 1


def window(guess, space):
    """The candidate window (x_lo, x_hi, y_lo, y_hi), cut at 0 and at 2^32 - 1."""
    gx, gy = guess
    return max(0, gx - space), min(U32_MAX, gx + space), max(0, gy - space), min(U32_MAX, gy + space)


def crop_bounds(shape, guess, radius, space):
    """The reachable rectangle, in image coordinates, before and after the cut to the image.

    Returns (x_lo, y_lo, nx, ny, (r0, r1, c0, c1), (r0c, r1c, c0c, c1c)): the window's
    first candidate and its size, the reachable half-open rows r0..r1 and columns c0..c1,
    and the same range clipped to the image (possibly empty).
    """
    rows, cols = shape
    x_lo, x_hi, y_lo, y_hi = window(guess, space)
    r0, r1 = y_lo - radius, y_hi + radius + 1
    c0, c1 = x_lo - radius, x_hi + radius + 1
    r0c, r1c = min(max(r0, 0), rows), min(max(r1, 0), rows)
    c0c, c1c = min(max(c0, 0), cols), min(max(c1, 0), cols)
    if r0c >= r1c or c0c >= c1c:
        r0c = r1c = c0c = c1c = 0
    return x_lo, y_lo, x_hi - x_lo + 1, y_hi - y_lo + 1, (r0, r1, c0, c1), (r0c, r1c, c0c, c1c)


def region(image, guess, radius, space):
    """The reachable pixels as uint8: a view of the image when the window stays inside it,
    else a zero-padded copy of only that rectangle. Also the window's origin and size."""
    x_lo, y_lo, nx, ny, (r0, r1, c0, c1), (r0c, r1c, c0c, c1c) = crop_bounds(image.shape, guess, radius, space)
    inside = image[r0c:r1c, c0c:c1c]
    if (r0c, r1c, c0c, c1c) == (r0, r1, c0, c1):
        return inside, x_lo, y_lo, nx, ny
    out = np.zeros((r1 - r0, c1 - c0), dtype=np.uint8)
    if inside.size:
        out[r0c - r0 : r1c - r0, c0c - c0 : c1c - c0] = inside
    return out, x_lo, y_lo, nx, ny


# w[dy] = the largest dx with dx^2 + dy^2 <= r^2, for dy = 0 .. r (exact integers).
half_widths = disk.half_widths


def weight_kernel(radius, dtype=np.float32):
    """The weighted disk: 4 at the centre, 2 on its row and column, 1 elsewhere inside."""
    offsets = np.arange(-radius, radius + 1, dtype=np.int64)
    return np.where(disk.inside(offsets, offsets, radius), disk.weights(offsets, offsets), 0).astype(dtype)


def pick(scores, x_lo, y_lo):
    """The maximum of (score, x, y) over a (rows = y, columns = x) score array."""
    best = scores.max()
    hit = scores == best
    ix = int(np.flatnonzero(hit.any(axis=0))[-1])
    iy = int(np.flatnonzero(hit[:, ix])[-1])
    return x_lo + ix, y_lo + iy


def numpy_scores(image, guess, radius, space):
    """The exact integer scores of the window, rows = y, columns = x, and its origin."""
    reach, x_lo, y_lo, nx, ny = region(image, guess, radius, space)
    r = radius
    mask = reach == 255
    # P[:, k] = bright pixels in columns < k of each row.
    P = np.zeros((mask.shape[0], mask.shape[1] + 1), dtype=np.int32)
    np.cumsum(mask, axis=1, dtype=np.int32, out=P[:, 1:])
    # Q[k, :] = bright pixels in rows < k of each column, over the window's columns only.
    Q = np.zeros((mask.shape[0] + 1, nx), dtype=np.int32)
    np.cumsum(mask[:, r : r + nx], axis=0, dtype=np.int32, out=Q[1:])
    # disk.score's four counts, added in place (a sum of temporaries costs a sixth more on
    # a wide window): the disk, its centre row, its centre column, the candidate's own pixel.
    scores = np.zeros((ny, nx), dtype=np.int32)
    for dy, w in enumerate(half_widths(r)):
        for row in {r + dy, r - dy}:
            scores += P[row : row + ny, r + w + 1 : r + w + 1 + nx]
            scores -= P[row : row + ny, r - w : r - w + nx]
    scores += P[r : r + ny, 2 * r + 1 : 2 * r + 1 + nx]
    scores -= P[r : r + ny, 0:nx]
    scores += Q[2 * r + 1 : 2 * r + 1 + ny]
    scores -= Q[0:ny]
    scores += mask[r : r + ny, r : r + nx]
    return scores, x_lo, y_lo


def numpy_fit(image, guess, radius, space):
    scores, x_lo, y_lo = numpy_scores(image, guess, radius, space)
    return pick(scores, x_lo, y_lo)


def have_opencv():
    try:
        import cv2  # noqa: F401
    except ImportError:
        return False
    return True


def have_scipy():
    try:
        import scipy.ndimage  # noqa: F401
    except ImportError:
        return False
    return True


def opencv_scores(image, guess, radius, space, dtype=np.float32):
    """cv2.filter2D of the mask over the region, rounded to whole counts. Kernels past
    about 11x11 go through OpenCV's DFT, where float32 may lose whole counts on big
    disks; float64 keeps them."""
    import cv2

    depth = {np.float32: cv2.CV_32F, np.float64: cv2.CV_64F}[dtype]
    reach, x_lo, y_lo, nx, ny = region(image, guess, radius, space)
    mask = (reach == 255).astype(dtype)
    full = cv2.filter2D(mask, depth, weight_kernel(radius, dtype), borderType=cv2.BORDER_CONSTANT)
    return np.rint(full[radius : radius + ny, radius : radius + nx]), x_lo, y_lo


def opencv_fit(image, guess, radius, space):
    """In float64: exact for any disk."""
    return pick(*opencv_scores(image, guess, radius, space, np.float64))


def opencv_fit_f32(image, guess, radius, space):
    """In float32: the faster choice, exact while the sums stay small (checked by the bench)."""
    return pick(*opencv_scores(image, guess, radius, space, np.float32))


def opencv_f32_is_exact(image, guess, radius, space):
    """Whether float32 filter2D gives every score of the window exactly."""
    ours, _, _ = opencv_scores(image, guess, radius, space, np.float32)
    return bool(np.array_equal(ours, numpy_scores(image, guess, radius, space)[0]))


def opencv_match_scores(image, guess, radius, space):
    """cv2.matchTemplate of the float32 0/1 region with the weighted disk (TM_CCORR):
    the region is the window grown by r on every side, so the "valid" result is
    exactly the window's scores, rounded to whole counts."""
    import cv2

    reach, x_lo, y_lo, nx, ny = region(image, guess, radius, space)
    mask = (reach == 255).astype(np.float32)
    scores = cv2.matchTemplate(mask, weight_kernel(radius, np.float32), cv2.TM_CCORR)
    return np.rint(scores[:ny, :nx]), x_lo, y_lo


def opencv_match_fit(image, guess, radius, space):
    return pick(*opencv_match_scores(image, guess, radius, space))


def opencv_match_is_exact(image, guess, radius, space):
    """Whether matchTemplate gives every score of the window exactly."""
    ours, _, _ = opencv_match_scores(image, guess, radius, space)
    return bool(np.array_equal(ours, numpy_scores(image, guess, radius, space)[0]))


def scipy_fit(image, guess, radius, space):
    """scipy.ndimage.correlate over the region, in int32 so that the sums are exact."""
    from scipy import ndimage

    reach, x_lo, y_lo, nx, ny = region(image, guess, radius, space)
    mask = (reach == 255).astype(np.int32)
    full = ndimage.correlate(mask, weight_kernel(radius, np.int32), mode="constant", cval=0)
    return pick(full[radius : radius + ny, radius : radius + nx], x_lo, y_lo)


def floor_count(image, guess, radius, space):
    """The cost of reading the reachable pixels once (no padding, no answer)."""
    _, _, _, _, _, (r0c, r1c, c0c, c1c) = crop_bounds(image.shape, guess, radius, space)
    return int(np.count_nonzero(image[r0c:r1c, c0c:c1c] == 255))
