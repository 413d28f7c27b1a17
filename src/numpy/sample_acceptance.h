// Acceptance of a numeric two-axis array (uint8, uint16, float32 or float64),
// held for the call like an image.
#pragma once

#include "python/python_abi.h"

#include "numpy/read_snapshot.h"
#include "python/pending_error.h"
#include "search/disk_moments.h"

namespace ringspot {

// The accepted array: its snapshot with the read borrow (read_snapshot.h)
// and the view of it as it was accepted. Releasing gives the borrow back,
// then drops the snapshot; the view is valid until then.
class ReadonlySamples {
 public:
  ReadonlySamples(ReadSnapshot snapshot, const SampleView& view) : snapshot_(std::move(snapshot)), view_(view) {}

  const SampleView& view() const noexcept { return view_; }
  // Idempotent.
  void release() noexcept { snapshot_.release(); }

 private:
  ReadSnapshot snapshot_;
  SampleView view_;
};

// The text naming what the array must be, in "... cannot be converted to '{target}'".
inline constexpr const char* SAMPLES_TARGET = "2-D uint8, uint16, float32 or float64 ndarray";

// The array, or a TypeError: "'{type}' object cannot be converted to
// '{SAMPLES_TARGET}'" for anything but a two-axis ndarray, and "expected
// dtype uint8, uint16, float32 or float64, got {dtype}" for one whose element
// type NumPy calls equivalent to none of those (a byte-swapped one among
// them). The internal failures are accept_image's.
Outcome<ReadonlySamples> accept_samples(PyObject* object);

}  // namespace ringspot
