#pragma once
// How many requests that may change the catalogue (every method but GET and
// HEAD) this process has answered. A cached listing total remembers the count
// it was taken at and is not used once the count has moved, so this service's
// own writes show in the next answer; only other writers' changes wait for
// the cache's age limit.

#include <atomic>
#include <cstdint>

namespace tarnwick::api {

inline std::atomic<std::uint64_t> catalogue_write_count{0};

inline std::uint64_t catalogue_writes() { return catalogue_write_count.load(std::memory_order_acquire); }
inline void note_catalogue_write() { catalogue_write_count.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace tarnwick::api
