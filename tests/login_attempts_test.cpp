#include "auth/constant_time.hpp"
#include "auth/login_attempts.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::auth {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// A monotonic clock that only moves when the test says so.
class LoginAttemptsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MonotonicClock::time_point> now =
      std::make_shared<MonotonicClock::time_point>(MonotonicClock::time_point{} + 1000h);
  LoginAttempts table{[clock = now] { return *clock; }};
  const boost::asio::ip::address client = make_address("203.0.113.7");

  void advance(MonotonicClock::duration by) { *now += by; }

  // One login attempt with wrong credentials, as the handler runs it: the
  // 429 text when refused, else "400" after counting the failure.
  std::string wrong_attempt(const boost::asio::ip::address& from) {
    if (const auto left = table.blocked_seconds_left(from)) return blocked_message(*left);
    table.record_failure(from);
    return "400";
  }
};

TEST_F(LoginAttemptsTest, FailuresEarnGrowingBlocksThenALongOne) {
  struct Step {
    std::uint32_t failures;
    std::optional<std::chrono::seconds> blocked_for;
    bool long_block;
  };
  const Step steps[] = {
      {1, std::nullopt, false}, {2, 1s, false}, {3, 2s, false}, {4, 4s, false}, {5, 900s, true},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(table.blocked_seconds_left(client), std::nullopt) << "failure " << step.failures;
    const LoginFailure failure = table.record_failure(client);
    EXPECT_EQ(failure.failures, step.failures);
    EXPECT_EQ(failure.blocked_for, step.blocked_for);
    EXPECT_EQ(failure.long_block, step.long_block);
    if (step.blocked_for) {
      // Refused right up to the end of the block, never with less than 1 s.
      advance(*step.blocked_for - 1ms);
      EXPECT_EQ(table.blocked_seconds_left(client), 1) << "failure " << step.failures;
      advance(1ms);
    }
  }
}

TEST_F(LoginAttemptsTest, RefusalTextCountsWholeSecondsLeft) {
  EXPECT_EQ(wrong_attempt(client), "400");
  advance(10s);
  EXPECT_EQ(wrong_attempt(client), "400");
  advance(500ms);
  EXPECT_EQ(wrong_attempt(client), "登录尝试过多，请在 1 秒后重试");

  advance(500ms);  // 1 s block over
  EXPECT_EQ(wrong_attempt(client), "400");
  advance(2s);
  EXPECT_EQ(wrong_attempt(client), "400");
  advance(4s);
  EXPECT_EQ(wrong_attempt(client), "400");  // fifth failure, 17 s into the window
  advance(300ms);
  EXPECT_EQ(wrong_attempt(client), "登录尝试过多，请在 899 秒后重试");
  EXPECT_EQ(wrong_attempt(client), "登录尝试过多，请在 899 秒后重试") << "refusals are not counted";

  advance(900s);
  EXPECT_EQ(wrong_attempt(client), "400") << "after the long block a new window starts";
  EXPECT_EQ(table.record_failure(client).failures, 2u);
}

TEST_F(LoginAttemptsTest, RefusalLeavesTheRecordUnchanged) {
  table.record_failure(client);
  table.record_failure(client);  // blocked 1 s
  advance(200ms);
  EXPECT_EQ(table.blocked_seconds_left(client), 1);
  advance(1s);
  EXPECT_EQ(table.blocked_seconds_left(client), std::nullopt);
  EXPECT_EQ(table.record_failure(client).failures, 3u) << "the count survived the refusal";
}

TEST_F(LoginAttemptsTest, WindowRestartsOnlyAfterMoreThanSixtySeconds) {
  table.record_failure(client);
  advance(60s);  // exactly 60 s: still the same window
  EXPECT_EQ(table.blocked_seconds_left(client), std::nullopt);
  EXPECT_EQ(table.record_failure(client).failures, 2u);

  advance(61s);  // more than 60 s after the first failure of the window
  const LoginFailure failure = table.record_failure(client);
  EXPECT_EQ(failure.failures, 1u);
  EXPECT_EQ(failure.blocked_for, std::nullopt);
}

