// The PostgreSQL access layer against a real server: typed binding and
// reading, statement errors, the pool's limits, connections shared between
// request threads and the bounded share, rollback of abandoned
// transactions, recovery from broken connections, prepared-statement reuse,
// statement time limits and cancellation. The server restart and outages
// have their own files: they run alone.

#include <array>
#include <atomic>
#include <climits>
#include <future>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "host/io_threads.hpp"
#include "host/pg/connector.hpp"
#include "host/pg/pool.hpp"
#include "host/pg/timestamp_text.hpp"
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

Timestamp at(std::chrono::sys_days day, std::chrono::microseconds time_of_day) { return Timestamp{day} + time_of_day; }

awaitable<std::int32_t> backend_pid(PooledConnection& conn) {
  auto result = must(co_await conn.query("SELECT pg_backend_pid()"));
  co_return result.int32(0, 0).value();
}

awaitable<std::int32_t> backend_pid(Pool& pool) {
  auto result = must(co_await pool.query("SELECT pg_backend_pid()"));
  co_return result.int32(0, 0).value();
}

using Clock = std::chrono::steady_clock;

// A session of its own beside the pool (blocking libpq is fine in a test).
class Session {
 public:
  explicit Session(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run(const char* sql) {
    PGresult* result = PQexec(conn_, sql);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (!ok) throw std::runtime_error(PQerrorMessage(conn_));
  }

 private:
  PGconn* conn_;
};

using Outcome = std::expected<Result, Error>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// Starts `statement` as a coroutine of its own whose cancellation slot is
// `signal`'s; its outcome arrives on `done`.
void spawn_cancellable(any_io_executor ex, awaitable<Outcome> statement, asio::cancellation_signal& signal,
                       OutcomeChannel& done) {
  asio::co_spawn(ex, std::move(statement),
                 asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr failure, Outcome outcome) {
                   if (failure) outcome = std::unexpected(Error{"exception", {}});
                   done.try_send(boost::system::error_code{}, std::move(outcome));
                 }));
}

// ---------------------------------------------------------------- no server

TEST(TimestampText, ReadsPostgresOutputAndWritesSixFractionDigits) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"2024-02-29 12:34:56.000001", "2024-02-29 12:34:56.000001"},
      {"0001-01-01 00:00:00", "0001-01-01 00:00:00.000000"},
      {"9999-12-31 23:59:59.999999", "9999-12-31 23:59:59.999999"},
      {"1970-01-01 00:00:00.5", "1970-01-01 00:00:00.500000"},
      {"1999-12-31 23:59:59.12", "1999-12-31 23:59:59.120000"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_timestamp(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(format_timestamp(*parsed), c.written);
  }
  EXPECT_EQ(parse_timestamp("1970-01-01 00:00:01.000002"), Timestamp{1'000'002us});
}

TEST(TimestampText, RejectsWhatIsNotATimestampWithoutZone) {
  for (std::string_view text : {"", "2024-01-01", "2024-01-01T00:00:00", "2024-1-01 00:00:00",
                                "2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-01-01 24:00:00",
                                "2024-01-01 00:60:00", "2024-01-01 00:00:60", "2024-01-01 00:00:00.",
                                "2024-01-01 00:00:00.1234567", "2024-01-01 00:00:00+00", "2024-01-01 00:00:00 BC",
                                "0000-01-01 00:00:00", "10000-01-01 00:00:00", "infinity", "2024-01-01 0a:00:00"}) {
    EXPECT_FALSE(parse_timestamp(text)) << text;
  }
}

TEST(PgError, DebugFormIsOneLineWithKindSqlstateAndConnection) {
  struct Case {
    Error error;
    std::string_view debug;
  };
  const Case cases[] = {
      {Error{"duplicate \"key\"\n\tsecond line", "23505"},
       R"(Database(PgError { sqlstate: "23505", message: "duplicate \"key\"\n\tsecond line" }))"},
      {Error{"pool closed", ""}, R"(Database(PgError { message: "pool closed" }))"},
      {Error{"canceling statement due to statement timeout", "57014", ErrorKind::timeout, 7},
       R"(Database(PgError { kind: timeout, sqlstate: "57014", message: "canceling statement due to statement timeout", connection: 7 }))"},
      {Error{"relation \"x\" does not exist", "42P01", ErrorKind::sql, 3},
       R"(Database(PgError { sqlstate: "42P01", message: "relation \"x\" does not exist", connection: 3 }))"},
      {Error::bad_value("column \"n\" is NULL"),
       R"(Database(PgError { kind: bad_value, message: "column \"n\" is NULL" }))"},
      {Error::of(ErrorKind::pool_wait_timed_out, "timed out"),
       R"(Database(PgError { kind: pool_wait_timed_out, message: "timed out" }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

// A URL that does not parse is refused without its text: the part libpq
// would quote can be the password.
TEST(PgConnectTarget, UnparsableUrlsAreRefusedWithoutTheirText) {
  for (const char* url : {"postgresql://u:Pa%zzSecret@127.0.0.1/db", "postgresql://u:Secret@[::1/db"}) {
    const auto target = tarnwick::pg::connect_target(url, std::chrono::seconds(30));
    ASSERT_FALSE(target.has_value()) << url;
    EXPECT_EQ(target.error().message.find("Secret"), std::string::npos) << target.error().message;
    EXPECT_FALSE(target.error().message.empty());
  }
}

TEST(PgResult, EmptyResultReportsErrorsInsteadOfCrashing) {
  const Result empty;
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_TRUE(empty.is_null(0, 0));
  EXPECT_EQ(empty.text(0, 0), "");
  EXPECT_FALSE(empty.int32(0, 0));
  EXPECT_FALSE(empty.optional_string(0, 0));
}

// ------------------------------------------------------------- real server

class PgPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tarnwick::testing::pg_url_base().empty()) return;
    url_ = tarnwick::testing::fresh_database("pg_pool_test", false);
    tarnwick::testing::run_sql(url_, "CREATE TABLE items (id bigint PRIMARY KEY, label text NOT NULL)");
  }

  void SetUp() override {
    if (url_.empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    tarnwick::testing::run_sql(url_, "TRUNCATE items");
  }

  static PoolOptions options(std::uint32_t max_connections = 4) {
    PoolOptions o;
    o.max_connections = max_connections;
    o.acquire_timeout = 5s;
    return o;
  }

  static awaitable<std::shared_ptr<Pool>> open_pool(any_io_executor ex, PoolOptions o) {
    co_return must(co_await Pool::open(ex, url_, o));
  }

  static inline std::string url_;
};

