#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace relay::runtime {

// How many worker threads to run: the CPUs this process may be scheduled on, capped by the
// CPU quota of its cgroups, at least 1.
std::size_t available_cpus();

// The steps of available_cpus, exposed for tests.

// Whole CPUs allowed by a cgroup v2 "cpu.max" ("QUOTA PERIOD", or "max PERIOD" for none).
// Unreadable text counts as no limit. A limit is at least 1.
std::optional<std::size_t> quota_limit_v2(std::string_view cpu_max);

// The same for cgroup v1 "cpu.cfs_quota_us" (negative for none) and "cpu.cfs_period_us".
std::optional<std::size_t> quota_limit_v1(std::string_view quota, std::string_view period);

// This process's cgroups, from the text of /proc/self/cgroup.
struct CgroupMembership {
    std::optional<std::string> unified; // the cgroup v2 path ("0::/path")
    std::optional<std::string> v1_cpu;  // the path in the v1 hierarchy with the cpu controller
};
CgroupMembership parse_proc_cgroup(std::string_view text);

// A cgroup directory: `path` ('/'-separated) below the mount point of its hierarchy.
struct CgroupDir {
    std::string mount;
    std::string path;
};

// Where the v1 cpu cgroup at `cgroup_path` is mounted, from the text of /proc/self/mountinfo.
// A mount whose root is not an ancestor of `cgroup_path` does not show that cgroup.
std::optional<CgroupDir> find_v1_cpu_dir(std::string_view mountinfo, std::string_view cgroup_path);

// Where the kernel exposes cgroup state; tests point these at a fake tree.
struct CgroupFiles {
    std::filesystem::path proc_self = "/proc/self";
    std::filesystem::path cgroup_root = "/sys/fs/cgroup";
};

// The smallest quota limit of the process's cgroups and their ancestors, if any is set.
std::optional<std::size_t> cgroup_cpu_limit(const CgroupFiles& files = {});

} // namespace relay::runtime
