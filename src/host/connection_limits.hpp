#pragma once
// The limits that keep one client from holding the server: time per phase of
// a request, the number of open connections, and the memory of request
// bodies being buffered at once.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnwick::http {

struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;

  // From a request's first byte to its last header.
  Duration header_deadline = std::chrono::seconds(30);
  // Between requests on one keep-alive connection.
  Duration keep_alive_idle = std::chrono::seconds(75);
  // A body may always take `body_floor`; beyond it, it must keep arriving at
  // `body_min_rate` bytes per second on average (its deadline moves on with
  // every byte), and never fall silent for longer than `body_idle`.
  Duration body_floor = std::chrono::seconds(60);
  std::uint64_t body_min_rate = 64 * 1024;
  Duration body_idle = std::chrono::seconds(60);
  // An answer takes as long as it needs while the client keeps reading; a
  // single write that makes no progress for this long ends the connection.
  Duration write_idle = std::chrono::seconds(60);
  // From an answer's first write that has to wait until the client has all
  // of it, the client must take at least `write_floor_bytes` in every
  // `write_floor_window`, or the connection is reset (see DeadlineStream).
  std::uint64_t write_floor_bytes = 32 * 1024;
  Duration write_floor_window = std::chrono::seconds(60);
  // After an answer that closes the connection, how long what the client
  // still sends is read and dropped before the connection closes.
  Duration linger = std::chrono::seconds(2);
  // How long a connection taken from the listen backlog during shutdown
  // waits for its request to arrive.
  Duration drain_first_request = std::chrono::seconds(1);
  // Connections beyond this many are accepted and closed at once.
  std::size_t max_connections = 10000;
  // Request bodies buffered at once, over all connections; a body that would
  // pass it is answered 503.
  std::uint64_t body_budget_bytes = 256ull * 1024 * 1024;
};

// The process-wide allowance for buffered request bodies. Each request takes
// what its body buffer grows by and gives it all back when it ends.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}

  // False, with nothing taken, when `bytes` more would pass the limit.
  bool take(std::uint64_t bytes) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace tarnwick::http
