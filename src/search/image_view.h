// The read-only logical view of a two-axis byte image, read in place through
// its strides. Holds no Python: the search and the native tests use it alone.
#pragma once

#include <cstdint>
#include <optional>

namespace ringspot {

// pixel(r, c) is the byte at data + r * row_stride + c * col_stride, the same
// byte NumPy gives for img[r, c]. Strides are in bytes (= elements) and may be
// negative or zero. When rows or cols is 0, data is never dereferenced.
// The view owns nothing and is valid only while the image it came from is held.
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;

  // Empty for an index out of range; negative indices are out of range, they
  // do not count from the end. The bounds test comes before any address.
  std::optional<std::uint8_t> pixel(std::int64_t row, std::int64_t col) const {
    if (static_cast<std::uint64_t>(row) >= rows || static_cast<std::uint64_t>(col) >= cols) {
      return std::nullopt;
    }
    return data[row * row_stride + col * col_stride];
  }
};

}  // namespace ringspot
