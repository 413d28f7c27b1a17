// The failure barrier of the native entries: the only place where an internal
// failure is caught. Nothing thrown gets past it into the interpreter.
#pragma once

#include "module/python_abi.h"

#include <utility>

#include "runtime/failure.h"

namespace ringspot {

// Raises InternalFailure with the failure's message; returns null for the entry.
[[gnu::cold]] [[gnu::noinline]] PyObject* raise_internal_failure(const Failure& failure) noexcept;

// Something other than an internal failure reached the barrier, or a failure
// came while it handled one: report and abort.
[[noreturn]] [[gnu::cold]] void abort_escaped_failure() noexcept;

// Runs the body of a native entry; the body returns a new reference, or null
// with an exception set.
template <class Body>
PyObject* failure_barrier(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const Failure& failure) {
    return raise_internal_failure(failure);
  } catch (...) {
    abort_escaped_failure();
  }
}

}  // namespace ringspot