TEST_F(PgPoolTest, ParametersKeepTheirDeclaredTypesIncludingNulls) {
  const Timestamp leap_day = at(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}, 45296000001us);
  struct Case {
    Param param;
    std::string_view pg_type;
    std::optional<std::string_view> text;  // nullopt: NULL
  };
  const std::vector<Case> cases = {
      {to_param(std::int16_t{-32768}), "smallint", "-32768"},
      {to_param(std::int16_t{32767}), "smallint", "32767"},
      {to_param(std::int32_t{INT32_MIN}), "integer", "-2147483648"},
      {to_param(std::int64_t{INT64_MAX}), "bigint", "9223372036854775807"},
      {to_param(true), "boolean", "t"},
      {to_param(false), "boolean", "f"},
      {to_param("it's \"quoted\" \\ ünïcode"), "text", "it's \"quoted\" \\ ünïcode"},
      {to_param(std::string_view()), "text", ""},
      {to_param(Jsonb{R"({"b": 1, "a": [true, null]})"}), "jsonb", R"({"a": [true, null], "b": 1})"},
      {to_param(leap_day), "timestamp without time zone", "2024-02-29 12:34:56.000001"},
      {to_param(std::optional<std::int16_t>{}), "smallint", std::nullopt},
      {to_param(std::optional<std::int32_t>{}), "integer", std::nullopt},
      {to_param(std::optional<std::int64_t>{}), "bigint", std::nullopt},
      {to_param(std::optional<bool>{}), "boolean", std::nullopt},
      {to_param(std::optional<std::string>{}), "text", std::nullopt},
      {to_param(static_cast<const char*>(nullptr)), "text", std::nullopt},
      {to_param(std::optional<Jsonb>{}), "jsonb", std::nullopt},
      {to_param(std::optional<Timestamp>{}), "timestamp without time zone", std::nullopt},
  };
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options());
    // One statement text, bound with every type in turn: each type needs a
    // statement of its own on the server.
    for (const auto& c : cases) {
      auto row = must(co_await pool->query("SELECT $1, pg_typeof($1)::text", Params(1, c.param)));
      EXPECT_EQ(row.text(0, 1), c.pg_type);
      if (c.text) {
        EXPECT_FALSE(row.is_null(0, 0)) << c.pg_type;
        EXPECT_EQ(row.text(0, 0), *c.text);
      } else {
        EXPECT_TRUE(row.is_null(0, 0)) << c.pg_type;
      }
    }
  });
}

TEST_F(PgPoolTest, TypedReadsRoundTripValues) {
  using std::chrono::sys_days;
  using std::chrono::year;
  const std::vector<Timestamp> timestamps = {
      at(sys_days{year{1} / 1 / 1}, 0us),
      at(sys_days{year{9999} / 12 / 31}, 86399999999us),
      at(sys_days{year{2024} / 2 / 29}, 45296000001us),
      at(sys_days{year{1970} / 1 / 1}, 0us),  // no fraction in the server's text
  };
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options());
    auto row = must(co_await pool->query(
        "SELECT $1, $2, $3, $4, $5, $6",
        params(std::int16_t{-7}, std::int32_t{123456}, std::int64_t{-9'000'000'000}, true, "hello",
               Jsonb{"[1,2]"})));
    EXPECT_EQ(row.int16(0, 0).value(), -7);
    EXPECT_EQ(row.int32(0, 1).value(), 123456);
    EXPECT_EQ(row.int64(0, 2).value(), -9'000'000'000);
    EXPECT_EQ(row.boolean(0, 3).value(), true);
    EXPECT_EQ(row.string(0, 4).value(), "hello");
    EXPECT_EQ(row.string(0, 5).value(), "[1, 2]");
    EXPECT_EQ(row.optional_string(0, 4).value(), "hello");
    // Far larger than the socket buffers: the request goes out in many
    // flushes and the answer comes back in many reads.
    const std::string big(8 << 20, 'x');
    auto echoed = must(co_await pool->query("SELECT length($1), $1", params(big)));
    EXPECT_EQ(echoed.int32(0, 0).value(), static_cast<std::int32_t>(big.size()));
    EXPECT_EQ(echoed.text(0, 1), big);
    for (const Timestamp t : timestamps) {
      auto back = must(co_await pool->query("SELECT $1", params(t)));
      EXPECT_EQ(back.timestamp(0, 0).value(), t) << back.text(0, 0);
    }
  });
}

