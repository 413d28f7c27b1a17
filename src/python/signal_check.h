// Signals during a long search: the calling thread holds the interpreter
// lock throughout, so it runs the interpreter's signal handlers itself when
// the search asks whether to stop.
#pragma once

#include <optional>

#include "python/pending_error.h"
#include "runtime/stop_check.h"

namespace ringspot {

// For one call. Must be asked on the thread that holds the interpreter lock.
class SignalCheck {
 public:
  StopCheck stop_check() { return StopCheck{&SignalCheck::stop_requested, this}; }

  // The exception a signal handler raised (KeyboardInterrupt for Ctrl-C),
  // once it has stopped the search.
  PendingError take_error();

 private:
  static bool stop_requested(void* context);

  std::optional<PendingError> raised_;
};

}  // namespace ringspot
