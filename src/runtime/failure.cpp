// The process-wide failure reporter.

#include "runtime/failure.h"
#include "runtime/guarded_call.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace ringspot {
namespace {

// Failure text goes straight to standard error through write, and then the code throws or aborts.
// A mutex held for a whole report keeps its pieces together, and the final line before an abort
// takes the same mutex. Allocation failures bypass it, so a thread that already holds it can still
// report one. A resumed failure is thrown without a second report.
std::mutex report_lock;
std::atomic<bool> first_report_done{false};
thread_local bool thread_is_unnamed = false;

void write_all(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  // A short write continues where it stopped; an error or a zero result drops the rest, so an
  // unusable standard error cannot cause an endless loop.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool backtrace_requested() noexcept {
  const char* setting = std::getenv("RINGSPOT_BACKTRACE");
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

}  // namespace

void report_allocation_failure(std::size_t bytes) noexcept {
  char line[64];
  int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", bytes);
  // The longest line is 55 characters with a 20-digit size, so it always fits and n needs no
  // clamp.
  write_all(std::string_view(line, n > 0 ? static_cast<std::size_t>(n) : 0));
  std::abort();
}

void* allocate_or_abort(std::size_t bytes) noexcept {
  void* p = ::operator new(bytes, std::nothrow);
  if (p == nullptr) report_allocation_failure(bytes);
  return p;
}

// Linux threads inherit their creator's name, so without this flag a worker's report would carry
// that name.
void mark_thread_unnamed() noexcept { thread_is_unnamed = true; }

void report_failure(std::string_view message, const std::source_location& where) noexcept {
  std::lock_guard<std::mutex> hold(report_lock);
  char name[64] = "<unnamed>";
  if (!thread_is_unnamed) {
    char os_name[32] = {};
    if (pthread_getname_np(pthread_self(), os_name, sizeof os_name) == 0 && os_name[0] != '\0') {
      std::snprintf(name, sizeof name, "%s", os_name);
    }
  }
  char head[512];
  int n = std::snprintf(head, sizeof head, "\nringspot: internal failure in thread '%s' at %s:%u:\n", name,
                        where.file_name(), static_cast<unsigned>(where.line()));
  // snprintf returns the length it wanted, not what it stored: a 600-character head is cut to the
  // 511 held here.
  write_all(std::string_view(head, n > 0 ? std::min<std::size_t>(n, sizeof head - 1) : 0));
  write_all(message);
  write_all("\n");
  if (backtrace_requested()) {
    write_all("backtrace:\n");
    void* frames[64];
    int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  } else if (!first_report_done.exchange(true)) {
    write_all("note: set RINGSPOT_BACKTRACE=1 in the environment to get a backtrace with each failure report\n");
  }
}

void fail(std::string_view message, const std::source_location& where) {
  // The report releases its lock before the message is copied into the exception, which must
  // outlive the caller's text.
  report_failure(message, where);
  throw Failure(String(message));
}

void fail_reported(String message) { throw Failure(std::move(message)); }

void abort_escaped_failure() noexcept {
  abort_with_message("ringspot: a failure escaped a native entry of the module; aborting the process");
}

void abort_with_message(std::string_view line) noexcept {
  // A report under way on another thread is finished first; this thread
  // never holds the lock here, since reports do not fail.
  std::lock_guard<std::mutex> hold(report_lock);
  write_all(line);
  write_all("\n");
  std::abort();
}

}  // namespace ringspot
