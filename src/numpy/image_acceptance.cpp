// accept_image and make_image_view.

#include "numpy/image_acceptance.h"

#include "numpy/numpy_api.h"
#include "python/conversions.h"
#include "python/internal_failure.h"

namespace ringspot {
namespace {

// The lengths count elements and the strides count bytes, signed because NumPy may step backwards:
// a packed array of 3 by 4 gives 3, 4, 4 and 1, and a row-reversed view of it has a first stride
// of -4.
ImageView view_of(PyObject* snapshot) {
  const NumpyArrayLayout& fields = array_fields(snapshot);
  RINGSPOT_ASSERT(fields.nd == 2, "the image layer expected a 2-D array, but NumPy reports another number of axes");
  return ImageView{
      reinterpret_cast<const std::uint8_t*>(fields.data), static_cast<std::uint64_t>(fields.dimensions[0]),
      static_cast<std::uint64_t>(fields.dimensions[1]),   static_cast<std::int64_t>(fields.strides[0]),
      static_cast<std::int64_t>(fields.strides[1]),
  };
}

}  // namespace

Outcome<ReadonlyImage> accept_image(PyObject* object) {
  const NumpyApi numpy = numpy_api_or_fail();
  // The order matters: the object's fields may be read only once it is known to be an array, and
  // NumPy is asked about the type last.
  if (!numpy.is_array(object) || array_fields(object).nd != 2 || !holds_type(numpy, object, NPY_UBYTE)) {
    return type_mismatch_error(object, IMAGE_TARGET);
  }
  ReadSnapshot snapshot = take_read_snapshot(numpy, object);
  const ImageView view = view_of(snapshot.array());
  return ReadonlyImage(std::move(snapshot), view);
}

ImageView make_image_view(const ReadonlyImage& image) { return image.view(); }

}  // namespace ringspot
