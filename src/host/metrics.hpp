#pragma once
// The process's counters for the ops listener's /metrics, and their
// exposition in the Prometheus text format 0.0.4.
//
// Counting is cheap enough for every request: relaxed atomic increments in
// fixed tables, no lock and no allocation. Labels that vary (route, method,
// status, envelope code) index pre-sized lock-free tables; route names are
// registered once when the route table is built. Features declare their own
// counters (Counter, CountersByNumber) and register them at start-up; nothing
// here knows the features.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/verb.hpp>

namespace tarnwick::pg {
class Pool;
}

namespace tarnwick::metrics {

// A registered route template ("/admin-api/app/page", "/files", "/health");
// `other` stands for requests no route matched.
using RouteLabel = std::uint16_t;
inline constexpr RouteLabel other_route = 0;

// Registers `name` (once; later calls return the same label). Meant for
// start-up: it takes a lock. Past the table's size it returns `other_route`.
RouteLabel route_label(std::string_view name);

// The main listener's requests and connections.
void connection_opened();
void connection_closed();
void request_started();
// `status` 0: the request got no answer and is only no longer in flight.
void request_finished(RouteLabel route, boost::beast::http::verb method, unsigned status,
                      std::chrono::steady_clock::duration latency);
// The envelope `code` of an API answer.
void api_code(std::int32_t code);

// The database pool.
void pool_wait(std::chrono::steady_clock::duration waited);  // a caller got a connection
void statement_failed(std::size_t error_kind);                 // a pg::ErrorKind value

// Counters by a 63-bit key in a fixed open-addressing table: a new key takes
// a free slot with one compare-and-swap, after which counting is one relaxed
// increment. Keys that find the table full are counted as dropped.
template <std::size_t N>
class KeyedCounters {
 public:
  void add(std::uint64_t key, std::uint64_t amount = 1) {
    const std::uint64_t stored = key | used_bit;
    std::size_t slot = (key * 0x9E3779B97F4A7C15ull >> 32) % N;
    for (std::size_t probe = 0; probe < N; ++probe, slot = (slot + 1) % N) {
      std::uint64_t seen = keys_[slot].load(std::memory_order_acquire);
      if (seen == 0 && keys_[slot].compare_exchange_strong(seen, stored, std::memory_order_acq_rel)) seen = stored;
      if (seen == stored) {
        counts_[slot].fetch_add(amount, std::memory_order_relaxed);
        return;
      }
    }
    dropped_.fetch_add(amount, std::memory_order_relaxed);
  }

  template <class F>
  void each(F&& f) const {
    for (std::size_t slot = 0; slot < N; ++slot) {
      const std::uint64_t key = keys_[slot].load(std::memory_order_acquire);
      if (key != 0) f(key & ~used_bit, counts_[slot].load(std::memory_order_relaxed));
    }
  }

 private:
  static constexpr std::uint64_t used_bit = 1ull << 63;
  std::array<std::atomic<std::uint64_t>, N> keys_{};
  std::array<std::atomic<std::uint64_t>, N> counts_{};
  std::atomic<std::uint64_t> dropped_{0};
};

// A counter of a feature, shown as one unlabelled sample.
class Counter {
 public:
  void add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Counters of a feature by one small number (a status), one sample each.
using CountersByNumber = KeyedCounters<32>;

// Adds a feature's family to the exposition, after the host's own families
// and in the order registered. The counters must live as long as the
// process. A name registered before keeps its first registration, so
// start-up may run more than once in one process (as in tests).
void register_counter(std::string_view name, std::string_view help, const Counter& counter);
void register_counters(std::string_view name, std::string_view help, std::string_view label,
                       const CountersByNumber& counters);

// The whole exposition: every family above, the registered ones, the pool's
// gauges (when `pool` is given), the process's own figures from /proc/self,
// and build info.
std::string render(const pg::Pool* pool);

}  // namespace tarnwick::metrics
