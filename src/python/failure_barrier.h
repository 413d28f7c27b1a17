// The failure barrier of the native entries: the only place where an internal
// failure is caught. Nothing thrown gets past it into the interpreter.
#pragma once

#include "python/python_abi.h"

#include <utility>

#include "runtime/guarded_call.h"

namespace ringspot {

// Raises InternalFailure with the failure's message; returns null for the entry.
[[gnu::cold]] [[gnu::noinline]] PyObject* raise_internal_failure(const Failure& failure);

// Runs the body of a native entry; the body returns a new reference, or null
// with an exception set.
template <class Body>
PyObject* failure_barrier(Body&& body) noexcept {
  return call_guarded(std::forward<Body>(body), raise_internal_failure);
}

}  // namespace ringspot
