// The pool against a frozen server (every server process stopped with
// SIGSTOP): the kernel still accepts connections and data, but nothing ever
// answers. Statements, connection set-up and the test of an idle connection
// must all give up within seconds, and the pool must recover when the
// server thaws. And a stop of twelve seconds under load: the outage is
// reported at its start, once ten seconds in and at its end, while the
// probe's connection attempts stay at a few a second. Runs alone (it freezes
// and stops the server every other test uses) and takes a while: a long
// test.

#include <atomic>
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "host/logging.hpp"
#include "host/pg/pool.hpp"
#include "support/pool_waits.hpp"
#include "support/run_async.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_db.hpp"

namespace tarnwick::pg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using tarnwick::testing::must;
using tarnwick::testing::run_async;
using tarnwick::testing::run_concurrently;
using tarnwick::testing::sleep_for;
using tarnwick::testing::until_answers;

class PgOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tarnwick::testing::pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    if (!tarnwick::testing::restart_configured()) GTEST_SKIP() << "TEST_PGDATA / TEST_PG_BIN not set";
    url_ = tarnwick::testing::fresh_database("pg_outage_long_test", false);
  }

  void TearDown() override {
    // Whatever happened, the server must run again for the tests after us.
    if (frozen_) {
      EXPECT_TRUE(tarnwick::testing::signal_server(SIGCONT));
    }
    if (stopped_) {
      EXPECT_TRUE(tarnwick::testing::start_server());
    }
  }

  bool freeze() { return frozen_ = tarnwick::testing::signal_server(SIGSTOP); }
  bool thaw() {
    frozen_ = false;
    return tarnwick::testing::signal_server(SIGCONT);
  }

  std::string url_;
  bool frozen_ = false;
  bool stopped_ = false;
};

TEST_F(PgOutageTest, FrozenServerFailsRequestsInSecondsAndThePoolRecovers) {
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        PoolOptions o;
        o.max_connections = 2;
        o.acquire_timeout = 30s;
        o.statement_timeout = 2s;
        o.connect_timeout = 3s;
        auto pool = must(co_await Pool::open(ex, url_, o));
        must(co_await pool->query("SELECT 1"));

        CO_ASSERT_TRUE(freeze());
        // Each of these would hang without deadlines: a statement on the
        // idle connection (the server cannot time it out while frozen), then
        // new connections whose set-up is never answered. Afterwards the
        // pool knows the database is unreachable and fails fast.
        for (int i = 0; i < 4; ++i) {
          const auto started = Clock::now();
          auto result = co_await pool->query("SELECT 1");
          CO_ASSERT_TRUE(!result);
          EXPECT_TRUE(result.error().kind == ErrorKind::timeout || result.error().kind == ErrorKind::connection_lost)
              << result.error().debug();
          EXPECT_LT(Clock::now() - started, 15s) << result.error().debug();
        }
        EXPECT_EQ(pool->stats().waiting, 0u);
        EXPECT_LE(pool->stats().connecting, 1u);

        CO_ASSERT_TRUE(thaw());
        const bool back = co_await until_answers(*pool, 300);
        CO_ASSERT_TRUE(back);
        auto after = [&](int) -> awaitable<void> { must(co_await pool->query("SELECT 1")); };
        co_await run_concurrently(8, after);
        EXPECT_LE(pool->stats().open, 2u);
      },
      3);
}

TEST_F(PgOutageTest, LongOutageIsSummarisedEveryTenSeconds) {
  log::install(std::nullopt);
  tarnwick::testing::StdoutCapture log;
  std::atomic<int> failed = 0;
  double attempts_per_second = 0;
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        PoolOptions o;
        o.max_connections = 4;
        auto pool = must(co_await Pool::open(ex, url_, o));
        must(co_await pool->query("SELECT 1"));

        std::atomic<bool> stop = false;
        std::atomic<int> running = 0;
        for (int i = 0; i < 2; ++i) {
          ++running;
          asio::co_spawn(
              ex,
              [&]() -> awaitable<void> {
                while (!stop) {
                  if (!co_await pool->query("SELECT 1")) ++failed;
                  co_await sleep_for(20ms);
                }
                --running;
              },
              asio::detached);
        }
        CO_ASSERT_TRUE(tarnwick::testing::stop_server());
        stopped_ = true;
        const auto stopped_at = Clock::now();
        const auto attempts_before = pool->stats().connect_attempts;
        co_await sleep_for(12s);
        attempts_per_second = static_cast<double>(pool->stats().connect_attempts - attempts_before) /
                              std::chrono::duration<double>(Clock::now() - stopped_at).count();
        CO_ASSERT_TRUE(tarnwick::testing::start_server());
        stopped_ = false;
        const bool back = co_await until_answers(*pool, 100);
        CO_ASSERT_TRUE(back);
        stop = true;
        while (running > 0) co_await sleep_for(10ms);
      },
      3);
  log.restore();
  std::printf("outage of 12 s: %.1f connection attempts/s, %d calls failed\n", attempts_per_second, failed.load());
  EXPECT_LE(attempts_per_second, 5.0);
  EXPECT_GT(failed, 200);

  std::vector<std::string> loud = log.lines_with(" ERROR tarnwick_api: ");
  for (auto& line : log.lines_with(" WARN tarnwick_api: ")) loud.push_back(line);
  std::string all;
  for (const auto& line : loud) all += line + "\n";
  EXPECT_EQ(loud.size(), 3u) << all;
  EXPECT_EQ(log.lines_with(" ERROR tarnwick_api: database unavailable: ").size(), 1u) << all;
  const auto summaries = log.lines_with(" ERROR tarnwick_api: database still unavailable");
  ASSERT_EQ(summaries.size(), 1u) << all;
  EXPECT_NE(summaries[0].find(" for_ms=10"), std::string::npos) << summaries[0];
  EXPECT_EQ(summaries[0].find(" failed_calls=0"), std::string::npos) << summaries[0];
  EXPECT_EQ(log.lines_with(" WARN tarnwick_api: database available again").size(), 1u) << all;
}

}  // namespace
}  // namespace tarnwick::pg
