// Python objects and errors as text for messages and failure reports.

#include "python/error_text.h"

namespace ringspot {

// Text of a str object, UTF-8 with lone surrogates shown as U+FFFD each byte.
// Empty optional when the interpreter cannot encode it (its error is cleared).
std::optional<String> lossy_text(PyObject* text) {
  PyRef passed = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!passed) {
    PyErr_Clear();
    return std::nullopt;
  }
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(passed.get(), &buffer, &length) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef replaced = PyRef::steal(PyUnicode_DecodeUTF8(buffer, length, "replace"));
  PyRef utf8 = replaced ? PyRef::steal(PyUnicode_AsUTF8String(replaced.get())) : PyRef();
  if (!utf8 || PyBytes_AsStringAndSize(utf8.get(), &buffer, &length) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return String(buffer, static_cast<std::size_t>(length));
}

// Strict UTF-8 of a str attribute of an object, or nothing (error cleared).
std::optional<String> str_attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value || !PyUnicode_Check(value.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(value.get()));
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  if (!utf8 || PyBytes_AsStringAndSize(utf8.get(), &buffer, &length) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return String(buffer, static_cast<std::size_t>(length));
}

String repr_text(PyObject* object) {
  PyRef repr = PyRef::steal(PyObject_Repr(object));
  if (!repr) {
    PyErr_Clear();
    return String("<unrepresentable object>");
  }
  return lossy_text(repr.get()).value_or(String("<unrepresentable object>"));
}

String render_error(PendingError& error) {
  PyObject* value = materialize(error);
  String text = repr_text(error.type());
  text += ": ";
  text += repr_text(value);
  if (error.traceback_) {
    text += ", traceback: ";
    text += repr_text(error.traceback_.get());
  } else {
    text += ", no traceback";
  }
  return text;
}

String display_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (text) {
    if (auto lossy = lossy_text(text.get())) return std::move(*lossy);
  } else {
    PyErr_WriteUnraisable(object);
  }
  auto name = str_attribute(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
  if (!name) return String("<unprintable object>");
  String shown("<unprintable ");
  shown += *name;
  shown += " object>";
  return shown;
}

}  // namespace ringspot