TEST_F(PgPoolTest, NullAndUndecodableValuesAreErrorsNamingTheColumn) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options());
    auto row = must(co_await pool->query(
        "SELECT NULL::int2 AS nothing, 70000 AS too_big, 'abc'::text AS word, 'infinity'::timestamp AS forever, "
        "now() AS with_zone, 'yes'::text AS yes"));
    const auto null_read = row.int16(0, 0);
    CO_ASSERT_TRUE(!null_read);
    EXPECT_NE(null_read.error().find("\"nothing\""), std::string::npos) << null_read.error();
    EXPECT_NE(null_read.error().find("NULL"), std::string::npos) << null_read.error();
    EXPECT_FALSE(row.string(0, 0));
    EXPECT_FALSE(row.timestamp(0, 0));
    EXPECT_EQ(row.optional_string(0, 0).value(), std::nullopt);

    const auto too_big = row.int16(0, 1);
    CO_ASSERT_TRUE(!too_big);
    EXPECT_NE(too_big.error().find("\"too_big\""), std::string::npos) << too_big.error();
    EXPECT_FALSE(row.int32(0, 2));
    EXPECT_FALSE(row.int64(0, 2));
    EXPECT_FALSE(row.timestamp(0, 3));
    EXPECT_FALSE(row.timestamp(0, 4));
    EXPECT_FALSE(row.boolean(0, 5));
    EXPECT_FALSE(row.int32(1, 0));    // no such row
    EXPECT_FALSE(row.string(0, 99));  // no such column
    EXPECT_FALSE(row.optional_string(0, 99));
  });
}

TEST_F(PgPoolTest, StatementErrorsCarrySqlstateAndLeaveTheConnectionUsable) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options());
    auto conn = must(co_await pool->acquire());
    const auto pid = co_await backend_pid(conn);

    struct Failure {
      std::string_view sql;
      Params params;
      std::string_view sqlstate;
    };
    must(co_await conn.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{1}, "secret-token-value")));
    const std::vector<Failure> failures = {
        {"SELECT 1 / $1", params(std::int32_t{0}), "22012"},
        {"INSERT INTO items VALUES ($1, $2)", params(std::int64_t{1}, "again"), "23505"},
        {"SELEC 1", {}, "42601"},  // fails while being prepared
        {"SELECT * FROM no_such_table", {}, "42P01"},
        {"SELECT $1", params(std::string("a\0b", 3)), "22021"},  // never reaches the server cut short
    };
    for (const auto& f : failures) {
      auto result = co_await conn.query(f.sql, f.params);
      CO_ASSERT_TRUE(!result);
      EXPECT_EQ(result.error().sqlstate, f.sqlstate) << result.error().debug();
      EXPECT_EQ(result.error().kind, f.sqlstate == "22021" ? ErrorKind::bad_parameter : ErrorKind::sql);
      EXPECT_NE(result.error().connection_id, 0u);
      const std::string debug = result.error().debug();
      EXPECT_NE(debug.find(std::string(f.sqlstate)), std::string::npos);
      EXPECT_EQ(debug.find('\n'), std::string::npos);
    }
    // The duplicate key's DETAIL (which quotes row values) stays out.
    auto duplicate = co_await conn.execute("INSERT INTO items VALUES (1, 'x')");
    CO_ASSERT_TRUE(!duplicate);
    EXPECT_EQ(duplicate.error().debug().find("(1)"), std::string::npos) << duplicate.error().debug();

    auto count = must(co_await conn.query("SELECT count(*) FROM items"));
    EXPECT_EQ(count.int64(0, 0).value(), 1);
    EXPECT_EQ(co_await backend_pid(conn), pid);
    conn = PooledConnection();
    EXPECT_EQ(co_await backend_pid(*pool), pid);
  });
}

TEST_F(PgPoolTest, NeverOpensMoreThanMaxConnections) {
  constexpr std::uint32_t max = 3;
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        auto pool = co_await open_pool(ex, options(max));
        std::mutex mutex;
        std::set<std::int32_t> pids;
        std::int64_t most_backends = 0;
        std::uint32_t most_open = 0;
        auto one_request = [&](int) -> awaitable<void> {
          auto row = must(co_await pool->query(
              "SELECT pg_backend_pid(), (SELECT count(*) FROM pg_stat_activity "
              "WHERE datname = current_database() AND backend_type = 'client backend'), pg_sleep(0.01)"));
          std::lock_guard lock(mutex);
          pids.insert(row.int32(0, 0).value());
          most_backends = std::max(most_backends, row.int64(0, 1).value());
          most_open = std::max(most_open, pool->stats().open);
        };
        co_await run_concurrently(24, one_request);
        EXPECT_LE(pids.size(), max);
        EXPECT_LE(most_backends, max);
        EXPECT_LE(most_open, max);
        EXPECT_EQ(pool->stats().waiting, 0u);
      },
      3);
}

TEST_F(PgPoolTest, WaiterGetsAReturnedConnectionOrTimesOut) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    PoolOptions o = options(1);
    o.acquire_timeout = 200ms;
    auto pool = co_await open_pool(ex, o);
    auto held = must(co_await pool->acquire());

    auto late = co_await pool->acquire();
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().kind, ErrorKind::pool_wait_timed_out) << late.error().debug();
    EXPECT_EQ(pool->stats().waiting, 0u);
    EXPECT_EQ(pool->stats().open, 1u);

    // Released while someone waits: the waiter gets that very connection.
    const auto pid = co_await backend_pid(held);
    // The releasing coroutine must be done with `held` (and the pool) before
    // this one returns and they are destroyed.
    std::atomic<bool> released{false};
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          co_await sleep_for(50ms);
          held = PooledConnection();
          released = true;
        },
        asio::detached);
    auto next = co_await pool->acquire();
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(co_await backend_pid(*next), pid);
    while (!released) co_await sleep_for(1ms);
  });
}

