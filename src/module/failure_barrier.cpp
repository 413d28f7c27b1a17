// What the barrier does once it has caught something.

#include "module/failure_barrier.h"

#include "module/pending_error.h"

namespace ringspot {

void abort_escaped_failure() noexcept {
  abort_with_message("ringspot: a failure escaped a native entry of the module; aborting the process");
}

PyObject* raise_internal_failure(const Failure& failure) noexcept {
  try {
    const String& message = failure.message();
    PyObject* type = internal_failure_class();
    const std::string_view text =
        message.empty() ? std::string_view("native code failed without a message") : std::string_view(message);
    PyRef argument = PyRef::steal(
        Py_BuildValue("(N)", PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
    if (!argument) return nullptr;  // the interpreter's own error (a MemoryError) stands
    raise_pending(PendingError::with_argument(type, std::move(argument)));
  } catch (...) {
    abort_escaped_failure();
  }
  return nullptr;
}

}  // namespace ringspot
