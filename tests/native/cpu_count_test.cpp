// The thread-count rules and the cgroup quota over fixture trees.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "runtime/cgroup_quota.h"
#include "runtime/cpu_count.h"

namespace ringspot {
namespace {

namespace fs = std::filesystem;

// A fixture tree: relative path -> file content, written under a fresh root.
class Tree {
 public:
  // Paths in the map must be relative, because joining an absolute path would replace the root and
  // write outside the fixture.
  explicit Tree(const std::map<std::string, std::string>& files) {
    root_ = fs::temp_directory_path() /
            ("ringspot-cgroup-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A process that reused this pid may find a directory left by an earlier run, and its old
    // files would mix with the fixture.
    fs::remove_all(root_);
    for (const auto& [path, content] : files) {
      const fs::path full = root_ / path;
      fs::create_directories(full.parent_path());
      // The temporary stream closes at the end of the statement, so the content is flushed before
      // the code under test opens the file.
      std::ofstream(full) << content;
    }
  }
  // The files last only as long as the object, so a tree must outlive every call that reads its
  // root.
  ~Tree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  // Shared by all trees of the process, so that two alive at once get different directories.
  static inline int counter_ = 0;
  fs::path root_;
};

// The fourth field is the group that the mount shows as its root, the fifth is the mount point,
// and the type follows the lone dash. The mount point is absolute, yet the fixtures keep its files
// below the tree's root.
const std::string V2_MOUNT =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// Neither line is a cgroup mount, and the second cannot be split at a dash, so the cases that use
// them check that such lines are passed over.
const std::string OTHER_MOUNTS =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "garbage line without the separator\n";
// In v1 each controller set has its own mount, named by the options at the end of the line. The
// memory line must not be taken for the cpu one.
const std::string V1_MOUNT =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n";

struct QuotaCase {
  const char* name;
  std::map<std::string, std::string> files;
  // Empty when no limit applies or none can be read, which differs from a limit of one CPU.
  std::optional<std::size_t> expected;
};

TEST(CgroupQuota, FixtureTrees) {
  // A limit is quota over period: 250000 / 100000 = 2.5 gives 2, and 20000 / 100000 = 0.2 is
  // raised to 1. The smallest limit on the way up to the mount root counts, so 8, none and 3 give
  // 3, and a hybrid of 5 and 2 gives 2. Unlimited, malformed and zero-period entries give nothing.
  // The mount root must match whole path components: /docker/abc is no parent of /docker/abcdef,
  // although a quota file lies there. The \040 in a mount point is an octal escape for a space.
  const QuotaCase cases[] = {
      {"v2 own group",
       {{"proc/self/cgroup", "0::/user.slice/app\n"},
        {"proc/self/mountinfo", OTHER_MOUNTS + V2_MOUNT},
        {"sys/fs/cgroup/user.slice/app/cpu.max", "250000 100000\n"},
        {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       2},
      {"v2 parent is smaller",
       {{"proc/self/cgroup", "0::/a/b/c\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n"},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 below one CPU is one",
       {{"proc/self/cgroup", "0::/slow\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/slow/cpu.max", "20000 100000\n"}},
       1},
      {"v2 max everywhere",
       {{"proc/self/cgroup", "0::/free\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/free/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 garbage",
       {{"proc/self/cgroup", "0::/odd\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/odd/cpu.max", "lots of cpus\n"}},
       std::nullopt},
      {"v2 zero period",
       {{"proc/self/cgroup", "0::/odd\n"},
        {"proc/self/mountinfo", V2_MOUNT},
        {"sys/fs/cgroup/odd/cpu.max", "100000 0\n"}},
       std::nullopt},
      {"v1 with a parent quota",
       {{"proc/self/cgroup", "5:memory:/job\n4:cpu,cpuacct:/batch/job\n"},
        {"proc/self/mountinfo", OTHER_MOUNTS + V1_MOUNT},
        {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "400000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 container view: the group is the mount's root",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"proc/self/mountinfo", "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "50000\n"}},
       3},
      {"v1 mount root is a path prefix only at a slash",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abcdef\n"},
        {"proc/self/mountinfo", "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "50000\n"}},
       std::nullopt},
      {"v1 group below the mount root",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc/task\n"},
        {"proc/self/mountinfo", "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpuacct,cpu\n"},
        {"sys/fs/cgroup/cpu/task/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu/task/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "250000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "50000\n"}},
       5},
      {"v1 no quota",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"proc/self/mountinfo", V1_MOUNT},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: the smaller of v1 and v2",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/g\n0::/g\n"},
        {"proc/self/mountinfo", V1_MOUNT + "40 25 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu,cpuacct/g/cpu.cfs_quota_us", "500000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/g/cpu.max", "200000 100000\n"}},
       2},
      {"escaped mount point",
       {{"proc/self/cgroup", "0::/g\n"},
        {"proc/self/mountinfo", "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/my cgroup/g/cpu.max", "700000 100000\n"}},
       7},
      {"no cgroup file", {{"proc/self/mountinfo", V2_MOUNT}}, std::nullopt},
      {"no mount table",
       {{"proc/self/cgroup", "0::/g\n"}, {"sys/fs/cgroup/g/cpu.max", "100000 100000\n"}},
       std::nullopt},
      {"no cpu controller mounted",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/g\n"}, {"proc/self/mountinfo", OTHER_MOUNTS}},
       std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    // Built anew for each case and removed at the end of the iteration, so no case sees another's
    // files.
    Tree tree(c.files);
    EXPECT_EQ(cgroup_cpu_quota(tree.root()), c.expected) << c.name;
  }
}

TEST(ThreadSetting, Parsing) {
  // One leading plus is accepted, but a minus is refused even before 0, and so are spaces on
  // either side. The largest 64-bit value parses, while one more gives nothing instead of wrapping
  // to 0. Zero is a valid result here; its meaning as "use the default" comes later, in
  // determine_thread_count.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"3", 3},
      {"+3", 3},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"3 ", std::nullopt},
      {" 3", std::nullopt},
      {"abc", std::nullopt},
      {"++3", std::nullopt},
      {"3.0", std::nullopt},
  };
  // The quotes make leading and trailing spaces visible in a failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_thread_setting(text), expected) << '"' << text << '"';
}

TEST(ThreadCount, SettingsAndDefaults) {
  // The primary setting is tried first, then the legacy one, then the default: the affinity count,
  // else the online count, else 1. Zero parses, so it ends the search and selects the default,
  // while unparsable text passes on to the next source. Results stop at 65535 whether they come
  // from a setting, as with 70000, or from the default, as with an affinity count of 100000.
  struct Case {
    std::optional<std::string> primary, legacy;
    std::optional<std::size_t> affinity, online;
    std::size_t expected;
  } cases[] = {
      {"0", "5", 6, 8, 6},  // primary 0: the default; the legacy setting is not consulted
      {"+3", std::nullopt, 6, 8, 3},
      {"3 ", "5", 6, 8, 5},  // unparsable primary falls to the legacy setting
      {"abc", std::nullopt, 6, 8, 6},
      {"70000", std::nullopt, 6, 8, 65535},
      {"18446744073709551615", std::nullopt, 6, 8, 65535},
      {std::nullopt, "0", 6, 8, 6},
      {std::nullopt, "2", 6, 8, 2},
      {std::nullopt, "x", 6, 8, 6},
      {std::nullopt, std::nullopt, std::nullopt, 8, 8},             // no affinity mask: online processors
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},  // nothing known: 1
      {std::nullopt, std::nullopt, 100000, 8, 65535},
  };
  for (const Case& c : cases) {
    ThreadCountSources sources;
    // Assigned only when the case has one, so an absent setting stays distinct from one with empty
    // text.
    if (c.primary) sources.primary = String(c.primary->c_str());
    if (c.legacy) sources.legacy = String(c.legacy->c_str());
    sources.affinity_count = c.affinity;
    sources.online_count = c.online;
    // With no files under this root no quota is found, so a limit on the machine running the tests
    // cannot lower the expected counts.
    sources.root = "/nonexistent-root-for-tests";
    EXPECT_EQ(determine_thread_count(sources), c.expected)
        << c.primary.value_or("<absent>") << " / " << c.legacy.value_or("<absent>");
  }
}

TEST(ThreadCount, TheDefaultIsLoweredToTheQuota) {
  // The quota is 200000 / 100000 = 2 CPUs, below both the affinity count of 6 and the online count
  // of 12 used here.
  Tree tree({{"proc/self/cgroup", "0::/g\n"},
             {"proc/self/mountinfo", V2_MOUNT},
             {"sys/fs/cgroup/g/cpu.max", "200000 100000\n"}});
  ThreadCountSources sources;
  sources.affinity_count = 6;
  sources.root = String(tree.root().c_str());
  EXPECT_EQ(determine_thread_count(sources), 2u);
  // The affinity count has to go first, since the online count is consulted only without it.
  sources.affinity_count.reset();
  sources.online_count = 12;
  EXPECT_EQ(determine_thread_count(sources), 2u);
  // A quota only lowers the default: with an affinity count of 1 the result stays 1 and is not
  // raised to 2.
  sources.affinity_count = 1;
  EXPECT_EQ(determine_thread_count(sources), 1u);
  sources.primary = String("9");  // a setting is not lowered
  EXPECT_EQ(determine_thread_count(sources), 9u);
}

}  // namespace
}  // namespace ringspot
