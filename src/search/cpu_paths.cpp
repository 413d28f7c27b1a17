// The run-time check of the CPU's instruction sets, written once. The wheel
// is built for plain x86-64: wider code lives only in functions compiled for
// it and runs only where this check finds it.

#include "search/cpu_paths.h"

#include <algorithm>
#include <array>

namespace ringspot {
namespace {

constexpr CpuPathInfo ALL_PATHS[] = {
    {CpuPath::scalar, "scalar", 1},
#if defined(__x86_64__)
    {CpuPath::sse2, "sse2", 16},
    {CpuPath::avx2, "avx2", 32},
    {CpuPath::avx512bw, "avx512bw", 64},
#endif
};

static_assert(std::all_of(std::begin(ALL_PATHS), std::end(ALL_PATHS),
                          [](const CpuPathInfo& info) {
                            return info.lanes <= WIDEST_LANES || info.path == CpuPath::avx512bw;
                          }),
              "WIDEST_LANES must cover every path whose runs may end past a tile");

bool supported(CpuPath path) {
  switch (path) {
    case CpuPath::scalar: return true;
#if defined(__x86_64__)
    case CpuPath::sse2: return true;  // every x86-64 CPU
    case CpuPath::avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
    case CpuPath::avx512bw:
      // The row fill's carries take POPCNT, which every CPU with AVX-512BW has.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    default: return false;
#endif
  }
  return false;
}

struct Runnable {
  std::array<CpuPathInfo, std::size(ALL_PATHS)> paths{};
  std::size_t size = 0;

  Runnable() {
    for (const CpuPathInfo& info : ALL_PATHS) {
      if (supported(info.path)) paths[size++] = info;
    }
  }
};

const Runnable& runnable() {
  static const Runnable found;
  return found;
}

}  // namespace

std::span<const CpuPathInfo> runnable_cpu_paths() {
  const Runnable& found = runnable();
  return std::span<const CpuPathInfo>(found.paths.data(), found.size);
}

bool cpu_runs(CpuPath path) {
  for (const CpuPathInfo& info : runnable_cpu_paths()) {
    if (info.path == path) return true;
  }
  return false;
}

}  // namespace ringspot
