// Our side of the shared borrow protocol, and the registry we install when no
// other participant has.

#include "numpy/borrow_registry.h"

#include <atomic>
#include <new>

#include "numpy/numpy_api.h"
#include "python/conversions.h"
#include "python/error_text.h"

namespace ringspot {
namespace {

std::atomic<const SharedBorrowTable*> cached_table{nullptr};

// The array that owns the memory: follow `base` while it is an array.
const void* base_owner(const NumpyApi& numpy, PyObject* array) {
  PyObject* current = array;
  while (true) {
    PyObject* base = array_fields(current).base;
    if (base == nullptr) return current;
    if (!numpy.is_array(base)) return base;
    current = base;
  }
}

RegionKey region_key(const NumpyApi& numpy, PyObject* array) {
  const NumpyArrayLayout& fields = array_fields(array);
  const auto nd = static_cast<std::size_t>(fields.nd < 0 ? 0 : fields.nd);
  static_assert(sizeof(npy_intp) == sizeof(std::int64_t));
  return make_region_key(reinterpret_cast<std::intptr_t>(fields.data),
                         std::span(reinterpret_cast<const std::int64_t*>(fields.dimensions), nd),
                         std::span(reinterpret_cast<const std::int64_t*>(fields.strides), nd),
                         descriptor_facts(numpy, fields.descr).element_size);
}

BorrowRegistry& registry_of(void* registry) { return *static_cast<BorrowRegistry*>(registry); }

// The four functions other participants call through the table: they report
// only by return code, never raise and never run Python code. The registry
// is installed only after NumPy's table was loaded, so it is there; if it
// were not, acquiring is refused and releasing does nothing.
std::int32_t protocol_acquire_read(void* registry, PyObject* array) noexcept {
  const auto numpy = cached_numpy_api();
  if (!numpy) return -1;
  return registry_of(registry).acquire_read(base_owner(*numpy, array), region_key(*numpy, array));
}

std::int32_t protocol_acquire_write(void* registry, PyObject* array) noexcept {
  if ((array_fields(array).flags & NPY_ARRAY_WRITEABLE) == 0) return -2;
  const auto numpy = cached_numpy_api();
  if (!numpy) return -1;
  return registry_of(registry).acquire_write(base_owner(*numpy, array), region_key(*numpy, array));
}

void protocol_release_read(void* registry, PyObject* array) noexcept {
  if (const auto numpy = cached_numpy_api()) {
    registry_of(registry).release_read(base_owner(*numpy, array), region_key(*numpy, array));
  }
}

void protocol_release_write(void* registry, PyObject* array) noexcept {
  if (const auto numpy = cached_numpy_api()) {
    registry_of(registry).release_write(base_owner(*numpy, array), region_key(*numpy, array));
  }
}

void free_installed(SharedBorrowTable* table) noexcept {
  auto* registry = static_cast<BorrowRegistry*>(table->registry);
  registry->~BorrowRegistry();
  ::operator delete(static_cast<void*>(registry));
  ::operator delete(static_cast<void*>(table));
}

void destroy_installed_registry(PyObject* capsule) {
  void* pointer = PyCapsule_GetPointer(capsule, SHARED_BORROW_ATTR);
  if (pointer == nullptr) {
    PyErr_Clear();
    return;
  }
  free_installed(static_cast<SharedBorrowTable*>(pointer));
}

// A new registry in a new capsule, set as the module's attribute.
Outcome<PyRef> install_registry(PyObject* module) {
  auto* registry = new (allocate_or_abort(sizeof(BorrowRegistry))) BorrowRegistry();
  auto* table = new (allocate_or_abort(sizeof(SharedBorrowTable))) SharedBorrowTable{
      1, registry, &protocol_acquire_read, &protocol_acquire_write, &protocol_release_read, &protocol_release_write};
  PyRef capsule = PyRef::steal(PyCapsule_New(table, SHARED_BORROW_ATTR, &destroy_installed_registry));
  if (!capsule) {
    free_installed(table);
    return fetch_error();
  }
  // If setting the attribute fails, dropping the capsule frees the registry again.
  if (PyObject_SetAttrString(module, SHARED_BORROW_ATTR, capsule.get()) != 0) return fetch_error();
  return capsule;
}

// A table is read only after its version and every function in it were
// checked: a foreign one may hold anything, and a null is a crash when called.
// (The registry pointer is the participant's own business and may be null.)
Status check_table(const SharedBorrowTable& table) {
  if (table.version == 0) {
    String message("version ");
    message += decimal_text(table.version);
    message += " of the shared borrow checking protocol is not supported";
    return PendingError::with_message(PyExc_TypeError, message);
  }
  const char* missing = table.acquire_read == nullptr    ? "acquire_read"
                        : table.acquire_write == nullptr ? "acquire_write"
                        : table.release_read == nullptr  ? "release_read"
                        : table.release_write == nullptr ? "release_write"
                                                         : nullptr;
  if (missing != nullptr) {
    String message("the table of the shared borrow checking protocol holds a null ");
    message += missing;
    message += " function";
    return PendingError::with_message(PyExc_TypeError, message);
  }
  return succeeded();
}

Outcome<const SharedBorrowTable*> find_or_install_table() {
  auto name = array_module_name();
  if (!name) return name.take_error();
  PyRef module = import_module(*name);
  if (!module) return fetch_error();
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(module.get(), SHARED_BORROW_ATTR));
  if (!capsule) {
    // Only an absent attribute means that nobody installed a registry yet;
    // any other error installs nothing, so a passing failure can never put a
    // second registry beside another module's.
    PendingError error = fetch_error();
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) return error;
    auto installed = install_registry(module.get());
    if (!installed) return installed.take_error();
    capsule = std::move(*installed);
  }
  // Another kind of capsule under the attribute is never read as a table.
  auto pointer = capsule_pointer(capsule.get(), SHARED_BORROW_ATTR);
  if (!pointer) return pointer.take_error();
  const auto* table = static_cast<const SharedBorrowTable*>(*pointer);
  Status usable = check_table(*table);
  if (!usable) return usable.take_error();
  const SharedBorrowTable* first = nullptr;
  if (!cached_table.compare_exchange_strong(first, table)) return first;
  // The table lives as long as the capsule: keep it for the process.
  static_cast<void>(capsule.release());
  return table;
}

}  // namespace

Outcome<const SharedBorrowTable*> shared_borrow_table() {
  if (const SharedBorrowTable* known = cached_table.load()) return known;
  return find_or_install_table();
}

BorrowResult borrow_read(PyObject* array) {
  auto table = shared_borrow_table();
  if (!table) {
    String message("Interal borrow checking API error: ");
    message += render_error(table.error());
    return BorrowFailure{std::move(message)};
  }
  const std::int32_t code = (*table)->acquire_read((*table)->registry, array);
  if (code == 0) return BorrowGranted{};
  if (code == -1) return AlreadyBorrowed{};
  String message("Unexpected return code ");
  message += decimal_text(code);
  message += " from borrow checking API";
  return BorrowFailure{std::move(message)};
}

void unborrow_read(PyObject* array) {
  // Cached by the borrow that is given back.
  if (const SharedBorrowTable* table = cached_table.load()) table->release_read(table->registry, array);
}

}  // namespace ringspot
