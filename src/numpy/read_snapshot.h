// The snapshot of a caller's array that one call reads, held with its read
// borrow in the shared registry: what accept_image and accept_samples hold.
#pragma once

#include "python/python_abi.h"

#include <source_location>

#include "numpy/numpy_api.h"
#include "python/py_ref.h"

namespace ringspot {

// A private ndarray over the caller's memory (not a copy of it), of the same
// shape, strides and element type. User code that runs later in the call
// (an `__index__`) may retype, reshape or restride the caller's array
// object, but never this one, so the call reads exactly what was accepted
// and the borrow given back is the one taken. Its base reference keeps the
// memory alive. Releasing gives the borrow back, then drops the snapshot.
class ReadSnapshot {
 public:
  ReadSnapshot(ReadSnapshot&&) noexcept = default;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() { release(); }

  // The snapshot array, the object the registry knows the borrow by.
  PyObject* array() const noexcept { return snapshot_.get(); }
  // Idempotent.
  void release() noexcept;

 private:
  explicit ReadSnapshot(PyRef borrowed_snapshot) : snapshot_(std::move(borrowed_snapshot)) {}
  friend ReadSnapshot take_read_snapshot(const NumpyApi& numpy, PyObject* array);

  PyRef snapshot_;
};

// NumPy's table, or the end of the step as an internal failure reported at
// the caller, the acceptance that needed NumPy.
NumpyApi numpy_api_or_fail(const std::source_location& where = std::source_location::current());

// The snapshot of an ndarray (or subclass) with its read borrow registered.
// A snapshot that cannot be made and a borrow that is refused or cannot be
// asked for end the step as internal failures.
ReadSnapshot take_read_snapshot(const NumpyApi& numpy, PyObject* array);

}  // namespace ringspot
