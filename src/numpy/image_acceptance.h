// Acceptance of the `img` argument: a two-axis uint8 NumPy array, held by a
// strong reference for the call.
#pragma once

#include "python/python_abi.h"

#include "numpy/read_snapshot.h"
#include "python/pending_error.h"
#include "search/image_view.h"

namespace ringspot {

// The accepted image: the snapshot of the caller's array (read_snapshot.h),
// taken once at acceptance with its read borrow, and the view of it as it
// was accepted. Releasing gives the borrow back, then drops the snapshot.
class ReadonlyImage {
 public:
  ReadonlyImage(ReadSnapshot snapshot, const ImageView& view) : snapshot_(std::move(snapshot)), view_(view) {}
  ReadonlyImage(ReadonlyImage&&) noexcept = default;
  ReadonlyImage& operator=(ReadonlyImage&&) = delete;
  ReadonlyImage(const ReadonlyImage&) = delete;
  ReadonlyImage& operator=(const ReadonlyImage&) = delete;
  ~ReadonlyImage() = default;

  // The snapshot array, the object the registry knows the borrow by.
  PyObject* array() const noexcept { return snapshot_.array(); }
  const ImageView& view() const noexcept { return view_; }
  // Idempotent.
  void release() noexcept { snapshot_.release(); }

 private:
  ReadSnapshot snapshot_;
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
