// The failed-login table: its blocks, its keys, the tries it lets out at
// once, and the same through the login endpoint of a real server.

#include "auth/constant_time.hpp"
#include "auth/login_attempts.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"

namespace tarnwick::auth {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// One attempt with wrong credentials that the table lets through.
LoginFailure fail(LoginAttempts& table, const boost::asio::ip::address& from) {
  auto attempt = table.begin_attempt(from);
  EXPECT_TRUE(attempt.has_value()) << from << " was refused";
  return attempt ? attempt->failed() : LoginFailure{};
}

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
    auto attempt = table.begin_attempt(from);
    if (!attempt) return blocked_message(attempt.error());
    attempt->failed();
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
    ASSERT_EQ(table.refusal_seconds(client), std::nullopt) << "failure " << step.failures;
    const LoginFailure failure = fail(table, client);
    EXPECT_EQ(failure.failures, step.failures);
    EXPECT_EQ(failure.blocked_for, step.blocked_for);
    EXPECT_EQ(failure.long_block, step.long_block);
    if (step.blocked_for) {
      // Refused right up to the end of the block, never with less than 1 s.
      advance(*step.blocked_for - 1ms);
      EXPECT_EQ(table.refusal_seconds(client), 1) << "failure " << step.failures;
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
  EXPECT_EQ(fail(table, client).failures, 2u);
}

TEST_F(LoginAttemptsTest, RefusalLeavesTheRecordUnchanged) {
  fail(table, client);
  fail(table, client);  // blocked 1 s
  advance(200ms);
  EXPECT_EQ(table.refusal_seconds(client), 1);
  advance(1s);
  EXPECT_EQ(table.refusal_seconds(client), std::nullopt);
  EXPECT_EQ(fail(table, client).failures, 3u) << "the count survived the refusal";
}

TEST_F(LoginAttemptsTest, WindowRestartsOnlyAfterMoreThanSixtySeconds) {
  fail(table, client);
  advance(60s);  // exactly 60 s: still the same window
  EXPECT_EQ(table.refusal_seconds(client), std::nullopt);
  EXPECT_EQ(fail(table, client).failures, 2u);

  advance(61s);  // more than 60 s after the first failure of the window
  const LoginFailure failure = fail(table, client);
  EXPECT_EQ(failure.failures, 1u);
  EXPECT_EQ(failure.blocked_for, std::nullopt);
}

TEST_F(LoginAttemptsTest, CheckForgetsARecordWhoseWindowPassed) {
  fail(table, client);
  advance(60s + 1ms);
  EXPECT_EQ(table.refusal_seconds(client), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(LoginAttemptsTest, SuccessStartsAfresh) {
  fail(table, client);
  fail(table, client);
  advance(1s);  // the block of the second failure is over
  auto attempt = table.begin_attempt(client);
  ASSERT_TRUE(attempt);
  attempt->succeeded();
  EXPECT_EQ(table.refusal_seconds(client), std::nullopt);
  const LoginFailure failure = fail(table, client);
  EXPECT_EQ(failure.failures, 1u);
  EXPECT_EQ(failure.blocked_for, std::nullopt);
}

TEST_F(LoginAttemptsTest, AddressesAreCountedSeparately) {
  const auto other = make_address("2001:db8::7");
  fail(table, client);
  fail(table, client);
  EXPECT_TRUE(table.refusal_seconds(client));
  EXPECT_EQ(table.refusal_seconds(other), std::nullopt);
  EXPECT_EQ(fail(table, other).failures, 1u);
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
    auto swept_try = swept.begin_attempt(address(n));
    auto kept_try = kept.begin_attempt(address(n));
    ASSERT_EQ(swept_try.has_value(), kept_try.has_value()) << "check of " << n;
    if (!swept_try) {
      EXPECT_EQ(swept_try.error(), kept_try.error()) << "check of " << n;
      return;
    }
    const LoginFailure a = swept_try->failed();
    const LoginFailure b = kept_try->failed();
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
  ASSERT_TRUE(kept.refusal_seconds(address(0)));
  for (unsigned n = 0; n < addresses; ++n) attempt(n);
  *now += 1s;
  for (unsigned n = 0; n < addresses; ++n) attempt(n);
  *now += 900s;
  for (unsigned n = 0; n < addresses; ++n) attempt(n);
}

TEST(LoginKey, Ipv6ByItsSlash64OthersByTheWholeAddress) {
  struct Case {
    const char* client;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
      // Mapped IPv4 clients stay what they are: one address each.
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(login_key(make_address(c.client)), make_address(c.key)) << c.client;
}

TEST_F(LoginAttemptsTest, Ipv6FailuresCountForTheirWholeSlash64) {
  for (const char* from : {"2001:db8:1:2::1", "2001:db8:1:2::9"}) fail(table, make_address(from));
  EXPECT_EQ(table.refusal_seconds(make_address("2001:db8:1:2:abcd::1")), 1);
  EXPECT_EQ(table.refusal_seconds(make_address("2001:db8:1:3::1")), std::nullopt);
  EXPECT_EQ(table.size(), 1u);

  fail(table, make_address("::ffff:198.51.100.1"));
  fail(table, make_address("::ffff:198.51.100.1"));
  EXPECT_EQ(table.refusal_seconds(make_address("::ffff:198.51.100.1")), 1);
  EXPECT_EQ(table.refusal_seconds(make_address("::ffff:198.51.100.2")), std::nullopt)
      << "a mapped IPv4 address is not widened to its /64";
}

// Attempts still being checked hold their tries: never more out at once than
// failures left before the long block.
TEST_F(LoginAttemptsTest, TriesOutAtOnceAreBoundedByTheFailuresLeft) {
  std::vector<LoginAttempts::Try> out;
  std::vector<std::int64_t> refused;
  for (int i = 0; i < 20; ++i) {
    auto attempt = table.begin_attempt(client);
    if (attempt) out.push_back(std::move(*attempt));
    else refused.push_back(attempt.error());
  }
  ASSERT_EQ(out.size(), failures_for_long_block);
  EXPECT_EQ(refused, std::vector<std::int64_t>(15, 1));

  LoginFailure last;
  for (auto& attempt : out) last = attempt.failed();
  EXPECT_EQ(last.failures, 5u);
  EXPECT_TRUE(last.long_block);
  EXPECT_EQ(table.refusal_seconds(client), 900);

  // Two failures earlier in the window leave three tries.
  const auto other = make_address("198.51.100.4");
  fail(table, other);
  fail(table, other);
  advance(1s);
  std::vector<LoginAttempts::Try> later;
  while (auto attempt = table.begin_attempt(other)) later.push_back(std::move(*attempt));
  EXPECT_EQ(later.size(), 3u);
}

TEST_F(LoginAttemptsTest, RightPasswordAndUnusedTriesGiveTheirTryBack) {
  std::vector<LoginAttempts::Try> out;
  for (int i = 0; i < 5; ++i) out.push_back(std::move(*table.begin_attempt(client)));
  ASSERT_FALSE(table.begin_attempt(client));

  // A success frees its try and clears what was counted; the other tries
  // still out keep the record.
  out.back().succeeded();
  out.pop_back();
  auto again = table.begin_attempt(client);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->failed().failures, 1u);

  // A try dropped unused (an abandoned request) is given back too.
  advance(1s);
  out.pop_back();
  EXPECT_TRUE(table.begin_attempt(client)) << "1 failure and 3 tries out leave one";
  out.clear();
  advance(61s);
  EXPECT_EQ(table.refusal_seconds(client), std::nullopt);
  EXPECT_EQ(table.size(), 0u) << "nothing is left once every try has ended and the window passed";
}

// ------------------------------------------------- through the endpoint --

// A server without a database: wrong credentials never reach one. Its table
// runs on a clock the test moves.
class LoginLimiterServer : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  testing::TestServer server{{.adjust = [offset = offset_ms](testing::TestServerConfig& config) {
    const auto base = MonotonicClock::now();
    config.sessions.login_attempts = std::make_shared<LoginAttempts>(
        [offset, base] { return base + std::chrono::milliseconds(offset->load()); });
  }}};

  void advance(std::chrono::milliseconds by) { *offset_ms += by.count(); }
  std::string wrong_login(const std::string& from) {
    return testing::post_login(server.port(), testing::admin_username, "wrong-password", from).body;
  }
};

const std::string wrong_credentials = testing::error_body(400, "账号或密码不正确");

TEST_F(LoginLimiterServer, FailuresOfOneIpv6HostBlockItsWholeSlash64) {
  for (const std::chrono::milliseconds pause : {0ms, 0ms, 1000ms, 2000ms, 4000ms}) {
    advance(pause);
    ASSERT_EQ(wrong_login("2001:db8:1:2::1"), wrong_credentials);
  }
  advance(500ms);
  EXPECT_EQ(wrong_login("2001:db8:1:2::2"), testing::error_body(429, "登录尝试过多，请在 899 秒后重试"));
  EXPECT_EQ(wrong_login("2001:db8:1:3::1"), wrong_credentials);
}

TEST_F(LoginLimiterServer, BurstFromOneClientGetsAtMostItsTriesChecked) {
  constexpr int burst = 20;
  std::vector<std::string> answers(burst);
  std::barrier start(burst);
  std::vector<std::thread> senders;
  for (int i = 0; i < burst; ++i) {
    senders.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = wrong_login("192.0.2.77");
    });
  }
  for (auto& sender : senders) sender.join();

  const std::regex refusal(R"re(\{"code":429,"data":null,"msg":"登录尝试过多，请在 [1-9][0-9]* 秒后重试"\})re");
  int checked = 0;
  for (const auto& answer : answers) {
    if (answer == wrong_credentials) ++checked;
    else EXPECT_TRUE(std::regex_match(answer, refusal)) << answer;
  }
  EXPECT_GE(checked, 1);
  EXPECT_LE(checked, 5);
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