// A pool over request threads as the service runs it: one shard per thread.
class PgPoolThreadsTest : public PgPoolTest {
 protected:
  void open_over_threads(std::uint32_t max_connections) {
    threads_.start();
    PoolOptions o = options(max_connections);
    o.one_thread_per_executor = true;
    pool_ = must(asio::co_spawn(threads_.context(0), Pool::open(threads_.executors(), url_, o), asio::use_future).get());
  }
  void TearDown() override {
    if (pool_) pool_->close();
    threads_.stop();
    threads_.join();
    pool_.reset();
  }
  // Runs what `make` gives on request thread `thread` and waits for its value.
  template <class Make>
  auto on(std::size_t thread, Make make) {
    return asio::co_spawn(threads_.context(thread), make(), asio::use_future).get();
  }
  // `make` must outlive the coroutine it makes.
  template <class Make>
  auto start_on(std::size_t thread, const Make& make) {
    return asio::co_spawn(threads_.context(thread), make(), asio::use_future);
  }
  bool until_waiting(std::uint32_t count) {
    for (int i = 0; i < 500 && pool_->stats().waiting < count; ++i) std::this_thread::sleep_for(10ms);
    return pool_->stats().waiting == count;
  }

  http::IoThreads threads_{3};
  std::shared_ptr<Pool> pool_;
};

// Connections go where they are wanted: one connection serves the callers of
// every thread in turn (its socket moving with it), quick reads included, and
// a caller of one thread gets a connection that another thread's caller
// returns.
TEST_F(PgPoolThreadsTest, ConnectionsMoveToTheThreadsThatNeedThem) {
  open_over_threads(2);
  const auto pid_on = [&](std::size_t thread) { return on(thread, [&] { return backend_pid(*pool_); }); };
  const std::int32_t pid = pid_on(0);
  for (const std::size_t thread : {1, 2, 0, 2, 1}) {
    EXPECT_EQ(pid_on(thread), pid) << "thread " << thread;
    EXPECT_EQ(pool_->stats().open, 1u);
  }
  const Params none;
  const auto quick_pid = [&]() -> awaitable<std::int32_t> {
    const std::array<Statement, 1> batch{Statement{"SELECT pg_backend_pid()", &none}};
    QueryOptions quick;
    quick.quick = true;
    auto results = co_await pool_->query_batch(batch, quick);
    co_return must(std::move(results[0])).int32(0, 0).value();
  };
  EXPECT_EQ(on(1, quick_pid), pid);
  EXPECT_EQ(pid_on(2), pid);

  // Both connections held on thread 0; a caller of thread 1 waits, and gets
  // the one that thread 0 lets go of.
  auto held = on(0, [&]() -> awaitable<std::vector<PooledConnection>> {
    std::vector<PooledConnection> both;
    both.push_back(must(co_await pool_->acquire()));
    both.push_back(must(co_await pool_->acquire()));
    co_return both;
  });
  std::set<std::int32_t> held_pids;
  for (auto& conn : held) held_pids.insert(on(0, [&] { return backend_pid(conn); }));
  auto waiting = start_on(1, [&] { return backend_pid(*pool_); });
  ASSERT_TRUE(until_waiting(1));
  on(0, [&]() -> awaitable<void> {
    held.pop_back();
    co_return;
  });
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(held_pids.contains(waiting.get()));
  EXPECT_EQ(pool_->stats().open, 2u);
  on(0, [&]() -> awaitable<void> {
    held.clear();
    co_return;
  });
}

// Callers of both shares on every thread, more of them than connections,
// each taking one again and again: a connection freed on one thread serves
// that thread's waiters or another's, and none is left waiting while one
// lies idle (a caller left so would run into its acquire timeout). When all
// are done, every connection is idle and no slot of the bounded share is
// held.
TEST_F(PgPoolThreadsTest, CallersOfBothSharesOnEveryThreadAreAllServed) {
  open_over_threads(3);
  constexpr int callers_per_thread = 12;
  constexpr int rounds = 15;
  const auto caller = [&](int number) -> awaitable<int> {
    const Share share = number % 3 == 0 ? Share::bounded : Share::full;
    int served = 0;
    for (int round = 0; round < rounds; ++round) {
      auto conn = co_await pool_->acquire(share);
      if (!conn) {
        ADD_FAILURE() << "caller " << number << ": " << conn.error().debug();
        co_return served;
      }
      // Some hold their connection across a round trip, some let it go at once.
      if ((number + round) % 2 == 0) (void)co_await conn->query("SELECT 1");
      ++served;
    }
    co_return served;
  };
  std::vector<std::future<int>> done;
  for (std::size_t thread = 0; thread < 3; ++thread) {
    for (int i = 0; i < callers_per_thread; ++i) {
      const int number = static_cast<int>(thread) * callers_per_thread + i;
      done.push_back(asio::co_spawn(threads_.context(thread), caller(number), asio::use_future));
    }
  }
  for (auto& caller_done : done) EXPECT_EQ(caller_done.get(), rounds);
  const Pool::Stats stats = pool_->stats();
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(stats.bounded_in_use, 0u);
  EXPECT_LE(stats.open, 3u);
  EXPECT_EQ(stats.idle, stats.open);
}

// Callers of the bounded share hold half of the pool at most: the next one
// waits while callers of the full share still get connections, and it is
// served as soon as a bounded caller lets go.
TEST_F(PgPoolThreadsTest, TheBoundedShareHoldsHalfThePoolAtMost) {
  open_over_threads(4);
  auto bounded = on(0, [&]() -> awaitable<std::vector<PooledConnection>> {
    std::vector<PooledConnection> two;
    two.push_back(must(co_await pool_->acquire(Share::bounded)));
    two.push_back(must(co_await pool_->acquire(Share::bounded)));
    co_return two;
  });
  EXPECT_EQ(pool_->stats().bounded_in_use, 2u);
  EXPECT_EQ(pool_->stats().bounded_limit, 2u);
  const auto bounded_acquired = [&]() -> awaitable<bool> {  // outlives the coroutine
    auto conn = co_await pool_->acquire(Share::bounded);
    co_return conn.has_value();
  };
  auto third = start_on(1, bounded_acquired);
  ASSERT_TRUE(until_waiting(1));
  // The full share is not held up by the bounded waiter, on any thread.
  for (const std::size_t thread : {1, 2, 0}) {
    const auto started = Clock::now();
    EXPECT_EQ(on(thread, [&] { return backend_pid(*pool_); }) > 0, true);
    EXPECT_LT(Clock::now() - started, 1s);
  }
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  on(0, [&]() -> awaitable<void> {
    bounded.pop_back();
    co_return;
  });
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(pool_->stats().waiting, 0u);
  on(0, [&]() -> awaitable<void> {
    bounded.clear();
    co_return;
  });
  EXPECT_EQ(pool_->stats().bounded_in_use, 0u);
}

