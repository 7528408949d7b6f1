#include "auth/login_attempts.hpp"

#include <algorithm>

namespace tarnwick::auth {

LoginAttempts::LoginAttempts(ClockFn clock, std::size_t sweep_threshold)
    : clock_(std::move(clock)),
      sweep_threshold_(std::max<std::size_t>(sweep_threshold, 1)),
      next_sweep_at_(sweep_threshold_) {}

std::optional<std::int64_t> LoginAttempts::blocked_seconds_left(const Address& client) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = table_.find(client);
  if (found == table_.end()) return std::nullopt;

  LoginAttemptState& state = found->second;
  if (state.blocked_until) {
    if (now < *state.blocked_until) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*state.blocked_until - now).count();
      return std::max<std::int64_t>(left, 1);
    }
    state.blocked_until.reset();
  }
  if (now - state.window_start > login_window) table_.erase(found);
  return std::nullopt;
}

LoginFailure LoginAttempts::record_failure(const Address& client) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = table_.find(client);
  if (found == table_.end()) {
    if (table_.size() >= next_sweep_at_) sweep_stale(now);
    found = table_.emplace(client, LoginAttemptState{now, std::nullopt, 0}).first;
  }

  LoginAttemptState& state = found->second;
  if (now - state.window_start > login_window) state = LoginAttemptState{now, std::nullopt, 0};
  ++state.failures;

  LoginFailure outcome{state.failures, std::nullopt, false};
  if (state.failures >= failures_for_long_block) {
    outcome.blocked_for = long_block;
    outcome.long_block = true;
  } else if (state.failures >= 2) {
    // 1, 2 and 4 seconds after the 2nd, 3rd and 4th failure.
    outcome.blocked_for = std::chrono::seconds{std::int64_t{1} << (state.failures - 2)};
  }
  if (outcome.blocked_for) state.blocked_until = now + *outcome.blocked_for;
  return outcome;
}

void LoginAttempts::record_success(const Address& client) {
  std::lock_guard lock(mutex_);
  table_.erase(client);
}

std::size_t LoginAttempts::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

// A record whose window has passed and whose block (if any) has ended answers
// exactly like no record: the next check would delete it and the next failure
// would reset it to a fresh window. Time only moves forward, so it stays so.
bool LoginAttempts::is_stale(const LoginAttemptState& state, MonotonicClock::time_point now) const {
  const bool block_running = state.blocked_until && now < *state.blocked_until;
  return !block_running && now - state.window_start > login_window;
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
