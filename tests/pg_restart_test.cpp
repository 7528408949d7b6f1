// The pool across a PostgreSQL restart: only the statements in flight fail,
// and the next requests get fresh connections. Runs alone (it restarts the
// server every other test uses).

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/pg/pool.hpp"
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

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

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

}  // namespace
}  // namespace tarnwick::pg