TEST_F(PgPoolTest, AbandonedTransactionsAreRolledBackBeforeReuse) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    // One connection: every later statement runs on the connection the
    // abandoned transaction used.
    auto pool = co_await open_pool(ex, options(1));
    const auto pid = co_await backend_pid(*pool);
    auto count_items = [&]() -> awaitable<std::int64_t> {
      auto row = must(co_await pool->query("SELECT count(*) FROM items"));
      co_return row.int64(0, 0).value();
    };

    {
      auto tx = must(co_await pool->begin());
      must(co_await tx.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{10}, "dropped")));
    }
    EXPECT_EQ(co_await count_items(), 0);

    {
      auto conn = must(co_await pool->acquire());
      must(co_await conn.execute("BEGIN"));
      must(co_await conn.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{11}, "dropped too")));
    }
    EXPECT_EQ(co_await count_items(), 0);

    {
      auto tx = must(co_await pool->begin());
      must(co_await tx.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{12}, "kept")));
      must(co_await tx.commit());
    }
    EXPECT_EQ(co_await count_items(), 1);

    {
      // A failed statement dooms the transaction: COMMIT reports it.
      auto tx = must(co_await pool->begin());
      must(co_await tx.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{13}, "doomed")));
      EXPECT_FALSE(co_await tx.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{12}, "dup")));
      auto committed = co_await tx.commit();
      EXPECT_FALSE(committed);
    }
    {
      // To roll back, just leave.
      auto tx = must(co_await pool->begin());
      must(co_await tx.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{14}, "undone")));
      const QueryOptions per_run{.planning = Planning::per_run};
      must(co_await tx.query("INSERT INTO items VALUES ($1, $2)", params(std::int64_t{15}, "undone too"), per_run));
    }
    EXPECT_EQ(co_await count_items(), 1);
    // Rolled back, not discarded: still the first connection.
    EXPECT_EQ(co_await backend_pid(*pool), pid);
  });
}

TEST_F(PgPoolTest, BrokenIdleConnectionIsNeverHandedOut) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options(2));
    const auto pid = co_await backend_pid(*pool);
    tarnwick::testing::run_sql(url_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
    const auto replacement = co_await backend_pid(*pool);
    EXPECT_NE(replacement, pid);
    EXPECT_EQ(pool->stats().open, 1u);

    // With a round trip before every reuse, a sound connection is kept.
    PoolOptions always_test = options(1);
    always_test.test_after_idle = 0ms;
    auto tested = co_await open_pool(ex, always_test);
    const auto first = co_await backend_pid(*tested);
    EXPECT_EQ(co_await backend_pid(*tested), first);
  });
}

TEST_F(PgPoolTest, IdleAndOldConnectionsAreReplaced) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    PoolOptions short_idle = options(1);
    short_idle.idle_timeout = 100ms;
    auto pool = co_await open_pool(ex, short_idle);
    const auto pid = co_await backend_pid(*pool);
    co_await sleep_for(250ms);
    EXPECT_NE(co_await backend_pid(*pool), pid);
    // The sweep closes idle connections without anyone asking.
    for (int i = 0; i < 200 && pool->stats().open > 0; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(pool->stats().open, 0u);

    PoolOptions short_life = options(1);
    short_life.max_lifetime = 100ms;
    auto aging = co_await open_pool(ex, short_life);
    std::set<std::int32_t> pids;
    for (int i = 0; i < 8; ++i) {
      pids.insert(co_await backend_pid(*aging));
      co_await sleep_for(40ms);
    }
    EXPECT_GT(pids.size(), 1u);
  });
}

TEST_F(PgPoolTest, StatementsPlannedPerRunBindTypedValuesAndLeaveNothingPrepared) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options(1));
    constexpr std::string_view statement = "SELECT $1::text IS NULL, COALESCE($1, 'none'), $2 + 1";
    const auto absent = params(std::optional<std::string>{}, std::int64_t{41});
    const QueryOptions per_run{.planning = Planning::per_run};
    auto row = must(co_await pool->query(statement, absent, per_run));
    EXPECT_EQ(row.boolean(0, 0).value(), true);
    EXPECT_EQ(row.string(0, 1).value(), "none");
    EXPECT_EQ(row.int64(0, 2).value(), 42);
    const auto present = params(std::optional<std::string>{"label"}, std::int64_t{1});
    row = must(co_await pool->query(statement, present, per_run));
    EXPECT_EQ(row.string(0, 1).value(), "label");
    const auto text = params(statement);
    auto prepared = must(co_await pool->query(
        "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1 AND NOT from_sql", text));
    EXPECT_EQ(prepared.int64(0, 0).value(), 0);
  });
}

TEST_F(PgPoolTest, StatementsArePreparedOncePerConnection) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options(1));
    auto conn = must(co_await pool->acquire());
    constexpr std::string_view statement = "SELECT $1 + 1";
    for (std::int32_t i = 0; i < 5; ++i) {
      auto row = must(co_await conn.query(statement, params(i)));
      EXPECT_EQ(row.int32(0, 0).value(), i + 1);
    }
    auto prepared = must(co_await conn.query(
        "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1 AND NOT from_sql", params(statement)));
    EXPECT_EQ(prepared.int64(0, 0).value(), 1);

    // A statement the server forgot is prepared again.
    must(co_await conn.execute("DEALLOCATE ALL"));
    auto again = must(co_await conn.query(statement, params(std::int32_t{41})));
    EXPECT_EQ(again.int32(0, 0).value(), 42);
  });
}

