// take_read_snapshot and giving the borrow back.

#include "numpy/read_snapshot.h"

#include "numpy/borrow_registry.h"
#include "python/internal_failure.h"

namespace ringspot {

NumpyApi numpy_api_or_fail(const std::source_location& where) {
  auto numpy = load_numpy_api();
  if (!numpy) fail_with_error("Failed to access NumPy array API capsule", numpy.error(), where);
  return *numpy;
}

ReadSnapshot take_read_snapshot(const NumpyApi& numpy, PyObject* array) {
  // Never a subclass: no user code runs to make it.
  PyRef snapshot = PyRef::steal(numpy.view_as_ndarray(array));
  if (!snapshot) fail_python_call();
  BorrowResult borrow = borrow_read(snapshot.get());
  if (std::holds_alternative<BorrowGranted>(borrow)) return ReadSnapshot(std::move(snapshot));
  // Refused or failed: the reference goes before the failure is reported.
  snapshot.reset();
  if (auto* failure = std::get_if<BorrowFailure>(&borrow)) fail(failure->message);
  String message(required_step_failure);
  message += ": AlreadyBorrowed";
  fail(message);
}

void ReadSnapshot::release() noexcept {
  if (!snapshot_) return;
  unborrow_read(snapshot_.get());
  snapshot_.reset();
}

}  // namespace ringspot
