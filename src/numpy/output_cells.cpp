// accept_score_map_cells, accept_level_cells and their messages.

#include "numpy/output_cells.h"

#include <bit>
#include <cstdint>

#include "numpy/numpy_api.h"
#include "numpy/read_snapshot.h"
#include "python/conversions.h"
#include "python/error_text.h"

namespace ringspot {
namespace {

// Checks that a caller's NumPy array can be written in place and returns a raw pointer to its
// cells with the two lengths. Both public functions run the same accept_cells, each with its own
// CellType, and then cast the data pointer to their element type. The checks run in a fixed order
// and the first that fails decides the exception. No reference or borrow is taken, so the result
// lasts only as long as the caller's array keeps its memory in place.
constexpr std::int64_t CELL_BYTES = 8;
static_assert(sizeof(std::int64_t) == CELL_BYTES && sizeof(double) == CELL_BYTES);

// What one kind of cells holds: the dtype's kind letter and its name.
struct CellType {
  char kind;
  const char* name;
  const char* target;
};

// Matching on kind and size instead of a type number lets through every signed 8-byte integer
// type, whether the platform calls it long or long long.
constexpr CellType SCORE_CELL{'i', "int64", SCORE_MAP_CELLS_TARGET};
constexpr CellType LEVEL_CELL{'f', "float64", LEVEL_CELLS_TARGET};

struct RawCells {
  char* data;
  std::int64_t rows;
  std::int64_t cols;
};

bool holds_native(const NumpyApi& numpy, PyObject* array, const CellType& type) {
  const DescriptorFacts facts = descriptor_facts(numpy, array_fields(array).descr);
  // NumPy marks native order as '=', so only the opposite explicit mark has to be refused: '>' on
  // a little-endian machine.
  const char foreign_order = std::endian::native == std::endian::little ? '>' : '<';
  return facts.kind == type.kind && facts.element_size == CELL_BYTES && facts.byteorder != foreign_order;
}

// Rows follow each other and cells each other. An axis of length 1 may have
// any stride, since it is never stepped along, and an empty array any layout.
bool is_row_major(const NumpyArrayLayout& fields) {
  const npy_intp rows = fields.dimensions[0], cols = fields.dimensions[1];
  if (rows == 0 || cols == 0) return true;
  // For 3 rows of 5 cells the strides must be 40 and 8. Taking every second column makes
  // strides[1] 16, which is refused.
  return (cols == 1 || fields.strides[1] == CELL_BYTES) && (rows == 1 || fields.strides[0] == CELL_BYTES * cols);
}

[[gnu::cold]] PendingError refusal(PyObject* type, const char* text) { return PendingError::with_message(type, text); }

[[gnu::cold]] PendingError dtype_error(PyObject* array, const CellType& type) {
  String message("expected dtype ");
  message += type.name;
  message += ", got ";
  message += display_text(array_fields(array).descr);
  return PendingError::with_message(PyExc_TypeError, message);
}

[[gnu::cold]] PendingError axes_error(int axes) {
  String message("out must have 2 axes, not ");
  message += decimal_text(axes);
  return PendingError::with_message(PyExc_ValueError, message);
}

Outcome<RawCells> accept_cells(PyObject* object, const CellType& type) {
  const NumpyApi numpy = numpy_api_or_fail();
  if (!numpy.is_array(object)) return type_mismatch_error(object, type.target);
  const NumpyArrayLayout& fields = array_fields(object);
  // This has to come before is_row_major, which reads the second entry of dimensions and strides.
  if (fields.nd != 2) return axes_error(fields.nd);
  if (!holds_native(numpy, object, type)) return dtype_error(object, type);
  if ((fields.flags & NPY_ARRAY_WRITEABLE) == 0) return refusal(PyExc_ValueError, "out is read-only");
  if (!is_row_major(fields)) return refusal(PyExc_ValueError, "out must be C-contiguous");
  // Testing the first cell is enough, because rows and cells lie whole multiples of 8 bytes apart.
  // An empty array has to pass this too.
  if (reinterpret_cast<std::uintptr_t>(fields.data) % CELL_BYTES != 0) {
    return refusal(PyExc_ValueError, "out must be aligned to its 8-byte elements");
  }
  return RawCells{fields.data, static_cast<std::int64_t>(fields.dimensions[0]),
                  static_cast<std::int64_t>(fields.dimensions[1])};
}

}  // namespace

Outcome<ScoreMapCells> accept_score_map_cells(PyObject* object) {
  auto cells = accept_cells(object, SCORE_CELL);
  if (!cells) return cells.take_error();
  return ScoreMapCells{reinterpret_cast<std::int64_t*>(cells->data), cells->rows, cells->cols};
}

Outcome<LevelCells> accept_level_cells(PyObject* object) {
  auto cells = accept_cells(object, LEVEL_CELL);
  if (!cells) return cells.take_error();
  return LevelCells{reinterpret_cast<double*>(cells->data), cells->rows, cells->cols};
}

}  // namespace ringspot
