#include <atomic>
#include <cstdint>
#include <optional>

#include <benchmark/benchmark.h>

#include "api/row_ids.hpp"
#include "auth/tokens.hpp"

namespace {

// Identifiers are taken inside request handlers and open transactions. One
// process issues at most 59 per millisecond, so in a tight loop new_id is
// bound by that cap (about 17 us each) and mostly measures the spin; the
// two-thread run adds contention on the generator's lock.
void BM_new_id(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::api::new_id());
}
BENCHMARK(BM_new_id)->Threads(1)->Threads(2);

// The cost of one issue without the cap: a clock that moves on at every
// reading, so each call takes the lock once and never waits.
std::atomic<std::uint64_t> ticking_ms{tarnwick::api::id_epoch_ms};
struct TickingClock {
  std::optional<std::uint64_t> operator()() const { return ticking_ms.fetch_add(1, std::memory_order_relaxed); }
};
std::uint64_t worker_one() { return 1; }

void BM_id_generator_uncapped(benchmark::State& state) {
  static tarnwick::api::IdGenerator<TickingClock> generator{TickingClock{}, &worker_one};
  for (auto _ : state) benchmark::DoNotOptimize(generator.next());
}
BENCHMARK(BM_id_generator_uncapped)->Threads(1)->Threads(2);

void BM_new_token(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::auth::new_token());
}
BENCHMARK(BM_new_token);

}  // namespace
