// The InternalFailure class, and the ways a step ends as an internal failure.

#include "python/internal_failure.h"

#include <cstdio>
#include <cstdlib>

#include "python/error_text.h"

namespace ringspot {
namespace {

constexpr const char* INTERNAL_FAILURE_DOC =
    "Raised when ringspot's native code fails internally: a condition that is not a\n"
    "refusal of the arguments but a broken assumption, such as an interpreter call\n"
    "that had to succeed, an image held for writing elsewhere, or a worker pool\n"
    "that could not start. Like SystemExit it derives from BaseException, not\n"
    "Exception, so that it normally travels all the way up the stack and ends the\n"
    "interpreter instead of being swallowed by a broad 'except Exception'.";

std::atomic<PyObject*> internal_failure_type{nullptr};

}  // namespace

[[noreturn]] void resume_internal_failure(PyRef type, PyRef value, PyRef traceback) {
  std::fputs("ringspot: an internal failure came back through Python code and is resumed here\n", stderr);
  std::fputs("Python stack trace below:\n", stderr);
  std::fflush(stderr);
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
      PyErr_NewExceptionWithDoc("ringspot_runtime.InternalFailure", INTERNAL_FAILURE_DOC, PyExc_BaseException, nullptr);
  if (created == nullptr) {
    PendingError error = fetch_raw();
    String message("Failed to initialize new exception type.: ");
    message += render_error(error);
    report_failure(message, std::source_location::current());
    std::abort();
  }
  PyObject* expected = nullptr;
  if (!internal_failure_type.compare_exchange_strong(expected, created)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

void fail_with_error(std::string_view context, PendingError& error, const std::source_location& where) {
  String message(context);
  message += ": ";
  message += render_error(error);
  fail(message, where);
}

void fail_python_call(const std::source_location& where) {
  PyErr_Print();
  fail("Python API call failed", where);
}

}  // namespace ringspot
