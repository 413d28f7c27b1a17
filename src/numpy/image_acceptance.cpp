// accept_image and make_image_view.

#include "numpy/image_acceptance.h"

#include "numpy/borrow_registry.h"
#include "numpy/numpy_api.h"
#include "python/conversions.h"
#include "python/internal_failure.h"

namespace ringspot {
namespace {

bool is_uint8(const NumpyApi& numpy, PyObject* array) {
  PyRef descr = PyRef::borrow(array_fields(array).descr);
  PyRef ubyte = PyRef::steal(numpy.descr_from_type(NPY_UBYTE));
  if (!ubyte) fail_python_call();
  return descr.get() == ubyte.get() || numpy.equivalent_types(descr.get(), ubyte.get());
}

// NumPy's table, or the end of the step as an internal failure.
NumpyApi numpy_api_or_fail() {
  auto numpy = load_numpy_api();
  if (!numpy) fail_with_error("Failed to access NumPy array API capsule", numpy.error());
  return *numpy;
}

// A private ndarray (never a subclass: no user code runs to make it) over the
// same memory, shape and strides as `array`, whose base keeps that memory alive.
PyRef snapshot_of(const NumpyApi& numpy, PyObject* array) {
  PyRef snapshot = PyRef::steal(numpy.view_as_ndarray(array));
  if (!snapshot) fail_python_call();
  return snapshot;
}

ImageView view_of(PyObject* snapshot) {
  const NumpyArrayLayout& fields = array_fields(snapshot);
  RINGSPOT_ASSERT(fields.nd == 2, "the image layer expected a 2-D array, but NumPy reports another number of axes");
  return ImageView{
      reinterpret_cast<const std::uint8_t*>(fields.data), static_cast<std::uint64_t>(fields.dimensions[0]),
      static_cast<std::uint64_t>(fields.dimensions[1]),   static_cast<std::int64_t>(fields.strides[0]),
      static_cast<std::int64_t>(fields.strides[1]),
  };
}

// The snapshot with its read borrow registered, or the end of the step as an
// internal failure when the registry refuses or cannot be used.
ReadonlyImage register_read_borrow(PyRef snapshot) {
  const ImageView view = view_of(snapshot.get());
  BorrowResult borrow = borrow_read(snapshot.get());
  if (std::holds_alternative<BorrowGranted>(borrow)) return ReadonlyImage(std::move(snapshot), view);
  // Refused or failed: the reference goes before the failure is reported.
  snapshot.reset();
  if (auto* failure = std::get_if<BorrowFailure>(&borrow)) fail(failure->message);
  String message(required_step_failure);
  message += ": AlreadyBorrowed";
  fail(message);
}

}  // namespace

Outcome<ReadonlyImage> accept_image(PyObject* object) {
  const NumpyApi numpy = numpy_api_or_fail();
  if (!numpy.is_array(object) || array_fields(object).nd != 2 || !is_uint8(numpy, object)) {
    return type_mismatch_error(object, IMAGE_TARGET);
  }
  return register_read_borrow(snapshot_of(numpy, object));
}

void ReadonlyImage::release() noexcept {
  if (!snapshot_) return;
  unborrow_read(snapshot_.get());
  snapshot_.reset();
}

ImageView make_image_view(const ReadonlyImage& image) { return image.view(); }

}  // namespace ringspot
