/*
 * Looks up and stores totals under one mutex. Freshness is judged at lookup, so a stale entry
 * stays in the map until it is overwritten or the map is cleared.
 */
#include "content/total_cache.hpp"

#include "api/catalogue_writes.hpp"

namespace tarnwick::content {

std::optional<std::int64_t> TotalCache::find(const std::string& key) const {
  const std::uint64_t writes = api::catalogue_writes();
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const Entry& entry = found->second;
  if (entry.writes != writes || now - entry.counted_at >= max_age_) return std::nullopt;
  return entry.total;
}

void TotalCache::store(std::string key, std::int64_t total, std::uint64_t writes, Clock::time_point counted_at) {
  std::lock_guard lock(mutex_);
  // Replacing a known key does not grow the map, so only a new key at the limit empties it.
  if (entries_.size() >= max_entries && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), Entry{total, writes, counted_at});
}

}  // namespace tarnwick::content