TEST_F(PgPoolTest, BatchesAnswerEachStatementInOneTransactionAndKeepTheConnection) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    // One connection: every batch after an interrupted one needs it back.
    auto pool = co_await open_pool(ex, options(1));
    const auto pid = co_await backend_pid(*pool);
    const Params none;
    const Params zero = params(std::int32_t{0});
    const Params forty_one = params(std::int32_t{41});
    using Batch = std::array<Statement, 2>;

    // In order, in one transaction: both see the same now().
    {
      const Batch batch{Statement{"SELECT $1 + 1, now()", &forty_one}, Statement{"SELECT now()", &none}};
      auto results = co_await pool->query_batch(batch);
      CO_ASSERT_TRUE(results.size() == 2u);
      CO_ASSERT_TRUE(results[0] && results[1]);
      EXPECT_EQ(results[0]->int32(0, 0).value(), 42);
      EXPECT_EQ(results[0]->text(0, 1), results[1]->text(0, 0));
    }

    // A failed statement has its own error; the ones after it are skipped.
    struct Case {
      Batch batch;
      std::string_view first_sqlstate;   // empty: succeeds
      std::string_view second_sqlstate;  // empty: succeeds; "-": skipped
    };
    const std::vector<Case> cases = {
        {{Statement{"SELECT 1 / $1", &zero}, Statement{"SELECT 1", &none}}, "22012", "-"},
        {{Statement{"SELECT 1", &none}, Statement{"SELECT 1 / $1", &zero}}, "", "22012"},
        // Failing while being prepared, in the same round trip.
        {{Statement{"SELEC 1", &none}, Statement{"SELECT 1", &none}}, "42601", "-"},
        {{Statement{"SELECT 2", &none}, Statement{"SELEC 2", &none}}, "", "42601"},
    };
    for (const Case& c : cases) {
      auto results = co_await pool->query_batch(c.batch);
      CO_ASSERT_TRUE(results.size() == 2u);
      if (c.first_sqlstate.empty()) {
        EXPECT_TRUE(results[0]) << results[0].error().debug();
      } else {
        CO_ASSERT_TRUE(!results[0]);
        EXPECT_EQ(results[0].error().sqlstate, c.first_sqlstate) << results[0].error().debug();
      }
      CO_ASSERT_TRUE(!results[1]);
      if (c.second_sqlstate != "-") {
        EXPECT_EQ(results[1].error().sqlstate, c.second_sqlstate) << results[1].error().debug();
      }
      EXPECT_EQ(co_await backend_pid(*pool), pid);
    }

    // Statements the server forgot are prepared again.
    {
      must(co_await pool->query("DEALLOCATE ALL"));
      const Batch batch{Statement{"SELECT $1 + 1, now()", &forty_one}, Statement{"SELECT now()", &none}};
      auto results = co_await pool->query_batch(batch);
      CO_ASSERT_TRUE(results[0] && results[1]);
      EXPECT_EQ(results[0]->int32(0, 0).value(), 42);
    }

    // A batch given up at its deadline is cancelled on the server and
    // drained: the same backend answers next, at once.
    {
      const Batch batch{Statement{"SELECT pg_sleep(30)", &none}, Statement{"SELECT 1", &none}};
      const auto started = Clock::now();
      auto results = co_await pool->query_batch(batch, QueryOptions{.deadline = Clock::now() + 200ms});
      for (const auto& result : results) {
        CO_ASSERT_TRUE(!result);
        EXPECT_EQ(result.error().kind, ErrorKind::timeout) << result.error().debug();
      }
      EXPECT_EQ(co_await backend_pid(*pool), pid);
      EXPECT_LT(Clock::now() - started, 10s);
    }

    // A backend that dies during a batch fails all of it; the pool replaces
    // the connection.
    {
      using namespace asio::experimental::awaitable_operators;
      const Batch batch{Statement{"SELECT pg_sleep(30)", &none}, Statement{"SELECT 1", &none}};
      BatchResults results;
      auto run = [&]() -> awaitable<void> { results = co_await pool->query_batch(batch); };
      auto terminate = [&]() -> awaitable<void> {
        co_await sleep_for(200ms);
        tarnwick::testing::run_sql(url_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
      };
      auto running = run();
      auto terminating = terminate();
      co_await (std::move(running) && std::move(terminating));
      CO_ASSERT_TRUE(results.size() == 2u);
      for (const auto& result : results) {
        CO_ASSERT_TRUE(!result);
        EXPECT_EQ(result.error().kind, ErrorKind::connection_lost) << result.error().debug();
      }
      EXPECT_NE(co_await backend_pid(*pool), pid);
    }
  });
}

