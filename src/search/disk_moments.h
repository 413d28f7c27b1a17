// The moments of a circular aperture of a numeric image: how much signal it
// holds above an offset, where that signal's centre lies, and its spread,
// for refining a centre to sub-pixel precision and judging how sure it is.
#pragma once

#include <cstdint>

namespace ringspot {

enum class SampleType { uint8, uint16, float32, float64 };

// A two-axis array of numbers of one type, read in place: element (row, col)
// is the value at data + row * row_stride + col * col_stride. Strides are in
// bytes, of any sign, zero included; elements need not be aligned. The view
// owns nothing and is valid only while the array it came from is held.
struct SampleView {
  const unsigned char* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;
  SampleType type = SampleType::uint8;
};

// Pixel (col, row) has its centre at (col, row). With d the distance of a
// pixel's centre from (cx, cy), the aperture holds the pixels with
// inner^2 < d^2 <= radius^2, each square and the sum worked out in float64
// as written. A negative radius holds nothing; a negative inner bound
// excludes nothing. Every field is finite.
struct Aperture {
  double cx = 0;
  double cy = 0;
  double radius = 0;
  double inner = -1;
  double offset = 0;  // subtracted from every value, the result floored at 0
};

// Over the aperture's pixels inside the image, with v = max(value - offset,
// 0) in float64 (a NaN value stays NaN) and dx = col - cx, dy = row - cy:
struct DiskMoments {
  std::int64_t count = 0;  // pixels
  double s0 = 0;           // sum of v
  double sx = 0;           // sum of v * dx
  double sy = 0;           // sum of v * dy
  double sxx = 0;          // sum of dx^2, unweighted
  double syy = 0;          // sum of dy^2, unweighted
  double s2 = 0;           // sum of v^2
};

// Visits only the rows and columns the aperture reaches (its bounding box
// cut to the image), never the rest of the image.
DiskMoments measure_disk_moments(const SampleView& samples, const Aperture& aperture);

}  // namespace ringspot
