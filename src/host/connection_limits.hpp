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
  // `body_min_rate` bytes per second on average, may fall behind that rate
  // by at most `body_slack` (what a fast start earns is not banked beyond
  // it, so a body sent quickly and then trickled loses its connection, and
  // its share of the body budget, within `body_slack`), and may never fall
  // silent for longer than `body_idle`.
  Duration body_floor = std::chrono::seconds(60);
  std::uint64_t body_min_rate = 64 * 1024;
  Duration body_slack = std::chrono::seconds(60);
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
  // How long a connection taken from the listen backlog during shutdown (or
  // accepted and still waiting for its first request when shutdown begins)
  // waits for that request to arrive. Its client connected before shutdown,
  // so a request is on its way.
  Duration drain_first_request = std::chrono::seconds(1);
  // How long a keep-alive connection that is idle when shutdown begins (or
  // becomes idle during it) waits for a next request before it closes: a
  // request its client sent just before or as shutdown began is still
  // answered, with "Connection: close". Long enough for a request in flight
  // on a busy host, short enough that it adds little to a stop.
  Duration drain_grace = std::chrono::milliseconds(300);
  // Connections beyond this many are accepted and closed at once.
  std::size_t max_connections = 10000;
  // Request bodies buffered at once, over all connections; a body that
  // would pass its share of it (see BodyBudget) is answered 503.
  std::uint64_t body_budget_bytes = 256ull * 1024 * 1024;
};

// Bodies of up to this many bytes are small: every JSON body of sign-in and
// of the catalogue. They are charged to the whole budget, reserve included.
inline constexpr std::uint64_t small_body_bytes = 64 * 1024;

// Whose body is being buffered, as far as the budget is concerned.
enum class BodyShare {
  small,      // at most small_body_bytes, whoever sends it
  signed_in,  // larger, from a caller whose bearer token was found live
  anonymous,  // larger, from anyone else (no token, or one not checked)
};

// The process-wide allowance for buffered request bodies, in bulkheads so
// that callers who never signed in cannot lock everyone else out:
//   - large anonymous bodies together hold at most half of the limit;
//   - large bodies of any kind leave an eighth of it (the reserve) to small
//     bodies, so sign-in and the catalogue's JSON bodies always find room;
//   - signed-in large bodies may use everything but the reserve, so they
//     find at least three eighths free however many anonymous bodies wait.
// Each request takes what its body buffer allocates and gives it all back
// when it ends.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit), reserve_(limit / 8), anonymous_limit_(limit / 2) {}

  // False, with nothing taken, when `bytes` more would pass the limit of
  // `share`.
  bool take(std::uint64_t bytes, BodyShare share) {
    if (share == BodyShare::anonymous && !bounded_add(anonymous_, bytes, anonymous_limit_)) return false;
    const std::uint64_t cap = share == BodyShare::small ? limit_ : limit_ - reserve_;
    if (!bounded_add(used_, bytes, cap)) {
      if (share == BodyShare::anonymous) anonymous_.fetch_sub(bytes, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void give_back(std::uint64_t bytes, BodyShare share) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    if (share == BodyShare::anonymous) anonymous_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t anonymous_used() const { return anonymous_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t reserve() const { return reserve_; }

 private:
  static bool bounded_add(std::atomic<std::uint64_t>& counter, std::uint64_t bytes, std::uint64_t cap) {
    std::uint64_t used = counter.load(std::memory_order_relaxed);
    do {
      if (bytes > cap || used > cap - bytes) return false;
    } while (!counter.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }

  std::uint64_t limit_;
  std::uint64_t reserve_;
  std::uint64_t anonymous_limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> anonymous_{0};
};

}  // namespace tarnwick::http
