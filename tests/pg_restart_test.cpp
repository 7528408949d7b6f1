// The pool across a PostgreSQL restart: only the statements in flight fail,
// and the next requests get fresh connections; and across a stop: requests
// fail at once, one connection attempt at a time, until the server is back,
// which the pool notices within a fraction of a second while logging the
// outage in a few lines. Runs alone (it restarts and stops the server every
// other test uses).

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
using tarnwick::testing::must;
using tarnwick::testing::run_async;
using tarnwick::testing::run_concurrently;
using tarnwick::testing::sleep_for;
using tarnwick::testing::until_answers;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

// Three clients write steadily while the server is stopped for about two
// seconds and started again. The pool must find the server back within a
// tick of its probe (measured from the first plain connection the server
// accepts to the first write that succeeds), make only a few connection
// attempts a second meanwhile, and log the outage in its start and end
// lines: every failed call during it is flagged as explained by it.
TEST_F(PgRestartTest, OutageUnderLoadIsNoticedQuicklyAndLoggedOnce) {
  log::install(std::nullopt);
  tarnwick::testing::StdoutCapture log;
  Clock::duration recovery{};
  double attempts_per_second = 0;
  int failed_calls = 0;
  int unflagged = 0;
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        auto pool = co_await open_pool(ex);
        must(co_await pool->query("CREATE TABLE outage_writes (client int4 NOT NULL, n int4 NOT NULL)"));

        std::atomic<bool> stop = false;
        std::atomic<bool> outage_seen = false;
        std::mutex mutex;
        std::optional<Clock::time_point> first_success_after_outage;
        auto client = [&](int index) -> awaitable<void> {
          for (int n = 0; !stop; ++n) {
            auto written = co_await pool->query("INSERT INTO outage_writes (client, n) VALUES ($1, $2)",
                                                params(index, n));
            if (written) {
              std::lock_guard lock(mutex);
              if (outage_seen && !first_success_after_outage) first_success_after_outage = Clock::now();
            } else {
              std::lock_guard lock(mutex);
              outage_seen = true;
              ++failed_calls;
              if (!written.error().during_outage) {
                ++unflagged;
                ADD_FAILURE() << "not explained by the outage: " << written.error().debug();
              }
            }
            co_await sleep_for(5ms);
          }
        };
        std::atomic<int> clients_done = 0;
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(
              ex, [&, i]() -> awaitable<void> { co_await client(i); ++clients_done; }, asio::detached);
        }
        co_await sleep_for(200ms);

        const auto attempts_before = pool->stats().connect_attempts;
        const auto stopped_at = Clock::now();
        stopped_ = true;
        // pg_ctl blocks this thread; the clients go on on the others.
        CO_ASSERT_TRUE(tarnwick::testing::stop_server());
        co_await sleep_for(2s);
        EXPECT_TRUE(pool->stats().outage);

        // The moment the server accepts a plain connection, polled every few
        // milliseconds beside the start-up.
        std::atomic<bool> started = false;
        std::thread starter([&] { started = tarnwick::testing::start_server(); });
        Clock::time_point accepted;
        for (;;) {
          if (PQping(url_.c_str()) == PQPING_OK) {
            accepted = Clock::now();
            break;
          }
          std::this_thread::sleep_for(2ms);
        }
        starter.join();
        CO_ASSERT_TRUE(started.load());
        stopped_ = false;
        const auto attempts_during = pool->stats().connect_attempts - attempts_before;
        attempts_per_second = static_cast<double>(attempts_during) / seconds(accepted - stopped_at);

        for (int i = 0; i < 300; ++i) {
          {
            std::lock_guard lock(mutex);
            if (first_success_after_outage) break;
          }
          co_await sleep_for(10ms);
        }
        {
          std::lock_guard lock(mutex);
          CO_ASSERT_TRUE(first_success_after_outage.has_value());
          recovery = *first_success_after_outage - accepted;
        }
        stop = true;
        while (clients_done < 3) co_await sleep_for(10ms);
        EXPECT_FALSE(pool->stats().outage);
        EXPECT_EQ(pool->stats().outages, 1u);
        EXPECT_EQ(pool->stats().outage_failed_calls, static_cast<std::uint64_t>(failed_calls));
      },
      3);
  log.restore();
  std::printf("outage: first write %.0f ms after the server accepted, %.1f connection attempts/s, %d calls failed\n",
              seconds(recovery) * 1000, attempts_per_second, failed_calls);
  EXPECT_LT(recovery, 1s);
  EXPECT_LE(attempts_per_second, 6.0);
  EXPECT_GT(failed_calls, 10);
  EXPECT_EQ(unflagged, 0);

  std::vector<std::string> loud = log.lines_with(" ERROR tarnwick_api: ");
  for (auto& line : log.lines_with(" WARN tarnwick_api: ")) loud.push_back(line);
  std::string all;
  for (const auto& line : loud) all += line + "\n";
  EXPECT_EQ(loud.size(), 2u) << all;
  EXPECT_EQ(log.lines_with(" ERROR tarnwick_api: database unavailable: ").size(), 1u) << all;
  const auto ended = log.lines_with(" WARN tarnwick_api: database available again");
  ASSERT_EQ(ended.size(), 1u) << all;
  EXPECT_NE(ended[0].find(" failed_calls=" + std::to_string(failed_calls)), std::string::npos) << ended[0];
  EXPECT_NE(ended[0].find(" outage_ms="), std::string::npos) << ended[0];
}

