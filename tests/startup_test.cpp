// Start-up and shutdown of the real binary: failures with their error chain
// and exit status, the revocation of foreign administrator sessions, the
// start line, and a clean exit on SIGINT.

#include <csignal>

#include <sched.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_db.hpp"
#include "host/cpu_count.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto password = "a-password-long-enough-for-start";

// Builds the settings the service needs to get through start-up. Tests that want another setting
// add it to the returned map before starting the process, as the allowlist and WORKER_THREADS
// tests do.
std::map<std::string, std::string> base_environment(const std::string& database_url, unsigned short port) {
  return {{"DATABASE_URL", database_url},
          {"ADMIN_PASSWORD", password},
          {"PORT", std::to_string(port)},
          {"FILE_STORAGE_DIR", "uploads"},
          {"PATH", "/usr/bin:/bin"}};
}

TEST(Startup, SettingFailureStopsWithItsErrorChain) {
  // Only the password is given, so the missing DATABASE_URL is the one setting left to complain
  // about.
  ServiceProcess service(std::map<std::string, std::string>{{"ADMIN_PASSWORD", password}});
  ASSERT_EQ(service.wait_exit(10s), 1);
  EXPECT_EQ(service.errors(), "Error: DATABASE_URL is required\n\nCaused by:\n    environment variable not found\n");
}

TEST(Startup, UnreachableDatabaseFailsBeforeListening) {
  const auto port = free_port();
  // Nothing is expected to listen on a port that free_port has just handed out, so connecting to
  // this URL fails. It is a separate call from the one for the service's own port.
  const auto dead = "postgresql://postgres@127.0.0.1:" + std::to_string(free_port()) + "/nothing";
  ServiceProcess service(base_environment(dead, port));
  // The limit is longer than in the settings tests because the service retries the connection
  // before giving up; its log lines carry a retry_in_ms field.
  ASSERT_EQ(service.wait_exit(40s), 1);
  EXPECT_TRUE(service.errors().starts_with("Error: connect postgres\n\nCaused by:\n    ")) << service.errors();
  EXPECT_EQ(service.output().find("Tarnwick Vorn API starting"), std::string::npos);
}

TEST(Startup, InvalidWorkerThreadsStopStartup) {
  // An empty value counts as set but invalid, not as unset. DATABASE_URL is missing here too, yet
  // the error names WORKER_THREADS, so this also pins that WORKER_THREADS is checked first.
  for (const char* value : {"0", "abc", ""}) {
    SCOPED_TRACE(value);
    ServiceProcess service({{"ADMIN_PASSWORD", password}, {"WORKER_THREADS", value}});
    ASSERT_EQ(service.wait_exit(10s), 1);
    EXPECT_EQ(service.errors(), "Error: WORKER_THREADS must be a positive integer\n");
  }
}

