// Reading the thread count from the environment, the affinity mask and the CPU quota.

#include "runtime/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#include "runtime/cgroup_quota.h"
#include "runtime/decimal.h"

namespace ringspot {
namespace {

// Collecting the inputs and deciding from them are separate steps: one function gathers settings
// and processor counts into a struct, the other turns it into a number. Settings stay raw text
// until the decision, so an unparsable value can fall through to the next source. The cgroup quota
// is looked up only when no setting chose a count.
std::optional<String> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return String(value);
}

}  // namespace

std::optional<std::uint64_t> parse_thread_setting(std::string_view text) {
  // Just one sign is dropped: "+8" gives 8, while "+" and "++8" are rejected by the digit parser.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal(text);
}

ThreadCountSources system_thread_count_sources() {
  ThreadCountSources sources;
  sources.primary = environment_value(THREAD_COUNT_SETTING);
  sources.legacy = environment_value(LEGACY_THREAD_COUNT_SETTING);
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // CPUs until it fits or passes 1048576.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* mask = CPU_ALLOC(cpus);
    if (mask == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int status = sched_getaffinity(0, bytes, mask);
    if (status == 0) sources.affinity_count = static_cast<std::size_t>(CPU_COUNT_S(bytes, mask));
    CPU_FREE(mask);
    if (status == 0 || errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) sources.online_count = static_cast<std::size_t>(online);
  return sources;
}

std::size_t determine_thread_count(const ThreadCountSources& sources) {
  std::optional<std::uint64_t> chosen;
  bool use_default = false;
  if (sources.primary) {
    if (auto value = parse_thread_setting(*sources.primary)) {
      if (*value >= 1)
        chosen = value;
      else
        use_default = true;
    }
  }
  if (!chosen && !use_default && sources.legacy) {
    if (auto value = parse_thread_setting(*sources.legacy); value && *value >= 1) chosen = value;
  }
  if (!chosen) {
    std::size_t count = sources.affinity_count.value_or(sources.online_count.value_or(0));
    if (count == 0)
      count = 1;
    else if (auto quota = cgroup_cpu_quota(sources.root))
      count = std::min(count, *quota);
    chosen = count;
  }
  // The cap applies before narrowing, and to explicit settings too: 70000 gives 65535.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*chosen, MAX_THREAD_COUNT));
}

}  // namespace ringspot
