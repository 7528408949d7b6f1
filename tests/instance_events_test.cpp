// Processes of the service that share one database agree through its event
// channel: two channels on one real database, each wired to its own
// failed-login table and cache of totals exactly as the service wires them.
// Sign-in failures spread over both add up on either, a sign-in clears the
// key on both, a write through one drops the other's totals, and a channel
// whose backend is terminated turns its cache off until it is back, then
// hears events again.

#include "instance_events.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "host/io_threads.hpp"
#include "support/test_db.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::make_address;

// Waits until `done` holds, up to a generous limit; the time it took.
std::optional<Clock::duration> wait_for(const std::function<bool()>& done, Clock::duration limit = 10s) {
  const auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(100us);
  }
  return Clock::now() - start;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One process's share: its thread, channel, failed-login table (on a clock
// the test moves) and cache of totals.
struct Instance {
  explicit Instance(const std::string& url, pg::NotifyChannelOptions options)
      : channel(pg::NotifyChannel::create(threads.context(0).get_executor(), url, std::move(options))) {
    share_login_attempts(channel, attempts);
    news = share_catalogue_writes(channel, &totals);
    channel->start();
    threads.start();
  }
  ~Instance() {
    // The channel's loop ends on its own thread before the thread stops.
    boost::asio::co_spawn(threads.context(0), channel->close(), boost::asio::use_future).get();
    threads.stop();
    threads.join();
  }

  http::IoThreads threads{1};
  std::shared_ptr<auth::MonotonicClock::time_point> now =
      std::make_shared<auth::MonotonicClock::time_point>(auth::MonotonicClock::time_point{} + 1000h);
  auth::LoginAttempts attempts{[clock = now] { return *clock; }};
  content::TotalCache totals{60s};
  std::shared_ptr<pg::NotifyChannel> channel;
  content::CatalogueWriteNews news;

  void publish_write() { news.told(); }
  // As a request ending normally does; how long it waited.
  Clock::duration announce_write() {
    const auto start = Clock::now();
    boost::asio::co_spawn(threads.context(0), news.announced(), boost::asio::use_future).get();
    return Clock::now() - start;
  }
};

class InstanceEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::pg_url_base().empty()) return;
    url_ = new std::string(testing::fresh_database("instance_events_test", false));
  }

  void SetUp() override {
    if (!url_) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    pg::NotifyChannelOptions options;
    options.first_retry = 50ms;
    // Each test on a channel of its own: nothing left over from another.
    options.channel = std::string("events_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    first = std::make_unique<Instance>(*url_, options);
    second = std::make_unique<Instance>(*url_, options);
    ASSERT_TRUE(wait_for([&] { return first->channel->up() && second->channel->up(); }));
  }

  // Moves both clocks: the blocks the failures earned pass everywhere.
  void advance(auth::MonotonicClock::duration by) {
    *first->now += by;
    *second->now += by;
  }

  static inline std::string* url_ = nullptr;
  std::unique_ptr<Instance> first;
  std::unique_ptr<Instance> second;
  const boost::asio::ip::address client = make_address("2001:db8:7::15");
  const boost::asio::ip::address same_network = make_address("2001:db8:7::99");
};

// Five wrong passwords, alternating between the two processes, each waiting
// out the short block the last one earned: the fifth starts the long block
// on both, and the count seen by each failure includes the other's.
TEST_F(InstanceEventsTest, FailuresSpreadOverBothBlockOnEither) {
  for (std::uint32_t n = 1; n <= auth::failures_for_long_block; ++n) {
    Instance& here = n % 2 ? *first : *second;
    Instance& there = n % 2 ? *second : *first;
    auto attempt = here.attempts.begin_attempt(n % 2 ? client : same_network);
    ASSERT_TRUE(attempt.has_value()) << "attempt " << n << " refused";
    const auth::LoginFailure failure = attempt->failed();
    // Our own event is not counted again when it comes back to us.
    EXPECT_EQ(failure.failures, n);
    if (n >= 2) {
      const auto took = wait_for([&] { return there.attempts.refusal_seconds(client).has_value(); });
      ASSERT_TRUE(took) << "failure " << n << " never reached the other process";
      std::printf("failure %u reached the other process in %.2f ms\n", n, ms(*took));
    } else {
      // The first failure earns no block; its count shows in the next one.
      std::this_thread::sleep_for(300ms);
    }
    if (n < auth::failures_for_long_block) advance(5s);
  }
  for (Instance* instance : {first.get(), second.get()}) {
    const auto refused = instance->attempts.begin_attempt(client);
    ASSERT_FALSE(refused.has_value());
    EXPECT_GT(refused.error(), 800);
  }
  // Unrelated clients stay free.
  EXPECT_TRUE(second->attempts.begin_attempt(make_address("2001:db8:8::1")).has_value());
}

// A sign-in through one process clears the key's failures on the other.
TEST_F(InstanceEventsTest, SignInThroughOneClearsTheKeyOnBoth) {
  for (int n = 0; n < 2; ++n) {
    auto attempt = first->attempts.begin_attempt(client);
    ASSERT_TRUE(attempt);
    attempt->failed();
    if (n == 0) advance(5s);
  }
  ASSERT_TRUE(wait_for([&] { return second->attempts.refusal_seconds(client).has_value(); }));
  advance(5s);
  auto good = first->attempts.begin_attempt(client);
  ASSERT_TRUE(good);
  good->succeeded();
  ASSERT_TRUE(wait_for([&] { return second->attempts.size() == 0; }));
  // Afresh: a failure now is the first of a new window, on the other process too.
  auto next = second->attempts.begin_attempt(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->failed().failures, 1u);
}

