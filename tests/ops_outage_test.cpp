// Readiness follows the database: /readyz of the ops listener turns 503 soon
// after the database stops and 200 again once it is back. Stops the shared
// test server, so it runs alone.

#include <thread>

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
  // The pool reconnects with pauses of up to 5 s between attempts.
  auto back = poll_readyz(ops_port, 200, 30s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200u) << back->body;
}

}  // namespace
}  // namespace tarnwick::testing
