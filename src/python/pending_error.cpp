// PendingError and the steps that move errors between values and the interpreter.

#include "python/pending_error.h"

#include "python/error_text.h"
#include "python/internal_failure.h"

#include <cstdio>
#include <thread>

namespace ringspot {
namespace {

// Moves an error between three forms: a lazy recipe, a finished exception object and the
// interpreter's current exception. The factories store what make_argument later reads, set_current
// has the interpreter build the exception from it, and materialize fetches the result back into
// the error, while raise_pending leaves it set. The fetch functions go the other way and clear the
// interpreter's error. A latch lets one thread build the object while others wait. This pointer
// holds the address of the error the current thread is building, which tells re-entry on the same
// thread from work on another.
thread_local const void* materializing_here = nullptr;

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
  // A fetched value may still be a bare argument, such as a message string, or null; normalising
  // turns it into an instance of the class.
  PyErr_NormalizeException(&type, &value, &traceback);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

}  // namespace

PendingError fetch_raw() {
  FetchedException fetched = fetch_normalized();
  return PendingError::materialized(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
}

PendingError PendingError::with_message(PyObject* type, std::string_view message) {
  PendingError error(Kind::message, PyRef::borrow(type));
  error.message_.assign(message.data(), message.size());
  return error;
}

// Keeps the object's type, not the object, so a pending error does not prolong the life of the
// argument. `target` is stored as a pointer and must outlive the error, as a string literal does.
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
  // With the latch already done, materialize returns the stored value at once and does not try to
  // build it.
  error.latch_.store(Latch::done);
  return error;
}

// The latch is atomic and cannot be moved, so its state is loaded and stored. An error must stay
// in place while it is being materialised: waiters block on its latch and re-entry is recognised
// by its address.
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

// Returns a new reference, or null with the interpreter's error set. For an int and the target
// "str", the mismatch text is "'int' object cannot be converted to 'str'".
PyRef PendingError::make_argument() {
  switch (kind_) {
    case Kind::message: return decode_message(message_);
    case Kind::type_mismatch: {
      String text("'");
      text += str_attribute(subject_.get(), "__qualname__").value_or(String("<failed to extract type name>"));
      text += "' object cannot be converted to '";
      text += target_;
      text += "'";
      return decode_message(text);
    }
    case Kind::argument: return PyRef::borrow(subject_.get());
    case Kind::materialized: break;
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
  // Normalising here runs the class's constructor now. If that raises, its exception replaces the
  // intended one.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_Restore(type, value, traceback);
}

void raise_pending(PendingError error) {
  if (error.kind_ == PendingError::Kind::materialized) {
    // PyErr_Restore takes over references, so each is released to it, and the original traceback
    // is kept.
    PyErr_Restore(error.type_.release(), error.value_.release(), error.traceback_.release());
    return;
  }
  error.set_current();
}

PyObject* materialize(PendingError& error) {
  using Latch = PendingError::Latch;
  Latch expected = Latch::open;
  // On failure `expected` holds the state that was seen: in_progress means waiting for the
  // builder, done means the value is ready.
  if (!error.latch_.compare_exchange_strong(expected, Latch::in_progress)) {
    if (expected == Latch::in_progress) {
      if (materializing_here == &error) fail("an error was materialised again from within its own materialisation");
      // The building thread needs the interpreter lock to finish. Waiting with the lock held would
      // deadlock both threads.
      PyThreadState* saved = PyEval_SaveThread();
      error.latch_.wait(Latch::in_progress);
      PyEval_RestoreThread(saved);
    }
    return error.value_.get();
  }
  // Building one exception can run Python code that materialises another error on this thread, so
  // the outer address is saved and put back afterwards.
  const void* outer = std::exchange(materializing_here, &error);
  error.set_current();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The class is stored again because a failed construction may have produced an exception of
  // another class.
  error.type_ = PyRef::steal(type);
  error.value_ = PyRef::steal(value);
  error.traceback_ = PyRef::steal(traceback);
  error.subject_.reset();
  error.kind_ = PendingError::Kind::materialized;
  materializing_here = outer;
  // Stored last, so that a thread that sees done also sees the finished value.
  error.latch_.store(Latch::done);
  error.latch_.notify_all();
  return error.value_.get();
}

std::optional<PendingError> fetch_pending() {
  if (PyErr_Occurred() == nullptr) return std::nullopt;
  FetchedException fetched = fetch_normalized();
  // Compares by identity, so a subclass of InternalFailure is returned as an ordinary error. The
  // exception has already been taken, so creating the class here starts with no error set.
  if (fetched.type.get() == internal_failure_class()) {
    resume_internal_failure(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
  }
  return PendingError::materialized(std::move(fetched.type), std::move(fetched.value), std::move(fetched.traceback));
}

PendingError fetch_error() {
  if (auto error = fetch_pending()) return std::move(*error);
  return PendingError::with_message(PyExc_SystemError, "attempted to fetch exception but none was set");
}

}  // namespace ringspot
