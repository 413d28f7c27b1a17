// Counting the 255 bytes of a contiguous run: the one dispatch point for the
// SIMD code of the search. The header names no SIMD type.
#pragma once

#include <cstdint>
#include <span>

namespace ringspot {

using BrightCountFunction = std::uint64_t (*)(const std::uint8_t* bytes, std::uint64_t count);

struct BrightCounter {
  const char* name;
  BrightCountFunction count;
};

// The plain definition: one byte at a time.
std::uint64_t count_bright_scalar(const std::uint8_t* bytes, std::uint64_t count);

// The fastest counter this CPU runs for long runs, chosen once per process.
BrightCountFunction selected_bright_counter();

// Every counter compiled in that this CPU can run, the scalar one first.
std::span<const BrightCounter> runnable_bright_counters();

}  // namespace ringspot
