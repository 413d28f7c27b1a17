// Python objects and errors as text, for messages and failure reports.
#pragma once

#include "python/python_abi.h"

#include <optional>

#include "python/pending_error.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {

// Text of a str object, UTF-8 with lone surrogates shown as U+FFFD each byte.
// Empty when the interpreter cannot encode it (its error is cleared).
std::optional<String> lossy_text(PyObject* text);

// Strict UTF-8 of a str attribute of an object, or nothing (error cleared).
std::optional<String> str_attribute(PyObject* object, const char* name);

// repr() as lossy text, or "<unrepresentable object>" (error cleared).
String repr_text(PyObject* object);

// One line: repr of the class, of the exception object, of its traceback.
String render_error(PendingError& error);

// The text that stands for an object in a message: str(), as UTF-8 with lone
// surrogates let through and invalid sequences shown as U+FFFD. A failing str()
// is reported as unraisable and gives "<unprintable T object>".
String display_text(PyObject* object);

}  // namespace ringspot
