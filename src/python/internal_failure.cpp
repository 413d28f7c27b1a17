// The InternalFailure class, and the ways a step ends as an internal failure.

#include "python/internal_failure.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "python/error_text.h"

namespace ringspot {
namespace {

// Keeps the one InternalFailure class this code raises, publishes it in a home module, and turns
// Python errors into internal failures. The class is made on first use, unless
// share_internal_failure_class has already adopted one found in sys.modules; sharing therefore has
// to run before anything else asks for the class. Class and home sit in atomics that go from null
// to their final value once, so whoever stores first wins and the others use that object. The
// failing functions print the Python error or put it into the message before they end the step.
constexpr const char* INTERNAL_FAILURE_DOC =
    "Raised when ringspot's native code fails internally: a condition that is not a\n"
    "refusal of the arguments but a broken assumption, such as an interpreter call\n"
    "that had to succeed, an image held for writing elsewhere, or a worker pool\n"
    "that could not start. Like SystemExit it derives from BaseException, not\n"
    "Exception, so that it normally travels all the way up the stack and ends the\n"
    "interpreter instead of being swallowed by a broad 'except Exception'.";

// The class's dotted name: pickle finds it as InternalFailure in its home module.
constexpr const char* INTERNAL_FAILURE_NAME = "ringspot_runtime.InternalFailure";
// Python takes the part before the last dot as the class's __module__, so that part must equal the
// name the home is published under, or unpickling would look in the wrong place.
static_assert(std::string_view(INTERNAL_FAILURE_NAME).starts_with(INTERNAL_FAILURE_HOME) &&
              std::string_view(INTERNAL_FAILURE_NAME).substr(std::string_view(INTERNAL_FAILURE_HOME).size()) ==
                  ".InternalFailure");

constexpr const char* INTERNAL_FAILURE_HOME_DOC =
    "The home of InternalFailure, the class ringspot raises when its native code fails\n"
    "internally; it is here so that the class can be found by name when an\n"
    "InternalFailure is unpickled.";

// Null until a class is chosen. The reference stored here is never dropped, so callers get a
// borrowed pointer that stays valid.
std::atomic<PyObject*> internal_failure_type{nullptr};
// The home module, kept until the process ends like the class it holds.
std::atomic<PyObject*> internal_failure_home{nullptr};

Outcome<PyObject*> make_or_get_home() {
  if (PyObject* known = internal_failure_home.load()) return known;
  PyRef home = PyRef::steal(PyModule_New(INTERNAL_FAILURE_HOME));
  if (!home) return fetch_error();
  PyRef doc = PyRef::steal(PyUnicode_FromString(INTERNAL_FAILURE_HOME_DOC));
  if (!doc) return fetch_error();
  if (PyObject_SetAttrString(home.get(), "__doc__", doc.get()) != 0) return fetch_error();
  // Asking for the class creates it if none is set, so an adoption has to happen before this
  // point.
  if (PyObject_SetAttrString(home.get(), "InternalFailure", internal_failure_class()) != 0) return fetch_error();
  PyObject* first = nullptr;
  // If another thread stored its module first, that one is returned and the module built here is
  // dropped with its PyRef.
  if (!internal_failure_home.compare_exchange_strong(first, home.get())) return first;
  return home.release();
}

}  // namespace

[[noreturn]] void resume_internal_failure(PyRef type, PyRef value, PyRef traceback) {
  std::fputs("ringspot: an internal failure came back through Python code and is resumed here\n", stderr);
  std::fputs("Python stack trace below:\n", stderr);
  // Flushed so that these lines come out ahead of the traceback, which Python writes through its
  // own sys.stderr.
  std::fflush(stderr);
  // PyErr_Restore takes over all three references and printing clears the error, so one more
  // reference keeps the exception alive for reading its message.
  PyRef kept = PyRef::borrow(value.get());
  PyErr_Restore(type.release(), value.release(), traceback.release());
  PyErr_PrintEx(0);
  String message("an internal failure came back from Python without a readable message");
  PyRef text = PyRef::steal(PyObject_Str(kept.get()));
  if (text) {
    if (auto lossy = lossy_text(text.get())) message = std::move(*lossy);
  } else {
    PyErr_Clear();
  }
  fail_reported(std::move(message));
}

PyObject* internal_failure_class() {
  if (PyObject* known = internal_failure_type.load()) return known;
  PyObject* created =
      PyErr_NewExceptionWithDoc(INTERNAL_FAILURE_NAME, INTERNAL_FAILURE_DOC, PyExc_BaseException, nullptr);
  if (created == nullptr) {
    // Without the class there is nothing to raise a failure with, so the error is reported and the
    // process ends.
    PendingError error = fetch_raw();
    String message("Failed to initialize new exception type.: ");
    message += render_error(error);
    report_failure(message, std::source_location::current());
    std::abort();
  }
  PyObject* expected = nullptr;
  // Creating a class can let another thread run, which may have stored its own meanwhile. The
  // duplicate is then dropped, so that all callers share one class.
  if (!internal_failure_type.compare_exchange_strong(expected, created)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

Status publish_internal_failure_home() {
  auto home = make_or_get_home();
  if (!home) return home.take_error();
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // An entry already present is left alone, so classes pickled or caught through it keep their
  // identity.
  if (PyDict_GetItemString(modules, INTERNAL_FAILURE_HOME) != nullptr) return succeeded();
  if (PyDict_SetItemString(modules, INTERNAL_FAILURE_HOME, *home) != 0) return fetch_error();
  return succeeded();
}

Status share_internal_failure_class() {
  if (internal_failure_type.load() == nullptr) {
    PyObject* modules = PyImport_GetModuleDict();                           // borrowed
    PyObject* home = PyDict_GetItemString(modules, INTERNAL_FAILURE_HOME);  // borrowed
    PyRef published = home == nullptr ? PyRef() : PyRef::steal(PyObject_GetAttrString(home, "InternalFailure"));
    // A home without the attribute is no error: the class is then made here when publishing asks
    // for it.
    if (home != nullptr && !published) PyErr_Clear();
    // Python code can put anything into sys.modules, so the object must be a type, and one derived
    // from BaseException, before it is adopted. PyType_IsSubtype may only be given types, hence
    // the order.
    if (published && PyType_Check(published.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(published.get()),
                         reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
      PyObject* expected = nullptr;
      // Kept for the process, like a class made here.
      if (internal_failure_type.compare_exchange_strong(expected, published.get())) {
        static_cast<void>(published.release());
      }
    }
  }
  // After an adoption this still builds a local home around the adopted class, but the module
  // already in sys.modules stays.
  return publish_internal_failure_home();
}

void fail_with_error(std::string_view context, PendingError& error, const std::source_location& where) {
  String message(context);
  message += ": ";
  message += render_error(error);
  fail(message, where);
}

void fail_python_call(const std::source_location& where) {
  // Needs an exception to be set. Printing also clears it, so its details go to stderr and the
  // failure carries only the fixed text.
  PyErr_Print();
  fail("Python API call failed", where);
}

}  // namespace ringspot
