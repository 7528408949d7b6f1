// The pool across a PostgreSQL restart: only the statements in flight fail,
// and the next requests get fresh connections; and across a stop: requests
// fail at once, one connection attempt at a time, until the server is back.
// Runs alone (it restarts and stops the server every other test uses).

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/pg/pool.hpp"
#include "support/pool_waits.hpp"
#include "support/run_async.hpp"
#include "support/test_db.hpp"

namespace tarnwick::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::any_io_executor;
using tarnwick::testing::must;
using tarnwick::testing::run_async;
using tarnwick::testing::run_concurrently;
using tarnwick::testing::sleep_for;
using tarnwick::testing::until_answers;

class PgRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tarnwick::testing::pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    if (!tarnwick::testing::restart_configured()) GTEST_SKIP() << "TEST_PGDATA / TEST_PG_BIN not set";
    url_ = tarnwick::testing::fresh_database("pg_restart_test", false);
  }

  awaitable<std::shared_ptr<Pool>> open_pool(any_io_executor ex) {
    PoolOptions o;
    o.max_connections = 4;
    o.acquire_timeout = 5s;
    co_return must(co_await Pool::open(ex, url_, o));
  }

  void TearDown() override {
    // A failed test must not leave the server down for the next one.
    if (stopped_) {
      EXPECT_TRUE(tarnwick::testing::start_server());
    }
  }

  bool stopped_ = false;

  std::string url_;
};

TEST_F(PgRestartTest, ServerRestartCostsOnlyTheStatementsInFlight) {
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        auto pool = co_await open_pool(ex);
        // Four connections open and idle when the server goes down.
        auto warm_up = [&](int) -> awaitable<void> { must(co_await pool->query("SELECT pg_sleep(0.05)")); };
        co_await run_concurrently(4, warm_up);

        std::optional<std::expected<Result, Error>> in_flight;
        std::atomic<bool> in_flight_done = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              in_flight = co_await pool->query("SELECT pg_sleep(30)");
              in_flight_done = true;
            },
            asio::detached);
        for (int i = 0; i < 500; ++i) {
          auto running = must(co_await pool->query(
              "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'"));
          if (running.int64(0, 0).value() > 0) break;
          co_await sleep_for(10ms);
        }

        CO_ASSERT_TRUE(tarnwick::testing::restart_server());
        for (int i = 0; i < 500 && !in_flight_done; ++i) co_await sleep_for(10ms);
        CO_ASSERT_TRUE(in_flight_done);
        EXPECT_FALSE(*in_flight);

        auto after_restart = [&](int) -> awaitable<void> {
          auto row = must(co_await pool->query("SELECT 1"));
          EXPECT_EQ(row.int32(0, 0).value(), 1);
        };
        co_await run_concurrently(8, after_restart);
        EXPECT_LE(pool->stats().open, 4u);
      },
      3);
}

TEST_F(PgRestartTest, StoppedServerFailsRequestsAtOnceWithOneAttemptAtATime) {
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        auto pool = co_await open_pool(ex);
        auto warm_up = [&](int) -> awaitable<void> { must(co_await pool->query("SELECT pg_sleep(0.05)")); };
        co_await run_concurrently(4, warm_up);

        CO_ASSERT_TRUE(tarnwick::testing::stop_server());
        stopped_ = true;
        // The first request finds its idle connection gone and the server
        // refusing; from then on the database counts as unreachable.
        auto first = co_await pool->query("SELECT 1");
        CO_ASSERT_TRUE(!first);
        EXPECT_EQ(first.error().kind, ErrorKind::connection_lost) << first.error().debug();

        const auto attempts_before = pool->stats().connect_attempts;
        std::atomic<std::uint32_t> most_connecting = 0;
        std::atomic<int> failed = 0;
        const auto started = std::chrono::steady_clock::now();
        auto during_outage = [&](int) -> awaitable<void> {
          for (int round = 0; round < 5; ++round) {
            auto result = co_await pool->query("SELECT 1");
            const auto connecting = pool->stats().connecting;
            if (connecting > most_connecting) most_connecting = connecting;
            if (!result) {
              ++failed;
              EXPECT_EQ(result.error().kind, ErrorKind::connection_lost) << result.error().debug();
            }
            co_await sleep_for(20ms);
          }
        };
        co_await run_concurrently(16, during_outage);
        // Every request failed, none waited for the acquire timeout, and at
        // most one attempt was under way at any time (the back-off allows
        // only a few in the short time the requests took).
        EXPECT_EQ(failed, 16 * 5);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_LE(most_connecting, 1u);
        EXPECT_LE(pool->stats().connect_attempts - attempts_before, 3u);

        CO_ASSERT_TRUE(tarnwick::testing::start_server());
        stopped_ = false;
        // The next attempt after the back-off succeeds and resets it.
        const bool back = co_await until_answers(*pool, 200);
        CO_ASSERT_TRUE(back);
        auto after = [&](int) -> awaitable<void> { must(co_await pool->query("SELECT 1")); };
        co_await run_concurrently(8, after);
        EXPECT_LE(pool->stats().open, 4u);
      },
      3);
}

}  // namespace
}  // namespace tarnwick::pg
