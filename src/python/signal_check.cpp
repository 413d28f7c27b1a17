// Running the interpreter's signal handlers from inside a long search.

#include "python/signal_check.h"

#include <utility>

namespace ringspot {

bool SignalCheck::stop_requested(void* context) {
  auto* self = static_cast<SignalCheck*>(context);
  if (PyErr_CheckSignals() == 0) return false;
  // A handler raised: that exception ends the call once the search has
  // stopped and let go of what it holds.
  self->raised_.emplace(fetch_error());
  return true;
}

PendingError SignalCheck::take_error() {
  if (!raised_) fail("a search stopped for a signal, but no handler raised");
  PendingError error = std::move(*raised_);
  raised_.reset();
  return error;
}

}  // namespace ringspot
