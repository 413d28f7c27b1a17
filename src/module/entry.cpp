// The module's initialisation entry, its definition and the circle_fit call.

#include "python/python_abi.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "numpy/image_acceptance.h"
#include "python/binding.h"
#include "python/conversions.h"
#include "python/failure_barrier.h"
#include "python/internal_failure.h"
#include "python/pending_error.h"
#include "python/signal_check.h"
#include "search/search.h"

namespace ringspot {
namespace {

PyObject* circle_fit_entry(PyObject* self, PyObject* args, PyObject* kwargs);

// The interpreter writes into both records on import: they stay writable.
PyMethodDef circle_fit_method{
    "circle_fit",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(circle_fit_entry)),
    METH_VARARGS | METH_KEYWORDS,
    "circle_fit(img, initial_guess, radius, search_space)\n--\n\n",
};

PyModuleDef module_slot{
    PyModuleDef_HEAD_INIT, "ringspot", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The main interpreter's number; CPython numbers it 0 in every version.
constexpr std::int64_t MAIN_INTERPRETER = 0;
// The module, created once per process in the main interpreter and kept
// until the process ends.
std::atomic<PyObject*> cached_module{nullptr};

// Appends to a list that the module owns; a failure there is internal.
void append_or_fail(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) == 0) return;
  PendingError error = fetch_error();
  fail_with_error("could not append __name__ to __all__", error);
}

Status register_function(PyObject* module, PyObject* function) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(function, "__name__"));
  if (!name) return fetch_error();
  if (!PyUnicode_Check(name.get())) return type_mismatch_error(name.get(), "PyString");

  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PendingError error = fetch_error();
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) return error;
    all = PyRef::steal(PyList_New(0));
    if (!all) return fetch_error();
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return fetch_error();
  } else if (!PyList_Check(all.get())) {
    return type_mismatch_error(all.get(), "PyList");
  }
  append_or_fail(all.get(), name.get());
  if (PyObject_SetAttr(module, name.get(), function) != 0) return fetch_error();
  return succeeded();
}

Status populate_module(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return fetch_error();
  PyRef function = PyRef::steal(PyCMethod_New(&circle_fit_method, module, name.get(), nullptr));
  if (!function) return fetch_error();
  name.reset();
  return register_function(module, function.get());
}

Outcome<PyRef> get_or_create_module() {
  // Any other interpreter is refused before anything is made or recorded.
  // A subinterpreter cannot be allowed even when it comes first: one that
  // refuses single-phase modules (CPython 3.12's isolated ones) runs this
  // entry and refuses the module only afterwards, so whatever the entry
  // recorded for it would then stand against the main interpreter.
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return fetch_error();
  if (interpreter != MAIN_INTERPRETER) {
    return PendingError::with_message(PyExc_ImportError,
                                      "ringspot does not support subinterpreters: it can be loaded in the main "
                                      "interpreter only");
  }
  Status published = publish_internal_failure_home();
  if (!published) return published.take_error();
  if (PyObject* known = cached_module.load()) return PyRef::borrow(known);

  PyRef module = PyRef::steal(PyModule_Create2(&module_slot, PYTHON_ABI_VERSION));
  if (!module) return fetch_error();
  Status populated = populate_module(module.get());
  if (!populated) return populated.take_error();

  PyObject* first = nullptr;
  if (cached_module.compare_exchange_strong(first, module.get())) {
    // The cache keeps this reference until the process ends.
    return PyRef::borrow(module.release());
  }
  return PyRef::borrow(first);
}

PyObject* raise_or_release(Outcome<PyRef> result) {
  if (!result) {
    raise_pending(result.take_error());
    return nullptr;
  }
  return result->release();
}

// The answer as a new tuple (x, y); the interpreter failing to make it is internal.
PyRef make_result_pair(Point best) {
  PyRef x = PyRef::steal(PyLong_FromLong(static_cast<long>(best.x)));
  PyRef y = x ? PyRef::steal(PyLong_FromLong(static_cast<long>(best.y))) : PyRef();
  PyRef pair = y ? PyRef::steal(PyTuple_New(2)) : PyRef();
  if (!pair) fail_python_call();
  PyTuple_SetItem(pair.get(), 0, x.release());
  PyTuple_SetItem(pair.get(), 1, y.release());
  return pair;
}

Outcome<PyRef> circle_fit(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 4> slots{};
  Status bound = bind_arguments(CIRCLE_FIT_SPEC, args, kwargs, slots);
  if (!bound) return bound.take_error();

  auto image = accept_image(slots[0]);
  if (!image) return prefix_argument_error("img", image.take_error());
  // On the failures below the image is released (borrow, then reference)
  // when it goes out of scope, after the error is worded and before it is raised.
  auto guess = to_u32_pair(slots[1]);
  if (!guess) return prefix_argument_error("initial_guess", guess.take_error());
  auto radius = to_u32(slots[2]);
  if (!radius) return prefix_argument_error("radius", radius.take_error());
  auto search_space = to_u32(slots[3]);
  if (!search_space) return prefix_argument_error("search_space", search_space.take_error());

  const ImageView view = make_image_view(*image);
  // A search that runs long runs the signal handlers between its tiles: a
  // KeyboardInterrupt stops it, and is raised once the image is given back.
  SignalCheck signals;
  const std::optional<Point> best = circle_fit_brute_force_parallel(view, Point{guess->first, guess->second}, *radius,
                                                                    *search_space, signals.stop_check());
  image->release();
  if (!best) return signals.take_error();

  return make_result_pair(*best);
}

PyObject* circle_fit_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return failure_barrier([&] { return raise_or_release(circle_fit(args, kwargs)); });
}

}  // namespace
}  // namespace ringspot

PyMODINIT_FUNC PyInit_ringspot() {
  return ringspot::failure_barrier([] { return ringspot::raise_or_release(ringspot::get_or_create_module()); });
}
