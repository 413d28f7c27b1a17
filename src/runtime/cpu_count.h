// The worker pool's thread count: from the environment, or from the CPUs the
// process may use, lowered to its control group's CPU quota.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/reporting_allocator.h"

namespace ringspot {

inline constexpr const char* THREAD_COUNT_SETTING = "RINGSPOT_NUM_THREADS";
inline constexpr const char* LEGACY_THREAD_COUNT_SETTING = "RINGSPOT_NUM_CPUS";
inline constexpr std::size_t MAX_THREAD_COUNT = 65535;

// What the thread count is decided from; tests fill it by hand.
struct ThreadCountSources {
  std::optional<String> primary;  // the settings' values, when present
  std::optional<String> legacy;
  std::optional<std::size_t> affinity_count;  // CPUs in the affinity mask, when readable
  std::optional<std::size_t> online_count;    // online processors, when known
  String root;                                // filesystem root for /proc and cgroup files ("" is /)
};

ThreadCountSources system_thread_count_sources();

// Decimal digits with an optional leading '+', at most 2^64-1; nothing else.
std::optional<std::uint64_t> parse_thread_setting(std::string_view text);

// Primary setting >= 1 gives T; 0 gives the default and skips the legacy one;
// absent or unparsable falls to the legacy setting, whose 0 or garbage gives
// the default. The default is the affinity count (else online processors,
// else 1) lowered to the quota. T is capped at 65535.
std::size_t determine_thread_count(const ThreadCountSources& sources);

}  // namespace ringspot
