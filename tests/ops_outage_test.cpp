// Readiness follows the database: /readyz of the ops listener turns 503 soon
// after the database stops and 200 again once it is back. An outage under
// load is over for the clients a moment after the database accepts again,
// and the log tells of it in a few lines rather than one per failed
// request. Stops the shared test server, so it runs alone.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/ops_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

// The first /readyz answer with `status` before `deadline`, or the last one.
std::optional<HttpAnswer> poll_readyz(unsigned short port, unsigned status, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::optional<HttpAnswer> answer;
  do {
    answer = send(port, {.target = "/readyz"});
    if (answer && answer->status == status) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return answer;
}

TEST(OpsOutage, ReadyzFollowsTheDatabase) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  if (!restart_configured()) GTEST_SKIP() << "TEST_PGDATA / TEST_PG_BIN not set";
  const auto ops_port = free_port();
  ServiceProcess service(ops_environment(fresh_database("ops_outage_test"), free_port(), ops_port));
  ASSERT_TRUE(service.wait_for_output("ops listener starting", 30s)) << service.errors();

  auto ready = poll_readyz(ops_port, 200, 10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200u);

  ASSERT_TRUE(stop_server());
  auto down = poll_readyz(ops_port, 503, 2s);
  // Liveness does not depend on the database.
  auto live = send(ops_port, {.target = "/livez"});
  const bool restarted = start_server();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200u);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503u);
  EXPECT_EQ(down->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(down->body.starts_with("database ")) << down->body;
  EXPECT_EQ(down->body.find('\n'), std::string::npos);

  ASSERT_TRUE(restarted);
  // Without requests the pool probes after pauses of up to 5 s.
  auto back = poll_readyz(ops_port, 200, 30s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200u) << back->body;
}

// The lines at warn or error that `output` has from offset `from` on.
std::vector<std::string> loud_lines(const std::string& output, std::size_t from) {
  std::vector<std::string> lines;
  std::size_t start = from;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (line.find(" ERROR ") != std::string::npos || line.find(" WARN ") != std::string::npos)
      lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Four clients read the catalogue steadily while the database is stopped for
// five seconds. Every request meanwhile is answered 500 at once; the log has
// the outage's start and end (no summary is due within ten seconds) and no
// line per failed request; and the first answer after the database accepts
// again comes within a probe's tick.
TEST(OpsOutage, OutageUnderLoadIsShortAfterTheDatabaseReturnsAndLoggedInAFewLines) {
  if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
  if (!restart_configured()) GTEST_SKIP() << "TEST_PGDATA / TEST_PG_BIN not set";
  const std::string database = fresh_database("ops_outage_load_test");
  const auto port = free_port();
  const auto ops_port = free_port();
  ServiceProcess service(ops_environment(database, port, ops_port));
  ASSERT_TRUE(service.wait_for_output("ops listener starting", 30s)) << service.errors();
  ASSERT_TRUE(poll_readyz(ops_port, 200, 10s));

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop = false;
  std::atomic<bool> outage_seen = false;
  std::atomic<int> failed = 0;
  std::atomic<int> unexpected = 0;
  std::mutex mutex;
  std::optional<Clock::time_point> first_success_after_outage;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto answer = send(port, {.target = "/admin-api/admin/app/get-all"});
        if (answer && answer->status == 200 && answer->body.starts_with("{\"code\":0,")) {
          std::lock_guard lock(mutex);
          if (outage_seen && !first_success_after_outage) first_success_after_outage = Clock::now();
        } else if (answer && answer->status == 200 && answer->body.starts_with("{\"code\":500,")) {
          outage_seen = true;
          ++failed;
        } else {
          ++unexpected;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  const std::size_t before_outage = service.output().size();

  bool restarted = false;
  Clock::time_point accepted{};
  if (stop_server()) {
    std::this_thread::sleep_for(5s);
    std::atomic<bool> started = false;
    std::thread starter([&] { started = start_server(); });
    // The moment the server accepts a plain connection.
    const auto give_up = Clock::now() + 30s;
    while (PQping(database.c_str()) != PQPING_OK && Clock::now() < give_up) std::this_thread::sleep_for(2ms);
    accepted = Clock::now();
    starter.join();
    restarted = started;
  }
  const auto wait_until = Clock::now() + 10s;
  while (Clock::now() < wait_until) {
    {
      std::lock_guard lock(mutex);
      if (first_success_after_outage) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(first_success_after_outage.has_value());
  const auto recovery = *first_success_after_outage - accepted;
  std::printf("outage: first answer %lld ms after the database accepted; %d requests failed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()),
              failed.load());
  EXPECT_LT(recovery, 1s);
  EXPECT_GT(failed, 100);
  EXPECT_EQ(unexpected, 0);

  // The end line is written before the first request succeeds; give the
  // output a moment to arrive all the same.
  ASSERT_TRUE(service.wait_for_output("database available again", 5s)) << service.output().substr(before_outage);
  const std::vector<std::string> loud = loud_lines(service.output(), before_outage);
  std::string all;
  for (const auto& line : loud) all += line + "\n";
  ASSERT_EQ(loud.size(), 2u) << all;
  EXPECT_NE(loud[0].find(" ERROR tarnwick_api: database unavailable: "), std::string::npos) << all;
  EXPECT_NE(loud[0].find(" e=\""), std::string::npos) << all;
  EXPECT_NE(loud[1].find(" WARN tarnwick_api: database available again"), std::string::npos) << all;
  EXPECT_NE(loud[1].find(" outage_ms="), std::string::npos) << all;
  EXPECT_NE(loud[1].find(" failed_calls="), std::string::npos) << all;

  // The outage shows in the metrics too.
  auto metrics = send(ops_port, {.target = "/metrics"});
  ASSERT_TRUE(metrics);
  const auto samples = parse_exposition(metrics->body);
  EXPECT_EQ(samples.at("tarnwick_db_outage"), 0);
  EXPECT_EQ(samples.at("tarnwick_db_outages_total"), 1);
  EXPECT_GE(samples.at("tarnwick_db_outage_failed_calls_total"), failed.load());
}

}  // namespace
}  // namespace tarnwick::testing
