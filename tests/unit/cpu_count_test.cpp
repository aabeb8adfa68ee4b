#include "relay/runtime/cpu_count.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace relay::runtime {
namespace {

using Limit = std::optional<std::size_t>;

TEST(CpuCount, QuotaLimitV2) {
    const std::vector<std::pair<std::string, Limit>> cases = {
        {"max 100000\n", std::nullopt},
        {"max", std::nullopt},
        {"200000 100000\n", 2},
        {"400000 100000", 4},
        {"150000 100000", 1},
        {"250000 100000", 2},
        {"50000 100000", 1},
        {"1000 100000", 1},
        {"100000 50000", 2},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"200000", std::nullopt},
        {"200000 0", std::nullopt},
        {"-200000 100000", std::nullopt},
        {"200000x 100000", std::nullopt},
        {"200000 100000 1", std::nullopt},
    };
    for (const auto& [text, limit] : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(quota_limit_v2(text), limit);
    }
}

struct V1Case {
    std::string quota;
    std::string period;
    Limit limit;
};

TEST(CpuCount, QuotaLimitV1) {
    const std::vector<V1Case> cases = {
        {"-1\n", "100000\n", std::nullopt},
        {"200000\n", "100000\n", 2},
        {"150000", "100000", 1},
        {"50000", "100000", 1},
        {"300000", "100000", 3},
        {"-5", "100000", std::nullopt},
        {"abc", "100000", std::nullopt},
        {"200000", "", std::nullopt},
        {"200000", "0", std::nullopt},
        {"200000", "-100000", std::nullopt},
        {"2e5", "100000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.quota) + " / " + testing::PrintToString(c.period));
        EXPECT_EQ(quota_limit_v1(c.quota, c.period), c.limit);
    }
}

struct MembershipCase {
    std::string text;
    std::optional<std::string> unified;
    std::optional<std::string> v1_cpu;
};

TEST(CpuCount, ParseProcCgroup) {
    const std::vector<MembershipCase> cases = {
        {"0::/user.slice/session-1.scope\n", "/user.slice/session-1.scope", std::nullopt},
        {"0::/\n", "/", std::nullopt},
        {"0::/odd:name\n", "/odd:name", std::nullopt},
        {"4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n", std::nullopt, "/docker/abc"},
        {"2:cpuacct:/a\n1:cpu:/b\n", std::nullopt, "/b"},
        {"3:cpuset:/a\n2:cpuacct:/a\n1:name=systemd:/a\n", std::nullopt, std::nullopt},
        {"12:cpu,cpuacct:/x\n1:name=systemd:/y\n0::/z\n", "/z", "/x"},
        {"", std::nullopt, std::nullopt},
        {"garbage\n0:/\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const CgroupMembership membership = parse_proc_cgroup(c.text);
        EXPECT_EQ(membership.unified, c.unified);
        EXPECT_EQ(membership.v1_cpu, c.v1_cpu);
    }
}

struct MountCase {
    std::string mountinfo;
    std::string cgroup_path;
    std::optional<std::string> mount;
    std::string path;
};

TEST(CpuCount, FindV1CpuDir) {
    const std::string cpu_mount = "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - "
                                  "cgroup cgroup rw,cpu,cpuacct\n";
    const std::string others = "25 1 0:22 / / rw - overlay overlay rw\n"
                               "31 25 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
                               "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
                               "34 31 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"
                               "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
    const std::vector<MountCase> cases = {
        {others + cpu_mount, "/user.slice", "/sys/fs/cgroup/cpu,cpuacct", "/user.slice"},
        {cpu_mount, "/", "/sys/fs/cgroup/cpu,cpuacct", "/"},
        // A container sees its own cgroup as the root of the mount.
        {"40 30 0:35 /docker/abc /sys/fs/cgroup/cpu ro master:5 - cgroup cgroup rw,cpu\n",
         "/docker/abc", "/sys/fs/cgroup/cpu", ""},
        {"40 30 0:35 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
         "/docker/abc/inner", "/sys/fs/cgroup/cpu", "/inner"},
        // A root that is a mere string prefix is not an ancestor.
        {"40 30 0:35 /docker/ab /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n", "/docker/abc",
         std::nullopt, ""},
        {"40 30 0:35 / /sys/fs/cgroup/my\\040cpu rw - cgroup cgroup rw,cpu\n", "/a",
         "/sys/fs/cgroup/my cpu", "/a"},
        {others, "/user.slice", std::nullopt, ""},
        {"", "/", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.mountinfo) + " " + c.cgroup_path);
        const auto dir = find_v1_cpu_dir(c.mountinfo, c.cgroup_path);
        ASSERT_EQ(dir.has_value(), c.mount.has_value());
        if (dir) {
            EXPECT_EQ(dir->mount, *c.mount);
            EXPECT_EQ(dir->path, c.path);
        }
    }
}

struct TreeCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files; // "{root}" stands for the tree
    Limit limit;
};

