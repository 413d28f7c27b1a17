// Memory for the module's own bookkeeping. An allocation that cannot be served
// writes "memory allocation of {n} bytes failed" to standard error and aborts;
// the process-wide operator new is left alone, so the interpreter and other
// extensions allocate as they always do.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace ringspot {

[[noreturn]] void report_allocation_failure(std::size_t bytes) noexcept;

// Plain storage, or the report and abort.
void* allocate_or_abort(std::size_t bytes) noexcept;

template <class T>
struct ReportingAllocator {
  using value_type = T;

  ReportingAllocator() noexcept = default;
  template <class U>
  ReportingAllocator(const ReportingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) report_allocation_failure(static_cast<std::size_t>(-1));
    return static_cast<T*>(allocate_or_abort(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(static_cast<void*>(p)); }

  template <class U>
  friend bool operator==(const ReportingAllocator&, const ReportingAllocator<U>&) noexcept {
    return true;
  }
};

using String = std::basic_string<char, std::char_traits<char>, ReportingAllocator<char>>;

// An integer in decimal, for messages.
template <class Integer>
String decimal_text(Integer value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return String(static_cast<const char*>(digits), end);
}

}  // namespace ringspot
