// to_u32, to_u32_pair and the two rules that word conversion errors.

#include "python/conversions.h"

#include <limits>

#include "python/error_text.h"

namespace ringspot {
namespace {

// Converts Python arguments to C numbers and words the errors when that fails. The integer
// conversions share read_integer, which finds the int object to read, and pass it a reader that
// checks the range. Interpreter errors are fetched and returned as values, and
// prefix_argument_error can then put the parameter's name in front of a TypeError.
[[gnu::cold]] PendingError out_of_range() {
  return PendingError::with_message(PyExc_OverflowError, "out of range integral type conversion attempted");
}

Outcome<std::uint32_t> read_u32(PyObject* integer) {
  const long value = PyLong_AsLong(integer);
  // -1 is both a real value and the error mark, so the interpreter has to be asked. A genuine -1
  // goes on to the range check and is refused there.
  if (value == -1 && PyErr_Occurred() != nullptr) return fetch_error();
  // The sign is tested first because the cast would turn a negative value into a large positive
  // one.
  if (value < 0 || static_cast<unsigned long>(value) > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
  return static_cast<std::uint32_t>(value);
}

Outcome<std::int64_t> read_i64_within(PyObject* integer, std::int64_t limit) {
  const long long value = PyLong_AsLongLong(integer);
  if (value == -1 && PyErr_Occurred() != nullptr) return fetch_error();
  // Both ends are included: with limit 10, -10 and 10 pass and 11 is refused. A limit of zero or
  // more also keeps the negation from overflowing.
  if (value < -limit || value > limit) return out_of_range();
  return static_cast<std::int64_t>(value);
}

// An int (subclasses and bool included) by its own value, or any object by __index__.
template <class Read>
auto read_integer(PyObject* object, const Read& read) -> decltype(read(object)) {
  if (PyLong_Check(object)) return read(object);
  // The int made by __index__ is owned here until the reader has copied its value out.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return fetch_error();
  return read(index.get());
}

}  // namespace

Outcome<std::uint32_t> to_u32(PyObject* object) { return read_integer(object, read_u32); }

Outcome<std::int64_t> to_i64_within(PyObject* object, std::int64_t limit) {
  return read_integer(object, [limit](PyObject* integer) { return read_i64_within(integer, limit); });
}

Outcome<double> to_double(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  // As with integers, -1.0 alone proves nothing. NaN and infinities pass through as values.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return fetch_error();
  return value;
}

Outcome<std::pair<std::uint32_t, std::uint32_t>> to_u32_pair(PyObject* object) {
  if (!PyTuple_Check(object)) return type_mismatch_error(object, "PyTuple");
  const Py_ssize_t length = PyTuple_Size(object);
  if (length != 2) {
    String message("expected tuple of length 2, but got tuple of length ");
    message += decimal_text(length);
    return PendingError::with_message(PyExc_ValueError, message);
  }
  auto first = to_u32(PyTuple_GetItem(object, 0));
  if (!first) return first.take_error();
  auto second = to_u32(PyTuple_GetItem(object, 1));
  if (!second) return second.take_error();
  return std::pair{*first, *second};
}

PendingError type_mismatch_error(PyObject* object, const char* target) {
  return PendingError::type_mismatch(object, target);
}

PendingError prefix_argument_error(std::string_view parameter_name, PendingError error) {
  PyObject* value = materialize(error);
  // The class is compared by identity, so a subclass of TypeError keeps its own message and type.
  if (error.type() != PyExc_TypeError || value == nullptr) return error;
  String message("argument '");
  message.append(parameter_name.data(), parameter_name.size());
  message += "': ";
  message += display_text(value);
  PendingError prefixed = PendingError::with_message(PyExc_TypeError, message);
  PyObject* fresh = materialize(prefixed);
  // GetCause gives a new reference or null and SetCause takes it over, so nothing is left to
  // release. The check skips this step if making the new exception produced some other class of
  // error.
  if (fresh != nullptr && PyErr_GivenExceptionMatches(prefixed.type(), PyExc_TypeError)) {
    // Setting __cause__ also sets __suppress_context__, so no chain is shown.
    PyException_SetCause(fresh, PyException_GetCause(value));
  }
  return prefixed;
}

}  // namespace ringspot
