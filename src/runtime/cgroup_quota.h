// The CPU quota of the process's control group, which lowers the pool's
// default thread count.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ringspot {

// The smallest CPU quota (limit / period, rounded down, at least 1) over the
// process's control group and its parents, cgroup v2 "cpu.max" or v1
// "cpu.cfs_quota_us" / "cpu.cfs_period_us"; nothing when no quota is set.
std::optional<std::size_t> cgroup_cpu_quota(std::string_view root);

}  // namespace ringspot
