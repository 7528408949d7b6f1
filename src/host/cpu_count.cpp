#include "host/cpu_count.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sched.h>

namespace tarnwick {
namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t affinity_cpu_count() {
  // Large enough for any machine this runs on; CPU_ALLOC would only matter
  // past 1024 CPUs, where the fallback below still gives a sane answer.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The tightest cpu.max from the process's cgroup up to the root of the
// hierarchy mounted at `root`; a parent's quota binds its children too.
std::optional<std::size_t> cgroup_limit_below(const std::filesystem::path& root, const std::string& cgroup) {
  std::optional<std::size_t> tightest;
  std::filesystem::path relative = std::filesystem::path(cgroup).relative_path();
  while (true) {
    if (const auto text = file_text(root / relative / "cpu.max")) {
      if (const auto limit = cpu_max_limit(*text)) tightest = std::min(tightest.value_or(*limit), *limit);
    }
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return tightest;
}

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = whole_number(cpu_max.substr(0, space));  // "max": no quota
  const auto period = whole_number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<std::size_t>(std::max<std::uint64_t>(cpus, 1));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::size_t usable_cpu_count() {
  std::size_t count = affinity_cpu_count();
  const auto cgroup_text = file_text("/proc/self/cgroup");
  const auto cgroup = cgroup_text ? cgroup_v2_path(*cgroup_text) : std::nullopt;
  if (!cgroup) return count;
  // The unified hierarchy: /sys/fs/cgroup, or /sys/fs/cgroup/unified on a
  // host that still mounts the v1 controllers.
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(root) / "cgroup.controllers", ec)) continue;
    if (const auto limit = cgroup_limit_below(root, *cgroup)) count = std::min(count, *limit);
    break;
  }
  return std::max<std::size_t>(count, 1);
}

}  // namespace tarnwick
