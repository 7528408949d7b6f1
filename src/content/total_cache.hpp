#pragma once
// Totals of the screen search, kept for a short while. Counting the matching
// screens visits every live screen of the catalogue and takes far longer than
// the page itself; the front end asks for the same total page after page.
//
// A total is used only while this service has answered no request that may
// have written since it was counted (note_write, catalogue_writes.hpp), and
// for at most `max_age`: the database is shared with another admin system, whose
// changes show within that time.
//
// Other processes of this service write to the same database. When they
// tell of their writes (drop_all), every total goes; while they cannot
// (set_shared(false): the link between the processes is down), no total is
// kept or used, since their writes would go unseen.

#include <atomic>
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

  // What a total is counted against: this process's write count and the
  // cache's generation, both read before the count statement starts.
  struct Stamp {
    std::uint64_t writes = 0;
    std::uint64_t generation = 0;
    Clock::time_point counted_at;
  };

  explicit TotalCache(Clock::duration max_age) : max_age_(max_age) {}

  // Taken before counting, for store().
  Stamp stamp() const;
  // The total counted for `key`, if it is still good.
  std::optional<std::int64_t> find(const std::string& key) const;
  // Kept unless something dropped the totals since `stamp` was taken.
  void store(std::string key, std::int64_t total, const Stamp& stamp);

  // This process answered a request that may have written: totals counted
  // before it are not used.
  void note_write() { writes_.fetch_add(1, std::memory_order_acq_rel); }
  // Another process may have written: every total goes, including those
  // being counted now.
  void drop_all();
  // Whether other processes' writes are heard; while they are not, the
  // cache is off. Either change drops every total.
  void set_shared(bool heard);

 private:
  struct Entry {
    std::int64_t total;
    std::uint64_t writes;
    std::uint64_t generation;
    Clock::time_point counted_at;
  };
  // Distinct filters are few in practice; past this many the cache starts over.
  static constexpr std::size_t max_entries = 1024;

  const Clock::duration max_age_;
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> heard_{true};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tarnwick::content