// Quick batches of one thread share a connection: each sent as it comes,
// answered in order, failing on their own, and the connection goes back to
// the pool once nothing is queued on it.
TEST_F(PgPoolTest, QuickBatchesShareAConnectionAndFailOnTheirOwn) {
  using namespace asio::experimental::awaitable_operators;
  constexpr unsigned one_thread = 1;  // sharing needs an executor that one thread runs
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        PoolOptions o = options(2);
        o.one_thread_per_executor = true;
        auto pool = co_await open_pool(ex, o);
        QueryOptions quick;
        quick.quick = true;
        const Params none;
        const Params zero = params(std::int32_t{0});
        const auto quick_pid = [&]() -> awaitable<std::int32_t> {
          const std::array<Statement, 1> batch{Statement{"SELECT pg_backend_pid()", &none}};
          auto results = co_await pool->query_batch(batch, quick);
          co_return must(std::move(results[0])).int32(0, 0).value();
        };
        const auto pid = co_await quick_pid();

        // Twelve callers at once, each taking a while: all are served by the
        // one connection the pool has open, though it may open a second.
        // Each gets its own rows, and one caller's failures (a run, a
        // preparation) are its own.
        {
          std::vector<BatchResults> answers(12);
          std::vector<Params> values;
          for (int i = 0; i < 12; ++i) values.push_back(params(std::int32_t{i}));
          auto ask = [&](int i) -> awaitable<void> {
            std::array<Statement, 2> batch{Statement{"SELECT $1::int4, pg_backend_pid(), pg_sleep(0.02)", &values[i]},
                                           Statement{"SELECT 2", &none}};
            if (i == 4) batch[0] = Statement{"SELECT 1 / $1", &zero};
            if (i == 7) batch[1] = Statement{"SELEC 2", &none};
            answers[i] = co_await pool->query_batch(batch, quick);
          };
          co_await run_concurrently(12, ask);
          for (int i = 0; i < 12; ++i) {
            CO_ASSERT_TRUE(answers[i].size() == 2u);
            if (i == 4) {
              CO_ASSERT_TRUE(!answers[i][0] && !answers[i][1]);
              EXPECT_EQ(answers[i][0].error().sqlstate, "22012") << answers[i][0].error().debug();
              continue;
            }
            CO_ASSERT_TRUE(answers[i][0].has_value());
            EXPECT_EQ(answers[i][0]->int32(0, 0).value(), i);
            EXPECT_EQ(answers[i][0]->int32(0, 1).value(), pid);
            if (i == 7) {
              CO_ASSERT_TRUE(!answers[i][1]);
              EXPECT_EQ(answers[i][1].error().sqlstate, "42601") << answers[i][1].error().debug();
            } else {
              EXPECT_TRUE(answers[i][1].has_value()) << answers[i][1].error().debug();
            }
          }
          EXPECT_EQ(pool->stats().open, 1u);
          EXPECT_EQ(pool->stats().idle, 1u);  // back in the pool
        }

        // Statements the server forgot are prepared again, the ones skipped
        // after the first that failed included.
        {
          const std::array<Statement, 2> pair{Statement{"SELECT pg_backend_pid()", &none},
                                              Statement{"SELECT 2", &none}};
          auto before = co_await pool->query_batch(pair, quick);
          CO_ASSERT_TRUE(before[0].has_value() && before[1].has_value());
          must(co_await pool->query("DEALLOCATE ALL"));
          auto results = co_await pool->query_batch(pair, quick);
          CO_ASSERT_TRUE(results[0].has_value());
          CO_ASSERT_TRUE(results[1].has_value());
          EXPECT_EQ(results[0]->int32(0, 0).value(), pid);
        }

        // A caller that leaves gets `cancelled` at once; the batch ahead of it
        // and the ones after it are answered as usual.
        {
          const std::array<Statement, 1> slow{Statement{"SELECT pg_sleep(0.3)", &none}};
          const std::array<Statement, 1> fast{Statement{"SELECT 1", &none}};
          BatchResults ahead;
          auto first = [&]() -> awaitable<void> { ahead = co_await pool->query_batch(slow, quick); };
          auto leaving = [&]() -> awaitable<BatchResults> { co_return co_await pool->query_batch(fast, quick); };
          auto second = [&]() -> awaitable<void> {
            co_await sleep_for(20ms);
            const auto started = Clock::now();
            auto asking = leaving();
            auto giving_up = sleep_for(50ms);
            auto left = co_await (std::move(asking) || std::move(giving_up));
            EXPECT_EQ(left.index(), 1u);
            EXPECT_LT(Clock::now() - started, 250ms);
          };
          auto started_first = first();
          auto started_second = second();
          co_await (std::move(started_first) && std::move(started_second));
          CO_ASSERT_TRUE(ahead.size() == 1u);
          EXPECT_TRUE(ahead[0].has_value()) << ahead[0].error().debug();
          EXPECT_EQ(co_await quick_pid(), pid);
        }

        // A backend that dies fails everything queued on it; the next quick
        // read gets a new connection.
        {
          const std::array<Statement, 1> slow{Statement{"SELECT pg_sleep(30)", &none}};
          std::vector<BatchResults> answers(3);
          auto ask = [&](int i) -> awaitable<void> {
            if (i == 2) {
              co_await sleep_for(200ms);
              tarnwick::testing::run_sql(url_, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
              co_return;
            }
            answers[i] = co_await pool->query_batch(slow, quick);
          };
          co_await run_concurrently(3, ask);
          for (int i = 0; i < 2; ++i) {
            CO_ASSERT_TRUE(answers[i].size() == 1u && !answers[i][0]);
            EXPECT_EQ(answers[i][0].error().kind, ErrorKind::connection_lost) << answers[i][0].error().debug();
          }
          EXPECT_NE(co_await quick_pid(), pid);
        }

        // A deadline that passes fails what is queued and closes the
        // connection, whose stream position is lost.
        {
          const auto before = co_await quick_pid();
          const std::array<Statement, 1> slow{Statement{"SELECT pg_sleep(2)", &none}};
          QueryOptions hurried = quick;
          hurried.deadline = Clock::now() + 200ms;
          auto results = co_await pool->query_batch(slow, hurried);
          CO_ASSERT_TRUE(results.size() == 1u && !results[0]);
          EXPECT_EQ(results[0].error().kind, ErrorKind::timeout) << results[0].error().debug();
          EXPECT_NE(co_await quick_pid(), before);
        }
      },
      one_thread);
}

