// The module's initialisation entry, its definition and the circle_fit call.

#include "python/python_abi.h"

#include <array>
#include <atomic>
#include <optional>

#include "numpy/image_acceptance.h"
#include "python/binding.h"
#include "python/conversions.h"
#include "python/failure_barrier.h"
#include "python/internal_failure.h"
#include "python/module_setup.h"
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

// The module, created once per process in the main interpreter and kept
// until the process ends.
std::atomic<PyObject*> cached_module{nullptr};

Outcome<PyRef> get_or_create_module() {
  // Any other interpreter is refused before anything is made or recorded
  // (see require_main_interpreter).
  Status main_only = require_main_interpreter("ringspot");
  if (!main_only) return main_only.take_error();
  Status published = publish_internal_failure_home();
  if (!published) return published.take_error();
  if (PyObject* known = cached_module.load()) return PyRef::borrow(known);

  PyRef module = PyRef::steal(PyModule_Create2(&module_slot, PYTHON_ABI_VERSION));
  if (!module) return fetch_error();
  Status populated = add_function(module.get(), circle_fit_method);
  if (!populated) return populated.take_error();

  PyObject* first = nullptr;
  if (cached_module.compare_exchange_strong(first, module.get())) {
    // The cache keeps this reference until the process ends.
    return PyRef::borrow(module.release());
  }
  return PyRef::borrow(first);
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
