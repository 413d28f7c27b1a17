// The catch ladder of a native entry, without Python: an internal failure is
// handed to `on_failure`; anything else thrown, or a failure while
// `on_failure` runs, ends the process with one report line.
#pragma once

#include <utility>

#include "runtime/failure.h"

namespace ringspot {

[[noreturn]] [[gnu::cold]] void abort_escaped_failure() noexcept;

template <class Body, class OnFailure>
auto call_guarded(Body&& body, OnFailure&& on_failure) noexcept -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (const Failure& failure) {
    try {
      return std::forward<OnFailure>(on_failure)(failure);
    } catch (...) {
      abort_escaped_failure();
    }
  } catch (...) {
    abort_escaped_failure();
  }
}

}  // namespace ringspot
