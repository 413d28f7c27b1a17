// The control group's CPU quota, read from /proc/self/cgroup, the mount table
// and the cgroup v1 or v2 control files under a given filesystem root.

#include "runtime/cgroup_quota.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <vector>

#include "runtime/decimal.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {
namespace {

using Lines = std::vector<String, ReportingAllocator<String>>;

// Works out how many whole CPUs the process's control group may use. The process's group path and
// the mount table are read first, then joined into a directory, and the quota files are read from
// there up to the mount point, the smallest value winning. The v1 and v2 hierarchies share this
// walk and differ in the reader passed to it. A file that is absent or does not parse gives an
// empty optional, which counts as no quota found and not as an error. File paths are prefixed with
// the given root, so another tree can stand in for the real one.
std::optional<String> read_file(const String& path) {
  std::ifstream file(path.c_str());
  if (!file) return std::nullopt;
  String text;
  char buffer[4096];
  // The last read fails for being short but still delivers bytes, which gcount reports: 5000 bytes
  // arrive as 4096 and then 904.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (text.size() > (1u << 22)) return std::nullopt;  // no real control file is this large
  }
  return text;
}

Lines split(std::string_view text, char separator) {
  Lines parts;
  std::size_t begin = 0;
  // The `<=` keeps a trailing empty part: "a\n" gives "a" and "", and empty text gives one empty
  // part. Callers must tolerate empty lines.
  while (begin <= text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Mount points in the mount table escape space, tab, newline and backslash as \ooo.
String unescape_mount_field(std::string_view field) {
  String out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash. "\040" becomes 0*64 + 4*8 + 0 = 32, a
    // space; a backslash without three octal digits is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct CgroupMount {
  String root;   // the part of the hierarchy mounted there
  String point;  // where it is mounted
};

// Compares whole names, so "cpuset,cpuacct" does not count as having "cpu".
bool has_option(std::string_view options, std::string_view wanted) {
  for (const String& option : split(options, ',')) {
    if (option == wanted) return true;
  }
  return false;
}

// The directory of `group_path` under `mount`, or nothing when the group lies
// outside the mounted part of the hierarchy.
std::optional<String> group_directory(const CgroupMount& mount, std::string_view group_path) {
  std::string_view relative = group_path;
  if (mount.root != "/") {
    const std::string_view root(mount.root);
    if (relative.substr(0, root.size()) != root) return std::nullopt;
    // The root must end at a path boundary: /docker/abc holds /docker/abc/x,
    // not /docker/abcdef.
    if (relative.size() > root.size() && root.back() != '/' && relative[root.size()] != '/') return std::nullopt;
    // With root /docker/abc mounted at /sys/fs/cgroup, the group /docker/abc/x leaves "/x" and
    // gives /sys/fs/cgroup/x. A group equal to the root leaves nothing and gives the mount point
    // itself.
    relative.remove_prefix(root.size());
  }
  String directory = mount.point;
  if (!relative.empty() && relative != "/") {
    if (directory.empty() || directory.back() != '/') {
      if (relative.front() != '/') directory += "/";
    } else if (relative.front() == '/') {
      relative.remove_prefix(1);
    }
    directory += relative;
  }
  return directory;
}

// A group is also bound by the quotas of its ancestors, so each level counts. From
// /sys/fs/cgroup/a/b the walk reads that directory, then /sys/fs/cgroup/a, then the mount point
// /sys/fs/cgroup, and stops.
template <class ReadQuota>
std::optional<std::size_t> smallest_quota_up_to(const String& root, const CgroupMount& mount, String directory,
                                                ReadQuota read_quota) {
  std::optional<std::size_t> smallest;
  while (true) {
    if (auto quota = read_quota(root + directory)) smallest = smallest ? std::min(*smallest, *quota) : *quota;
    if (directory.size() <= mount.point.size()) break;
    const std::size_t slash = directory.find_last_of('/');
    if (slash == String::npos) break;
    // The maximum stops the cut from going above the mount point: with the mount at "/", "/a" has
    // its slash at 0 but is cut to length 1, which is "/".
    directory.resize(std::max<std::size_t>(slash, mount.point.size()));
    if (directory.empty()) directory.push_back('/');
  }
  return smallest;
}

std::size_t quota_of(std::uint64_t limit, std::uint64_t period) {
  if (period == 0) return std::numeric_limits<std::size_t>::max();
  // Rounds down but not below one: 250000 over 100000 gives 2, and 50000 over 100000 gives 0,
  // raised to 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, limit / period));
}

std::optional<std::size_t> read_v2_quota(const String& directory) {
  auto text = read_file(directory + "/cpu.max");
  if (!text) return std::nullopt;
  const Lines fields = split(trim(*text), ' ');
  // The file holds a limit and a period on one line. "200000 100000" gives 2, while "max 100000"
  // means no limit.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto limit = parse_decimal(fields[0]);
  auto period = parse_decimal(fields[1]);
  if (!limit || !period || *period == 0) return std::nullopt;
  return quota_of(*limit, *period);
}

std::optional<std::size_t> read_v1_quota(const String& directory) {
  auto quota_text = read_file(directory + "/cpu.cfs_quota_us");
  auto period_text = read_file(directory + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  auto limit = parse_decimal(trim(*quota_text));  // -1, no quota, does not parse
  auto period = parse_decimal(trim(*period_text));
  if (!limit || !period || *period == 0) return std::nullopt;
  return quota_of(*limit, *period);
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_quota(std::string_view root_view) {
  const String root(root_view);
  auto groups = read_file(root + "/proc/self/cgroup");
  auto mounts = read_file(root + "/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;

  std::optional<String> v2_path, v1_path;
  for (const String& line : split(*groups, '\n')) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == String::npos ? String::npos : line.find(':', first + 1);
    if (second == String::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    // Only the first two colons separate fields, so the path may contain colons itself. "0::/a" is
    // a v2 line, and "4:cpu,cpuacct:/a" is a v1 line.
    const String path(std::string_view(line).substr(second + 1));
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else if (has_option(controllers, "cpu")) {
      v1_path = path;
    }
  }

  std::optional<CgroupMount> v2_mount, v1_mount;
  for (const String& line : split(*mounts, '\n')) {
    // A varying number of optional fields stands before this dash. Splitting there first keeps the
    // filesystem type and its options at fixed positions on the right.
    const std::size_t dash = line.find(" - ");
    if (dash == String::npos) continue;
    const Lines left = split(std::string_view(line).substr(0, dash), ' ');
    const Lines right = split(std::string_view(line).substr(dash + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    // Fields are unescaped only after the split; decoding earlier would turn an escaped space in a
    // path into a field separator.
    CgroupMount mount{unescape_mount_field(left[3]), unescape_mount_field(left[4])};
    // The first matching mount is kept and later ones are ignored.
    if (right[0] == "cgroup2" && !v2_mount) {
      v2_mount = std::move(mount);
    } else if (right[0] == "cgroup" && has_option(right[2], "cpu") && !v1_mount) {
      v1_mount = std::move(mount);
    }
  }

  std::optional<std::size_t> smallest;
  auto take = [&](std::optional<std::size_t> quota) {
    if (quota) smallest = smallest ? std::min(*smallest, *quota) : *quota;
  };
  // Both hierarchies can be present at once, so both are tried and the smaller quota is returned.
  if (v2_path && v2_mount) {
    if (auto directory = group_directory(*v2_mount, *v2_path)) {
      take(smallest_quota_up_to(root, *v2_mount, *directory, read_v2_quota));
    }
  }
  if (v1_path && v1_mount) {
    if (auto directory = group_directory(*v1_mount, *v1_path)) {
      take(smallest_quota_up_to(root, *v1_mount, *directory, read_v1_quota));
    }
  }
  return smallest;
}

}  // namespace ringspot