// Passwords with an unencoded "@" or "/" make libpq read pieces of them as
// host, port or socket path, and quote those in its errors.
TEST(Startup, ConnectErrorsCarryNoPieceOfTheUrlsUserOrPassword) {
  // In "p@ss/wo:rd", for example, the user part of the URL ends at the first "@", so "ss" is read
  // as the host name.
  const std::vector<std::string> passwords = {"p@ss/wo:rd", "ret_PW_3@127.0.0.1", "a/b@c", "Sec:ret@"};
  const std::string port = std::to_string(free_port());
  // All services are started before the first wait, so their retry periods overlap instead of
  // adding up. The unique_ptr keeps each process object at a fixed address while the vector grows.
  std::vector<std::unique_ptr<ServiceProcess>> services;
  for (const auto& secret : passwords) {
    // Port 1 is never bound, because start-up ends at the database connection.
    auto environment = base_environment("postgresql://tarnwick_app:" + secret + "@127.0.0.1:" + port + "/db", 1);
    services.push_back(std::make_unique<ServiceProcess>(environment));
  }
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i]);
    ServiceProcess& service = *services[i];
    ASSERT_EQ(service.wait_exit(40s), 1);
    const std::string errors = service.errors();
    ASSERT_TRUE(errors.starts_with("Error: connect postgres\n\nCaused by:\n    ")) << errors;
    // The literal on the right is the message with an empty cause, so a longer text proves that
    // hiding the secrets did not remove the whole cause.
    EXPECT_GT(errors.size(), std::string("Error: connect postgres\n\nCaused by:\n    \n").size()) << "a cause remains";
    // Every logged error field, without the timestamp and field names around
    // it (they hold words such as "retry").
    std::string logged;
    const std::string output = service.output();
    // The marker is four characters long, so at + 4 is the first character of the value. A line
    // with e="timeout" retry_in_ms=500 contributes timeout" to the collected text.
    for (auto at = output.find(" e=\""); at != std::string::npos; at = output.find(" e=\"", at + 1)) {
      const std::string line = output.substr(at + 4, output.find('\n', at) - at - 4);
      logged += line.substr(0, line.rfind(" retry_in_ms=")) + "\n";
    }
    // Without this check a changed log format would leave the text empty, and the searches below
    // would pass without testing anything.
    EXPECT_NE(logged, "") << output;
    const std::string userinfo = "tarnwick_app:" + passwords[i];
    for (std::size_t start = 0; start + 3 <= userinfo.size(); ++start) {
      const std::string piece = userinfo.substr(start, 3);
      EXPECT_EQ(errors.find(piece), std::string::npos) << piece << " in\n" << errors;
      EXPECT_EQ(logged.find(piece), std::string::npos) << piece << " in\n" << logged;
    }
  }
}

class StartupWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so url is never used while empty.
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE not set";
    url = fresh_database("startup_test");
  }
  std::string url;
};

TEST_F(StartupWithDatabase, MissingOrDeletedAdminRowStopsStartup) {
  // The changes build on each other in one database: first the row is flagged as deleted, then it
  // is removed. In the reverse order the UPDATE would match no row and the flagged case would go
  // untested.
  for (const char* change : {"UPDATE system_users SET deleted=1 WHERE id=1", "DELETE FROM system_users WHERE id=1"}) {
    run_sql(url, change);
    ServiceProcess service(base_environment(url, free_port()));
    ASSERT_EQ(service.wait_exit(20s), 1);
    EXPECT_EQ(service.errors(), "Error: system_users id=1 is required for the configured admin account\n");
  }
}

TEST_F(StartupWithDatabase, ForeignAdminSessionsAreRevokedOwnOnesKept) {
  // Only rows 1 and 2 are to be revoked. Row 1 has a NULL creator, which a plain SQL inequality
  // would not match; row 3 carries the service's own marker, row 4 is already deleted and row 5
  // belongs to another user. No refresh token rows are inserted, hence revoked_refresh=0 below.
  run_sql(url, R"sql(
    INSERT INTO system_oauth2_access_token (id, access_token, refresh_token, user_id, user_type, client_id, scopes,
      expires_time, create_time, update_time, creator, updater, deleted) VALUES
      (1, 'foreign-null', 'r1', 1, 2, 'default', '[]', now(), now(), now(), NULL, NULL, 0),
      (2, 'foreign-other', 'r2', 1, 2, 'default', '[]', now(), now(), now(), 'legacy', 'legacy', 0),
      (3, 'own', 'r3', 1, 2, 'default', '[]', now(), now(), now(), 'fwap-drkacm-q8', 'fwap-drkacm-q8', 0),
      (4, 'foreign-deleted', 'r4', 1, 2, 'default', '[]', now(), now(), now(), 'legacy', 'legacy', 1),
      (5, 'other-user', 'r5', 2, 2, 'default', '[]', now(), now(), now(), 'legacy', 'legacy', 0);
  )sql");
  const auto port = free_port();
  ServiceProcess service(base_environment(url, port));
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 20s)) << service.errors();
  const auto log = service.output();
  EXPECT_NE(log.find("revoked legacy admin sessions during cookie-auth migration revoked_access=2 revoked_refresh=0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos) << log;
  EXPECT_NE(log.find("admin_username=admin allowlist_enabled=false allowlist_entries=0"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos);
  // The query has no filter on deleted, so it shows that revoked rows are really removed and not
  // just flagged.
  EXPECT_EQ(query_value(url, "SELECT string_agg(access_token, ',' ORDER BY id) FROM system_oauth2_access_token"),
            "own,foreign-deleted,other-user");
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(10s), 0);
}

TEST_F(StartupWithDatabase, NoRevocationLineWithoutForeignRows) {
  ServiceProcess service(base_environment(url, free_port()));
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 20s)) << service.errors();
  EXPECT_EQ(service.output().find("revoked legacy"), std::string::npos);
}

