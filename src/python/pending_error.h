// Errors as values: PendingError and Outcome, and the steps that raise and
// fetch them. Only the native entries raise a PendingError.
//
// The one rule for failures: a function that returns an Outcome or a Status
// never throws in its own body; it reports each error as a PendingError. An
// internal failure is thrown only from functions whose return type cannot
// carry an error (fail, fail_with_error, fail_python_call and the helpers
// named "..._or_fail" or documented as ending the step), so a reader sees at
// each call whether it returns an error or ends the step. The native entries'
// failure barrier catches what is thrown.
#pragma once

#include "python/python_abi.h"

#include <atomic>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <variant>

#include "python/py_ref.h"
#include "runtime/failure.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {

// Either lazy (a class plus what makes the exception's argument when it is
// needed) or materialised (class, exception object, traceback). Owns its
// references; dropping one that was never raised just releases them.
class PendingError {
 public:
  // Lazy: the argument is the message text, decoded as UTF-8 with replacement.
  static PendingError with_message(PyObject* type, std::string_view message);
  // Lazy: "'{qualname of object's type}' object cannot be converted to '{target}'",
  // formed only when the exception object is made.
  static PendingError type_mismatch(PyObject* object, const char* target);
  // Lazy: a ready argument object (a tuple is unpacked into args).
  static PendingError with_argument(PyObject* type, PyRef argument);
  // Materialised, from what PyErr_Fetch and PyErr_NormalizeException gave.
  static PendingError materialized(PyRef type, PyRef value, PyRef traceback);

  PendingError(PendingError&& other) noexcept;
  PendingError& operator=(PendingError&& other) noexcept;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() = default;

  PyObject* type() const noexcept { return type_.get(); }
  bool is_materialized() const noexcept { return kind_ == Kind::materialized; }

 private:
  enum class Kind : unsigned char { message, type_mismatch, argument, materialized };
  enum class Latch : unsigned char { open, in_progress, done };
  PendingError(Kind kind, PyRef type) : type_(std::move(type)), kind_(kind) {}

  PyRef make_argument();
  void set_current();  // the lazy half of raise_pending

  PyRef type_;
  Kind kind_;
  String message_;
  const char* target_ = nullptr;
  PyRef subject_;    // the offending type, or the ready argument
  PyRef value_;      // materialised only
  PyRef traceback_;  // materialised only, may be null
  std::atomic<Latch> latch_{Latch::open};

  friend void raise_pending(PendingError error);
  friend PyObject* materialize(PendingError& error);
  friend String render_error(PendingError& error);
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(PendingError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  PendingError& error() { return std::get<1>(state_); }
  PendingError take_error() { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, PendingError> state_;
};

using Status = Outcome<std::monostate>;
inline Status succeeded() { return Status(std::monostate{}); }

// Makes the error the interpreter's current exception, always a finished
// exception object (a lazy one gets the exception being handled as context).
void raise_pending(PendingError error);

// Takes the current exception into a materialised error and clears it; empty
// when none is set. An InternalFailure that came back through Python code is
// printed with its traceback and resumed as an internal failure (throws).
std::optional<PendingError> fetch_pending();

// fetch_pending, or the SystemError "attempted to fetch exception but none was
// set" when a failing call left nothing set.
PendingError fetch_error();

// The current exception, normalised (a SystemError when none is set), taken
// without the InternalFailure check: for the code that makes that class.
PendingError fetch_raw();

// The exception object of the error, made once; later calls return the same one.
// Borrowed: the error keeps it.
PyObject* materialize(PendingError& error);

}  // namespace ringspot
