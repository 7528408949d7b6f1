// Failover through the real service binary: a primary and its synchronous
// streaming standby on throwaway clusters, reached through a multi-host
// DATABASE_URL with target_session_attrs=read-write. Several writers create
// apps as the administrator while the primary goes away — stopped, or
// frozen (SIGSTOP: a hung host or a partition looks like this, accepting
// connections and never answering) — and the standby is promoted. Every
// writer must succeed again within seconds of the promote, no acknowledged
// write may be missing on the new primary, and SIGINT must still end the
// process promptly while the old primary hangs. Long: it builds two clusters
// per case.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/process.hpp"
#include "support/test_db.hpp"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* admin_password = "a-password-long-enough-for-failover";
constexpr int writers = 4;
// A writer gives up on a request after this and tries again on a new
// connection, as a client (or a proxy in front of the service) would.
constexpr auto request_timeout = 1s;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One HTTP exchange on a fresh connection, with a deadline for the whole of
// it. On timeout the connection is reset, so that the service drops the
// request (and cancels its statement). nullopt when no full answer came.
std::optional<std::string> exchange(unsigned short port, const std::string& raw, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  bool complete = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size())) {
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        complete = n == 0;  // "Connection: close": the answer ends with the stream
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (!complete) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return answer;
}

std::string post(const std::string& target, const std::string& body, const std::string& token) {
  std::string raw = "POST /admin-api" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) raw += "Authorization: Bearer " + token + "\r\n";
  return raw + "\r\n" + body;
}

