// Acceptance of the `img` argument: a two-axis uint8 NumPy array, held by a
// strong reference for the call.
#pragma once

#include "python/python_abi.h"

#include "python/pending_error.h"
#include "python/py_ref.h"
#include "search/image_view.h"

namespace ringspot {

// The accepted image: a snapshot taken once, at acceptance, of the caller's
// array (its data pointer, shape and strides), held for the call together
// with its read borrow in the shared registry. The snapshot is a private
// ndarray over the caller's memory (not a copy of it): user code that runs
// later in the call (an `__index__`) may retype, reshape or restride the
// caller's array object, but never this one, so the search reads exactly
// what was accepted and the borrow given back is the one taken. Its base
// reference keeps the memory alive. Releasing gives the borrow back, then
// drops the snapshot.
class ReadonlyImage {
 public:
  // Takes over a snapshot array whose read borrow is registered, and its view.
  ReadonlyImage(PyRef borrowed_snapshot, const ImageView& view)
      : snapshot_(std::move(borrowed_snapshot)), view_(view) {}
  ReadonlyImage(ReadonlyImage&&) noexcept = default;
  ReadonlyImage& operator=(ReadonlyImage&&) = delete;
  ReadonlyImage(const ReadonlyImage&) = delete;
  ReadonlyImage& operator=(const ReadonlyImage&) = delete;
  ~ReadonlyImage() { release(); }

  // The snapshot array, the object the registry knows the borrow by.
  PyObject* array() const noexcept { return snapshot_.get(); }
  const ImageView& view() const noexcept { return view_; }
  // Idempotent.
  void release() noexcept;

 private:
  PyRef snapshot_;
  ImageView view_;
};

// The text naming what `img` must be, in "... cannot be converted to '{target}'".
inline constexpr const char* IMAGE_TARGET = "2-D uint8 ndarray";

// The image, or a TypeError for anything but a two-axis array whose element
// type NumPy calls equivalent to uint8. NumPy out of reach, a snapshot that
// cannot be made and a refused borrow are internal failures.
Outcome<ReadonlyImage> accept_image(PyObject* object);

// The view of an accepted image, as it was accepted; valid while the image is held.
ImageView make_image_view(const ReadonlyImage& image);

}  // namespace ringspot