// A fake /proc/self and /sys/fs/cgroup, to follow the lookups from start to end.
TEST(CpuCount, CgroupCpuLimitFromFiles) {
    const std::string mountinfo_docker =
        "40 30 0:35 /docker/x {root}/sys/cpu ro - cgroup cgroup rw,cpu,cpuacct\n";
    const std::vector<TreeCase> cases = {
        {"no cgroup file", {}, std::nullopt},
        {"v2 without quotas",
         {{"proc/cgroup", "0::/a/b\n"}, {"sys/a/b/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 own quota", {{"proc/cgroup", "0::/a/b\n"}, {"sys/a/b/cpu.max", "300000 100000\n"}}, 3},
        {"v2 parent quota is tighter",
         {{"proc/cgroup", "0::/a/b\n"},
          {"sys/a/b/cpu.max", "max 100000\n"},
          {"sys/a/cpu.max", "200000 100000\n"},
          {"sys/cpu.max", "max 100000\n"}},
         2},
        {"v2 child quota is tighter",
         {{"proc/cgroup", "0::/a/b\n"},
          {"sys/a/b/cpu.max", "100000 100000\n"},
          {"sys/a/cpu.max", "400000 100000\n"}},
         1},
        {"v2 at the root of a namespace",
         {{"proc/cgroup", "0::/\n"}, {"sys/cpu.max", "200000 100000\n"}},
         2},
        {"v1 through mountinfo",
         {{"proc/cgroup", "3:cpu,cpuacct:/docker/x/y\n"},
          {"proc/mountinfo", mountinfo_docker},
          {"sys/cpu/y/cpu.cfs_quota_us", "-1\n"},
          {"sys/cpu/y/cpu.cfs_period_us", "100000\n"},
          {"sys/cpu/cpu.cfs_quota_us", "300000\n"},
          {"sys/cpu/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v2 cgroup outside the visible tree",
         {{"proc/cgroup", "0::/../other\n"}, {"sys/cpu.max", "100000 100000\n"}},
         std::nullopt},
        {"v1 fallback mount",
         {{"proc/cgroup", "3:cpu,cpuacct:/a\n"},
          {"sys/cpu,cpuacct/a/cpu.cfs_quota_us", "200000\n"},
          {"sys/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 unlimited",
         {{"proc/cgroup", "3:cpu:/a\n"},
          {"sys/cpu/a/cpu.cfs_quota_us", "-1\n"},
          {"sys/cpu/a/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TreeCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::filesystem::path root =
            std::filesystem::path(testing::TempDir()) / ("cpu_count_tree_" + std::to_string(i));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "proc");
        std::filesystem::create_directories(root / "sys");
        for (const auto& [relative, text] : c.files) {
            std::string content = text;
            if (const auto at = content.find("{root}"); at != std::string::npos) {
                content.replace(at, 6, root.string());
            }
            std::filesystem::create_directories((root / relative).parent_path());
            std::ofstream(root / relative) << content;
        }
        EXPECT_EQ(cgroup_cpu_limit({root / "proc", root / "sys"}), c.limit);
        std::filesystem::remove_all(root);
    }
}

TEST(CpuCount, AvailableCpusIsAtLeastOne) {
    EXPECT_GE(available_cpus(), 1U);
}

} // namespace
} // namespace relay::runtime
