// The failure reporter, the catch ladder of the native entries and the
// reporting allocator: the paths that end the process or that Python cannot see.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/guarded_call.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {
namespace {

// What `action` writes to standard error (fd 2), through a temporary file.
template <class Action>
std::string stderr_of(Action&& action) {
  // A file, unlike a pipe, takes output of any length with no reader running while `action`
  // writes.
  std::FILE* sink = std::tmpfile();
  // The swap is made on the descriptor, so it also catches writes that bypass stdio. It affects
  // the whole process: threads that `action` starts must be joined before it returns.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(sink), STDERR_FILENO);
  // Must return normally, since the lines that put standard error back run only after it.
  action();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  // The duplicated descriptor shares its file offset with `sink`, so after the writes the position
  // is at the end.
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  return text;
}

// Catches the Failure inside the redirected action, so `stderr_of` still gets to restore standard
// error. The reported location is the `fail` call below, which is why the tests look for this
// file's name.
std::string report_of(const char* message) {
  return stderr_of([&] {
    try {
      fail(message);
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.message().c_str()), message);
    }
  });
}

// The child's verdict reaches the parent as its exit status. The variable is unset first because
// the child inherits the caller's environment.
TEST(FailureReport, FirstReportCarriesTheHintLaterOnesDoNot) {
  // A fresh process (death-test child) so that "first" means first.
  EXPECT_EXIT(
      {
        unsetenv("RINGSPOT_BACKTRACE");
        const std::string first = report_of("first message");
        const std::string second = report_of("second message");
        const std::regex head("^\nringspot: internal failure in thread '[^']+' at .*failure_test\\.cpp:[0-9]+:\n");
        bool ok = std::regex_search(first, head) && std::regex_search(second, head) &&
                  first.find("first message\n") != std::string::npos &&
                  first.find("RINGSPOT_BACKTRACE=1") != std::string::npos &&
                  second.find("RINGSPOT_BACKTRACE=1") == std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Runs in a child too, so the changed environment does not reach the other tests.
TEST(FailureReport, BacktraceSettingReplacesTheHint) {
  EXPECT_EXIT(
      {
        setenv("RINGSPOT_BACKTRACE", "1", 1);
        const std::string report = report_of("with backtrace");
        bool ok = report.find("backtrace:\n") != std::string::npos &&
                  report.find("RINGSPOT_BACKTRACE=1") == std::string::npos &&
                  report.find("with backtrace\n") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(FailureReport, ThreadsWithoutANameShowThePlaceholder) {
  std::string report;
  std::thread worker([&] {
    mark_thread_unnamed();
    report = report_of("from a worker");
  });
  // Only after the join may this thread read `report`, which the worker assigns.
  worker.join();
  EXPECT_NE(report.find("in thread '<unnamed>'"), std::string::npos) << report;
}

TEST(FailureReport, ReportsFromManyThreadsNeverInterleave) {
  const std::string long_message(3000, 'm');
  const std::string all = stderr_of([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 20; ++k) report_failure(long_message, std::source_location::current());
      });
    }
    // Joined inside the action, so no report is written after standard error is restored.
    for (auto& thread : threads) thread.join();
  });
  // Without this bound, an empty capture would pass the leftover check: 8 threads times 20 reports
  // is 160 messages, at least 480000 bytes.
  EXPECT_GE(all.size(), 160 * long_message.size());
  // The message is all letters, so it matches itself in the pattern. The note is optional because
  // not every report carries it.
  const std::regex one_report("\nringspot: internal failure in thread '[^']+' at [^\n]+:\n" + long_message +
                              "\n(note: [^\n]*\n)?");
  // Whole reports are deleted, so a report split by another leaves fragments behind.
  const std::string leftover = std::regex_replace(all, one_report, "");
  EXPECT_EQ(leftover, "");
}

// The handler's return value becomes the call's result. Both a skipped handler and a wrong message
// give 0, so 7 proves the two together.
TEST(GuardedCall, AFailureGoesToTheHandler) {
  int result = 0;
  stderr_of([&] {
    result =
        call_guarded([]() -> int { fail("inner"); }, [](const Failure& f) { return f.message() == "inner" ? 7 : 0; });
  });
  EXPECT_EQ(result, 7);
}

TEST(GuardedCallDeathTest, AnythingElseThrownEndsTheProcess) {
  EXPECT_DEATH(call_guarded([]() -> int { throw std::runtime_error("not ours"); }, [](const Failure&) { return 0; }),
               "a failure escaped a native entry");
}

// The pattern also fixes the order: the second failure's own report comes before the barrier's
// last line.
TEST(GuardedCallDeathTest, AFailureWhileHandlingOneEndsTheProcess) {
  EXPECT_DEATH(call_guarded([]() -> int { fail("first"); },
                            [](const Failure&) -> int { fail("second, while the barrier handles the first"); }),
               "second, while the barrier handles the first(.|\n)*a failure escaped a native entry");
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator (with allocator_may_return_null=1, as the suite
// runs it) warns of the failed allocation before the module's own line.
constexpr const char* EXHAUSTION_REPORT =
    "^(==[0-9]+==WARNING: AddressSanitizer failed to allocate [^\n]*\n)?"
    "memory allocation of 1152921504606846976 bytes failed\n";
#else
// The number is 2^60, the size requested below.
constexpr const char* EXHAUSTION_REPORT = "^memory allocation of 1152921504606846976 bytes failed\n";
#endif

// `allocate` itself has to end the process: if it returned, the statement would run to its end and
// the death test would fail.
TEST(ReportingAllocatorDeathTest, ExhaustionReportsTheSizeAndAborts) {
  EXPECT_DEATH(
      {
        ReportingAllocator<char> allocator;
        char* p = allocator.allocate(std::size_t{1} << 60);
        allocator.deallocate(p, 1);
      },
      EXHAUSTION_REPORT);
}

}  // namespace
}  // namespace ringspot
