// NumPy's C-API table, found at run time in the "_ARRAY_API" capsule, and the
// parts of NumPy's object layouts that the module reads. No NumPy header is
// used: the layouts below are declared from NumPy's published ones.
#pragma once

#include "python/python_abi.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "python/pending_error.h"

namespace ringspot {

using npy_intp = std::intptr_t;

// The array object; the same in NumPy 1.x and 2.x.
struct NumpyArrayLayout {
  std::intptr_t ob_refcnt;
  void* ob_type;
  char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
  PyObject* weakreflist;
};
static_assert(offsetof(NumpyArrayLayout, data) == 16);
static_assert(offsetof(NumpyArrayLayout, nd) == 24);
static_assert(offsetof(NumpyArrayLayout, dimensions) == 32);
static_assert(offsetof(NumpyArrayLayout, strides) == 40);
static_assert(offsetof(NumpyArrayLayout, base) == 48);
static_assert(offsetof(NumpyArrayLayout, descr) == 56);
static_assert(offsetof(NumpyArrayLayout, flags) == 64);
static_assert(offsetof(NumpyArrayLayout, weakreflist) == 72);

// The descriptor up to its element size, in its two layouts.
struct NumpyDescrLayoutV1 {
  std::intptr_t ob_refcnt;
  void* ob_type;
  void* typeobj;
  char kind, type, byteorder, flags;
  int type_num;
  int elsize;
};
struct NumpyDescrLayoutV2 {
  std::intptr_t ob_refcnt;
  void* ob_type;
  void* typeobj;
  char kind, type, byteorder, former_flags;
  int type_num;
  std::uint64_t flags;
  npy_intp elsize;
};
static_assert(offsetof(NumpyDescrLayoutV1, elsize) == 32);
static_assert(offsetof(NumpyDescrLayoutV2, elsize) == 40);

inline constexpr int NPY_UBYTE = 2;
inline constexpr int NPY_USHORT = 4;
inline constexpr int NPY_FLOAT = 11;
inline constexpr int NPY_DOUBLE = 12;
inline constexpr int NPY_ARRAY_WRITEABLE = 0x0400;

// Typed access to the few slots of the table the module uses.
class NumpyApi {
 public:
  explicit NumpyApi(void** table) : table_(table) {}

  PyTypeObject* array_type() const { return static_cast<PyTypeObject*>(table_[2]); }
  PyObject* descr_from_type(int type_number) const {
    return reinterpret_cast<PyObject* (*)(int)>(table_[45])(type_number);
  }
  bool equivalent_types(PyObject* first, PyObject* second) const {
    return reinterpret_cast<unsigned char (*)(PyObject*, PyObject*)>(table_[182])(first, second) != 0;
  }
  // PyArray_View(array, NULL, &PyArray_Type): a new reference, or null with the error set.
  PyObject* view_as_ndarray(PyObject* array) const {
    return reinterpret_cast<PyObject* (*)(PyObject*, PyObject*, PyTypeObject*)>(table_[137])(array, nullptr,
                                                                                             array_type());
  }
  unsigned int feature_version() const { return reinterpret_cast<unsigned int (*)()>(table_[211])(); }

  bool is_array(PyObject* object) const {
    PyTypeObject* type = Py_TYPE(object);
    return type == array_type() || PyType_IsSubtype(type, array_type());
  }

 private:
  void** table_;
};

inline const NumpyArrayLayout& array_fields(PyObject* array) {
  return *reinterpret_cast<const NumpyArrayLayout*>(array);
}

// What the module reads of a descriptor, from the layout of the NumPy loaded.
struct DescriptorFacts {
  char kind;       // 'i', 'u', 'f', ...
  char byteorder;  // '=', '<', '>' or '|'
  std::int64_t element_size;
};
DescriptorFacts descriptor_facts(const NumpyApi& numpy, PyObject* descr);

// Whether NumPy calls the array's element type equivalent to the built-in
// type of that number (NPY_UBYTE, ...); a byte-swapped type is not. NumPy
// failing to give the built-in type ends the step as an internal failure.
bool holds_type(const NumpyApi& numpy, PyObject* array, int type_number);

// The table, found and cached on first use; the capsule that holds it is kept
// for the process. A failed attempt caches nothing.
Outcome<NumpyApi> load_numpy_api();

// PyImport_Import of a module by name: the module, or null with the error set.
PyRef import_module(const char* name);

// The pointer of a capsule (or subtype): read with `required_name`, so that a
// capsule of any other name is CPython's ValueError, or with the capsule's own
// name when none is required. A TypeError "'{type}' object cannot be converted
// to 'PyCapsule'" for anything that is no capsule.
Outcome<void*> capsule_pointer(PyObject* object, const char* required_name = nullptr);

// The table if it was loaded already; touches no Python.
std::optional<NumpyApi> cached_numpy_api() noexcept;

// "numpy._core.multiarray" for NumPy 2 and later, "numpy.core.multiarray"
// before, cached on first use.
Outcome<const char*> array_module_name();

}  // namespace ringspot