// One backend killed while the server runs: the lost connection begins an
// outage (its call is explained by it), but the other connection's own
// failures, a division by zero and a statement timeout, are not, and the
// next connection made ends the outage.
TEST_F(PgRestartTest, LostConnectionExplainsOnlyOutageFailuresWhileTheServerRuns) {
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        PoolOptions o;
        o.max_connections = 2;
        o.acquire_timeout = 5s;
        o.statement_timeout = 300ms;
        o.outage_probe_interval = 30s;  // no probe within the test: the window stays open
        auto pool = must(co_await Pool::open(ex, url_, o));
        auto killer = must(co_await pool->acquire());
        auto victim = must(co_await pool->acquire());
        const auto pid = must(co_await victim.query("SELECT pg_backend_pid()")).int32(0, 0).value();
        must(co_await killer.query("SELECT pg_terminate_backend($1, 5000)", params(pid)));

        auto lost = co_await victim.query("SELECT 1");
        CO_ASSERT_TRUE(!lost);
        EXPECT_TRUE(lost.error().during_outage) << lost.error().debug();
        EXPECT_TRUE(pool->stats().outage);

        struct Case {
          const char* sql;
          ErrorKind kind;
        };
        for (const Case& c : {Case{"SELECT 1/0", ErrorKind::sql}, Case{"SELECT pg_sleep(5)", ErrorKind::timeout}}) {
          auto failed = co_await killer.query(c.sql);
          CO_ASSERT_TRUE(!failed);
          EXPECT_EQ(failed.error().kind, c.kind) << failed.error().debug();
          EXPECT_FALSE(failed.error().during_outage) << c.sql << ": " << failed.error().debug();
        }
        EXPECT_TRUE(pool->stats().outage);

        victim = PooledConnection();
        killer = PooledConnection();
        // Two at once: one of them needs a new connection, which ends it.
        auto both = [&](int) -> awaitable<void> {
          auto held = must(co_await pool->acquire());
          must(co_await held.query("SELECT pg_sleep(0.05)"));
        };
        co_await run_concurrently(2, both);
        const auto stats = pool->stats();
        EXPECT_FALSE(stats.outage);
        EXPECT_EQ(stats.outages, 1u);
        EXPECT_EQ(stats.outage_failed_calls, 1u);
      },
      3);
}

}  // namespace
}  // namespace tarnwick::pg