TEST_F(LoginAttemptsTest, CheckForgetsARecordWhoseWindowPassed) {
  table.record_failure(client);
  advance(60s + 1ms);
  EXPECT_EQ(table.blocked_seconds_left(client), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(LoginAttemptsTest, SuccessStartsAfresh) {
  table.record_failure(client);
  table.record_failure(client);
  table.record_success(client);
  EXPECT_EQ(table.blocked_seconds_left(client), std::nullopt);
  const LoginFailure failure = table.record_failure(client);
  EXPECT_EQ(failure.failures, 1u);
  EXPECT_EQ(failure.blocked_for, std::nullopt);
}

TEST_F(LoginAttemptsTest, AddressesAreCountedSeparately) {
  const auto other = make_address("2001:db8::7");
  table.record_failure(client);
  table.record_failure(client);
  EXPECT_TRUE(table.blocked_seconds_left(client));
  EXPECT_EQ(table.blocked_seconds_left(other), std::nullopt);
  EXPECT_EQ(table.record_failure(other).failures, 1u);
}

// Two tables fed the same attempts, one sweeping at every insertion and one
// practically never, must give the same answers while the sweeping one stays
// small.
TEST(LoginAttemptsSweep, SweepingChangesNoAnswerAndBoundsTheTable) {
  auto now = std::make_shared<MonotonicClock::time_point>(MonotonicClock::time_point{} + 1000h);
  LoginAttempts swept([now] { return *now; }, 1);
  LoginAttempts kept([now] { return *now; }, 1'000'000);

  auto address = [](unsigned n) {
    return boost::asio::ip::make_address_v4(0x0A000000u + n);  // 10.0.0.n
  };
  auto attempt = [&](unsigned n) {
    const auto swept_left = swept.blocked_seconds_left(address(n));
    const auto kept_left = kept.blocked_seconds_left(address(n));
    EXPECT_EQ(swept_left, kept_left) << "check of " << n;
    if (swept_left) return;
    const LoginFailure a = swept.record_failure(address(n));
    const LoginFailure b = kept.record_failure(address(n));
    EXPECT_EQ(a.failures, b.failures) << "failure of " << n;
    EXPECT_EQ(a.blocked_for, b.blocked_for) << "failure of " << n;
  };

  // Address 0 is driven into the long block; address 1 keeps a short block
  // running while its window has passed.
  for (int i = 0; i < 5; ++i) {
    attempt(0);
    *now += 5s;
  }
  attempt(1);
  *now += 59s;
  attempt(1);
  attempt(1);  // refused: blocked 1 s
  *now += 2s;  // window of address 1 has passed, block ended
  // A stream of one-off addresses, 7 s apart: each record goes stale after
  // 60 s, while address 0 stays blocked throughout.
  constexpr unsigned addresses = 100;
  for (unsigned n = 2; n < addresses; ++n) {
    attempt(n);
    *now += 7s;
  }
  EXPECT_LT(swept.size(), 20u);
  EXPECT_EQ(kept.size(), addresses) << "without sweeping every record stays until its address returns";

  // Every address, revisited while address 0 is still blocked and again after
  // its block, is answered alike by both tables.
  ASSERT_TRUE(kept.blocked_seconds_left(address(0)));
  for (unsigned n = 0; n < addresses; ++n) attempt(n);
  *now += 1s;
  for (unsigned n = 0; n < addresses; ++n) attempt(n);
  *now += 900s;
  for (unsigned n = 0; n < addresses; ++n) attempt(n);
}

TEST(BlockedMessage, ExactText) {
  EXPECT_EQ(blocked_message(1), "登录尝试过多，请在 1 秒后重试");
  EXPECT_EQ(blocked_message(899), "登录尝试过多，请在 899 秒后重试");
}

TEST(ConstantTimeEquals, ExactByteEquality) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"admin", "admin", true},
      {"", "", true},
      {"admin", "Admin", false},
      {"admin", "admin ", false},
      {"admin", "admi", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tarnwick::auth
