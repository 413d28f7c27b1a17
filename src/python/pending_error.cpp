// PendingError and the steps that move errors between values and the interpreter.

#include "module/pending_error.h"

#include <cstdio>
#include <thread>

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
thread_local const void* materializing_here = nullptr;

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

PyRef decode_message(std::string_view message) {
  return PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

struct FetchedException {
  PyRef type, value, traceback;
};

// The current exception, normalised; a SystemError if none was set.
FetchedException fetch_normalized() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

PendingError fetch_raw() {
  FetchedException fetched = fetch_normalized();
  return PendingError::materialized(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
}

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

}  // namespace

PendingError PendingError::with_message(PyObject* type, std::string_view message) {
  PendingError error(Kind::message, PyRef::borrow(type));
  error.message_.assign(message.data(), message.size());
  return error;
}

PendingError PendingError::type_mismatch(PyObject* object, const char* target) {
  PendingError error(Kind::type_mismatch, PyRef::borrow(PyExc_TypeError));
  error.subject_ = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  error.target_ = target;
  return error;
}

PendingError PendingError::with_argument(PyObject* type, PyRef argument) {
  PendingError error(Kind::argument, PyRef::borrow(type));
  error.subject_ = std::move(argument);
  return error;
}

PendingError PendingError::materialized(PyRef type, PyRef value, PyRef traceback) {
  PendingError error(Kind::materialized, std::move(type));
  error.value_ = std::move(value);
  error.traceback_ = std::move(traceback);
  error.latch_.store(Latch::done);
  return error;
}

PendingError::PendingError(PendingError&& other) noexcept
    : type_(std::move(other.type_)),
      kind_(other.kind_),
      message_(std::move(other.message_)),
      target_(other.target_),
      subject_(std::move(other.subject_)),
      value_(std::move(other.value_)),
      traceback_(std::move(other.traceback_)),
      latch_(other.latch_.load()) {}

PendingError& PendingError::operator=(PendingError&& other) noexcept {
  if (this != &other) {
    type_ = std::move(other.type_);
    kind_ = other.kind_;
    message_ = std::move(other.message_);
    target_ = other.target_;
    subject_ = std::move(other.subject_);
    value_ = std::move(other.value_);
    traceback_ = std::move(other.traceback_);
    latch_.store(other.latch_.load());
  }
  return *this;
}

PyRef PendingError::make_argument() {
  switch (kind_) {
    case Kind::message:
      return decode_message(message_);
    case Kind::type_mismatch: {
      String text("'");
      text += str_attribute(subject_.get(), "__qualname__").value_or(String("<failed to extract type name>"));
      text += "' object cannot be converted to '";
      text += target_;
      text += "'";
      return decode_message(text);
    }
    case Kind::argument:
      return PyRef::borrow(subject_.get());
    case Kind::materialized:
      break;
  }
  return PyRef::borrow(value_.get());
}

void PendingError::set_current() {
  PyRef argument = make_argument();
  if (!argument) {
    // Making the argument failed; its own error (such as a MemoryError) stands.
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "could not build an exception argument");
    return;
  }
  PyErr_SetObject(type_.get(), argument.get());
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_Restore(type, value, traceback);
}

void raise_pending(PendingError error) {
  if (error.kind_ == PendingError::Kind::materialized) {
    PyErr_Restore(error.type_.release(), error.value_.release(), error.traceback_.release());
    return;
  }
  error.set_current();
}

PyObject* materialize(PendingError& error) {
  using Latch = PendingError::Latch;
  Latch expected = Latch::open;
  if (!error.latch_.compare_exchange_strong(expected, Latch::in_progress)) {
    if (expected == Latch::in_progress) {
      if (materializing_here == &error) fail("an error was materialised again from within its own materialisation");
      PyThreadState* saved = PyEval_SaveThread();
      error.latch_.wait(Latch::in_progress);
      PyEval_RestoreThread(saved);
    }
    return error.value_.get();
  }
  const void* outer = std::exchange(materializing_here, &error);
  error.set_current();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  error.subject_.reset();
  error.kind_ = PendingError::Kind::materialized;
  materializing_here = outer;
  error.latch_.store(Latch::done);
  error.latch_.notify_all();
  return error.value_.get();
}

std::optional<PendingError> fetch_pending() {
  if (PyErr_Occurred() == nullptr) return std::nullopt;
  FetchedException fetched = fetch_normalized();
  if (fetched.type.get() == internal_failure_class()) {
    resume_internal_failure(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
  }
  return PendingError::materialized(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
}

PendingError fetch_error() {
  if (auto error = fetch_pending()) return std::move(*error);
  return PendingError::with_message(PyExc_SystemError, "attempted to fetch exception but none was set");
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