TEST_F(PgPoolTest, OpenReportsWhyTheDatabaseIsUnreachable) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto refused = co_await Pool::open(ex, "postgresql://postgres@127.0.0.1:1/none", options());
    CO_ASSERT_TRUE(!refused);
    EXPECT_NE(refused.error().message.find("127.0.0.1"), std::string::npos) << refused.error().debug();

    auto missing = co_await Pool::open(ex, tarnwick::testing::database_url(tarnwick::testing::pg_url_base(),
                                                                           "pg_pool_test_no_such_db"),
                                       options());
    CO_ASSERT_TRUE(!missing);
    EXPECT_NE(missing.error().message.find("does not exist"), std::string::npos) << missing.error().debug();

    EXPECT_FALSE(co_await Pool::open(ex, "postgresql://[::1", options()));
    EXPECT_FALSE(co_await Pool::open(ex, url_, options(0)));
  });
}

TEST_F(PgPoolTest, ClosedPoolRefusesAcquisition) {
  run_async([&](any_io_executor ex) -> awaitable<void> {
    auto pool = co_await open_pool(ex, options(1));
    auto held = must(co_await pool->acquire());
    pool->close();
    auto refused = co_await pool->acquire();
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::pool_closed);
    held = PooledConnection();
    EXPECT_EQ(pool->stats().open, 0u);
  });
}

TEST_F(PgPoolTest, StatementTimeoutEndsABlockedReadAndFreesItsConnection) {
  run_async(
      [&](any_io_executor ex) -> awaitable<void> {
        PoolOptions o = options(4);
        o.statement_timeout = 2s;
        auto pool = co_await open_pool(ex, o);
        auto shown = must(co_await pool->query("SHOW statement_timeout"));
        EXPECT_EQ(shown.text(0, 0), "2s");

        Session locker(url_);
        locker.run("BEGIN");
        locker.run("LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
        constexpr std::string_view blocked_read = "SELECT count(*) FROM items";

        // The server's statement timeout ends it.
        const auto started = Clock::now();
        auto blocked = co_await pool->query(blocked_read);
        CO_ASSERT_TRUE(!blocked);
        EXPECT_EQ(blocked.error().kind, ErrorKind::timeout) << blocked.error().debug();
        EXPECT_EQ(blocked.error().sqlstate, "57014");
        EXPECT_LT(Clock::now() - started, 20s);  // bounded at all, unlike a lock wait

        // A deadline of the caller's, earlier than the server's, ends it on
        // our side; alone and inside a transaction that is then dropped.
        const QueryOptions soon{.deadline = Clock::now() + 200ms};
        auto given_up = co_await pool->query(blocked_read, {}, soon);
        CO_ASSERT_TRUE(!given_up);
        EXPECT_EQ(given_up.error().kind, ErrorKind::timeout) << given_up.error().debug();
        {
          auto tx = must(co_await pool->begin());
          const QueryOptions soon_too{.deadline = Clock::now() + 200ms};
          auto in_tx = co_await tx.query(blocked_read, {}, soon_too);
          CO_ASSERT_TRUE(!in_tx);
          EXPECT_EQ(in_tx.error().kind, ErrorKind::timeout) << in_tx.error().debug();
        }

        locker.run("ROLLBACK");
        // No connection was left busy: all four serve sixteen readers.
        auto read = [&](int) -> awaitable<void> {
          auto row = must(co_await pool->query(blocked_read));
          EXPECT_EQ(row.int64(0, 0).value(), 0);
        };
        co_await run_concurrently(16, read);
        EXPECT_LE(pool->stats().open, 4u);
        EXPECT_EQ(pool->stats().waiting, 0u);
      },
      3);
}

TEST_F(PgPoolTest, CancellingTheCallerCancelsItsStatement) {
  using namespace asio::experimental::awaitable_operators;
  run_async([&](any_io_executor ex) -> awaitable<void> {
    // One connection: each statement after a cancelled one needs it back.
    auto pool = co_await open_pool(ex, options(1));
    const auto pid = co_await backend_pid(*pool);
    constexpr std::string_view sleeper = "SELECT pg_sleep(30)";
    // The statements below are started after the expression that makes them:
    // their parameters must outlive it.
    const Params none;

    // Losing to a timer in an awaitable operator.
    auto started = Clock::now();
    auto slow = pool->query(sleeper, none);
    auto short_wait = sleep_for(100ms);
    auto first = co_await (std::move(slow) || std::move(short_wait));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_LT(Clock::now() - started, 10s);
    // Cancelled on the server and drained, not closed: the same backend
    // answers next (a statement still sleeping would hold it for 30 s and
    // the connection would be closed instead).
    EXPECT_EQ(co_await backend_pid(*pool), pid);

    // Through a cancellation slot bound to co_spawn.
    {
      asio::cancellation_signal signal;
      OutcomeChannel done(ex, 1);
      started = Clock::now();
      spawn_cancellable(ex, pool->query(sleeper, none), signal, done);
      co_await sleep_for(100ms);
      signal.emit(asio::cancellation_type::terminal);
      auto [ec, outcome] = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
      CO_ASSERT_TRUE(!outcome);
      EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().debug();
      EXPECT_LT(Clock::now() - started, 10s);
      EXPECT_EQ(co_await backend_pid(*pool), pid);
    }

    // While waiting for a connection: the caller leaves the queue at once.
    {
      auto held = must(co_await pool->acquire());
      asio::cancellation_signal signal;
      OutcomeChannel done(ex, 1);
      spawn_cancellable(ex, pool->query("SELECT 1", none), signal, done);
      for (int i = 0; i < 500 && pool->stats().waiting == 0; ++i) co_await sleep_for(10ms);
      EXPECT_EQ(pool->stats().waiting, 1u);
      signal.emit(asio::cancellation_type::terminal);
      auto [ec, outcome] = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
      CO_ASSERT_TRUE(!outcome);
      EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().debug();
      EXPECT_EQ(pool->stats().waiting, 0u);
      EXPECT_EQ(co_await backend_pid(held), pid);
    }
    EXPECT_EQ(co_await backend_pid(*pool), pid);
  });
}

}  // namespace
}  // namespace tarnwick::pg
