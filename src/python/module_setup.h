// Steps of a module's single-phase import entry: the interpreter it may be
// loaded in, its functions, and the hand-over of an entry's result.
#pragma once

#include "python/python_abi.h"

#include <string_view>

#include "python/pending_error.h"
#include "python/py_ref.h"

namespace ringspot {

// ImportError "{module} does not support subinterpreters: it can be loaded
// in the main interpreter only" in any other interpreter. Asked before
// anything is made or recorded: a subinterpreter that refuses single-phase
// modules (CPython 3.12's isolated ones) runs the entry and refuses the
// module only afterwards, so whatever the entry recorded for it would then
// stand against the main interpreter.
Status require_main_interpreter(std::string_view module_name);

// A built-in function of `method` bound to `module`, set as the module's
// attribute of its name and appended to the module's __all__ (made when
// missing). The interpreter writes into `method`: it must stay writable and
// live as long as the process.
Status add_function(PyObject* module, PyMethodDef& method);

// For a native entry: the result's new reference, or null with its error raised.
PyObject* raise_or_release(Outcome<PyRef> result);

}  // namespace ringspot
