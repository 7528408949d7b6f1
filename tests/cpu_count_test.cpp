// The CPUs a cgroup quota allows and where the process's cgroup is; the
// affinity mask is tested through the real binary in startup_test.

#include <gtest/gtest.h>

#include "host/cpu_count.hpp"

namespace tarnwick {
namespace {

TEST(CpuCount, CgroupQuotaRoundsUpAndNeverFallsBelowOne) {
  struct Case {
    const char* cpu_max;
    std::optional<std::size_t> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},  // no quota
      {"150000 100000\n", 2},          // 1.5 CPUs: two threads
      {"50000 100000\n", 1},           // half a CPU: still one
      {"200000 100000", 2},
      {"400000 100000\n", 4},
      {"1000 100000\n", 1},
      {"100000 0\n", std::nullopt},  // no period: not a quota
      {"", std::nullopt},
      {"garbage\n", std::nullopt},
      {"150000 x\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_max_limit(c.cpu_max), c.cpus) << c.cpu_max;
}

TEST(CpuCount, CgroupV2PathIsTheUnifiedLine) {
  EXPECT_EQ(cgroup_v2_path("0::/system.slice/tarnwick-api.service\n"), "/system.slice/tarnwick-api.service");
  EXPECT_EQ(cgroup_v2_path("12:cpu,cpuacct:/user.slice\n1:name=systemd:/x\n0::/user.slice/a\n"), "/user.slice/a");
  EXPECT_EQ(cgroup_v2_path("4:memory:/docker/abc\n3:cpu:/docker/abc\n"), std::nullopt) << "cgroup v1 only";
  EXPECT_EQ(cgroup_v2_path(""), std::nullopt);
}

TEST(CpuCount, UsableCpusAreAtLeastOne) { EXPECT_GE(usable_cpu_count(), 1u); }

}  // namespace
}  // namespace tarnwick
