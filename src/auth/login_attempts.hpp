#pragma once
// The failed-login table: repeated wrong credentials from one client address
// are slowed down and then blocked. Failures count within a 60-second window
// opened by the first one; the 2nd, 3rd and 4th failure block the address for
// 1, 2 and 4 s, the 5th for 900 s. Attempts during a block are refused and not
// counted. The table lives in memory only, keyed by the client's IP address,
// and all times come from a monotonic clock so wall-clock changes do not
// affect blocking.
//
// One mutex guards the table; every method holds it for a few steps only and
// never across I/O or a suspension, so handlers call these from coroutines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace tarnwick::auth {

using MonotonicClock = std::chrono::steady_clock;

struct LoginAttemptState {
  MonotonicClock::time_point window_start;                 // first failure of the current window
  std::optional<MonotonicClock::time_point> blocked_until;  // absent when not blocked
  std::uint32_t failures = 0;                              // failures in the current window
};

inline constexpr std::chrono::seconds login_window{60};
inline constexpr std::uint32_t failures_for_long_block = 5;
inline constexpr std::chrono::seconds long_block{900};

// What one counted failure did to the address.
struct LoginFailure {
  std::uint32_t failures = 0;                      // failures now counted in the window
  std::optional<std::chrono::seconds> blocked_for;  // block that began with this failure, if any
  bool long_block = false;                         // the 900 s block began: worth a warning
};

class LoginAttempts {
 public:
  using Address = boost::asio::ip::address;
  using ClockFn = std::function<MonotonicClock::time_point()>;

  // `sweep_threshold`: once the table holds this many records, inserting a new
  // one first drops the records that can no longer affect any answer.
  explicit LoginAttempts(ClockFn clock = &MonotonicClock::now, std::size_t sweep_threshold = 1024);

  LoginAttempts(const LoginAttempts&) = delete;
  LoginAttempts& operator=(const LoginAttempts&) = delete;

  // Before checking credentials. While the address is blocked, the whole
  // seconds left (truncated, at least 1) and the record stays as it is.
  // Otherwise nullopt, after clearing an ended block and forgetting a record
  // whose window has passed.
  std::optional<std::int64_t> blocked_seconds_left(const Address& client);

  // After wrong credentials: counts the failure and starts the block it
  // earns. The answer to this attempt is not delayed; the block refuses the
  // next ones.
  LoginFailure record_failure(const Address& client);

  // After right credentials: the address starts afresh.
  void record_success(const Address& client);

  // Number of records held (for tests and diagnostics).
  std::size_t size() const;

 private:
  bool is_stale(const LoginAttemptState& state, MonotonicClock::time_point now) const;
  void sweep_stale(MonotonicClock::time_point now);

  ClockFn clock_;
  const std::size_t sweep_threshold_;
  mutable std::mutex mutex_;
  std::unordered_map<Address, LoginAttemptState> table_;
  std::size_t next_sweep_at_;  // grows with the table so sweeping stays amortised O(1)
};

// The text of the 429 answer for a block with `seconds` left.
std::string blocked_message(std::int64_t seconds);

}  // namespace tarnwick::auth
