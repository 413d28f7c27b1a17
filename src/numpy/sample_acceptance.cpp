// accept_samples.

#include "numpy/sample_acceptance.h"

#include <optional>

#include "numpy/numpy_api.h"
#include "python/conversions.h"
#include "python/error_text.h"

namespace ringspot {
namespace {

// Turns a Python argument into a typed view of a two-axis array for native code to read. The
// element type is settled on the caller's array first; then a snapshot with a read borrow is
// taken, and pointer, shape and strides come from that snapshot. Snapshot and view are returned
// together, so the memory stays held while the view is in use.
struct TypeRow {
  int type_number;
  SampleType type;
};
constexpr TypeRow SAMPLE_TYPES[] = {
    {NPY_UBYTE, SampleType::uint8},
    {NPY_USHORT, SampleType::uint16},
    {NPY_FLOAT, SampleType::float32},
    {NPY_DOUBLE, SampleType::float64},
};

std::optional<SampleType> sample_type(const NumpyApi& numpy, PyObject* array) {
  // Most arrays carry one of the built-in descriptors itself: found by
  // identity before NumPy is asked about equivalence, which costs more.
  PyObject* descr = array_fields(array).descr;
  for (const TypeRow& row : SAMPLE_TYPES) {
    PyRef builtin = PyRef::steal(numpy.descr_from_type(row.type_number));
    if (builtin.get() == descr) return row.type;
  }
  // An equivalent descriptor may be a separate object, such as one that carries metadata, so a
  // failed identity search does not settle the matter.
  for (const TypeRow& row : SAMPLE_TYPES) {
    if (holds_type(numpy, array, row.type_number)) return row.type;
  }
  return std::nullopt;
}

[[gnu::cold]] PendingError dtype_error(PyObject* array) {
  String message("expected dtype uint8, uint16, float32 or float64, got ");
  message += display_text(array_fields(array).descr);
  return PendingError::with_message(PyExc_TypeError, message);
}

}  // namespace

Outcome<ReadonlySamples> accept_samples(PyObject* object) {
  const NumpyApi numpy = numpy_api_or_fail();
  if (!numpy.is_array(object) || array_fields(object).nd != 2) return type_mismatch_error(object, SAMPLES_TARGET);
  const std::optional<SampleType> type = sample_type(numpy, object);
  if (!type) return dtype_error(object);
  // Taken after both refusals, so a rejected argument never reaches the borrow registry.
  ReadSnapshot snapshot = take_read_snapshot(numpy, object);
  const NumpyArrayLayout& fields = array_fields(snapshot.array());
  RINGSPOT_ASSERT(fields.nd == 2, "the sample layer expected a 2-D array, but NumPy reports another number of axes");
  // Strides are signed byte counts and need not be contiguous: a uint16 array of 5 packed columns,
  // flipped top to bottom, has strides -10 and 2.
  const SampleView view{
      reinterpret_cast<const unsigned char*>(fields.data), static_cast<std::uint64_t>(fields.dimensions[0]),
      static_cast<std::uint64_t>(fields.dimensions[1]),    static_cast<std::int64_t>(fields.strides[0]),
      static_cast<std::int64_t>(fields.strides[1]),        *type,
  };
  return ReadonlySamples(std::move(snapshot), view);
}

}  // namespace ringspot
