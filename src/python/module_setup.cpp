// require_main_interpreter, add_function and raise_or_release.

#include "python/module_setup.h"

#include <cstdint>

#include "python/conversions.h"
#include "python/internal_failure.h"

namespace ringspot {
namespace {

// The main interpreter's number; CPython numbers it 0 in every version.
constexpr std::int64_t MAIN_INTERPRETER = 0;

// Appends to a list that the module owns; a failure there is internal.
void append_or_fail(PyObject* list, PyObject* item) {
  if (PyList_Append(list, item) == 0) return;
  PendingError error = fetch_error();
  fail_with_error("could not append __name__ to __all__", error);
}

// The function's own `__name__` serves both as the `__all__` entry and as the attribute's name, so
// the two agree.
Status register_function(PyObject* module, PyObject* function) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(function, "__name__"));
  if (!name) return fetch_error();
  if (!PyUnicode_Check(name.get())) return type_mismatch_error(name.get(), "PyString");

  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PendingError error = fetch_error();
    // Only a missing `__all__` leads to a new list; another error from the lookup goes back to the
    // caller. fetch_error has already cleared the exception, so the calls below start with none
    // set.
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) return error;
    all = PyRef::steal(PyList_New(0));
    if (!all) return fetch_error();
    // The module takes its own reference, so the append below changes the very list it holds.
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return fetch_error();
  } else if (!PyList_Check(all.get())) {
    return type_mismatch_error(all.get(), "PyList");
  }
  append_or_fail(all.get(), name.get());
  if (PyObject_SetAttr(module, name.get(), function) != 0) return fetch_error();
  return succeeded();
}

}  // namespace

Status require_main_interpreter(std::string_view module_name) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  // -1 comes with an exception set; unchecked, it would pass for a subinterpreter's number and
  // give the wrong error.
  if (interpreter == -1) return fetch_error();
  if (interpreter == MAIN_INTERPRETER) return succeeded();
  String message(module_name);
  message += " does not support subinterpreters: it can be loaded in the main interpreter only";
  return PendingError::with_message(PyExc_ImportError, message);
}

Status add_function(PyObject* module, PyMethodDef& method) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return fetch_error();
  // The module is the function's `self` and its name becomes `__module__`; the null says that no
  // class defines it.
  PyRef function = PyRef::steal(PyCMethod_New(&method, module, name.get(), nullptr));
  if (!function) return fetch_error();
  return register_function(module, function.get());
}

PyObject* raise_or_release(Outcome<PyRef> result) {
  if (!result) {
    raise_pending(result.take_error());
    return nullptr;
  }
  // Letting go of the reference here keeps the destructor of `result` from dropping what the
  // interpreter now receives.
  return result->release();
}

}  // namespace ringspot
