// Numeric test images in the layouts a strided array can have, and the
// definitions the aperture measures are tested against, read pixel by pixel
// over the whole image. Test code only; no shipped code is used here but the
// types it is called with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "search/disk_moments.h"

namespace ringspot {

inline constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The median of the values, NaN if any is NaN.
inline double median_by_sorting(std::vector<double> values) {
  for (double v : values) {
    if (std::isnan(v)) return NOT_A_NUMBER;
  }
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

inline std::size_t element_bytes(SampleType type) {
  switch (type) {
    case SampleType::uint8: return 1;
    case SampleType::uint16: return 2;
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
  }
  return 0;
}

inline const char* sample_type_name(SampleType type) {
  switch (type) {
    case SampleType::uint8: return "uint8";
    case SampleType::uint16: return "uint16";
    case SampleType::float32: return "float32";
    case SampleType::float64: return "float64";
  }
  return "?";
}

inline constexpr SampleType ALL_SAMPLE_TYPES[] = {SampleType::uint8, SampleType::uint16, SampleType::float32,
                                                  SampleType::float64};

// The value of element (row, col), by its address.
inline double value_at(const SampleView& view, std::int64_t row, std::int64_t col) {
  const unsigned char* p = view.data + row * view.row_stride + col * view.col_stride;
  switch (view.type) {
    case SampleType::uint8: return *p;
    case SampleType::uint16: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleType::float32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleType::float64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
  return 0;
}

enum class SampleLayout { c_order, fortran, flipped, stepped };
inline constexpr SampleLayout ALL_SAMPLE_LAYOUTS[] = {SampleLayout::c_order, SampleLayout::fortran,
                                                      SampleLayout::flipped, SampleLayout::stepped};

inline const char* sample_layout_name(SampleLayout layout) {
  switch (layout) {
    case SampleLayout::c_order: return "c_order";
    case SampleLayout::fortran: return "fortran";
    case SampleLayout::flipped: return "flipped";
    case SampleLayout::stepped: return "stepped";
  }
  return "?";
}

// An image whose pixel (col, row) holds value(col, row) converted to the
// type (the caller keeps it in the type's range), stored one byte into its
// block so that no element is aligned.
struct NumericImage {
  std::vector<unsigned char> bytes;
  SampleView view;

  NumericImage(std::int64_t rows, std::int64_t cols, SampleType type, SampleLayout layout,
               const std::function<double(std::int64_t col, std::int64_t row)>& value) {
    const auto e = static_cast<std::int64_t>(element_bytes(type));
    std::int64_t row_stride = cols * e, col_stride = e, origin = 1;
    switch (layout) {
      case SampleLayout::c_order: break;
      case SampleLayout::fortran: row_stride = e, col_stride = rows * e; break;
      case SampleLayout::flipped:
        row_stride = -cols * e, col_stride = -e, origin = 1 + std::max<std::int64_t>(rows * cols - 1, 0) * e;
        break;
      case SampleLayout::stepped: row_stride = 2 * cols * e + 3 * e, col_stride = 2 * e; break;
    }
    bytes.resize(static_cast<std::size_t>(origin + rows * std::abs(row_stride) + cols * std::abs(col_stride) + e));
    view = {bytes.data() + origin,
            static_cast<std::uint64_t>(rows),
            static_cast<std::uint64_t>(cols),
            row_stride,
            col_stride,
            type};
    for (std::int64_t row = 0; row < rows; ++row) {
      for (std::int64_t col = 0; col < cols; ++col) {
        unsigned char* p = bytes.data() + origin + row * row_stride + col * col_stride;
        const double v = value(col, row);
        switch (type) {
          case SampleType::uint8: *p = static_cast<std::uint8_t>(v); break;
          case SampleType::uint16: {
            const auto u = static_cast<std::uint16_t>(v);
            std::memcpy(p, &u, 2);
            break;
          }
          case SampleType::float32: {
            const auto f = static_cast<float>(v);
            std::memcpy(p, &f, 4);
            break;
          }
          case SampleType::float64: std::memcpy(p, &v, 8); break;
        }
      }
    }
  }
};

// A pseudo-random value 0 .. 1 of a pixel and a seed, the same in every layout.
inline double noise_at(std::int64_t col, std::int64_t row, std::uint32_t seed) {
  std::uint64_t h = static_cast<std::uint64_t>(col) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(row) * 0xC2B2AE3D27D4EB4Full ^ seed * 0x165667B19E3779F9ull;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<double>(h >> 11) * 0x1p-53;
}

// Whether pixel (col, row) is in the aperture of disk_moments: inner^2 < d^2
// <= radius^2, a negative radius holding nothing, a negative inner bound
// excluding nothing.
inline bool in_aperture(double dx, double dy, double radius, double inner) {
  const double d2 = dx * dx + dy * dy;
  return radius >= 0 && d2 <= radius * radius && (inner < 0 || d2 > inner * inner);
}

// The moments' definition, over every pixel of the image in row-major order.
inline DiskMoments moments_of_every_pixel(const SampleView& samples, const Aperture& a) {
  DiskMoments m;
  for (std::uint64_t row = 0; row < samples.rows; ++row) {
    for (std::uint64_t col = 0; col < samples.cols; ++col) {
      const double dx = static_cast<double>(col) - a.cx, dy = static_cast<double>(row) - a.cy;
      if (!in_aperture(dx, dy, a.radius, a.inner)) continue;
      const double value = value_at(samples, static_cast<std::int64_t>(row), static_cast<std::int64_t>(col));
      const double v = std::max(value - a.offset, 0.0);
      ++m.count;
      m.s0 += v;
      m.sx += v * dx;
      m.sy += v * dy;
      m.sxx += dx * dx;
      m.syy += dy * dy;
      m.s2 += v * v;
    }
  }
  return m;
}

}  // namespace ringspot
