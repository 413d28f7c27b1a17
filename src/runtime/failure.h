// Internal failures: a C++ exception thrown where the failure starts and
// caught only by a native entry's failure barrier. The report goes to standard
// error when the failure starts, so a failure on a worker thread is reported by
// that thread and carried to the caller without a second report.
#pragma once

#include <source_location>
#include <string_view>

#include "runtime/reporting_allocator.h"

namespace ringspot {

class Failure {
 public:
  explicit Failure(String message) : message_(std::move(message)) {}
  const String& message() const noexcept { return message_; }

 private:
  String message_;
};

// Writes the failure report (blank line; thread and location; message; on the
// first failure of the process a hint, or with RINGSPOT_BACKTRACE=1 a
// backtrace). Reports from several threads never interleave.
void report_failure(std::string_view message, const std::source_location& where) noexcept;

// Report, then throw. Every internal failure starts here.
[[noreturn]] void fail(std::string_view message, const std::source_location& where = std::source_location::current());

// Throw a failure that was already reported (a resumed one).
[[noreturn]] void fail_reported(String message);

// For conditions that must end the process: one line on standard error, then abort.
[[noreturn]] void abort_with_message(std::string_view line) noexcept;

// Thread label used in reports for threads that the module started itself.
void mark_thread_unnamed() noexcept;

// Asserts an invariant that only a bug inside the module can break.
#define RINGSPOT_ASSERT(condition, message)      \
  do {                                           \
    if (!(condition)) ::ringspot::fail(message); \
  } while (false)

}  // namespace ringspot
