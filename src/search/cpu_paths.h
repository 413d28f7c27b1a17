// The instruction sets the search has code for, and the one run-time check
// of which of them this CPU runs. A new path is one enumerator, one row of
// the table in cpu_paths.cpp, and its functions in the tables of the
// scorers that use it (tile_scorer.cpp, bright_count.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace ringspot {

enum class CpuPath { scalar, sse2, avx2, avx512bw };

struct CpuPathInfo {
  CpuPath path;
  const char* name;
  // Byte lanes of one vector of the path (1 for scalar code).
  std::int64_t lanes;
};

// The region copy is padded for runs of this many consecutive columns: the
// widest path but AVX-512BW's, which takes 64 only where a tile has whole
// runs of 64 candidates and the rest 32 at a time.
inline constexpr std::int64_t WIDEST_LANES = 32;

// Every path compiled in that this CPU runs, narrowest first (scalar always).
// Checked once per process.
std::span<const CpuPathInfo> runnable_cpu_paths();

// Whether this CPU runs `path`.
bool cpu_runs(CpuPath path);

}  // namespace ringspot
