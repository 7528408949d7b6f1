#pragma once
// The failed-login table: repeated wrong credentials from one client are
// slowed down and then blocked. Failures count within a 60-second window
// opened by the first one; the 2nd, 3rd and 4th failure block the client for
// 1, 2 and 4 s, the 5th for 900 s. Attempts during a block are refused and not
// counted. The table lives in memory only, and all times come from a
// monotonic clock so wall-clock changes do not affect blocking.
//
// Clients are keyed by their IPv4 address, or by the /64 network of their
// IPv6 address: one IPv6 host usually holds a whole /64 and could otherwise
// take a fresh address for every few guesses. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, from a listener on "::") is keyed by the whole address,
// like the IPv4 client it stands for.
//
// A login attempt first takes a try (begin_attempt): the block test and the
// reservation are one step under the lock, and a key never has more tries
// out being checked than failures left before its long block. So a burst of
// simultaneous attempts from one key gets at most those few checked; the rest
// are refused as if blocked. A try ends as a failure (counted), as a success
// (the key starts afresh), or unused (given back, e.g. when the request is
// abandoned).
//
// Several processes may answer the same clients. Each tells the others the
// failures and successes of its keys (share_with), and counts theirs as its
// own (failed_elsewhere, succeeded_elsewhere), so a client's guesses add up
// whichever process checks them. Keys travel as the text of the key address,
// never the client's own address.
//
// One mutex guards the table; every method holds it for a few steps only and
// never across I/O or a suspension, so handlers call these from coroutines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace tarnwick::auth {

using MonotonicClock = std::chrono::steady_clock;

struct LoginAttemptState {
  MonotonicClock::time_point window_start;                 // first failure of the current window
  std::optional<MonotonicClock::time_point> blocked_until;  // absent when not blocked
  std::uint32_t failures = 0;                              // failures in the current window
  std::uint32_t tries_out = 0;                             // tries taken and not yet ended
};

inline constexpr std::chrono::seconds login_window{60};
inline constexpr std::uint32_t failures_for_long_block = 5;
inline constexpr std::chrono::seconds long_block{900};

// What one counted failure did to the client.
struct LoginFailure {
  std::uint32_t failures = 0;                      // failures now counted in the window
  std::optional<std::chrono::seconds> blocked_for;  // block that began with this failure, if any
  bool long_block = false;                         // the 900 s block began: worth a warning
};

// The table's key for a client: the IPv4 address itself, the /64 network of
// an IPv6 address (host bits zero), an IPv4-mapped address unchanged.
boost::asio::ip::address login_key(const boost::asio::ip::address& client);

class LoginAttempts {
 public:
  using Address = boost::asio::ip::address;
  using ClockFn = std::function<MonotonicClock::time_point()>;

  // One reserved try of one key. Move-only; a try that is neither failed()
  // nor succeeded() is given back when it goes.
  class Try {
   public:
    Try(Try&& other) noexcept;
    Try& operator=(Try&& other) noexcept;
    ~Try();

    // Wrong credentials: counts the failure and starts the block it earns.
    // The answer to this attempt is not delayed; the block refuses the next
    // ones.
    LoginFailure failed();
    // Right credentials: gives the try back and the key starts afresh.
    void succeeded();

   private:
    friend class LoginAttempts;
    Try(LoginAttempts* table, Address key) : table_(table), key_(key) {}
    LoginAttempts* table_;  // null once ended
    Address key_;
  };

  // `sweep_threshold`: once the table holds this many records, inserting a new
  // one first drops the records that can no longer affect any answer.
  explicit LoginAttempts(ClockFn clock = &MonotonicClock::now, std::size_t sweep_threshold = 1024);

  LoginAttempts(const LoginAttempts&) = delete;
  LoginAttempts& operator=(const LoginAttempts&) = delete;

  // Before checking credentials. Refused, with the whole seconds to wait
  // (truncated, at least 1), while the client's key is blocked or while all
  // its tries before the long block are out being checked; the record stays
  // as it is. Otherwise a try, after clearing an ended block and starting
  // afresh a record whose window has passed.
  std::expected<Try, std::int64_t> begin_attempt(const Address& client);

  // The refusal begin_attempt would answer now, without taking a try.
  std::optional<std::int64_t> refusal_seconds(const Address& client);

  // Where this table's failures and successes go to the other processes;
  // called outside the lock with the key's text. Set before use.
  struct Sharing {
    std::function<void(const std::string& key)> failed;
    std::function<void(const std::string& key)> succeeded;
  };
  void share_with(Sharing sharing) { sharing_ = std::move(sharing); }
  // Another process counted a failure of `key` (a key's text): it counts here
  // too, with the block it earns. Text that is no key is ignored.
  void failed_elsewhere(std::string_view key);
  // Another process let `key` in: it starts afresh here too.
  void succeeded_elsewhere(std::string_view key);

  // Number of records held (for tests and diagnostics).
  std::size_t size() const;

 private:
  LoginFailure end_with_failure(const Address& key);
  // Under the lock: counts one failure of `key` at `now`; `own_try` ends one
  // of this table's tries with it.
  LoginFailure count_failure_locked(const Address& key, MonotonicClock::time_point now, bool own_try);
  // Under the lock: the key starts afresh, keeping its tries still out.
  void clear_locked(const Address& key, bool own_try);
  void end_with_success(const Address& key);
  void give_back(const Address& key);

  // Under the lock: the refusal for `key` at `now`, after the housekeeping
  // begin_attempt describes (which may erase the record).
  std::optional<std::int64_t> refusal_locked(const Address& key, MonotonicClock::time_point now);
  bool is_stale(const LoginAttemptState& state, MonotonicClock::time_point now) const;
  void sweep_stale(MonotonicClock::time_point now);

  ClockFn clock_;
  const std::size_t sweep_threshold_;
  mutable std::mutex mutex_;
  std::unordered_map<Address, LoginAttemptState> table_;
  std::size_t next_sweep_at_;
  Sharing sharing_;  // grows with the table so sweeping stays amortised O(1)
};

// The text of the 429 answer for a block with `seconds` left.
std::string blocked_message(std::int64_t seconds);

}  // namespace tarnwick::auth
