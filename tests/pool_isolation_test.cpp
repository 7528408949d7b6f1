// Requests and the database pool they share, through a real socket and
// database: a request blocked in the database holds its one connection and
// nothing else (the others serve whichever request thread needs them), and
// callers who need not sign in hold at most their share, so that signing in
// and signed-in reads still find a connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "content_fixture.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Walks past every matching screen; anyone may ask for it.
const std::string deep_search = "/admin/screen/page?pageNo=92233720368547758&pageSize=100";
// A cheap signed-in read (the app page: a count and a page of a small table).
const std::string cheap_read = "/admin/app/page?pageSize=5";

class PoolIsolation : public ContentTest {
 protected:
  static void SetUpTestSuite() {
    open_database("pool_isolation_test");
    if (!database_url()) return;
    // Four connections over eight request threads: fewer than the threads,
    // as in a service with the default pool on a large machine.
    start_server(TestServerOptions{.max_connections = 4, .request_threads = 8});
  }

  void arrange() override {
    ContentTest::arrange();
    reset_auth_tables(sql());
    insert_access_token(sql(), {.id = 1, .token = admin_token});
    add_app(1, "App", "ios");
    add_version(100, 1);
    add_section(10, 100, "Live");
    add_screen(1, 10, 0);
  }

  // Statements of the service waiting for a lock.
  static long lock_waiters() {
    return std::stol(*sql().value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() AND wait_event_type='Lock'"));
  }

  static bool until_lock_waiters(long count) {
    for (int i = 0; i < 200 && lock_waiters() < count; ++i) std::this_thread::sleep_for(25ms);
    return lock_waiters() == count;
  }

  // Starts `count` anonymous deep searches, each on a connection of its own.
  static std::vector<std::future<ApiAnswer>> start_deep_searches(int count) {
    std::vector<std::future<ApiAnswer>> searches;
    for (int i = 0; i < count; ++i) searches.push_back(std::async(std::launch::async, [] {
      return get(deep_search, anonymous);
    }));
    return searches;
  }

  static std::chrono::milliseconds timed(const std::function<void()>& call) {
    const auto started = Clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }
};

// One request stuck behind a table lock on a four-connection pool, and forty
// cheap ones beside it on new connections, which the server spreads over its
// eight threads: each cheap one is answered at once, whichever thread it
// lands on, though some thread's connection is the stuck one.
TEST_F(PoolIsolation, ARequestBlockedInTheDatabaseHoldsOnlyItsOwnConnection) {
  Sql locker(*database_url());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE zem_screen IN ACCESS EXCLUSIVE MODE");
  auto blocked = start_deep_searches(1);
  ASSERT_TRUE(until_lock_waiters(1));

  constexpr int clients = 8;
  constexpr int each = 5;
  std::vector<std::future<std::vector<std::pair<std::int64_t, std::chrono::milliseconds>>>> batches;
  for (int c = 0; c < clients; ++c) {
    batches.push_back(std::async(std::launch::async, [] {
      std::vector<std::pair<std::int64_t, std::chrono::milliseconds>> answers;
      for (int i = 0; i < each; ++i) {
        std::int64_t code = -1;
        const auto took = timed([&] { code = get(cheap_read).code(); });
        answers.emplace_back(code, took);
      }
      return answers;
    }));
  }
  int answered = 0;
  for (auto& batch : batches) {
    for (const auto& [code, took] : batch.get()) {
      EXPECT_EQ(code, 0);
      EXPECT_LT(took, 2s) << "a cheap read waited behind the blocked one";
      ++answered;
    }
  }
  EXPECT_EQ(answered, clients * each);

  locker.exec("COMMIT");
  const ApiAnswer search = blocked.front().get();
  EXPECT_EQ(search.code(), 0);
  EXPECT_EQ(search.data_text(), R"({"list":[],"total":1})");
}

// Six anonymous searches stuck behind a lock: two of them (half of the four
// connections) reach the database, the others wait for their share. Signing
// in and signed-in reads meanwhile take the rest, promptly.
TEST_F(PoolIsolation, AnonymousCallersHoldAtMostTheirShare) {
  Sql locker(*database_url());
  locker.exec("BEGIN");
  locker.exec("LOCK TABLE zem_screen IN ACCESS EXCLUSIVE MODE");
  auto searches = start_deep_searches(6);
  ASSERT_TRUE(until_lock_waiters(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lock_waiters(), 2) << "anonymous callers took more than their share";

  for (int round = 0; round < 3; ++round) {
    HttpAnswer login;
    const auto signing_in = timed([&] { login = post_login(port(), admin_username, admin_password); });
    EXPECT_EQ(envelope(login).at("code").as_int64(), 0) << login.body;
    EXPECT_LT(signing_in, 1s);
    std::int64_t code = -1;
    const auto reading = timed([&] { code = get(cheap_read).code(); });
    EXPECT_EQ(code, 0);
    EXPECT_LT(reading, 1s);
  }

  locker.exec("COMMIT");
  for (auto& search : searches) {
    const ApiAnswer answer = search.get();
    EXPECT_EQ(answer.code(), 0) << answer.body;
  }
}

}  // namespace
}  // namespace tarnwick::testing
