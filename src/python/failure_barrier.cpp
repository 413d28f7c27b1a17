// What the barrier does with an internal failure it caught.

#include "python/failure_barrier.h"

#include "python/internal_failure.h"
#include "python/pending_error.h"

namespace ringspot {

PyObject* raise_internal_failure(const Failure& failure) {
  const String& message = failure.message();
  PyObject* type = internal_failure_class();
  const std::string_view text =
      message.empty() ? std::string_view("native code failed without a message") : std::string_view(message);
  PyRef argument = PyRef::steal(
      Py_BuildValue("(N)", PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
  if (!argument) return nullptr;  // the interpreter's own error (a MemoryError) stands
  raise_pending(PendingError::with_argument(type, std::move(argument)));
  return nullptr;
}

}  // namespace ringspot
