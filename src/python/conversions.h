// Conversions of argument objects to unsigned 32-bit values, and the wording of
// conversion errors.
#pragma once

#include "python/python_abi.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "python/pending_error.h"

namespace ringspot {

// An int (subclasses and bool included) by its own value, or any object by
// __index__; 0 to 2^32-1, else OverflowError. Interpreter errors pass unchanged.
Outcome<std::uint32_t> to_u32(PyObject* object);

// The same rules for a signed value within -limit .. limit (limit >= 0).
Outcome<std::int64_t> to_i64_within(PyObject* object, std::int64_t limit);

// A float, an int or any object with __float__ or __index__, as a C double
// (PyFloat_AsDouble); interpreter errors pass unchanged.
Outcome<double> to_double(PyObject* object);

// A tuple (or subclass) of exactly two items, each by to_u32; item 1 is not
// looked at when item 0 fails.
Outcome<std::pair<std::uint32_t, std::uint32_t>> to_u32_pair(PyObject* object);

// TypeError "'{type}' object cannot be converted to '{target}'", with the
// __qualname__ of the object's type, formed when the exception is made.
PendingError type_mismatch_error(PyObject* object, const char* target);

// A conversion error whose class is exactly TypeError becomes
// "argument '{name}': {message}" with the original __cause__; any other
// error passes through untouched.
PendingError prefix_argument_error(std::string_view parameter_name, PendingError error);

}  // namespace ringspot