TEST_F(StartupWithDatabase, ServesUntilSigintThenExitsCleanly) {
  const auto port = free_port();
  ServiceProcess service(base_environment(url, port));
  ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 20s)) << service.errors();
  std::optional<HttpAnswer> health;
  // The start line is written before the port is bound, so the first connections may be refused.
  // Fifty attempts with 50 ms pauses allow about 2.5 seconds.
  for (int attempt = 0; attempt < 50 && !health; ++attempt) {
    try {
      health = send(port, {.target = "/health"});
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(10s), 0);
}

TEST_F(StartupWithDatabase, AllowlistRefusalsAreLoggedWithClientAndPeer) {
  const auto port = free_port();
  auto environment = base_environment(url, port);
  environment["IP_ALLOWLIST"] = "10.0.0.0/8";
  ServiceProcess service(environment);
  ASSERT_TRUE(service.wait_for_output("allowlist_enabled=true allowlist_entries=1", 20s)) << service.errors();
  std::optional<HttpAnswer> refused;
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    try {
      refused = send(port, {.target = "/health", .headers = {{"X-Forwarded-For", "192.168.1.5"}}});
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  // The expected text stops after the colon because the peer's port differs from run to run.
  ASSERT_TRUE(service.wait_for_output("request blocked by IP allowlist client_ip=192.168.1.5 peer=127.0.0.1:", 5s))
      << service.output();
}

// The child inherits the affinity of the thread that starts it, as under
// `taskset -c 0,1`.
class NarrowedAffinity {
 public:
  // Keeps the lowest CPUs of the current mask: from {0, 2, 3, 5} with cpus = 2 it takes {0, 2}.
  // Picking only from the saved mask avoids asking for CPUs this thread may not use.
  explicit NarrowedAffinity(int cpus) {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
    sched_setaffinity(0, sizeof(narrowed), &narrowed);
  }
  // Pid 0 means the calling thread, so the object must be destroyed on the thread that created it.
  ~NarrowedAffinity() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

TEST_F(StartupWithDatabase, RequestThreadsFollowTheUsableCpusOrWorkerThreads) {
  if (usable_cpu_count() < 2) GTEST_SKIP() << "needs two usable CPUs";
  {
    // Must exist before the service starts, since the mask is inherited at that moment. The block
    // restores the full mask before the second service is started.
    NarrowedAffinity two_cpus(2);
    ServiceProcess service(base_environment(url, free_port()));
    EXPECT_TRUE(service.wait_for_output("allowlist_entries=0 worker_threads=2", 20s))
        << service.output() << service.errors();
  }
  auto environment = base_environment(url, free_port());
  environment["WORKER_THREADS"] = "3";
  ServiceProcess service(environment);
  EXPECT_TRUE(service.wait_for_output("allowlist_entries=0 worker_threads=3", 20s))
      << service.output() << service.errors();
}

TEST_F(StartupWithDatabase, BindFailureComesAfterTheStartLine) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a port, and this constructor also binds and listens. The
  // acceptor has to stay alive until the service has exited, or the port would be free again.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ServiceProcess service(base_environment(url, taken.local_endpoint().port()));
  ASSERT_EQ(service.wait_exit(20s), 1);
  EXPECT_NE(service.output().find("Tarnwick Vorn API starting"), std::string::npos);
  EXPECT_EQ(service.errors(), "Error: Address already in use\n");
}

}  // namespace
}  // namespace tarnwick::testing
