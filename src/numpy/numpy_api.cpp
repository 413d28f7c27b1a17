// Finding NumPy's C-API table at run time.

#include "numpy/numpy_api.h"

#include <atomic>

#include "python/conversions.h"
#include "python/internal_failure.h"

namespace ringspot {

// Both failures leave Python's error set, so callers can go straight to fetch_error. For a dotted
// name the result is the innermost module, not the top package.
PyRef import_module(const char* name) {
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  return text ? PyRef::steal(PyImport_Import(text.get())) : PyRef();
}

Outcome<void*> capsule_pointer(PyObject* object, const char* required_name) {
  if (!PyObject_TypeCheck(object, &PyCapsule_Type)) return type_mismatch_error(object, "PyCapsule");
  const char* name = required_name;
  if (name == nullptr) {
    name = PyCapsule_GetName(object);
    // A null name alone is no failure, since a capsule may be unnamed; the pending error tells the
    // two apart. An unnamed capsule is then read with a null name, which matches.
    if (name == nullptr && PyErr_Occurred() != nullptr) return fetch_error();
  }
  // With a required name, a capsule of any other name (or of none) is a
  // ValueError here: its pointer is never handed out.
  void* pointer = PyCapsule_GetPointer(object, name);
  // A capsule cannot hold a null pointer, so null here means that an error is set.
  if (pointer == nullptr) return fetch_error();
  return pointer;
}

namespace {

constexpr const char* CORE_SINCE_2 = "numpy._core";
constexpr const char* CORE_BEFORE_2 = "numpy.core";
std::atomic<const char*> core_module_name{nullptr};
std::atomic<const char*> cached_array_module_name{nullptr};
std::atomic<void**> cached_table{nullptr};

// Stores `value` unless another fill got there first; returns what stays.
template <class T>
T keep_first(std::atomic<T>& cache, T value) {
  // Null marks an empty cache. A failed exchange writes the stored value into `expected`, so every
  // caller gets the same winner.
  T expected = nullptr;
  return cache.compare_exchange_strong(expected, value) ? value : expected;
}

// numpy.lib.NumpyVersion(numpy.__version__).major, 0 to 255.
Outcome<long> numpy_major_version() {
  PyRef numpy = import_module("numpy");
  if (!numpy) return fetch_error();
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  if (!version) return fetch_error();
  PyRef lib = import_module("numpy.lib");
  if (!lib) return fetch_error();
  PyRef parser = PyRef::steal(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
  if (!parser) return fetch_error();
  PyRef parsed = PyRef::steal(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr));
  if (!parsed) return fetch_error();
  PyRef major = PyRef::steal(PyObject_GetAttrString(parsed.get(), "major"));
  if (!major) return fetch_error();
  auto value = to_u32(major.get());
  if (!value) return value.take_error();
  // Checked before narrowing: 2 passes, while 256 becomes an OverflowError.
  if (*value > 255) {
    return PendingError::with_message(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<long>(*value);
}

}  // namespace

Outcome<const char*> array_module_name() {
  if (const char* known = cached_array_module_name.load()) return known;
  const char* core = core_module_name.load();
  if (core == nullptr) {
    // A failure returns before anything is stored, so the next call asks again.
    auto major = numpy_major_version();
    if (!major) return major.take_error();
    core = keep_first(core_module_name, *major >= 2 ? CORE_SINCE_2 : CORE_BEFORE_2);
  }
  // This compares addresses, not text. It holds because the cache is only ever filled with one of
  // the two constants.
  return keep_first(cached_array_module_name,
                    core == CORE_SINCE_2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
}

DescriptorFacts descriptor_facts(const NumpyApi& numpy, PyObject* descr) {
  // Zero means not asked yet. Relaxed order is enough: the number guards no other data, and
  // threads that race here store the same answer.
  static std::atomic<unsigned int> cached_feature_version{0};
  unsigned int feature = cached_feature_version.load(std::memory_order_relaxed);
  if (feature == 0) {
    feature = numpy.feature_version();
    cached_feature_version.store(feature, std::memory_order_relaxed);
  }
  // NumPy 2 (feature version 0x12 and later) moved the element size behind 64-bit flags.
  if (feature > 17) {
    // The element size sits at offset 40 here and at 32 in the older layout, where this one keeps
    // its flags; the wrong choice would read flags as a size.
    const auto* v2 = reinterpret_cast<const NumpyDescrLayoutV2*>(descr);
    return DescriptorFacts{v2->kind, v2->byteorder, static_cast<std::int64_t>(v2->elsize)};
  }
  const auto* v1 = reinterpret_cast<const NumpyDescrLayoutV1*>(descr);
  return DescriptorFacts{v1->kind, v1->byteorder, v1->elsize};
}

bool holds_type(const NumpyApi& numpy, PyObject* array, int type_number) {
  PyRef descr = PyRef::borrow(array_fields(array).descr);
  PyRef builtin = PyRef::steal(numpy.descr_from_type(type_number));
  if (!builtin) fail_python_call();
  // The same descriptor object settles it without a call; a different object can still be
  // equivalent, so NumPy decides.
  return descr.get() == builtin.get() || numpy.equivalent_types(descr.get(), builtin.get());
}

// Never starts a load, so the noexcept borrow callbacks can use it: before a load they get nothing
// and refuse, rather than run an import.
std::optional<NumpyApi> cached_numpy_api() noexcept {
  if (void** known = cached_table.load()) return NumpyApi(known);
  return std::nullopt;
}

Outcome<NumpyApi> load_numpy_api() {
  if (void** known = cached_table.load()) return NumpyApi(known);
  auto name = array_module_name();
  if (!name) return name.take_error();
  PyRef module = import_module(*name);
  if (!module) return fetch_error();
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  if (!capsule) return fetch_error();
  // No name is required here, so the capsule is read under whatever name it carries.
  auto pointer = capsule_pointer(capsule.get());
  if (!pointer) return pointer.take_error();
  auto* table = static_cast<void**>(*pointer);
  // Imports can run Python code and let another thread fill the cache first. The table that stays
  // is the one returned, and a capsule is kept only if its table is that one.
  void** kept = keep_first(cached_table, table);
  if (kept == table) {
    // The table lives as long as the capsule: keep it for the process.
    static_cast<void>(capsule.release());
  }
  return NumpyApi(kept);
}

}  // namespace ringspot
