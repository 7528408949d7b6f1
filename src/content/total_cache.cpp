/*
 * Keeps totals by key under a mutex, each with the stamp taken before its count. A lookup compares
 * that stamp with the current counters and clock, so a write makes entries unusable without
 * touching the map, while a drop also empties it.
 */
#include "content/total_cache.hpp"

namespace tarnwick::content {

TotalCache::Stamp TotalCache::stamp() const {
  return Stamp{writes_.load(std::memory_order_acquire), generation_.load(std::memory_order_acquire), Clock::now()};
}

std::optional<std::int64_t> TotalCache::find(const std::string& key) const {
  if (!heard_.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t writes = writes_.load(std::memory_order_acquire);
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  const Entry& entry = found->second;
  // A total stamped at write count 5 is refused once the count is 6.
  if (entry.writes != writes || entry.generation != generation_.load(std::memory_order_acquire) ||
      now - entry.counted_at >= max_age_) {
    return std::nullopt;
  }
  return entry.total;
}

void TotalCache::store(std::string key, std::int64_t total, const Stamp& stamp) {
  std::lock_guard lock(mutex_);
  // Checked under the lock: drop_all() bumps the generation before it clears,
  // so a total counted before a drop is never kept after it.
  if (!heard_.load(std::memory_order_acquire) || stamp.generation != generation_.load(std::memory_order_acquire))
    return;
  // Replacing a key already held adds no entry, so a full map is then left alone.
  if (entries_.size() >= max_entries && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), Entry{total, stamp.writes, stamp.generation, stamp.counted_at});
}

void TotalCache::drop_all() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void TotalCache::set_shared(bool heard) {
  // The flag changes before the drop, so a total stored just before switching off is cleared too.
  heard_.store(heard, std::memory_order_release);
  drop_all();
}

}  // namespace tarnwick::content