bool succeeded(const std::optional<std::string>& answer) {
  return answer && answer->starts_with("HTTP/1.1 200") && answer->find("\"code\":0") != std::string::npos;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct Attempt {
  Clock::time_point started, ended;
  bool ok = false;
  std::string name;
  bool answered = false;  // an answer came (a failure, unless ok), not the client's own timeout
};

class PgFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg_url_base().empty()) GTEST_SKIP() << "TEST_PG_URL_BASE is not set";
    const char* bin = std::getenv("TEST_PG_BIN");
    pg_bin_ = bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
    if (!std::filesystem::exists(pg_bin_ + "/pg_basebackup")) GTEST_SKIP() << "pg_basebackup not found in " << pg_bin_;
    dir_ = (std::filesystem::temp_directory_path() /
            ("tarnwick-failover-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    const std::string sql = std::string(TARNWICK_SOURCE_DIR) + "/sql/";
    ASSERT_TRUE(pair("create", dir_ + " tarnwick_failover " + shell_quote(sql + "schema.sql") + " " +
                                   shell_quote(sql + "indexes.sql") + " " + shell_quote(sql + "seed-dev.sql")))
        << "could not make the primary and its standby";
    made_ = true;
    primary_port_ = port_of("primary");
    standby_port_ = port_of("standby");
    ASSERT_NE(primary_port_, 0);
    ASSERT_NE(standby_port_, 0);
  }

  void TearDown() override {
    // Thaws the old primary first, whatever happened; a pair made only in
    // part (its primary running, its standby not) is removed too.
    if (made_ || (!dir_.empty() && std::filesystem::exists(dir_))) {
      EXPECT_TRUE(pair("remove", dir_));
    }
  }

  bool pair(const std::string& command, const std::string& arguments) {
    const std::string line = "PG_BIN=" + shell_quote(pg_bin_) + " " +
                             shell_quote(std::string(TARNWICK_SOURCE_DIR) + "/tests/support/replica-pair") + " " +
                             command + " " + arguments;
    return std::system(line.c_str()) == 0;
  }

  int port_of(const std::string& name) {
    const std::string file = dir_ + "/" + name + "/port";
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (!in) return 0;
    int port = 0;
    if (std::fscanf(in, "%d", &port) != 1) port = 0;
    std::fclose(in);
    return port;
  }

  std::string url() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(primary_port_) + ",127.0.0.1:" +
           std::to_string(standby_port_) + "/tarnwick_failover?target_session_attrs=read-write";
  }

  std::map<std::string, std::string> environment(unsigned short port) const {
    return {{"DATABASE_URL", url()},
            {"ADMIN_PASSWORD", admin_password},
            {"PORT", std::to_string(port)},
            {"FILE_STORAGE_DIR", "uploads"},
            {"PATH", "/usr/bin:/bin"}};
  }

  static std::string sign_in(unsigned short port) {
    const std::string body = std::string(R"({"username":"admin","password":")") + admin_password + "\"}";
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      const auto answer = exchange(port, post("/system/auth/login", body, ""), 5s);
      std::smatch token;
      if (succeeded(answer) && std::regex_search(*answer, token, std::regex(R"re("accessToken":"([^"]+)")re"))) {
        return token[1];
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  // The names among `names` that the database on `port` holds.
  static std::set<std::string> present(int port, const std::set<std::string>& names) {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=tarnwick_failover user=postgres";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::set<std::string> found;
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* rows = PQexec(conn, "SELECT name FROM zem_app WHERE name LIKE 'fo-%'");
      if (PQresultStatus(rows) == PGRES_TUPLES_OK) {
        for (int i = 0; i < PQntuples(rows); ++i) {
          if (names.contains(PQgetvalue(rows, i, 0))) found.insert(PQgetvalue(rows, i, 0));
        }
      } else {
        ADD_FAILURE() << PQerrorMessage(conn);
      }
      PQclear(rows);
    } else {
      ADD_FAILURE() << PQerrorMessage(conn);
    }
    PQfinish(conn);
    return found;
  }

  // The whole scenario; `frozen` picks how the primary goes away.
  void fail_over(bool frozen) {
    const std::string how = frozen ? "frozen" : "stopped";
    const unsigned short port = free_port();
    ServiceProcess service(environment(port));
    ASSERT_TRUE(service.wait_for_output("Tarnwick Vorn API starting", 30s)) << service.errors();
    const std::string token = sign_in(port);
    ASSERT_FALSE(token.empty()) << service.output();

    std::atomic<bool> writing{true};
    std::vector<std::vector<Attempt>> attempts(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (int n = 0; writing; ++n) {
          Attempt attempt{Clock::now(), {}, false, "fo-" + how + "-" + std::to_string(w) + "-" + std::to_string(n)};
          const auto answer =
              exchange(port, post("/admin/app/create", R"({"name":")" + attempt.name + R"(","platform":"Web"})", token),
                       request_timeout);
          attempt.ended = Clock::now();
          attempt.ok = succeeded(answer);
          attempt.answered = answer.has_value();
          attempts[w].push_back(std::move(attempt));
          if (!attempt.ok) std::this_thread::sleep_for(20ms);
        }
      });
    }
    const auto stop_writers = [&] {
      writing = false;
      for (auto& thread : threads) thread.join();
      threads.clear();
    };

    std::this_thread::sleep_for(2s);
    const auto failed_at = Clock::now();
    if (!(frozen ? pair("freeze", dir_ + " primary") : pair("stop-now", dir_ + " primary"))) {
      stop_writers();
      FAIL() << "could not take the primary away";
    }
    // What a failover manager takes to notice.
    std::this_thread::sleep_for(1s);
    const auto promote_at = Clock::now();
    const bool promoted = pair("promote", dir_ + " standby");
    const auto promoted_at = Clock::now();
    std::this_thread::sleep_for(8s);
    stop_writers();
    ASSERT_TRUE(promoted);

    // Every writer wrote before the failure, and again after the promote.
    std::set<std::string> acknowledged;
    std::set<std::string> answered_failed;  // a saved one among them is a phantom
    std::size_t failed = 0;
    Clock::duration slowest{};
    std::string figures;
    for (int w = 0; w < writers; ++w) {
      bool before = false;
      std::optional<Clock::duration> back;
      for (const Attempt& attempt : attempts[w]) {
        if (!attempt.ok) {
          ++failed;
          if (attempt.answered) answered_failed.insert(attempt.name);
          continue;
        }
        acknowledged.insert(attempt.name);
        if (attempt.ended < failed_at) before = true;
        if (attempt.ended > promote_at && !back) back = attempt.ended - promote_at;
      }
      EXPECT_TRUE(before) << "writer " << w;
      ASSERT_TRUE(back) << "writer " << w << " never succeeded after the promote";
      slowest = std::max(slowest, *back);
      figures += " " + std::to_string(seconds(*back)).substr(0, 5);
    }
    const std::set<std::string> kept = present(standby_port_, acknowledged);
    const std::set<std::string> phantoms = present(standby_port_, answered_failed);
    std::cout << "[failover " << how << "] promote took " << seconds(promoted_at - promote_at)
              << " s; each writer's first success after the promote began:" << figures << " s (slowest "
              << seconds(slowest) << " s); acknowledged " << acknowledged.size() << ", on the new primary "
              << kept.size() << ", lost " << acknowledged.size() - kept.size() << "; failed attempts " << failed
              << " (answered " << answered_failed.size() << ", of which saved: " << phantoms.size() << ")\n";
    // While the primary hangs, a writer's request in flight at the promote
    // runs into its own timeout (1 s) first: that, not the pool, is most of
    // the frozen case's figure.
    EXPECT_LT(slowest, 3s) << how;
    EXPECT_EQ(kept.size(), acknowledged.size()) << how << ": acknowledged writes missing on the new primary";
    EXPECT_TRUE(phantoms.empty()) << how << ": " << phantoms.size() << " writes answered as failed were saved";

    // Shutdown while the old primary is still gone (or hangs): the requests
    // in progress are at most one per writer's last, already given up.
    const auto interrupted = Clock::now();
    service.signal(SIGINT);
    const auto status = service.wait_exit(20s);
    const auto drain = Clock::now() - interrupted;
    std::cout << "[failover " << how << "] SIGINT to exit: " << seconds(drain) << " s\n";
    ASSERT_TRUE(status) << how << ": still running 20 s after SIGINT";
    EXPECT_EQ(*status, 0) << service.errors();
    // The drain has nothing to wait for but cancel requests and connection
    // set-ups, each bounded by a couple of seconds.
    EXPECT_LT(drain, 5s) << how;

    // A fresh start in the same state finds the new primary.
    const unsigned short second_port = free_port();
    const auto starting = Clock::now();
    ServiceProcess again(environment(second_port));
    EXPECT_TRUE(again.wait_for_output("Tarnwick Vorn API starting", 15s)) << again.errors();
    std::cout << "[failover " << how << "] fresh start to listening: " << seconds(Clock::now() - starting) << " s\n";
    again.signal(SIGINT);
    EXPECT_EQ(again.wait_exit(20s), std::optional<int>(0)) << again.errors();
  }

  std::string pg_bin_;
  std::string dir_;
  bool made_ = false;
  int primary_port_ = 0;
  int standby_port_ = 0;
};

TEST_F(PgFailover, StoppedPrimary) { fail_over(false); }

TEST_F(PgFailover, FrozenPrimary) { fail_over(true); }

}  // namespace
}  // namespace tarnwick::testing
