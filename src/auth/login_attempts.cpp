#include "auth/login_attempts.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::auth {

boost::asio::ip::address login_key(const boost::asio::ip::address& client) {
  if (!client.is_v6()) return client;
  const auto v6 = client.to_v6();
  if (v6.is_v4_mapped()) return client;
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

LoginAttempts::Try::Try(Try&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(other.key_) {}

LoginAttempts::Try& LoginAttempts::Try::operator=(Try&& other) noexcept {
  if (this != &other) {
    if (table_) table_->give_back(key_);
    table_ = std::exchange(other.table_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

LoginAttempts::Try::~Try() {
  if (table_) table_->give_back(key_);
}

LoginFailure LoginAttempts::Try::failed() {
  if (!table_) return {};
  return std::exchange(table_, nullptr)->end_with_failure(key_);
}

void LoginAttempts::Try::succeeded() {
  if (table_) std::exchange(table_, nullptr)->end_with_success(key_);
}

LoginAttempts::LoginAttempts(ClockFn clock, std::size_t sweep_threshold)
    : clock_(std::move(clock)),
      sweep_threshold_(std::max<std::size_t>(sweep_threshold, 1)),
      next_sweep_at_(sweep_threshold_) {}

std::optional<std::int64_t> LoginAttempts::refusal_locked(const Address& key, MonotonicClock::time_point now) {
  const auto found = table_.find(key);
  if (found == table_.end()) return std::nullopt;

  LoginAttemptState& state = found->second;
  if (state.blocked_until) {
    if (now < *state.blocked_until) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*state.blocked_until - now).count();
      return std::max<std::int64_t>(left, 1);
    }
    state.blocked_until.reset();
  }
  if (now - state.window_start > login_window) {
    // The window's failures no longer count; tries still out keep the record.
    if (state.tries_out == 0) {
      table_.erase(found);
      return std::nullopt;
    }
    state.failures = 0;
  }
  // Every failure left before the long block is being checked right now:
  // one more could only be a guess past the limit. Those checks end within
  // moments.
  if (state.failures + state.tries_out >= failures_for_long_block) return 1;
  return std::nullopt;
}

std::expected<LoginAttempts::Try, std::int64_t> LoginAttempts::begin_attempt(const Address& client) {
  const Address key = login_key(client);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (const auto refused = refusal_locked(key, now)) return std::unexpected(*refused);
  auto found = table_.find(key);
  if (found == table_.end()) {
    if (table_.size() >= next_sweep_at_) sweep_stale(now);
    found = table_.emplace(key, LoginAttemptState{now, std::nullopt, 0, 0}).first;
  }
  ++found->second.tries_out;
  return Try(this, key);
}

std::optional<std::int64_t> LoginAttempts::refusal_seconds(const Address& client) {
  const Address key = login_key(client);
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  return refusal_locked(key, now);
}

LoginFailure LoginAttempts::end_with_failure(const Address& key) {
  LoginFailure outcome;
  {
    std::lock_guard lock(mutex_);
    outcome = count_failure_locked(key, clock_(), true);
  }
  if (sharing_.failed) sharing_.failed(key.to_string());
  return outcome;
}

void LoginAttempts::failed_elsewhere(std::string_view key_text) {
  boost::system::error_code ec;
  const Address key = boost::asio::ip::make_address(std::string(key_text), ec);
  if (ec || key != login_key(key)) return;
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (!table_.contains(key) && table_.size() >= next_sweep_at_) sweep_stale(now);
  (void)count_failure_locked(key, now, false);
}

LoginFailure LoginAttempts::count_failure_locked(const Address& key, MonotonicClock::time_point now, bool own_try) {
  // A record with a try out is never erased, so it is there for our own.
  LoginAttemptState& state = table_.try_emplace(key, LoginAttemptState{now, std::nullopt, 0, 0}).first->second;
  if (own_try && state.tries_out > 0) --state.tries_out;
  // The first failure opens the window.
  if (state.failures == 0 || now - state.window_start > login_window) {
    state = LoginAttemptState{now, std::nullopt, 0, state.tries_out};
  }
  ++state.failures;

  LoginFailure outcome{state.failures, std::nullopt, false};
  if (state.failures >= failures_for_long_block) {
    outcome.blocked_for = long_block;
    outcome.long_block = true;
  } else if (state.failures >= 2) {
    // 1, 2 and 4 seconds after the 2nd, 3rd and 4th failure.
    outcome.blocked_for = std::chrono::seconds{std::int64_t{1} << (state.failures - 2)};
  }
  // A failure counted elsewhere never shortens a longer block running here.
  if (outcome.blocked_for) {
    const auto until = now + *outcome.blocked_for;
    if (!state.blocked_until || *state.blocked_until < until) state.blocked_until = until;
  }
  return outcome;
}

void LoginAttempts::end_with_success(const Address& key) {
  {
    std::lock_guard lock(mutex_);
    clear_locked(key, true);
  }
  if (sharing_.succeeded) sharing_.succeeded(key.to_string());
}

void LoginAttempts::succeeded_elsewhere(std::string_view key_text) {
  boost::system::error_code ec;
  const Address key = boost::asio::ip::make_address(std::string(key_text), ec);
  if (ec) return;
  std::lock_guard lock(mutex_);
  clear_locked(key, false);
}

void LoginAttempts::clear_locked(const Address& key, bool own_try) {
  const auto found = table_.find(key);
  if (found == table_.end()) return;
  LoginAttemptState& state = found->second;
  if (own_try && state.tries_out > 0) --state.tries_out;
  if (state.tries_out == 0) {
    table_.erase(found);
    return;
  }
  // Other attempts of this key are still being checked: their record stays,
  // with nothing counted against it.
  state.failures = 0;
  state.blocked_until.reset();
}

void LoginAttempts::give_back(const Address& key) {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(key);
  if (found == table_.end()) return;
  LoginAttemptState& state = found->second;
  if (state.tries_out > 0) --state.tries_out;
  if (state.tries_out == 0 && state.failures == 0 && !state.blocked_until) table_.erase(found);
}

std::size_t LoginAttempts::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

// A record with no try out, whose window has passed and whose block (if any)
// has ended, answers exactly like no record: the next check would delete it
// and the next failure would reset it to a fresh window. Time only moves
// forward, so it stays so.
bool LoginAttempts::is_stale(const LoginAttemptState& state, MonotonicClock::time_point now) const {
  const bool block_running = state.blocked_until && now < *state.blocked_until;
  return state.tries_out == 0 && !block_running && now - state.window_start > login_window;
}

void LoginAttempts::sweep_stale(MonotonicClock::time_point now) {
  std::erase_if(table_, [&](const auto& entry) { return is_stale(entry.second, now); });
  // If most records are still live, wait until the table doubles before the
  // next sweep instead of scanning it on every insertion.
  next_sweep_at_ = std::max(sweep_threshold_, table_.size() * 2);
}

std::string blocked_message(std::int64_t seconds) {
  return "登录尝试过多，请在 " + std::to_string(seconds) + " 秒后重试";
}

}  // namespace tarnwick::auth
