// Acceptance of the `img` argument: a two-axis uint8 NumPy array, held by a
// strong reference for the call.
#pragma once

#include "python/python_abi.h"

#include "search/image_view.h"
#include "python/pending_error.h"
#include "python/py_ref.h"

namespace ringspot {

// The accepted image: the caller's own array object (not a copy), owned for
// the call together with its read borrow in the shared registry. Releasing it
// gives the borrow back, then drops the reference.
class ReadonlyImage {
 public:
  // Takes over a reference whose read borrow is registered.
  explicit ReadonlyImage(PyRef borrowed_array) : array_(std::move(borrowed_array)) {}
  ReadonlyImage(ReadonlyImage&&) noexcept = default;
  ReadonlyImage& operator=(ReadonlyImage&&) = delete;
  ReadonlyImage(const ReadonlyImage&) = delete;
  ReadonlyImage& operator=(const ReadonlyImage&) = delete;
  ~ReadonlyImage() { release(); }

  PyObject* array() const noexcept { return array_.get(); }
  // Idempotent.
  void release() noexcept;

 private:
  PyRef array_;
};

// The text naming what `img` must be, in "... cannot be converted to '{target}'".
inline constexpr const char* IMAGE_TARGET = "2-D uint8 ndarray";

// The image, or a TypeError for anything but a two-axis array whose element
// type NumPy calls equivalent to uint8. NumPy out of reach is an internal failure.
Outcome<ReadonlyImage> accept_image(PyObject* object);

// The view of an accepted image; valid while the image is held.
ImageView make_image_view(const ReadonlyImage& image);

}  // namespace ringspot
