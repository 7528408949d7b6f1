#pragma once
// Totals of the screen search, kept for a short while. Counting the matching
// screens visits every live screen of the catalogue and takes far longer than
// the page itself; the front end asks for the same total page after page.
//
// A total is used only while this service has answered no request that may
// have written since it was counted (api/catalogue_writes.hpp), and for at
// most `max_age`: the database is shared with another admin system, whose
// changes show within that time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnwick::content {

class TotalCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TotalCache(Clock::duration max_age) : max_age_(max_age) {}

  // The total counted for `key`, if it is still good.
  std::optional<std::int64_t> find(const std::string& key) const;
  // `writes` is the write count read before the count statement started, and
  // `counted_at` when it started.
  void store(std::string key, std::int64_t total, std::uint64_t writes, Clock::time_point counted_at);

 private:
  struct Entry {
    std::int64_t total;
    std::uint64_t writes;
    Clock::time_point counted_at;
  };
  // Distinct filters are few in practice; past this many the cache starts over.
  static constexpr std::size_t max_entries = 1024;

  const Clock::duration max_age_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarnwick::content
