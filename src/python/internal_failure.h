// InternalFailure, the class raised for internal failures, and the helpers
// that end a step as one. Each of these throws or ends the process; none returns.
#pragma once

#include "python/python_abi.h"

#include <source_location>
#include <string_view>

#include "python/pending_error.h"
#include "python/py_ref.h"

namespace ringspot {

// The class raised for internal failures, created on first need (the import
// entry needs it for the class's home). Its creation failing ends the process.
PyObject* internal_failure_class();

// The name of the class's home module, the `__module__` the class reports.
inline constexpr const char* INTERNAL_FAILURE_HOME = "ringspot_runtime";

// Puts the class's home module into sys.modules (made once per process, put
// back when sys.modules lost it; a module already there under that name is
// left alone), so that pickle finds the class by its name and an
// InternalFailure can be sent to another process and back. For the import
// entry, in the interpreter that loads the module.
Status publish_internal_failure_home();

// For a module of the package loaded after another: when the home module is
// in sys.modules with an InternalFailure class (BaseException or a subclass
// of it), that class is the one this module raises too, so one `except`
// catches the failures of both; otherwise the class is made and its home
// published as above.
Status share_internal_failure_class();

// Text that stands before ": {error}" when a step that had to succeed failed.
inline constexpr std::string_view required_step_failure = "a step that was required to succeed returned an error";

// Ends the step as an internal failure: "{context}: {render_error(error)}".
[[noreturn]] void fail_with_error(std::string_view context, PendingError& error,
                                  const std::source_location& where = std::source_location::current());

// Prints the interpreter's pending error (PyErr_Print), then fails with
// "Python API call failed"; for interpreter calls that must not fail.
[[noreturn]] void fail_python_call(const std::source_location& where = std::source_location::current());

// An InternalFailure that came back through Python code: prints it with its
// traceback and fails again with its message.
[[noreturn]] void resume_internal_failure(PyRef type, PyRef value, PyRef traceback);

}  // namespace ringspot
