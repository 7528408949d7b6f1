#pragma once
// How many CPUs this process may really use: the CPUs of its affinity mask
// (taskset, cpusets), further limited by a CPU quota of its cgroup (cgroup v2
// cpu.max, as container runtimes and systemd's CPUQuota= set it). Sizing the
// request threads by the machine's cores instead would start threads that
// only wait for their turn.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The CPUs the quota of one cpu.max text allows: "max 100000" none,
// "150000 100000" 2 (the quota over the period, rounded up), never below 1.
// nullopt also for text that is not a quota.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

// The cgroup v2 path of the process from the text of /proc/self/cgroup (the
// line "0::/PATH"); nullopt without one.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// The CPUs of the affinity mask, limited by the tightest cpu.max on the
// process's cgroup and its ancestors; at least 1.
std::size_t usable_cpu_count();

}  // namespace tarnwick