// A write counted by one process drops the totals the other had cached; the
// writer's own event does not drop its own totals.
TEST_F(InstanceEventsTest, WriteThroughOneDropsTheOthersTotals) {
  for (Instance* instance : {first.get(), second.get()}) instance->totals.store("k", 41, instance->totals.stamp());
  ASSERT_EQ(second->totals.find("k"), 41);
  first->publish_write();
  const auto took = wait_for([&] { return !second->totals.find("k").has_value(); });
  ASSERT_TRUE(took) << "the write never reached the other process";
  std::printf("a write reached the other process in %.2f ms\n", ms(*took));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first->totals.find("k"), 41);

  // Announced, as a request ending normally does: the writer waits until the
  // server took the event, well within its limit.
  second->totals.store("k", 42, second->totals.stamp());
  ASSERT_EQ(second->totals.find("k"), 42);
  const auto waited = first->announce_write();
  EXPECT_LT(waited, 150ms);
  const auto after = wait_for([&] { return !second->totals.find("k").has_value(); });
  ASSERT_TRUE(after);
  std::printf("the writer waited %.2f ms; the other process dropped its totals %.2f ms later\n", ms(waited),
              ms(*after));
}

// The listening backend ended by an administrator: while the channel is down
// its cache keeps and uses nothing (every total is counted), and once it has
// reconnected the other process's events reach it again.
TEST_F(InstanceEventsTest, TerminatedListenerCountsExactlyThenHearsAgain) {
  const int pid = second->channel->backend_pid();
  ASSERT_NE(pid, 0);
  const auto cut_at = Clock::now();
  testing::run_sql(*url_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  ASSERT_TRUE(wait_for([&] { return !second->channel->up() || second->channel->backend_pid() != pid; }));
  if (!second->channel->up()) {
    // Down: a total counted now is neither kept nor used, and a writer does
    // not wait for a channel that cannot carry its news.
    second->totals.store("k", 7, second->totals.stamp());
    EXPECT_FALSE(second->totals.find("k").has_value());
    EXPECT_LT(second->announce_write(), 50ms);
  }
  const auto back = wait_for([&] { return second->channel->up(); });
  ASSERT_TRUE(back) << "the channel never reconnected";
  std::printf("the channel was listening again %.2f ms after its backend was ended\n",
              ms(Clock::now() - cut_at));
  EXPECT_NE(second->channel->backend_pid(), pid);

  second->totals.store("k", 8, second->totals.stamp());
  ASSERT_EQ(second->totals.find("k"), 8);
  first->publish_write();
  EXPECT_TRUE(wait_for([&] { return !second->totals.find("k").has_value(); }));
  auto attempt = first->attempts.begin_attempt(client);
  ASSERT_TRUE(attempt);
  attempt->failed();
  advance(5s);
  auto again = first->attempts.begin_attempt(client);
  ASSERT_TRUE(again);
  again->failed();
  EXPECT_TRUE(wait_for([&] { return second->attempts.refusal_seconds(client).has_value(); }));
}

// What the table does with other processes' events alone: text that is no
// key (or a key's address that is not its own key) changes nothing.
TEST(LoginAttemptsElsewhere, OnlyKeysCount) {
  auth::LoginAttempts table;
  for (const char* text : {"", "not an address", "2001:db8::1", "10.0.0.1 extra"}) table.failed_elsewhere(text);
  EXPECT_EQ(table.size(), 0u);
  table.failed_elsewhere("2001:db8::");
  table.failed_elsewhere("192.0.2.4");
  EXPECT_EQ(table.size(), 2u);
  table.succeeded_elsewhere("192.0.2.4");
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A total counted across a drop or a break of the link is never kept: its
// count may predate the write that caused the drop.
TEST(TotalCacheDrops, ATotalCountedAcrossADropOrABreakIsNotKept) {
  struct Case {
    const char* what;
    std::function<void(content::TotalCache&)> meanwhile;
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](content::TotalCache&) {}, true},
      {"another process wrote", [](content::TotalCache& c) { c.drop_all(); }, false},
      {"the link broke", [](content::TotalCache& c) { c.set_shared(false); }, false},
      {"the link broke and came back", [](content::TotalCache& c) {
         c.set_shared(false);
         c.set_shared(true);
       }, false},
  };
  for (const Case& c : cases) {
    content::TotalCache totals(60s);
    const auto stamp = totals.stamp();
    c.meanwhile(totals);
    totals.store("k", 5, stamp);
    EXPECT_EQ(totals.find("k").has_value(), c.kept) << c.what;
  }
  // While the link is down nothing is used, even a total stored before.
  content::TotalCache totals(60s);
  totals.store("k", 5, totals.stamp());
  totals.set_shared(false);
  totals.store("k", 6, totals.stamp());
  EXPECT_FALSE(totals.find("k").has_value());
}

}  // namespace
}  // namespace tarnwick
